// Library initialisation, the last error and the base MuPDF context.
#include <cstring>
#include <mutex>

#include "compat.hpp"

namespace vantrope::pdfium {
namespace {

std::mutex g_lock_table[FZ_LOCK_MAX];

void lock_cb(void*, int lock) { g_lock_table[lock].lock(); }
void unlock_cb(void*, int lock) { g_lock_table[lock].unlock(); }

fz_locks_context g_locks = {nullptr, lock_cb, unlock_cb};

std::mutex g_base_mutex;
fz_context* g_base = nullptr;

thread_local unsigned long g_last_error = FPDF_ERR_SUCCESS;

// A library does not write to the host's standard error stream.
void quiet(void*, const char*) {}

void make_quiet(fz_context* ctx) {
  fz_set_error_callback(ctx, quiet, nullptr);
  fz_set_warning_callback(ctx, quiet, nullptr);
}

}  // namespace

void set_last_error(unsigned long code) { g_last_error = code; }

fz_context* clone_context() {
  std::lock_guard<std::mutex> lock(g_base_mutex);
  if (g_base == nullptr) return nullptr;
  fz_context* ctx = fz_clone_context(g_base);
  if (ctx != nullptr) make_quiet(ctx);
  return ctx;
}

DocumentCore::~DocumentCore() {
  if (ctx == nullptr) return;
  if (doc != nullptr) {
    if (page_tree) pdf_drop_page_tree(ctx, doc);
    pdf_drop_document(ctx, doc);
  }
  fz_drop_context(ctx);
}

}  // namespace vantrope::pdfium

using namespace vantrope::pdfium;

VX_FPDF_EXPORT void FPDF_InitLibrary(void) {
  std::lock_guard<std::mutex> lock(g_base_mutex);
  if (g_base != nullptr) return;
  g_base = fz_new_context(nullptr, &g_locks, FZ_STORE_DEFAULT);
  if (g_base == nullptr) return;
  make_quiet(g_base);
}

VX_FPDF_EXPORT void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG*) { FPDF_InitLibrary(); }

// Open documents keep their own cloned contexts, which stay valid after the base is dropped.
VX_FPDF_EXPORT void FPDF_DestroyLibrary(void) {
  std::lock_guard<std::mutex> lock(g_base_mutex);
  if (g_base == nullptr) return;
  fz_drop_context(g_base);
  g_base = nullptr;
}

VX_FPDF_EXPORT unsigned long FPDF_GetLastError(void) { return g_last_error; }
