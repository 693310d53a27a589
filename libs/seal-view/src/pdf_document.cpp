/*
 * Opens a PDF from memory through the PDFium table, owns the resulting handles and puts PDFium's
 * error codes into words. A move empties the source, so each handle is closed by one owner.
 */
#include "pdf_document.hpp"

namespace vantrope::view::detail {

std::string describe_pdfium_error(unsigned long code) {
  switch (code) {
    case FPDF_ERR_SUCCESS:
    case FPDF_ERR_UNKNOWN:
      return "unknown error";
    case FPDF_ERR_FILE:
      return "file not found or could not be opened";
    case FPDF_ERR_FORMAT:
      return "file not in PDF format or corrupted";
    case FPDF_ERR_PASSWORD:
      return "password required or incorrect password";
    case FPDF_ERR_SECURITY:
      return "unsupported security scheme";
    case FPDF_ERR_PAGE:
      return "page not found or content error";
    default:
      return "error code " + std::to_string(code);
  }
}

std::string pdfium_failure(const PdfiumApi& api, std::string_view call) {
  // PDFium sets its last error only for some failures.
  const unsigned long code = api.GetLastError();
  // Code FPDF_ERR_PAGE gives "FPDF_LoadPage failed: page not found or content error"; with no code
  // set, the text ends at "failed".
  std::string text = std::string(call) + " failed";
  if (code != FPDF_ERR_SUCCESS) text += ": " + describe_pdfium_error(code);
  return text;
}

OpenDocument::OpenDocument(OpenDocument&& other) noexcept
    : api_(other.api_),
      doc_(other.doc_),
      form_(other.form_),
      form_info_(std::move(other.form_info_)) {
  other.doc_ = nullptr;
  other.form_ = nullptr;
}

OpenDocument::~OpenDocument() {
  // The form environment was built on the document, so it goes first.
  if (form_ != nullptr) api_->ExitFormFillEnvironment(form_);
  if (doc_ != nullptr) api_->CloseDocument(doc_);
}

void OpenDocument::abandon() {
  doc_ = nullptr;
  form_ = nullptr;
  (void)form_info_.release();  // the library may still point at it
}

int OpenDocument::page_count() const {
  // A negative count becomes 0, so callers can size a container by it.
  const int n = api_->GetPageCount(doc_);
  return n < 0 ? 0 : n;
}

Result<OpenDocument, ViewError> open_document(const EngineHandle& engine, ByteView pdf) {
  const PdfiumApi& api = engine.api();
  // PDFium reads the bytes in place, so `pdf` must outlive the document.
  FPDF_DOCUMENT doc = api.LoadMemDocument64(pdf.data(), pdf.size(), nullptr);
  if (doc == nullptr) {
    return err(ViewError::open(describe_pdfium_error(api.GetLastError())));
  }
  // Takes ownership at once, so the document is closed even if the allocation below throws.
  OpenDocument opened(api, doc);
  if (api.GetFormType(doc) != FORMTYPE_NONE) {
    // On the heap, so that its address stays the same when the OpenDocument is moved.
    opened.form_info_ = std::make_unique<FPDF_FORMFILLINFO>();
    opened.form_info_->version = 1;
    opened.form_ = api.InitFormFillEnvironment(doc, opened.form_info_.get());
  }
  return opened;
}

}  // namespace vantrope::view::detail
