// Bitmaps and page rendering.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compat.hpp"

using namespace vantrope::pdfium;

namespace {

// Creates and fills bitmaps and draws PDF pages into them through MuPDF. Both drawing entry points
// end in render, which takes the document's lock, sets the smoothing levels, places the page with
// display_matrix and lets draw write straight into the bitmap's memory. Pixel formats that MuPDF
// sees differently are adjusted before drawing and, where needed, turned back afterwards. The lock
// belongs to the document and not to the bitmap, so callers must not use one bitmap from several
// threads at once.
int bytes_per_pixel(int format) {
  switch (format) {
    case FPDFBitmap_Gray:
      return 1;
    case FPDFBitmap_BGR:
      return 3;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA:
      return 4;
    default:
      return 0;
  }
}

// The matrix from MuPDF page space (origin top left, y down) to the device rectangle, turned a
// quarter clockwise `rotate` times. PDFium maps the page's bottom-left corner, with its x and y
// axes, onto the rectangle's corners; in MuPDF's space the corner and the y axis are flipped.
fz_matrix display_matrix(const fz_rect& bounds, int start_x, int start_y, int size_x, int size_y,
                         int rotate) {
  const float pw = bounds.x1 - bounds.x0;
  const float ph = bounds.y1 - bounds.y0;
  const float left = static_cast<float>(start_x), top = static_cast<float>(start_y);
  const float right = left + static_cast<float>(size_x);
  const float bottom = top + static_cast<float>(size_y);
  // (x0, y0) is where the page's bottom-left corner lands, (x1, y1) its top-left corner and
  // (x2, y2) its bottom-right corner.
  float x0, y0, x1, y1, x2, y2;
  // The double modulo brings negative turns into 0 to 3: -1 becomes 3.
  switch (((rotate % 4) + 4) % 4) {
    case 1:
      x0 = left, y0 = top, x1 = right, y1 = top, x2 = left, y2 = bottom;
      break;
    case 2:
      x0 = right, y0 = top, x1 = right, y1 = bottom, x2 = left, y2 = top;
      break;
    case 3:
      x0 = right, y0 = bottom, x1 = left, y1 = bottom, x2 = right, y2 = top;
      break;
    default:
      x0 = left, y0 = bottom, x1 = left, y1 = top, x2 = right, y2 = bottom;
      break;
  }
  // An empty page would divide by zero below, so it collapses to a single point.
  if (pw <= 0 || ph <= 0) return fz_make_matrix(0, 0, 0, 0, x0, y0);
  // MuPDF's point (u, v) is PDFium's page point (u, ph - v); its top-left corner is (x1, y1).
  const fz_matrix m =
      fz_make_matrix((x2 - x0) / pw, (y2 - y0) / pw, -(x1 - x0) / ph, -(y1 - y0) / ph, x1, y1);
  // The translation applies first, so the page's top-left corner becomes the origin before
  // scaling. A 612 by 792 page drawn unrotated into 306 by 396 at (0, 0) gets a scale of 0.5 on
  // both axes, and its corner (612, 792) lands on (306, 396).
  return fz_concat(fz_translate(-bounds.x0, -bounds.y0), m);
}

// PDFium's BGRA is straight alpha, MuPDF draws premultiplied. Returns whether any pixel was
// not opaque (only then must the result be turned back).
bool premultiply(FPDF_BITMAP bitmap) {
  bool translucent = false;
  for (int y = 0; y < bitmap->height; ++y) {
    std::uint8_t* p = bitmap->buffer + static_cast<std::ptrdiff_t>(y) * bitmap->stride;
    for (int x = 0; x < bitmap->width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;
      translucent = true;
      // Adding 127 rounds to the nearest value: 200 at alpha 128 becomes 25727 / 255 = 100.
      p[0] = static_cast<std::uint8_t>((p[0] * a + 127) / 255);
      p[1] = static_cast<std::uint8_t>((p[1] * a + 127) / 255);
      p[2] = static_cast<std::uint8_t>((p[2] * a + 127) / 255);
    }
  }
  return translucent;
}

// Rounding makes the round trip inexact: 200 at alpha 128 was stored as 100 and comes back as
// 25564 / 128 = 199.
void unpremultiply(FPDF_BITMAP bitmap) {
  for (int y = 0; y < bitmap->height; ++y) {
    std::uint8_t* p = bitmap->buffer + static_cast<std::ptrdiff_t>(y) * bitmap->stride;
    for (int x = 0; x < bitmap->width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;
      // Alpha 0 cannot be divided by, and premultiplying has already lost the colour.
      if (a == 0) {
        p[0] = p[1] = p[2] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const unsigned v = (p[c] * 255u + a / 2) / a;
        // A colour byte larger than its alpha would give more than 255, so the result is clamped
        // before narrowing.
        p[c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
}

// The fourth byte of BGRx carries no meaning for the caller, but draw hands it to MuPDF as alpha.
// It must be 255 before drawing, or leftover bytes would act as transparency.
void set_opaque(FPDF_BITMAP bitmap) {
  for (int y = 0; y < bitmap->height; ++y) {
    std::uint8_t* p = bitmap->buffer + static_cast<std::ptrdiff_t>(y) * bitmap->stride;
    for (int x = 0; x < bitmap->width; ++x, p += 4) p[3] = 255;
  }
}

void to_grayscale(FPDF_BITMAP bitmap) {
  const int n = bytes_per_pixel(bitmap->format);
  if (n < 3) return;
  for (int y = 0; y < bitmap->height; ++y) {
    std::uint8_t* p = bitmap->buffer + static_cast<std::ptrdiff_t>(y) * bitmap->stride;
    for (int x = 0; x < bitmap->width; ++x, p += n) {
      // The weights are symmetric in red and blue up to rounding, so byte order hardly matters.
      const unsigned g = (p[0] * 29u + p[1] * 150u + p[2] * 77u + 128u) >> 8;
      // The weights add up to 256, so the shift by 8 keeps white white: (255 * 256 + 128) >> 8 is
      // 255. A fourth byte, if present, is left alone.
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(g);
    }
  }
}

// Page covers the contents and, on request, annotations; Widgets covers form fields alone, for
// FPDF_FFLDraw.
enum class Layer { Page, Widgets };

void draw(fz_context* ctx, FPDF_PAGE page, FPDF_BITMAP bitmap, fz_matrix ctm, int flags,
          Layer layer, bool widgets_by_form) {
  const bool reverse = (flags & FPDF_REVERSE_BYTE_ORDER) != 0;
  fz_colorspace* volatile cs = nullptr;
  volatile int alpha = 0;
  switch (bitmap->format) {
    case FPDFBitmap_Gray:
      cs = fz_device_gray(ctx);
      break;
    case FPDFBitmap_BGR:
      cs = reverse ? fz_device_rgb(ctx) : fz_device_bgr(ctx);
      break;
    default:
      cs = reverse ? fz_device_rgb(ctx) : fz_device_bgr(ctx);
      alpha = 1;
      break;
  }
  // MuPDF leaves fz_try by longjmp, so these must be volatile for the cleanup to see the values
  // assigned inside it. They stay null if creation fails, which the drop calls accept.
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_try(ctx) {
    // The pixmap wraps the bitmap's buffer without copying, so drawing lands there directly and
    // dropping the pixmap does not free it.
    pix = fz_new_pixmap_with_data(ctx, cs, bitmap->width, bitmap->height, nullptr, alpha,
                                  bitmap->stride, bitmap->buffer);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    if (layer == Layer::Page) {
      fz_run_page_contents(ctx, page->page, dev, ctm, nullptr);
      if (flags & FPDF_ANNOT) {
        fz_run_page_annots(ctx, page->page, dev, ctm, nullptr);
        // With a form environment active, widgets are left to FPDF_FFLDraw; drawing them here too
        // would paint them twice.
        if (!widgets_by_form) fz_run_page_widgets(ctx, page->page, dev, ctm, nullptr);
      }
    } else {
      fz_run_page_widgets(ctx, page->page, dev, ctm, nullptr);
    }
    // Closing finishes pending drawing and can throw, so it belongs inside the try and before the
    // drop.
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  // Whatever was drawn before the failure stays in the bitmap, and render still converts it back.
  fz_catch(ctx) { set_last_error(FPDF_ERR_PAGE); }
}

void render(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
            int rotate, int flags, Layer layer) {
  if (bitmap == nullptr || page == nullptr || bitmap->buffer == nullptr) return;
  DocumentCore& core = *page->core;
  std::lock_guard<std::mutex> lock(core.mutex);
  fz_context* ctx = core.ctx;
  // Smoothing levels are state of the document's context, so they are set on every call, under the
  // lock, rather than inherited from the previous one.
  fz_set_text_aa_level(ctx, (flags & FPDF_RENDER_NO_SMOOTHTEXT) ? 0 : 8);
  fz_set_graphics_aa_level(ctx, (flags & FPDF_RENDER_NO_SMOOTHPATH) ? 0 : 8);
  const fz_matrix ctm = display_matrix(page->bounds, start_x, start_y, size_x, size_y, rotate);

  bool translucent = false;
  if (bitmap->format == FPDFBitmap_BGRA) translucent = premultiply(bitmap);
  if (bitmap->format == FPDFBitmap_BGRx) set_opaque(bitmap);
  draw(ctx, page, bitmap, ctm, flags, layer, core.form_active);
  // Painting over opaque pixels leaves them opaque, so a bitmap that began fully opaque skips this
  // pass. It comes before the grayscale step, which then weighs straight colours.
  if (translucent) unpremultiply(bitmap);
  if (flags & FPDF_GRAYSCALE) to_grayscale(bitmap);
}

}  // namespace

VX_FPDF_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                               int stride) {
  const int bpp = bytes_per_pixel(format);
  if (width <= 0 || height <= 0 || bpp == 0) return nullptr;
  // Leaves room for the rounding below: at 4 bytes per pixel the widest row is 536870908 * 4 =
  // 2147483632 bytes, and adding 3 still fits an int.
  if (width > INT_MAX / bpp - 3) return nullptr;
  const int min_stride = width * bpp;
  if (first_scan == nullptr) {
    // Rows are padded to a multiple of 4 bytes: 5 BGR pixels take 15 bytes, so the stride is 16.
    stride = (min_stride + 3) / 4 * 4;
  } else if (stride < min_stride) {
    return nullptr;
  }
  // PDFium keeps a bitmap's size within a signed 32-bit byte count.
  if (static_cast<long long>(stride) * height > INT_MAX) return nullptr;
  auto* bitmap = new (std::nothrow) FpdfBitmap;
  if (bitmap == nullptr) return nullptr;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->format = format;
  bitmap->stride = stride;
  if (first_scan != nullptr) {
    bitmap->buffer = static_cast<std::uint8_t*>(first_scan);
  } else {
    // Zeroed memory makes a new BGRA bitmap fully transparent.
    bitmap->buffer = static_cast<std::uint8_t*>(
        std::calloc(static_cast<size_t>(stride) * static_cast<size_t>(height), 1));
    bitmap->owned = true;
    if (bitmap->buffer == nullptr) {
      delete bitmap;
      return nullptr;
    }
  }
  return bitmap;
}

VX_FPDF_EXPORT FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, nullptr, 0);
}

VX_FPDF_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width,
                                             int height, FPDF_DWORD color) {
  if (bitmap == nullptr) return 0;
  const long long x0 = left < 0 ? 0 : left, y0 = top < 0 ? 0 : top;
  // The right edge comes from the unclipped left, in 64 bits to avoid overflow: left -10 with
  // width 30 fills columns 0 to 19.
  long long x1 = static_cast<long long>(left) + width;
  long long y1 = static_cast<long long>(top) + height;
  if (x1 > bitmap->width) x1 = bitmap->width;
  if (y1 > bitmap->height) y1 = bitmap->height;
  // A rectangle that is empty or wholly outside the bitmap counts as success.
  if (x0 >= x1 || y0 >= y1) return 1;
  // The colour is 0xAARRGGBB and replaces pixels without blending. In BGRA, 0x80FF0000 is stored
  // as the bytes 00 00 FF 80; other formats ignore its alpha.
  const std::uint8_t a = bitmap->format == FPDFBitmap_BGRA ? (color >> 24) & 0xFF : 0xFF;
  const std::uint8_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  const int bpp = bytes_per_pixel(bitmap->format);
  std::uint8_t pixel[4] = {b, g, r, a};
  if (bpp == 1) pixel[0] = static_cast<std::uint8_t>((r * 77u + g * 150u + b * 29u + 128u) >> 8);
  for (long long y = y0; y < y1; ++y) {
    std::uint8_t* p = bitmap->buffer + y * bitmap->stride + x0 * bpp;
    if (bpp == 4) {
      for (long long x = x0; x < x1; ++x, p += 4) std::memcpy(p, pixel, 4);
    } else {
      for (long long x = x0; x < x1; ++x, p += bpp) std::memcpy(p, pixel, bpp);
    }
  }
  return 1;
}

VX_FPDF_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                          int start_y, int size_x, int size_y, int rotate,
                                          int flags) {
  render(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, Layer::Page);
}

VX_FPDF_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page,
                                 int start_x, int start_y, int size_x, int size_y, int rotate,
                                 int flags) {
  // The form and the page must share one document core, or nothing is drawn.
  if (form == nullptr || page == nullptr || form->core != page->core) return;
  render(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, Layer::Widgets);
}

VX_FPDF_EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? FPDFBitmap_Unknown : bitmap->format;
}
VX_FPDF_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? nullptr : bitmap->buffer;
}
VX_FPDF_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->width;
}
VX_FPDF_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->height;
}
VX_FPDF_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  return bitmap == nullptr ? 0 : bitmap->stride;
}

VX_FPDF_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (bitmap == nullptr) return;
  // A buffer supplied to FPDFBitmap_CreateEx remains the caller's.
  if (bitmap->owned) std::free(bitmap->buffer);
  delete bitmap;
}
