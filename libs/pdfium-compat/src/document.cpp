// Documents from memory, pages and their sizes, and the form-fill environment.
#include <cstring>
#include <new>
#include <utility>

#include "compat.hpp"

using namespace vantrope::pdfium;

namespace {

enum class OpenOutcome { Opened, Refused, NeedsPassword, Security };

// MuPDF reports failures by longjmp: nothing with a destructor may live inside fz_try.
OpenOutcome open_pdf(fz_context* ctx, const void* data, size_t size, const char* password,
                     pdf_document** out) {
  fz_stream* volatile stream = nullptr;
  pdf_document* volatile doc = nullptr;
  volatile OpenOutcome outcome = OpenOutcome::Opened;
  fz_try(ctx) {
    stream = fz_open_memory(ctx, static_cast<const unsigned char*>(data), size);
    doc = pdf_open_document_with_stream(ctx, stream);
    if (pdf_needs_password(ctx, doc)) {
      if (password == nullptr || !pdf_authenticate_password(ctx, doc, password)) {
        outcome = OpenOutcome::NeedsPassword;
      }
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    const char* why = fz_caught_message(ctx);
    outcome = (why != nullptr && std::strstr(why, "encrypt") != nullptr) ? OpenOutcome::Security
                                                                         : OpenOutcome::Refused;
  }
  if (outcome != OpenOutcome::Opened) {
    if (doc != nullptr) pdf_drop_document(ctx, doc);
    return outcome;
  }
  *out = doc;
  return OpenOutcome::Opened;
}

// An index of the page tree makes loading page i cost O(1) instead of a walk of the tree.
bool load_page_tree(fz_context* ctx, pdf_document* doc) {
  volatile bool ok = true;
  fz_try(ctx) { pdf_load_page_tree(ctx, doc); }
  fz_catch(ctx) { ok = false; }
  return ok;
}

int count_pages(fz_context* ctx, pdf_document* doc) {
  volatile int n = 0;
  fz_try(ctx) { n = pdf_count_pages(ctx, doc); }
  fz_catch(ctx) { n = 0; }
  return n < 0 ? 0 : n;
}

// The page's size as PDFium reports it: the crop box within the media box (a missing or empty
// media box is US Letter), turned by the page's rotation (quarter turns clockwise, 0 to 3). MuPDF's
// own bounds differ for degenerate boxes, so they are used only to place the page when rendering.
void pdfium_size(fz_context* ctx, pdf_obj* page, float* width, float* height, int* rotation) {
  fz_rect media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
  if (fz_is_empty_rect(media)) media = fz_make_rect(0, 0, 612, 792);
  fz_rect box = media;
  pdf_obj* crop_obj = pdf_dict_get_inheritable(ctx, page, PDF_NAME(CropBox));
  if (crop_obj != nullptr) {
    const fz_rect crop = pdf_to_rect(ctx, crop_obj);
    if (!fz_is_empty_rect(crop)) box = fz_intersect_rect(crop, media);
  }
  float w = fz_is_empty_rect(box) ? 0 : box.x1 - box.x0;
  float h = fz_is_empty_rect(box) ? 0 : box.y1 - box.y0;
  int rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate)));
  rotate = ((rotate / 90) % 4 + 4) % 4;
  if (rotate % 2 == 1) std::swap(w, h);
  *width = w;
  *height = h;
  *rotation = rotate;
}

// MuPDF 1.21's page index hands out a reference with each page object it finds (a
// pdf_load_object), where a walk of the tree lends one. pdf_load_page keeps the object it is handed
// and never drops that reference, so every one the index hands out is dropped here: each page
// would otherwise keep its dictionary, and the document's objects with it, past the document.
bool load_page(fz_context* ctx, pdf_document* doc, int index, FpdfPage* out) {
  const bool indexed = doc->fwd_page_map != nullptr;
  fz_page* volatile page = nullptr;
  pdf_obj* volatile obj = nullptr;
  volatile int refs_before = -1;
  volatile bool ok = true;
  fz_try(ctx) {
    // A page tree entry that is not a dictionary is no page.
    obj = pdf_lookup_page_obj(ctx, doc, index);
    if (!pdf_is_dict(ctx, obj))
      fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is not a dictionary", index);
    refs_before = pdf_obj_refs(ctx, obj);
    page = reinterpret_cast<fz_page*>(pdf_load_page(ctx, doc, index));
    fz_rect box;
    fz_matrix ctm;
    pdf_page_transform(ctx, reinterpret_cast<pdf_page*>(page), &box, &ctm);
    out->bounds = fz_transform_rect(box, ctm);
    out->to_user = fz_invert_matrix(ctm);
    pdfium_size(ctx, obj, &out->width, &out->height, &out->rotation);
  }
  fz_catch(ctx) { ok = false; }
  if (indexed && obj != nullptr) {
    if (refs_before >= 0) {
      // A page loaded now holds one reference; an open page handed out again holds none new.
      const int gained = pdf_obj_refs(ctx, obj) - refs_before;
      const int held = (page != nullptr && gained > 0) ? 1 : 0;
      for (int extra = gained - held; extra > 0; --extra) pdf_drop_obj(ctx, obj);
    }
    pdf_drop_obj(ctx, obj);
  }
  if (!ok) {
    if (page != nullptr) fz_drop_page(ctx, page);
    return false;
  }
  out->page = page;
  return true;
}

