// Replacing spans of a PDF's extracted text inside the PDF, by rewriting the string operands of
// its text-showing operations. Only PDFs whose text is single-byte Latin-1 strings in simple
// fonts qualify: the font-free layout must agree with the extracted text character for
// character, pages that a span touches must carry no composite (Type0) font, and a seal's tags
// must be drawn as themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/error.hpp"
#include "vantrope/doc-formats/pdf_text.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// Whether every replacement must be seen as itself where it is written, and the text it
// replaces gone from the page. A seal asks for it, so that no tag is written where readers
// cannot read it and no value stays on the page; putting the sealed values back over their
// tags need not, as each value was shown there before.
enum class ReplacementChecks { Required, Unchecked };

// The whole rewritten PDF. Span offsets are byte offsets of the text that `extract_pdf_text`
// returns; the spans may come in any order. The caller's bytes are never changed. With checks
// required the PDF is refused as one that cannot be rewritten when a replacement's font cannot
// draw it, a form that the pages draw shows a replaced text too, or the rewritten page, drawn
// and read back by the renderer, does not show each replacement as itself within its room.
CoreResult<Bytes> apply_pdf_spans(ByteView pdf, const std::vector<SealSpan>& spans,
                                  ReplacementChecks checks = ReplacementChecks::Required);

// One byte per character; a character above U+00FF is refused.
CoreResult<std::string> text_to_latin1(std::string_view text);

// How many characters of the segment's text begin before `offset` of the layout text.
std::size_t char_index_at(const PdfTextSegment& segment, std::size_t offset);

// The spans with span.start < segment.end and segment.start < span.end, in order; `sorted`
// must be sorted by start and free of overlaps.
std::vector<const SealSpan*> overlapping_spans(const std::vector<SealSpan>& sorted,
                                               const PdfTextSegment& segment);

}  // namespace vantrope::formats
