// Page images for the secure viewer: a PDF page rendered to PNG with the viewer's identity drawn
// into the pixels, a pale diagonal text tiled over the page and a dark footer band.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/view_error.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace vantrope::view {

class FontFace;

// The caller's texts for one page image, borrowed for the call.
struct WatermarkText {
  std::string_view tile;    // repeated diagonally; nothing is tiled when blank
  std::string_view footer;  // the one line of the footer band, drawn also when empty
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Premultiplied 8-bit channels.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A raster of premultiplied 8-bit red, green, blue and alpha, rows top to bottom, transparent
// when created.
class Raster {
 public:
  // Empty for a zero dimension or one the raster library cannot hold.
  static std::optional<Raster> create(int width, int height);

  Raster(Raster&& other) noexcept;
  Raster& operator=(Raster&& other) noexcept;
  ~Raster();

  int width() const { return width_; }
  int height() const { return height_; }
  Rgba pixel(int x, int y) const;
  void set_pixel(int x, int y, Rgba value);
  void fill(Rgba value);

  // The raster library's view of the pixels: 32-bit words, alpha in the top byte, then red,
  // green and blue.
  cairo_surface_t* surface() const { return surface_; }
  std::uint32_t* row(int y) const;
  int stride() const;  // bytes from one row to the next

 private:
  Raster(cairo_surface_t* surface, int width, int height);
  cairo_surface_t* surface_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// Renders page `page_index` of `pdf` at `width` pixels (clamped to 320..2200), stamps the
// watermark and returns the PNG file.
Result<Bytes, ViewError> render_page(ByteView pdf, std::uint16_t page_index, std::uint16_t width,
                                     const WatermarkText& watermark);

// The same on a document kept open: the page is rendered anew into the document's page
// raster, which stays for the next page of the same size.
Result<Bytes, ViewError> render_page(LoadedDocument& document, std::uint16_t page_index,
                                     std::uint16_t width, const WatermarkText& watermark);

// Draws the tiles and the footer band into `page` in place; leaves it untouched when the
// embedded font cannot be parsed.
void stamp_watermark(Raster& page, const WatermarkText& watermark);

// Draws one line of `text` (UTF-8) with its pen starting at `x` on the baseline `y`, glyphs
// scaled to `size` pixels from ascender to descender. No wrapping; clipped at the edges.
void draw_text_line(Raster& raster, FontFace& font, std::string_view text, float x, float y,
                    float size, Rgb colour);

// Source-over of `colour` at alpha |coverage| x opacity onto the pixel (left + gx, top + gy);
// nothing happens off the raster or when that alpha is at most 0.004.
void blend_glyph_coverage(Raster& raster, int left, int top, int gx, int gy, float coverage,
                          float opacity, Rgb colour);

// RGBA PNG of the raster's bytes as they stand, fast compression, no metadata.
Result<Bytes, ViewError> encode_png(const Raster& raster);

// The embedded watermark font, Roboto Mono Bold.
ByteView watermark_font();

}  // namespace vantrope::view