int form_type(fz_context* ctx, pdf_document* doc) {
  volatile int type = FORMTYPE_NONE;
  fz_try(ctx) {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    pdf_obj* form = pdf_dict_get(ctx, root, PDF_NAME(AcroForm));
    if (pdf_is_dict(ctx, form)) {
      if (pdf_dict_get(ctx, form, PDF_NAME(XFA)) == nullptr) {
        type = FORMTYPE_ACRO_FORM;
      } else {
        type = pdf_to_bool(ctx, pdf_dict_gets(ctx, root, "NeedsRendering"))
                   ? FORMTYPE_XFA_FULL
                   : FORMTYPE_XFA_FOREGROUND;
      }
    }
  }
  fz_catch(ctx) { type = FORMTYPE_NONE; }
  return type;
}

float page_extent(FPDF_PAGE page, bool width) {
  if (page == nullptr) return 0;
  return width ? page->width : page->height;
}

}  // namespace

VX_FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size,
                                                    FPDF_BYTESTRING password) {
  if (data_buf == nullptr && size != 0) {
    set_last_error(FPDF_ERR_FILE);
    return nullptr;
  }
  auto* handle = new (std::nothrow) FpdfDocument;
  if (handle == nullptr) {
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  try {
    handle->core = std::make_shared<DocumentCore>();
  } catch (...) {
    delete handle;
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  DocumentCore& core = *handle->core;
  core.ctx = clone_context();
  if (core.ctx == nullptr) {
    delete handle;
    set_last_error(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  switch (open_pdf(core.ctx, data_buf, size, password, &core.doc)) {
    case OpenOutcome::Opened:
      core.page_tree = load_page_tree(core.ctx, core.doc);
      set_last_error(FPDF_ERR_SUCCESS);
      return handle;
    case OpenOutcome::NeedsPassword:
      set_last_error(FPDF_ERR_PASSWORD);
      break;
    case OpenOutcome::Security:
      set_last_error(FPDF_ERR_SECURITY);
      break;
    case OpenOutcome::Refused:
      set_last_error(FPDF_ERR_FORMAT);
      break;
  }
  delete handle;
  return nullptr;
}

VX_FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size,
                                                  FPDF_BYTESTRING password) {
  if (size < 0) {
    set_last_error(FPDF_ERR_FILE);
    return nullptr;
  }
  return FPDF_LoadMemDocument64(data_buf, static_cast<size_t>(size), password);
}

// Pages still open keep the document alive until they are closed.
VX_FPDF_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) { delete document; }

VX_FPDF_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  if (document == nullptr) return 0;
  std::lock_guard<std::mutex> lock(document->core->mutex);
  return count_pages(document->core->ctx, document->core->doc);
}

VX_FPDF_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT document) {
  if (document == nullptr) return FORMTYPE_NONE;
  std::lock_guard<std::mutex> lock(document->core->mutex);
  return form_type(document->core->ctx, document->core->doc);
}

VX_FPDF_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  if (document == nullptr || page_index < 0) return nullptr;
  auto* page = new (std::nothrow) FpdfPage;
  if (page == nullptr) return nullptr;
  page->core = document->core;
  DocumentCore& core = *page->core;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    ok = page_index < count_pages(core.ctx, core.doc) &&
         load_page(core.ctx, core.doc, page_index, page);
  }
  if (!ok) {
    delete page;
    return nullptr;
  }
  return page;
}

VX_FPDF_EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  if (page == nullptr) return;
  CorePtr core = page->core;  // the mutex must outlive its lock
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    fz_drop_page(core->ctx, page->page);
  }
  delete page;
}

VX_FPDF_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) { return page_extent(page, true); }
VX_FPDF_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) { return page_extent(page, false); }
VX_FPDF_EXPORT double FPDF_GetPageWidth(FPDF_PAGE page) { return page_extent(page, true); }
VX_FPDF_EXPORT double FPDF_GetPageHeight(FPDF_PAGE page) { return page_extent(page, false); }
VX_FPDF_EXPORT int FPDFPage_GetRotation(FPDF_PAGE page) {
  return page == nullptr ? -1 : page->rotation;
}

VX_FPDF_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                               FPDF_FORMFILLINFO* form_info) {
  if (document == nullptr || form_info == nullptr || form_info->version < 1 ||
      form_info->version > 2) {
    return nullptr;
  }
  auto* form = new (std::nothrow) FpdfForm;
  if (form == nullptr) return nullptr;
  form->core = document->core;
  std::lock_guard<std::mutex> lock(form->core->mutex);
  form->core->form_active = true;
  return form;
}

VX_FPDF_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form) {
  if (form == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(form->core->mutex);
    form->core->form_active = false;
  }
  delete form;
}
