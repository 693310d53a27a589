// View-only marks on the read-only copy of a PDF: three diagonal lines of the watermark text
// across every page and one small line at the bottom left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

// The stamped PDF. Each page gets its own Resources naming the watermark font "VXWatermark" and
// graphics state "VXWatermarkOpacity", and one more content stream drawn after its own.
CoreResult<Bytes> watermark_pdf(ByteView pdf, std::string_view text);

// Puts the sealed values back over their tags (`apply_pdf_spans`), then stamps the result.
CoreResult<Bytes> restore_pdf_and_watermark(ByteView pdf, const std::vector<SealSpan>& spans,
                                            std::string_view text);

// One byte per character: ASCII as it is, anything else as one "?".
std::string ascii_watermark_text(std::string_view text);

}  // namespace vantrope::formats
