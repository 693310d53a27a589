// Feeds arbitrary bytes to the PDF text extraction: it must answer with text or an error, never
// crash, hang or run out of memory, and any text it gives is collapsed, valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vantrope/seal-core/pdf_text.hpp"
#include "vantrope/support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vantrope::core::extract_pdf_text(vantrope::ByteView(data, size));
  if (!text.ok()) return 0;
  if (!vantrope::utf8::is_valid(*text)) std::abort();
  if (vantrope::core::collapse_whitespace(*text) != *text) std::abort();
  return 0;
}
