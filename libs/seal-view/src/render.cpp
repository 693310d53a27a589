#include <algorithm>
#include <cmath>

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
constexpr int kRenderFlags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;

struct BitmapDeleter {
  const PdfiumApi* api;
  void operator()(FpdfBitmap* b) const { api->BitmapDestroy(b); }
};

// Renders the page into a new page raster while the engine lock is held.
Result<Raster, ViewError> render_locked(ByteView pdf, std::uint16_t page_index, int width) {
  VX_TRY_ASSIGN(engine, pdfium_engine());
  const PdfiumApi& api = engine.api();
  VX_TRY_ASSIGN(doc, detail::open_document(engine, pdf));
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

  std::unique_ptr<FpdfBitmap, BitmapDeleter> bitmap(
      api.BitmapCreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0), BitmapDeleter{&api});
  if (!bitmap) return err(ViewError::render(detail::pdfium_failure(api, "FPDFBitmap_CreateEx")));
  api.BitmapFillRect(bitmap.get(), 0, 0, w, h, 0xFFFFFFFF);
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
      stride < w * 4) {
    return err(ViewError::render("unexpected bitmap: format " + std::to_string(format) + ", " +
                                 std::to_string(bmw) + "x" + std::to_string(bmh) + ", stride " +
                                 std::to_string(stride)));
  }
  auto raster = Raster::create(w, h);
  if (!raster) return err(ViewError::render(std::string(texts::kPixmapFailed)));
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
  return std::move(*raster);
}

}  // namespace

Result<Bytes, ViewError> render_page(ByteView pdf, std::uint16_t page_index, std::uint16_t width,
                                     const WatermarkText& watermark) {
  const int w = std::clamp<int>(width, kMinWidth, kMaxWidth);
  VX_TRY_ASSIGN(raster, render_locked(pdf, page_index, w));
  stamp_watermark(raster, watermark);
  return encode_png(raster);
}

}  // namespace vantrope::view
