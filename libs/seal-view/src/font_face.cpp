/*
 * Reads a font through FreeType and gives glyph numbers, advances, pixel boxes and grey coverage.
 * parse() accepts or refuses the bytes; after that each glyph is loaded once in font units and
 * cached, and outline_box() and rasterize() only scale and place the cached outline. rasterize()
 * expects the box that outline_box() returned for the same glyph, position and scale. The cache is
 * filled without a lock, so one face must not be used from two threads at once.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <cmath>
#include <limits>

#include "vantrope/seal-view/font.hpp"

namespace vantrope::view {
namespace {

struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// A glyph as loaded in font units, kept so that every occurrence is only transformed.
struct GlyphData {
  float advance = 0;
  bool has_outline = false;
  FT_BBox bounds{};
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  int flags = 0;
};

}  // namespace

struct FontFace::Impl {
  // The face must be released before its library.
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face;
  std::unordered_map<std::uint32_t, GlyphData> glyphs;

  // Loads on first use. A glyph that fails to load is cached too, with no advance and no outline,
  // so it is not tried again. The reference stays valid as the map grows, since unordered_map does
  // not move its elements.
  const GlyphData& glyph(std::uint32_t id) {
    auto it = glyphs.find(id);
    if (it != glyphs.end()) return it->second;
    GlyphData g;
    if (FT_Load_Glyph(face.get(), id, FT_LOAD_NO_SCALE) == 0) {
      FT_GlyphSlot slot = face->glyph;
      g.advance = static_cast<float>(slot->metrics.horiAdvance);
      const FT_Outline& o = slot->outline;
      // A space, for example, has an advance but no points and so ends up without an outline.
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE && o.n_points > 0 && o.n_contours > 0) {
        g.has_outline = true;
        FT_Outline_Get_BBox(const_cast<FT_Outline*>(&o), &g.bounds);
        // Copied because the face has a single glyph slot, which the next load overwrites.
        g.points.assign(o.points, o.points + o.n_points);
        g.tags.assign(o.tags, o.tags + o.n_points);
        g.contours.assign(o.contours, o.contours + o.n_contours);
        g.flags = o.flags;
      }
    }
    return glyphs.emplace(id, std::move(g)).first->second;
  }
};

FontFace::FontFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

// FreeType reads the bytes in place and glyphs are loaded later, so the buffer must outlive the
// returned face. Each early return releases what `impl` has taken so far.
std::optional<FontFace> FontFace::parse(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
  impl->library.reset(lib);
  FT_Face face = nullptr;
  // Index 0 picks the first face when the bytes hold a collection.
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    return std::nullopt;
  }
  impl->face.reset(face);
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) return std::nullopt;
  // The descender is normally negative: 800 and -200 give a height of 1000.
  if (face->ascender - face->descender <= 0) return std::nullopt;
  // A face without a Unicode map still parses; every character then maps to glyph 0.
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  return FontFace(std::move(impl));
}

// With a charmap of another encoding the code point would be looked up as something else, so glyph
// 0 is returned instead. FreeType also gives 0 for a character the font lacks.
std::uint32_t FontFace::glyph_for(char32_t c) const {
  if (impl_->face->charmap == nullptr || impl_->face->charmap->encoding != FT_ENCODING_UNICODE) {
    return 0;
  }
  return FT_Get_Char_Index(impl_->face.get(), c);
}

// In unscaled font units; not const because it may fill the cache.
float FontFace::advance(std::uint32_t glyph) { return impl_->glyph(glyph).advance; }
int FontFace::ascender() const { return impl_->face->ascender; }
int FontFace::descender() const { return impl_->face->descender; }

std::optional<FontFace::Box> FontFace::outline_box(std::uint32_t glyph, float x, float y,
                                                   float scale) {
  const GlyphData& g = impl_->glyph(glyph);
  if (!g.has_outline) return std::nullopt;
  // Only the fraction takes part in the scaling and rounding; the whole pixels are added
  // afterwards, so a large coordinate does not cost the bounds their precision.
  const float tx = std::trunc(x), ty = std::trunc(y);
  const float fx = x - tx, fy = y - ty;
  // Converting NaN or an out-of-range float to int is undefined. The limit also keeps the
  // difference of two edges, at most 2e9, within an int.
  const auto to_int = [](float v) {
    constexpr float lim = 1e9f;
    return static_cast<int>(std::isnan(v) ? 0.0f : std::fmax(-lim, std::fmin(lim, v)));
  };
  Box b;
  // Rounds outwards, and font y grows upwards while pixel y grows downwards, so yMax gives the
  // top. At x 10.25, y 20.5 and scale 0.01, bounds of 50..550 by 0..700 give left 10, right 16,
  // top 13 and bottom 21.
  b.left = to_int(std::floor(fx + static_cast<float>(g.bounds.xMin) * scale) + tx);
  b.right = to_int(std::ceil(fx + static_cast<float>(g.bounds.xMax) * scale) + tx);
  b.top = to_int(std::floor(fy - static_cast<float>(g.bounds.yMax) * scale) + ty);
  b.bottom = to_int(std::ceil(fy - static_cast<float>(g.bounds.yMin) * scale) + ty);
  if (b.right <= b.left || b.bottom <= b.top) return std::nullopt;
  return b;
}

// `x0` and `y0` are the requested part's offset inside `box`, not page coordinates.
FontFace::Coverage FontFace::rasterize(std::uint32_t glyph, float x, float y, float scale,
                                       const Box& box, int x0, int y0, int width, int height) {
  Coverage cov;
  if (width <= 0 || height <= 0) return cov;
  const GlyphData& g = impl_->glyph(glyph);
  if (!g.has_outline) return cov;
  cov.x0 = x0;
  cov.y0 = y0;
  cov.width = width;
  cov.height = height;
  cov.values.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);

  // Outline points in 26.6 pixels of the requested part, y growing upwards from its bottom.
  const double tx = std::trunc(x), ty = std::trunc(y);
  const double fx = x - tx, fy = y - ty;
  const double origin_x = fx - (box.left - tx) - x0;  // glyph origin, part's x
  const double origin_y = fy - (box.top - ty) - y0;   // glyph origin, part's y (downwards)
  // For a box with left 10 and top 13, a position of 10.25, 20.5 and a part 8 rows high at offset
  // 0, the origin is 0.25, 7.5. At scale 0.01 the point 50, 700 lands on 0.75, 7.5 and is stored
  // as 48, 480.
  std::vector<FT_Vector> points(g.points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double px = origin_x + static_cast<double>(g.points[i].x) * scale;
    const double py = height - (origin_y - static_cast<double>(g.points[i].y) * scale);
    points[i].x = static_cast<FT_Pos>(std::lround(px * 64.0));
    points[i].y = static_cast<FT_Pos>(std::lround(py * 64.0));
  }
  // FT_Outline takes non-const pointers, so it is given copies and the cached glyph stays as
  // loaded.
  std::vector<char> tags = g.tags;
  std::vector<short> contours = g.contours;
  FT_Outline outline{};
  outline.n_points = static_cast<short>(points.size());
  outline.n_contours = static_cast<short>(contours.size());
  outline.points = points.data();
  outline.tags = tags.data();
  outline.contours = contours.data();
  // The arrays belong to the vectors here, so the outline must not claim to own them.
  outline.flags = g.flags & ~FT_OUTLINE_OWNER;

  FT_Bitmap bitmap{};
  bitmap.rows = static_cast<unsigned>(height);
  bitmap.width = static_cast<unsigned>(width);
  // A positive pitch puts the top row first, with no padding between rows.
  bitmap.pitch = width;
  bitmap.buffer = cov.values.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  // A failed drawing may have left part of the glyph behind; it is wiped, and the result keeps its
  // size with zero coverage.
  if (FT_Outline_Get_Bitmap(impl_->library.get(), &outline, &bitmap) != 0) {
    std::fill(cov.values.begin(), cov.values.end(), 0);
  }
  return cov;
}

}  // namespace vantrope::view
