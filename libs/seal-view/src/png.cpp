// PNG encoding with libpng. libpng reports errors by longjmp, so the encoder keeps no object
// with a destructor alive across its calls.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "vantrope/seal-view/render.hpp"

namespace vantrope::view {
namespace {

struct Sink {
  Bytes* out;
  char error[200];
};

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::strncpy(sink->error, message != nullptr ? message : "unknown error",
               sizeof(sink->error) - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

// Returns false with `sink.error` set when the encoder fails.
bool encode(const Raster& raster, png_bytep* rows, Sink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (png == nullptr) {
    std::strcpy(sink.error, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::strcpy(sink.error, "cannot create the PNG header");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(raster.width()),
               static_cast<png_uint_32>(raster.height()), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Encoding dominates the cost of a page image: the fastest deflate level, and an adaptive
  // choice per row between no filter and the Up filter. On text pages the other filters cost
  // more time than they save bytes (measured in bench/view_bench).
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_UP);
  png_write_info(png, info);
  // The raster holds 32-bit words with alpha on top: B, G, R, A in memory on little-endian
  // machines, A, R, G, B on big-endian ones.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  png_set_bgr(png);
#else
  png_set_swap_alpha(png);
#endif
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<Bytes, ViewError> encode_png(const Raster& raster) {
  std::vector<png_bytep> rows(static_cast<std::size_t>(raster.height()));
  for (int y = 0; y < raster.height(); ++y) {
    rows[static_cast<std::size_t>(y)] = reinterpret_cast<png_bytep>(raster.row(y));
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(raster.width()) * raster.height() / 8);
  Sink sink{&out, {}};
  if (!encode(raster, rows.data(), sink)) return err(ViewError::encode(sink.error));
  return out;
}

}  // namespace vantrope::view
