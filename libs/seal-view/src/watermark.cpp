// The tiled identity text and the footer band, drawn with the embedded Roboto Mono Bold.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "vantrope/seal-view/font.hpp"
#include "vantrope/seal-view/render.hpp"
#include "vantrope/support/utf8.hpp"

extern const unsigned char vx_watermark_font[];
extern const std::size_t vx_watermark_font_size;

namespace vantrope::view {
namespace {

constexpr Rgb kTileColour{18, 22, 38};
constexpr double kTileOpacity = 0.13;
constexpr Rgb kBandColour{11, 16, 32};
// 214 of 255 is about 84 percent, so the page shows faintly through the band.
constexpr std::uint8_t kBandAlpha = 214;
constexpr Rgb kFooterColour{233, 238, 250};
// Cairo's y axis points down, so a negative angle tilts the text upwards to the right.
constexpr double kTileAngle = -30.0 * std::numbers::pi / 180.0;
constexpr float kMinCoverage = 0.004f;

// Clamped before the cast because converting an out-of-range float to an 8-bit integer is
// undefined.
std::uint8_t to_channel(float v) {
  const float r = std::round(v * 255.0f);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

// A float size as whole pixels: truncated, negative and not-a-number as 0.
int whole_pixels(float v) {
  if (!(v > 0)) return 0;
  return v >= 1e9f ? 1'000'000'000 : static_cast<int>(v);
}

// Cairo's ARGB32 surfaces hold colour already multiplied by alpha: channel 32 at alpha 214 is
// stored as 27.
std::uint8_t premultiplied(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>(std::lround(c * (a / 255.0)));
}

using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, decltype(&cairo_pattern_destroy)>;

// Draws the text once into a small raster, then paints that raster over the page in slanted rows.
// Text size follows page width: 30 pixels from 1140 wide upwards, 12 from 456 downwards.
void stamp_tiles(Raster& page, FontFace& face, std::string_view tile) {
  const float W = static_cast<float>(page.width()), H = static_cast<float>(page.height());
  const float units = static_cast<float>(face.ascender() - face.descender());
  const float size = std::clamp(W / 38.0f, 12.0f, 30.0f);
  float measured = 0;
  for (std::size_t i = 0; i < tile.size();) {
    measured += size / units * face.advance(face.glyph_for(utf8::decode_at(tile, i)));
  }
  // The extra `size` in the width leaves half a size of margin on each side, matching the 0.5 *
  // size start of the text below.
  auto raster = Raster::create(whole_pixels(std::max(std::ceil(measured), 1.0f) + size),
                               whole_pixels(std::ceil(1.6f * size)));
  if (!raster) return;
  draw_text_line(*raster, face, tile, 0.5f * size, 1.15f * size, size, kTileColour);
  // The glyphs were written into the pixels directly, so cairo has to be told before it uses this
  // surface as a source.
  cairo_surface_mark_dirty(raster->surface());

  const float tw = static_cast<float>(raster->width()), th = static_cast<float>(raster->height());
  // With size 20, a tile 32 high and 200 wide repeats every 152 pixels down and every 300 across.
  const float row_step = 6.0f * size + th;
  const float column_step = 2.0f * size + 1.3f * tw;
  CairoPtr cr(cairo_create(page.surface()), cairo_destroy);
  PatternPtr pattern(cairo_pattern_create_for_surface(raster->surface()), cairo_pattern_destroy);
  cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_NEAREST);
  int row = 0;
  // Rows run on past the bottom edge because the upward tilt brings tiles anchored below the page
  // back into it. Odd rows start half a column further right.
  for (float y = -th; y < H + row_step; y += row_step, ++row) {
    for (float x = -tw / 2.0f + (row % 2 == 1 ? column_step / 2.0f : 0.0f); x < W + column_step;
         x += column_step) {
      cairo_save(cr.get());
      // Moving before turning makes each tile rotate about its own top left corner; save and
      // restore keep one tile's transform out of the next.
      cairo_translate(cr.get(), static_cast<int>(x), static_cast<int>(y));
      cairo_rotate(cr.get(), kTileAngle);
      cairo_set_source(cr.get(), pattern.get());
      cairo_paint_with_alpha(cr.get(), kTileOpacity);
      cairo_restore(cr.get());
    }
  }
}

void stamp_footer(Raster& page, FontFace& face, std::string_view footer) {
  const float W = static_cast<float>(page.width()), H = static_cast<float>(page.height());
  const float size = std::clamp(W / 68.0f, 9.0f, 16.0f);
  auto band = Raster::create(page.width(), whole_pixels(std::ceil(2.2f * size)));
  if (!band) return;
  band->fill({premultiplied(kBandColour.r, kBandAlpha), premultiplied(kBandColour.g, kBandAlpha),
              premultiplied(kBandColour.b, kBandAlpha), kBandAlpha});
  draw_text_line(*band, face, footer, 0.9f * size, 1.5f * size, size, kFooterColour);
  cairo_surface_mark_dirty(band->surface());

  // On a page shorter than the band, the band starts at row 0 and its lower part is cut off.
  const float top = std::max(H - static_cast<float>(band->height()), 0.0f);
  CairoPtr cr(cairo_create(page.surface()), cairo_destroy);
  cairo_set_source_surface(cr.get(), band->surface(), 0, static_cast<int>(top));
  cairo_paint(cr.get());
}

}  // namespace

ByteView watermark_font() { return {vx_watermark_font, vx_watermark_font_size}; }

// Source-over blending on premultiplied pixels, with v as the glyph's alpha: colour 18 at v 0.5 on
// a fully transparent pixel gives 9 with alpha 128. Coordinates are summed in 64 bits so a far-off
// glyph cannot overflow.
void blend_glyph_coverage(Raster& raster, int left, int top, int gx, int gy, float coverage,
                          float opacity, Rgb colour) {
  const long long px = static_cast<long long>(left) + gx;
  const long long py = static_cast<long long>(top) + gy;
  if (px < 0 || py < 0 || px >= raster.width() || py >= raster.height()) return;
  const float v = std::fabs(coverage) * opacity;
  if (!(v > kMinCoverage)) return;
  const Rgba p = raster.pixel(static_cast<int>(px), static_cast<int>(py));
  const auto mix = [v](std::uint8_t c, std::uint8_t d) {
    return to_channel(c / 255.0f * v + d / 255.0f * (1.0f - v));
  };
  raster.set_pixel(static_cast<int>(px), static_cast<int>(py),
                   {mix(colour.r, p.r), mix(colour.g, p.g), mix(colour.b, p.b),
                    to_channel(p.a / 255.0f * (1.0f - v) + v)});
}

// `x` is the pen's start and `y` the baseline. `size` spans ascender to descender: with 1000 and
// -300 units, size 26 gives 0.02 pixels per unit.
void draw_text_line(Raster& raster, FontFace& font, std::string_view text, float x, float y,
                    float size, Rgb colour) {
  const float scale = size / static_cast<float>(font.ascender() - font.descender());
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t glyph = font.glyph_for(utf8::decode_at(text, i));
    if (auto box = font.outline_box(glyph, x, y, scale)) {
      // Only the part of the glyph box that lies on the raster is rasterised.
      const long long x0 = std::max<long long>(box->left, 0);
      const long long y0 = std::max<long long>(box->top, 0);
      const long long x1 = std::min<long long>(box->right, raster.width());
      const long long y1 = std::min<long long>(box->bottom, raster.height());
      if (x0 < x1 && y0 < y1) {
        // Offset of the visible part inside the glyph box: a box starting at -3 is rasterised from
        // its column 3.
        const int part_x = static_cast<int>(x0 - box->left);
        const int part_y = static_cast<int>(y0 - box->top);
        const auto cov = font.rasterize(glyph, x, y, scale, *box, part_x, part_y,
                                        static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
        for (int gy = 0; gy < cov.height; ++gy) {
          for (int gx = 0; gx < cov.width; ++gx) {
            const std::uint8_t c = cov.values[static_cast<std::size_t>(gy) * cov.width + gx];
            if (c == 0) continue;
            blend_glyph_coverage(raster, box->left, box->top, cov.x0 + gx, cov.y0 + gy, c / 255.0f,
                                 1.0f, colour);
          }
        }
      }
    }
    // Outside the box test, so a glyph without an outline, such as a space, still moves the pen.
    x += scale * font.advance(glyph);
  }
}

void stamp_watermark(Raster& page, const WatermarkText& watermark) {
  auto face = FontFace::parse(watermark_font());
  if (!face) return;
  // The page's pixels may have been written without cairo, so it is told before it draws on them.
  cairo_surface_mark_dirty(page.surface());
  if (!utf8::trim(watermark.tile).empty()) stamp_tiles(page, *face, watermark.tile);
  // Drawn after the tiles so that the band lies over them. A blank tile text skips the tiles, but
  // the band is still drawn.
  stamp_footer(page, *face, watermark.footer);
  // Finishes cairo's pending drawing before the caller reads the pixels directly, as the PNG
  // encoding after this call needs.
  cairo_surface_flush(page.surface());
}

}  // namespace vantrope::view
