// Face 0 of a TrueType/OpenType font file (or collection) as the text composer uses it: the
// Unicode character map, horizontal advances, ascender and descender in font units, and glyph
// outlines rasterised to per-pixel coverage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vantrope/support/bytes.hpp"

namespace vantrope::view {

class FontFace {
 public:
  // Parses face 0 of `bytes`, which must outlive the face. Empty when the bytes are not a
  // scalable font with a usable em.
  static std::optional<FontFace> parse(ByteView bytes);

  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  ~FontFace();

  // Glyph 0 when the character is not mapped.
  std::uint32_t glyph_for(char32_t c) const;
  // Horizontal advance in font units; 0 when the face has none for the glyph.
  float advance(std::uint32_t glyph);
  int ascender() const;
  int descender() const;

  // The pixel box of a glyph placed with its origin at (x, y) (y the baseline, growing
  // downwards) and scaled by `scale` pixels per font unit: left and top rounded down, right and
  // bottom rounded up, from the glyph's outline bounds. Empty for a glyph without an outline.
  struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  std::optional<Box> outline_box(std::uint32_t glyph, float x, float y, float scale);

  // Coverage of the pixels of `box` (as `outline_box` gave it for the same placement) that lie
  // in the part of the box starting at (x0, y0) box pixels with the given size; 0..255 per
  // pixel, rows top to bottom. Callers ask only for the part they can use, so a glyph with
  // absurd bounds costs no more than the page it falls on.
  struct Coverage {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    std::vector<std::uint8_t> values;
  };
  Coverage rasterize(std::uint32_t glyph, float x, float y, float scale, const Box& box, int x0,
                     int y0, int width, int height);

 private:
  struct Impl;
  explicit FontFace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrope::view
