// The seal writes tags over the values of a PDF the user picked, and only where the font of each
// value draws its tag: feeds arbitrary bytes to the span writer with that check on, the span
// laid over the string operand that the first byte picks, so that the fonts are examined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vantrope/doc-formats/pdf_spans.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  vantrope::ByteView pdf(data + 1, size - 1);
  auto doc = vantrope::formats::load_pdf_document(pdf);
  if (!doc.ok()) return 0;
  auto layout = vantrope::formats::build_pdf_text_layout(*doc);
  if (!layout.ok() || layout->segments.empty()) return 0;
  const auto& segment = layout->segments[data[0] % layout->segments.size()];
  if (segment.start >= segment.end) return 0;
  std::vector<vantrope::formats::SealSpan> spans{{segment.start, segment.end, "[VX:0BADF00D]"}};
  auto sealed = vantrope::formats::apply_pdf_spans(pdf, spans);
  // What the seal writes must load again.
  if (sealed.ok() && !vantrope::formats::load_pdf_document(*sealed).ok()) std::abort();
  return 0;
}
