#include <algorithm>
#include <cmath>
#include <cstring>

#include "pdf_document.hpp"
#include "texts.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/render.hpp"

namespace vantrope::view {
namespace {

constexpr int kMinWidth = 320;
constexpr int kMaxWidth = 2200;
// The raster library holds at most 32767 pixels a side; a page that would need more is
// refused before PDFium is asked for the memory.
constexpr float kMaxSide = 32767.0f;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// PDFium's BGRA bytes are the raster's 32-bit words on this machine: the page is drawn straight
// into the raster, in PDFium's own byte order.
constexpr bool kDrawIntoRaster = true;
constexpr int kRenderFlags = FPDF_ANNOT;
#else
constexpr bool kDrawIntoRaster = false;
constexpr int kRenderFlags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
#endif

struct BitmapDeleter {
  const PdfiumApi* api;
  void operator()(FpdfBitmap* b) const { api->BitmapDestroy(b); }
};

// Renders the page into `raster`, which is made anew unless it already has the page's size,
// while the engine lock is held.
Result<void, ViewError> render_locked(const PdfiumApi& api, const detail::OpenDocument& doc,
                                      std::uint16_t page_index, int width,
                                      std::optional<Raster>& raster) {
  if (page_index >= doc.page_count()) return err(ViewError::page_not_found(page_index));
  detail::LoadedPage page(api, api.LoadPage(doc.get(), page_index));
  if (!page) return err(ViewError::render(detail::pdfium_failure(api, "FPDF_LoadPage")));

  const float pw = api.GetPageWidthF(page.get());
  const float ph = api.GetPageHeightF(page.get());
  const float s = static_cast<float>(width) / pw;
  const float bw = std::round(pw * s), bh = std::round(ph * s);
  if (!(bw >= 1.0f && bh >= 1.0f && bw <= kMaxSide && bh <= kMaxSide)) {
    return err(ViewError::render(std::string(texts::kPixmapFailed)));
  }
  const int w = static_cast<int>(bw), h = static_cast<int>(bh);
  if (!raster || raster->width() != w || raster->height() != h) {
    raster.reset();
    raster = Raster::create(w, h);
    if (!raster) return err(ViewError::render(std::string(texts::kPixmapFailed)));
  }

  std::unique_ptr<FpdfBitmap, BitmapDeleter> bitmap(nullptr, BitmapDeleter{&api});
  if constexpr (kDrawIntoRaster) {
    // Opaque white, as PDFium's fill of 0xFFFFFFFF would leave it; opaque pixels are the same
    // with straight and premultiplied alpha.
    for (int y = 0; y < h; ++y) std::memset(raster->row(y), 0xFF, static_cast<std::size_t>(w) * 4);
    bitmap.reset(api.BitmapCreateEx(w, h, FPDFBitmap_BGRA, raster->row(0), raster->stride()));
  } else {
    bitmap.reset(api.BitmapCreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0));
  }
  if (!bitmap) return err(ViewError::render(detail::pdfium_failure(api, "FPDFBitmap_CreateEx")));
  if constexpr (!kDrawIntoRaster) api.BitmapFillRect(bitmap.get(), 0, 0, w, h, 0xFFFFFFFF);
  api.RenderPageBitmap(bitmap.get(), page.get(), 0, 0, w, h, 0, kRenderFlags);
  if (doc.form() != nullptr) {
    api.FFLDraw(doc.form(), bitmap.get(), page.get(), 0, 0, w, h, 0, kRenderFlags);
  }

  const int bmw = api.BitmapGetWidth(bitmap.get()), bmh = api.BitmapGetHeight(bitmap.get());
  const int format = api.BitmapGetFormat(bitmap.get());
  const int stride = api.BitmapGetStride(bitmap.get());
  const auto* buffer = static_cast<const std::uint8_t*>(api.BitmapGetBuffer(bitmap.get()));
  if (buffer == nullptr) {
    return err(ViewError::render(detail::pdfium_failure(api, "FPDFBitmap_GetBuffer")));
  }
  if ((format != FPDFBitmap_BGRA && format != FPDFBitmap_BGRx) || bmw != w || bmh != h ||
      stride < w * 4 ||
      (kDrawIntoRaster && buffer != reinterpret_cast<const std::uint8_t*>(raster->row(0)))) {
    return err(ViewError::render("unexpected bitmap: format " + std::to_string(format) + ", " +
                                 std::to_string(bmw) + "x" + std::to_string(bmh) + ", stride " +
                                 std::to_string(stride)));
  }
  if constexpr (!kDrawIntoRaster) {
    // The bitmap's bytes are red, green, blue, alpha; the raster keeps 32-bit words.
    const bool has_alpha = format == FPDFBitmap_BGRA;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* src = buffer + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint32_t* dst = raster->row(y);
      for (int x = 0; x < w; ++x, src += 4) {
        const std::uint32_t a = has_alpha ? src[3] : 0xFF;
        dst[x] = (a << 24) | (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
      }
    }
  } else if (format == FPDFBitmap_BGRx) {
    for (int y = 0; y < h; ++y) {
      std::uint32_t* row = raster->row(y);
      for (int x = 0; x < w; ++x) row[x] |= 0xFF000000u;
    }
  }
  return {};
}

}  // namespace

Result<Bytes, ViewError> render_page(ByteView pdf, std::uint16_t page_index, std::uint16_t width,
                                     const WatermarkText& watermark) {
  const int w = std::clamp<int>(width, kMinWidth, kMaxWidth);
  std::optional<Raster> raster;
  {
    VX_TRY_ASSIGN(engine, pdfium_engine());
    VX_TRY_ASSIGN(doc, detail::open_document(engine, pdf));
    VX_TRY(render_locked(engine.api(), doc, page_index, w, raster));
  }
  stamp_watermark(*raster, watermark);
  return encode_png(*raster);
}

Result<Bytes, ViewError> render_page(LoadedDocument& document, std::uint16_t page_index,
                                     std::uint16_t width, const WatermarkText& watermark) {
  const int w = std::clamp<int>(width, kMinWidth, kMaxWidth);
  detail::LoadedState* state = document.state();
  if (state == nullptr || !state->doc) {
    return err(ViewError::open(std::string(texts::kDocumentClosed)));
  }
  {
    VX_TRY_ASSIGN(engine, pdfium_engine());
    VX_TRY(render_locked(engine.api(), *state->doc, page_index, w, state->page));
  }
  stamp_watermark(*state->page, watermark);
  return encode_png(*state->page);
}

}  // namespace vantrope::view
