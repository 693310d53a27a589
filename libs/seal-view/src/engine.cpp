/*
 * Finds and loads PDFium at run time and lets one holder at a time use it. pdfium_engine() takes
 * the engine lock, binds the library if that has not yet succeeded, and returns an EngineHandle
 * that keeps the lock until it is destroyed; measuring pages and opening or closing a
 * LoadedDocument all pass through it. An exception that unwinds past a live handle marks the
 * engine broken, and later requests are refused. The lock is not recursive, so a thread must give
 * up its handle before it calls anything here that asks for the engine.
 */
#include "vantrope/seal-view/engine.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "pdf_document.hpp"
#include "texts.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::view {
namespace {

namespace fs = std::filesystem;

// One per process. `mutex` guards `bound`, `broken` and `api`; where both mutexes are held,
// `mutex` is taken first.
struct EngineState {
  std::mutex mutex;
  bool bound = false;
  bool broken = false;
  PdfiumApi api;
  // Read without the engine lock, so that a holder of the engine may ask for it too.
  std::mutex library_mutex;
  std::optional<std::string> library;
};

EngineState& state() {
  static EngineState s;
  return s;
}

// dlerror() usually starts with the path it was given; the path is already in the message.
std::string load_failure(const std::string& path) {
  // dlerror() gives out a message once and then returns null, so this runs once per failure,
  // before another dl call. With the path /a/x.so, "/a/x.so: no such file" becomes "no such file".
  const char* raw = dlerror();
  std::string why = raw != nullptr ? raw : "unknown failure";
  const std::string prefix = path + ": ";
  if (why.starts_with(prefix)) why.erase(0, prefix.size());
  return why;
}

template <class F>
bool resolve(void* lib, const char* name, F& slot) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

// Loads `path`, resolves every entry point and initialises the library. On failure nothing
// stays loaded and `why` holds the platform's description.
bool try_load(const std::string& path, PdfiumApi& api, std::string& why) {
  // Drops any message left by an earlier call, so that it cannot pass for this load's failure.
  dlerror();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    why = load_failure(path);
    return false;
  }
  // Filled apart from `api`, so a library that lacks one entry point leaves the caller's table as
  // it was.
  PdfiumApi a;
// The message is read before dlclose(), which could replace it.
#define VX_RESOLVE(field, name)        \
  if (!resolve(lib, #name, a.field)) { \
    why = load_failure(path);          \
    dlclose(lib);                      \
    return false;                      \
  }
  VX_RESOLVE(InitLibrary, FPDF_InitLibrary)
  VX_RESOLVE(GetLastError, FPDF_GetLastError)
  VX_RESOLVE(LoadMemDocument64, FPDF_LoadMemDocument64)
  VX_RESOLVE(CloseDocument, FPDF_CloseDocument)
  VX_RESOLVE(GetPageCount, FPDF_GetPageCount)
  VX_RESOLVE(GetFormType, FPDF_GetFormType)
  VX_RESOLVE(InitFormFillEnvironment, FPDFDOC_InitFormFillEnvironment)
  VX_RESOLVE(ExitFormFillEnvironment, FPDFDOC_ExitFormFillEnvironment)
  VX_RESOLVE(LoadPage, FPDF_LoadPage)
  VX_RESOLVE(ClosePage, FPDF_ClosePage)
  VX_RESOLVE(GetPageWidthF, FPDF_GetPageWidthF)
  VX_RESOLVE(GetPageHeightF, FPDF_GetPageHeightF)
  VX_RESOLVE(PageGetRotation, FPDFPage_GetRotation)
  VX_RESOLVE(BitmapCreateEx, FPDFBitmap_CreateEx)
  VX_RESOLVE(BitmapFillRect, FPDFBitmap_FillRect)
  VX_RESOLVE(RenderPageBitmap, FPDF_RenderPageBitmap)
  VX_RESOLVE(FFLDraw, FPDF_FFLDraw)
  VX_RESOLVE(BitmapGetWidth, FPDFBitmap_GetWidth)
  VX_RESOLVE(BitmapGetHeight, FPDFBitmap_GetHeight)
  VX_RESOLVE(BitmapGetFormat, FPDFBitmap_GetFormat)
  VX_RESOLVE(BitmapGetStride, FPDFBitmap_GetStride)
  VX_RESOLVE(BitmapGetBuffer, FPDFBitmap_GetBuffer)
  VX_RESOLVE(BitmapDestroy, FPDFBitmap_Destroy)
  VX_RESOLVE(TextLoadPage, FPDFText_LoadPage)
  VX_RESOLVE(TextClosePage, FPDFText_ClosePage)
  VX_RESOLVE(TextFindStart, FPDFText_FindStart)
  VX_RESOLVE(TextFindNext, FPDFText_FindNext)
  VX_RESOLVE(TextGetSchResultIndex, FPDFText_GetSchResultIndex)
  VX_RESOLVE(TextGetSchCount, FPDFText_GetSchCount)
  VX_RESOLVE(TextFindClose, FPDFText_FindClose)
  VX_RESOLVE(TextCountRects, FPDFText_CountRects)
  VX_RESOLVE(TextGetRect, FPDFText_GetRect)
#undef VX_RESOLVE
  a.InitLibrary();
  // The library handle is not kept and nothing closes it after success, so these pointers stay
  // valid until the process ends.
  api = a;
  return true;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// Binds the library while the engine lock is held.
Result<void, ViewError> bind(EngineState& s) {
  std::optional<std::string> variable;
  // An unset variable and one that is not valid UTF-8 are treated alike: neither adds a folder.
  if (const char* v = std::getenv("VANTROPE_PDFIUM_DIR"); v != nullptr && utf8::is_valid(v)) {
    variable = v;
  }
  // Holds only the latest folder's failure; the final error joins it to that of the system-wide
  // attempt.
  std::string last(texts::kNoCandidates);
  for (const fs::path& folder : pdfium_search_folders(variable, executable_path())) {
    const std::string path = (folder / kPdfiumFileName).string();
    std::string why;
    if (try_load(path, s.api, why)) {
      std::lock_guard<std::mutex> lock(s.library_mutex);
      s.library = path;
      return {};
    }
    last = path + ": " + why;
  }
  std::string why;
  // Given without a folder, the name is left to the dynamic linker's own search.
  if (try_load(kPdfiumFileName, s.api, why)) {
    std::lock_guard<std::mutex> lock(s.library_mutex);
    s.library = kPdfiumFileName;
    return {};
  }
  return err(ViewError::engine(last + std::string(texts::kSystemSeparator) + why));
}

}  // namespace

// The order is the priority: the variable's folder, the executable's own, then vendor/bin below
// that folder and below each parent up to the root. For /opt/app/view this gives /opt/app,
// /opt/app/vendor/bin, /opt/vendor/bin and /vendor/bin.
std::vector<fs::path> pdfium_search_folders(const std::optional<std::string>& variable,
                                            const std::optional<fs::path>& executable) {
  std::vector<fs::path> folders;
  if (variable) folders.emplace_back(*variable);
  std::optional<fs::path> exe_dir;
  if (executable && executable->has_parent_path()) exe_dir = executable->parent_path();
  if (exe_dir) {
    folders.push_back(*exe_dir);
    for (fs::path p = *exe_dir;; p = p.parent_path()) {
      folders.push_back(p / "vendor" / "bin");
      // Tested after the push, so that the root's own vendor/bin is still included.
      if (!p.has_relative_path() || p.parent_path() == p) break;
    }
  }
  std::vector<fs::path> unique;
  for (auto& f : folders) {
    // Only neighbours are compared, which catches a variable that names the executable's own
    // folder.
    if (!unique.empty() && unique.back().compare(f) == 0) continue;
    unique.push_back(std::move(f));
  }
  return unique;
}

// The number of exceptions in flight is noted so that a handle taken during unwinding is not
// blamed for one that was already there.
EngineHandle::EngineHandle(std::unique_lock<std::mutex> lock, const PdfiumApi* api)
    : lock_(std::move(lock)), api_(api), uncaught_(std::uncaught_exceptions()) {}

// The body runs before `lock_` is released, so `broken` is written under the lock. A handle whose
// lock has been moved away marks nothing. A count of 0 at creation and 1 here means that work with
// PDFium was cut short.
EngineHandle::~EngineHandle() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) state().broken = true;
}

