// Shared state of our libpdfium.so: the MuPDF contexts and the objects behind the handles.
//
// MuPDF contexts are not thread-safe. Every document gets a context of its own, cloned from the
// library's base context (which shares the resource store and glyph cache behind MuPDF's own
// locks), and a mutex that every entry point working on that document, its pages or its text
// takes. Handles of one document may thus be used from several threads, one call at a time.
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vantrope/pdfium-compat/fpdf_api.h"

#define VX_FPDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace vantrope::pdfium {

// Clones a context from the base context; null when the library is not initialised or out of
// memory. The clone reports nothing on the standard error stream.
fz_context* clone_context();
void set_last_error(unsigned long code);

struct DocumentCore {
  std::mutex mutex;
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  bool form_active = false;  // a form-fill environment draws the widgets
  bool page_tree = false;    // pdf_load_page_tree succeeded and must be undone

  ~DocumentCore();
};
using CorePtr = std::shared_ptr<DocumentCore>;

}  // namespace vantrope::pdfium

struct FpdfDocument {
  vantrope::pdfium::CorePtr core;
};

struct FpdfForm {
  vantrope::pdfium::CorePtr core;
};

struct FpdfPage {
  vantrope::pdfium::CorePtr core;
  fz_page* page = nullptr;
  fz_rect bounds{};     // MuPDF page space: origin top left, y down, rotation applied
  fz_matrix to_user{};  // MuPDF page space to PDF user space
  float width = 0;      // as PDFium reports them
  float height = 0;
  int rotation = 0;  // quarter turns clockwise, 0 to 3
};

struct FpdfBitmap {
  int width = 0;
  int height = 0;
  int format = FPDFBitmap_Unknown;
  int stride = 0;
  std::uint8_t* buffer = nullptr;
  bool owned = false;
};

namespace vantrope::pdfium {

struct TextChar {
  std::uint32_t unicode = 0;
  bool generated = false;  // a space or line break that the page does not draw
  fz_rect box{};           // PDF user space, y up
  int line = 0;
  const void* font = nullptr;
  float size = 0;
};

}  // namespace vantrope::pdfium

struct FpdfTextPage {
  std::vector<vantrope::pdfium::TextChar> chars;
  std::vector<fz_rect> rects;  // of the last FPDFText_CountRects
};

struct FpdfSearch {
  FpdfTextPage* text = nullptr;
  std::vector<std::vector<std::uint32_t>> words;  // the query, split at white space
  std::vector<std::uint32_t> folded;              // the page's characters as compared
  bool match_case = false;
  bool whole_word = false;
  bool consecutive = false;
  int next_from = 0;    // where a forward search starts
  int prev_before = 0;  // a backward match must start before this index
  int result_start = 0;
  int result_count = 0;
};
