// The recipient's read-only copy rewrites and stamps a PDF that came inside a package: feeds
// arbitrary bytes to the restore-and-stamp path, with one span chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vantrope/doc-formats/pdf_marks.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vantrope::ByteView pdf(data + 1, size - 1);
  std::vector<vantrope::formats::SealSpan> spans;
  if (data[0] != 0) spans.push_back({data[0] - 1u, data[0] + 12u, "[VX:0BADF00D]"});
  auto marked = vantrope::formats::restore_pdf_and_watermark(pdf, spans, "viewer / 1a2b");
  // What the stamp writes must load again.
  if (marked.ok() && !vantrope::formats::load_pdf_document(*marked).ok()) std::abort();
  return 0;
}
