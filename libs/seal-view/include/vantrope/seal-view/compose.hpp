// Composition of plain text into image-only PDF pages: every page is one raster image of black
// text on white, so the rendition carries no text objects and no fonts. The laid-out lines come
// back beside the PDF as the rendition's text index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-view/view_error.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::view {

// One laid-out, non-empty line; the rectangle is in fractions of the page (0 = left or top).
struct ComposedLine {
  std::uint16_t page = 0;
  std::string text;
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;

  bool operator==(const ComposedLine&) const = default;
};

// Page geometry, in pixels of the page raster unless stated otherwise.
namespace layout {
inline constexpr int kRasterWidth = 1240;
inline constexpr int kRasterHeight = 1754;
inline constexpr int kPdfWidth = 595;  // points
inline constexpr int kPdfHeight = 842;
inline constexpr float kTextSize = 24;
inline constexpr float kLeftMargin = 90;
inline constexpr float kWrapWidth = 1060;
inline constexpr int kFirstBaseline = 114;
inline constexpr int kLinePitch = 36;
inline constexpr int kLinesPerPage = 43;
inline constexpr std::size_t kMaxPages = 500;
inline constexpr float kLineAscent = 19.68f;  // baseline to the top of a line's rectangle
inline constexpr float kLineHeight = 25.2f;
inline constexpr float kMinCoverage = 0.004f;
}  // namespace layout

struct ComposedPdf {
  Bytes pdf;
  std::vector<ComposedLine> lines;
};

// The first listed system font whose face 0 parses; `Render` when there is none.
Result<Bytes, ViewError> load_system_font();

// The same search over a given list of paths, in order.
Result<Bytes, ViewError> load_first_font(const std::vector<std::string>& paths);

// The paths `load_system_font` tries, in order.
const std::vector<std::string>& system_font_paths();

// Wraps, paginates and rasterises `paragraphs` (one text per paragraph) with the font file
// `font` and writes the image-only PDF.
Result<ComposedPdf, ViewError> compose_text_pdf(const std::vector<std::string>& paragraphs,
                                                ByteView font);

// An opaque RGB page raster (alpha is always 255 while drawing, so it is not kept).
struct PageRaster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom
};

// Paints one pixel of a glyph's coverage: (gx, gy) is relative to the glyph box whose top-left
// page pixel is (left, top). Pixels off the page, or with coverage at most 0.004, stay as they
// are; others are multiplied by (1 - coverage), so overlapping edges darken.
void darken_glyph_coverage(PageRaster& page, int left, int top, int gx, int gy, float coverage);

// Compact JSON of the lines, keys in field order: the text index of a composed rendition.
std::string composed_lines_json(const std::vector<ComposedLine>& lines);
Result<std::vector<ComposedLine>, std::string> parse_composed_lines(std::string_view json);

}  // namespace vantrope::view
