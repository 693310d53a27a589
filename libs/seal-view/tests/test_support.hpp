// Shared by the page engine's tests: the libpdfium.so built beside them, hand-written PDFs and
// a PNG reader.
#pragma once

#include <png.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::view::testing {

// The engine binds the library built into <build>/bin unless the developer names another one
// (or a binding test runs this program with its own variables).
inline const bool kUsesBuiltEngine = [] {
  if (getenv("VX_PROBE_OUT") == nullptr) setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  return true;
}();

inline Bytes as_pdf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Image {
  int width = 0, height = 0;
  int colour_type = -1, bit_depth = 0;
  std::vector<std::uint8_t> rgba;  // as stored in the file

  const std::uint8_t* at(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  std::vector<int> pixel(int x, int y) const { return {at(x, y), at(x, y) + 4}; }
};

// Decodes an 8-bit RGBA PNG; width 0 when it cannot.
inline Image decode_png(const Bytes& png) {
  Image img;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return img;
  // The header as written, before the simplified reader converts anything.
  if (png.size() > 26) {
    img.bit_depth = png[24];
    img.colour_type = png[25];
  }
  image.format = PNG_FORMAT_RGBA;
  img.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, img.rgba.data(), 0, nullptr)) return Image{};
  img.width = static_cast<int>(image.width);
  img.height = static_cast<int>(image.height);
  return img;
}

}  // namespace vantrope::view::testing
