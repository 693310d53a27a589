/*
 * Owns a cairo image surface and gives access to its pixels as 32-bit words. create() returns a
 * Raster only for a surface cairo accepted; after a move the source has no surface, so it may only
 * be assigned to or destroyed.
 */
#include <cairo.h>

#include "vantrope/seal-view/render.hpp"

namespace vantrope::view {
namespace {

// Red 0x11, green 0x22, blue 0x33 and alpha 0xFF give 0xFF112233. Cairo reads this format as
// premultiplied and nothing is scaled here, so a translucent colour must arrive already multiplied
// by its alpha.
std::uint32_t pack(Rgba v) {
  return (std::uint32_t{v.a} << 24) | (std::uint32_t{v.r} << 16) | (std::uint32_t{v.g} << 8) |
         std::uint32_t{v.b};
}

}  // namespace

std::optional<Raster> Raster::create(int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an error surface, not a null pointer, so it is still handed
    // back.
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  return Raster(s, width, height);
}

Raster::Raster(cairo_surface_t* surface, int width, int height)
    : surface_(surface), width_(width), height_(height) {}

Raster::Raster(Raster&& other) noexcept
    : surface_(other.surface_), width_(other.width_), height_(other.height_) {
  other.surface_ = nullptr;
}

Raster& Raster::operator=(Raster&& other) noexcept {
  if (this != &other) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = other.surface_;
    width_ = other.width_;
    height_ = other.height_;
    other.surface_ = nullptr;
  }
  return *this;
}

Raster::~Raster() {
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

std::uint32_t* Raster::row(int y) const {
  unsigned char* data = cairo_image_surface_get_data(surface_);
  // The stride is in bytes, so the step is taken before the cast. `y` is not checked and must be
  // within 0..height-1.
  return reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) *
                                                     cairo_image_surface_get_stride(surface_));
}

int Raster::stride() const { return cairo_image_surface_get_stride(surface_); }

Rgba Raster::pixel(int x, int y) const {
  const std::uint32_t p = row(y)[x];
  return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 24)};
}

void Raster::set_pixel(int x, int y, Rgba value) { row(y)[x] = pack(value); }

void Raster::fill(Rgba value) {
  const std::uint32_t p = pack(value);
  for (int y = 0; y < height_; ++y) {
    std::uint32_t* r = row(y);
    for (int x = 0; x < width_; ++x) r[x] = p;
  }
}

}  // namespace vantrope::view