// `broken` is permanent, while a failed bind leaves `bound` false, so the next call searches
// again.
Result<EngineHandle, ViewError> pdfium_engine() {
  EngineState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.broken) return err(ViewError::engine(std::string(texts::kPoisoned)));
  if (!s.bound) {
    VX_TRY(bind(s));
    s.bound = true;
  }
  return EngineHandle(std::move(lock), &s.api);
}

std::optional<std::string> bound_library() {
  EngineState& s = state();
  std::lock_guard<std::mutex> lock(s.library_mutex);
  return s.library;
}

namespace detail {

Result<PageLayout, ViewError> measure_pages(const PdfiumApi& api, const OpenDocument& doc) {
  const int n = doc.page_count();
  PageLayout layout;
  layout.aspect_ratios.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Closed at the end of each pass, so one page is open at a time; a page that cannot be loaded
    // fails the whole measurement.
    LoadedPage page(api, api.LoadPage(doc.get(), i));
    if (!page) return err(ViewError::render(pdfium_failure(api, "FPDF_LoadPage")));
    // Keeps NaN and zero out of the division: a page measured as 0 by 800 counts as 1 by 800.
    const auto at_least_one = [](float v) { return std::isnan(v) || v < 1.0f ? 1.0f : v; };
    const float w = at_least_one(api.GetPageWidthF(page.get()));
    const float h = at_least_one(api.GetPageHeightF(page.get()));
    layout.aspect_ratios.push_back(w / h);
  }
  // Only the count saturates: 70000 pages give 65535 here but 70000 ratios.
  layout.page_count = static_cast<std::uint16_t>(n > 65535 ? 65535 : n);
  return layout;
}

}  // namespace detail

