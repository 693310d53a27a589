// What a reader shows of a PDF: its pages drawn and their text read back by MuPDF, the renderer
// that our page engine is built on. A span seal asks it what the tags it wrote look like.
//
// Each document is opened in a MuPDF context of its own, used by one thread at a time; nothing
// of MuPDF leaves this module. Coordinates are MuPDF's page space: points, y growing downwards,
// the page's rotation applied.
//
// The module is a shared library of its own (vx_pdf_render), MuPDF linked into it and hidden:
// the many programs that link the document formats share one copy of the renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrope/support/bytes.hpp"

#define VX_RENDER_API __attribute__((visibility("default")))

namespace vantrope::formats::pdf_detail {

struct ShownPoint {
  float x = 0;
  float y = 0;
};

struct ShownRect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
};

// One character of the text read back, where MuPDF places it.
struct ShownChar {
  char32_t c = 0;
  ShownPoint origin;
  ShownPoint corners[4];  // the character's box: lower left, lower right, upper left, upper right
  float size = 0;         // the font size on the page
};

struct ShownLine {
  ShownPoint dir;  // the baseline's direction, of length 1
  std::vector<ShownChar> chars;
};

// An area of a page drawn at some scale: RGB pixels, row by row. Pixel (0, 0) covers the page
// point (x0, y0); each pixel is 1 / scale points wide and high.
struct ShownImage {
  float x0 = 0;
  float y0 = 0;
  float scale = 1;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t* pixel(int x, int y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                            3;
  }
};

// An area of a page and the scale to draw it at.
struct DrawRequest {
  ShownRect area;
  float scale = 1;
};

class VX_RENDER_API ShownPdf {
 public:
  // None when MuPDF cannot open the bytes. The bytes are copied.
  static std::optional<ShownPdf> open(ByteView pdf);

  ShownPdf(ShownPdf&&) noexcept;
  ShownPdf& operator=(ShownPdf&&) noexcept;
  ~ShownPdf();

  // The page's visible box (its crop box), or none.
  std::optional<ShownRect> page_bounds(int page);

  // The page's text as MuPDF reads it back, annotations included, line by line; none on failure.
  std::optional<std::vector<ShownLine>> page_text(int page);

  // Gives the page a single new content stream holding `content`, for what is read or drawn next.
  bool replace_page_content(int page, std::string_view content);

  // The page, annotations included, drawn once and each requested area rasterised from that
  // drawing on a white ground; none on failure.
  std::optional<std::vector<ShownImage>> draw(int page, const std::vector<DrawRequest>& areas);

  class Impl;

 private:
  explicit ShownPdf(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrope::formats::pdf_detail
