// Feeds arbitrary bytes to the PDF text extraction and the residual scan: each must answer with
// a result or an error, never crash, hang or run out of memory; any text the extraction gives is
// collapsed, valid UTF-8, and every hit of the scan names a value it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrope::ByteView pdf(data, size);
  static const std::vector<std::string> kValues = {"Hello", "\xEA\xB9\x80", ""};
  auto hits = vantrope::formats::pdf_residual_hits(pdf, kValues);
  if (hits.ok()) {
    for (const auto& hit : *hits) {
      if (std::find(kValues.begin(), kValues.end(), hit.value) == kValues.end()) std::abort();
    }
  }
  auto text = vantrope::formats::extract_pdf_text(pdf);
  if (!text.ok()) return 0;
  if (!vantrope::utf8::is_valid(*text)) std::abort();
  if (vantrope::formats::collapse_whitespace(*text) != *text) std::abort();
  return 0;
}