Result<PageLayout, ViewError> page_aspect_ratios(ByteView pdf) {
  VX_TRY_ASSIGN(engine, pdfium_engine());
  // Declared after `engine`, so it is destroyed first and closes while the lock is still held.
  VX_TRY_ASSIGN(doc, detail::open_document(engine, pdf));
  return detail::measure_pages(engine.api(), doc);
}

Result<PageLayout, ViewError> page_aspect_ratios(const LoadedDocument& document) {
  VX_TRY_ASSIGN(engine, pdfium_engine());
  const detail::LoadedState* state = document.state();
  if (state == nullptr || !state->doc) {
    return err(ViewError::open(std::string(texts::kDocumentClosed)));
  }
  return detail::measure_pages(engine.api(), *state->doc);
}

LoadedDocument::LoadedDocument(std::unique_ptr<detail::LoadedState> state)
    : state_(std::move(state)) {}

LoadedDocument::LoadedDocument(LoadedDocument&& other) noexcept = default;

LoadedDocument& LoadedDocument::operator=(LoadedDocument&& other) noexcept {
  // Without this test, assigning an object to itself would close its document.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

LoadedDocument::~LoadedDocument() { close(); }

Result<LoadedDocument, ViewError> LoadedDocument::open(ByteView pdf) {
  VX_TRY_ASSIGN(engine, pdfium_engine());
  VX_TRY_ASSIGN(doc, detail::open_document(engine, pdf));
  auto state = std::make_unique<detail::LoadedState>();
  // The moved-from `doc` is left with null handles, so leaving this scope closes nothing.
  state->doc.emplace(std::move(doc));
  return LoadedDocument(std::move(state));
}

// A second call finds no state and returns at once, so the destructor may follow an explicit
// close.
void LoadedDocument::close() {
  if (!state_) return;
  if (state_->doc) {
    auto engine = pdfium_engine();
    // PDFium may not be entered here, so its handles are given up unclosed and reset() makes no
    // library call.
    if (!engine.ok()) state_->doc->abandon();
    state_->doc.reset();
  }
  // The pixels are overwritten before the raster is released.
  if (state_->page) state_->page->fill({});
  state_.reset();
}

}  // namespace vantrope::view
