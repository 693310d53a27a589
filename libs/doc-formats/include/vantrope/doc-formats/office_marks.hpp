// The view-only marks of read-only PPTX and XLSX copies: four text shapes with the viewer's
// identity on every slide, and a header and footer with it on every worksheet. Only slides and
// worksheets are rewritten; every other entry is copied raw.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/doc-formats/error.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::formats {

CoreResult<Bytes> watermark_pptx(ByteView package, std::string_view watermark_text);

CoreResult<Bytes> watermark_xlsx(ByteView package, std::string_view watermark_text);

// The banner and the three diagonal shapes, in that order, for an already escaped text.
std::string watermark_shapes_xml(std::string_view escaped_text);

}  // namespace vantrope::formats
