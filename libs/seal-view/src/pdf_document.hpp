// The step every operation that reads a PDF shares: a document opened from bytes in memory, its
// pages one at a time, all closed again on every path. Used only under the engine lock.
// A loaded document keeps one open between calls, with the page raster its renders reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/render.hpp"

namespace vantrope::view::detail {

// PDFium's failure in words: the call that failed and the library's last error code.
std::string pdfium_failure(const PdfiumApi& api, std::string_view call);
std::string describe_pdfium_error(unsigned long code);

class OpenDocument {
 public:
  OpenDocument(OpenDocument&& other) noexcept;
  OpenDocument& operator=(OpenDocument&&) = delete;
  ~OpenDocument();

  FPDF_DOCUMENT get() const { return doc_; }
  // Set when the document carries an interactive form, so that rendering draws its fields.
  FPDF_FORMHANDLE form() const { return form_; }
  int page_count() const;
  // Forgets the handles without closing them, for an engine that may no longer be entered.
  void abandon();

 private:
  friend Result<OpenDocument, ViewError> open_document(const EngineHandle& engine, ByteView pdf);
  OpenDocument(const PdfiumApi& api, FPDF_DOCUMENT doc) : api_(&api), doc_(doc) {}

  const PdfiumApi* api_;
  FPDF_DOCUMENT doc_;
  FPDF_FORMHANDLE form_ = nullptr;
  // PDFium keeps a pointer to the form-fill information for the life of the environment.
  std::unique_ptr<FPDF_FORMFILLINFO> form_info_;
};

// No password is supplied; `Open` with PDFium's reason when the bytes are refused.
Result<OpenDocument, ViewError> open_document(const EngineHandle& engine, ByteView pdf);

// The aspect ratio of every page and the saturated count, read under the engine lock.
Result<PageLayout, ViewError> measure_pages(const PdfiumApi& api, const OpenDocument& doc);

struct LoadedState {
  std::optional<OpenDocument> doc;  // used and closed only under the engine lock
  // The last page's raster, refilled by the next render of the same size: a fresh buffer of
  // several megabytes per page costs more in page faults than the page takes to draw.
  std::optional<Raster> page;
};

class LoadedPage {
 public:
  LoadedPage(const PdfiumApi& api, FPDF_PAGE page) : api_(&api), page_(page) {}
  // The table is kept to close the page: never a temporary.
  LoadedPage(const PdfiumApi&& api, FPDF_PAGE page) = delete;
  LoadedPage(const LoadedPage&) = delete;
  LoadedPage& operator=(const LoadedPage&) = delete;
  ~LoadedPage() {
    if (page_ != nullptr) api_->ClosePage(page_);
  }
  FPDF_PAGE get() const { return page_; }
  explicit operator bool() const { return page_ != nullptr; }

 private:
  const PdfiumApi* api_;
  FPDF_PAGE page_;
};

}  // namespace vantrope::view::detail
