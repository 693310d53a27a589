// The process-wide PDF engine: PDFium found and bound at run time on first use, one lock that
// serialises every use of it, and the measurement of a PDF's pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrope/pdfium-compat/fpdf_api.h"
#include "vantrope/seal-view/view_error.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::view {

// The entry points a library must export to be accepted.
struct PdfiumApi {
  decltype(&FPDF_InitLibrary) InitLibrary = nullptr;
  decltype(&FPDF_GetLastError) GetLastError = nullptr;
  decltype(&FPDF_LoadMemDocument64) LoadMemDocument64 = nullptr;
  decltype(&FPDF_CloseDocument) CloseDocument = nullptr;
  decltype(&FPDF_GetPageCount) GetPageCount = nullptr;
  decltype(&FPDF_GetFormType) GetFormType = nullptr;
  decltype(&FPDFDOC_InitFormFillEnvironment) InitFormFillEnvironment = nullptr;
  decltype(&FPDFDOC_ExitFormFillEnvironment) ExitFormFillEnvironment = nullptr;
  decltype(&FPDF_LoadPage) LoadPage = nullptr;
  decltype(&FPDF_ClosePage) ClosePage = nullptr;
  decltype(&FPDF_GetPageWidthF) GetPageWidthF = nullptr;
  decltype(&FPDF_GetPageHeightF) GetPageHeightF = nullptr;
  decltype(&FPDFPage_GetRotation) PageGetRotation = nullptr;
  decltype(&FPDFBitmap_CreateEx) BitmapCreateEx = nullptr;
  decltype(&FPDFBitmap_FillRect) BitmapFillRect = nullptr;
  decltype(&FPDF_RenderPageBitmap) RenderPageBitmap = nullptr;
  decltype(&FPDF_FFLDraw) FFLDraw = nullptr;
  decltype(&FPDFBitmap_GetWidth) BitmapGetWidth = nullptr;
  decltype(&FPDFBitmap_GetHeight) BitmapGetHeight = nullptr;
  decltype(&FPDFBitmap_GetFormat) BitmapGetFormat = nullptr;
  decltype(&FPDFBitmap_GetStride) BitmapGetStride = nullptr;
  decltype(&FPDFBitmap_GetBuffer) BitmapGetBuffer = nullptr;
  decltype(&FPDFBitmap_Destroy) BitmapDestroy = nullptr;
  decltype(&FPDFText_LoadPage) TextLoadPage = nullptr;
  decltype(&FPDFText_ClosePage) TextClosePage = nullptr;
  decltype(&FPDFText_FindStart) TextFindStart = nullptr;
  decltype(&FPDFText_FindNext) TextFindNext = nullptr;
  decltype(&FPDFText_GetSchResultIndex) TextGetSchResultIndex = nullptr;
  decltype(&FPDFText_GetSchCount) TextGetSchCount = nullptr;
  decltype(&FPDFText_FindClose) TextFindClose = nullptr;
  decltype(&FPDFText_CountRects) TextCountRects = nullptr;
  decltype(&FPDFText_GetRect) TextGetRect = nullptr;
};

// The held engine lock, through which the bound library is used. Giving it up releases the
// lock; when an exception unwinds through it, the engine is marked broken for good.
class EngineHandle {
 public:
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle();

  const PdfiumApi& api() const { return *api_; }

 private:
  friend Result<EngineHandle, ViewError> pdfium_engine();
  EngineHandle(std::unique_lock<std::mutex> lock, const PdfiumApi* api);

  std::unique_lock<std::mutex> lock_;
  const PdfiumApi* api_;
  int uncaught_;
};

// Blocks until the engine lock is free, binds PDFium if it is not bound yet, and returns the
// held lock, or `Engine`.
Result<EngineHandle, ViewError> pdfium_engine();

// Where the bound library was loaded from (the bare file name when the system search found
// it); empty while the engine is unbound.
std::optional<std::string> bound_library();

struct PageLayout {
  std::vector<float> aspect_ratios;  // width / height per page, in page order
  std::uint16_t page_count = 0;      // saturated at 65535

  bool operator==(const PageLayout&) const = default;
};

Result<PageLayout, ViewError> page_aspect_ratios(ByteView pdf);

namespace detail {
struct LoadedState;
}

// A PDF opened once and kept open for many page images and searches, as a secure view keeps
// its document: the parse and the page index are paid at opening, not on every page. Every use
// takes the engine lock; one document is used by one caller at a time (the holder serialises).
class LoadedDocument {
 public:
  // Opens `pdf` under the engine lock; `Open` with PDFium's reason when the bytes are refused.
  // The bytes are borrowed: they must stay in place and unchanged until the document is closed.
  static Result<LoadedDocument, ViewError> open(ByteView pdf);

  LoadedDocument(LoadedDocument&& other) noexcept;
  LoadedDocument& operator=(LoadedDocument&& other) noexcept;
  ~LoadedDocument();

  // Closes the document under the engine lock and zeroes the page buffer kept between renders.
  // A broken engine is not entered again: the document is then left unclosed.
  void close();

  // Null once closed or moved from.
  detail::LoadedState* state() const { return state_.get(); }

 private:
  explicit LoadedDocument(std::unique_ptr<detail::LoadedState> state);
  std::unique_ptr<detail::LoadedState> state_;
};

Result<PageLayout, ViewError> page_aspect_ratios(const LoadedDocument& document);

// The library's file name and the folders searched for it, in order: the variable
// VANTROPE_PDFIUM_DIR (when valid UTF-8), the executable's folder, then "vendor/bin" under the
// executable's folder and each of its ancestors; adjacent duplicates removed. The current
// folder is not searched: a document opened from a download folder must not be able to plant
// a library there.
inline constexpr const char* kPdfiumFileName = "libpdfium.so";
std::vector<std::filesystem::path> pdfium_search_folders(
    const std::optional<std::string>& variable,
    const std::optional<std::filesystem::path>& executable);

}  // namespace vantrope::view
