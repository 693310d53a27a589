/*
 * Opens a PDF with MuPDF and hands back page bounds, text and rasterised areas as plain structs.
 * The free functions wrap the MuPDF calls that can throw and report failure as null or false; the
 * ShownPdf methods put what they return into owners that drop it through the right context.
 * Reading and drawing load the page anew on each call, so content put in by replace_page_content
 * is what the next call sees. Drawing records the page once as a display list and replays that
 * list for each area.
 */
#include "render/pdf_render.hpp"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// MuPDF reports failures by longjmp: every fz_try below holds plain pointers alone, declared
// volatile outside it, and nothing with a destructor.
namespace vantrope::formats::pdf_detail {
namespace {

// An area drawn larger than this many pixels on a side is not drawn.
constexpr int kMaxDrawnSide = 8192;

// Takes the place of MuPDF's default callbacks, which print errors and warnings to standard error.
void quiet(void*, const char*) {}

// Each document has a context of its own; what MuPDF keeps for all of them (FreeType, its
// shaping library's allocator) is guarded by these locks, so seals may run on several threads.
std::mutex g_locks[FZ_LOCK_MAX];
void lock(void*, int which) { g_locks[which].lock(); }
void unlock(void*, int which) { g_locks[which].unlock(); }
// The first field is the user pointer handed to both callbacks; it stays null because the mutexes
// are global.
fz_locks_context g_lock_context = {nullptr, lock, unlock};

struct ContextDrop {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using ContextPtr = std::unique_ptr<fz_context, ContextDrop>;

// A MuPDF object dropped through the context that made it.
template <class T, void (*Drop)(fz_context*, T*)>
struct Dropper {
  // A plain pointer that keeps nothing alive: the object must be dropped before the ContextPtr
  // that owns this context goes.
  fz_context* ctx = nullptr;
  void operator()(T* object) const { Drop(ctx, object); }
};
template <class T, void (*Drop)(fz_context*, T*)>
using Owned = std::unique_ptr<T, Dropper<T, Drop>>;

using DocumentPtr = Owned<pdf_document, pdf_drop_document>;
using PagePtr = Owned<fz_page, fz_drop_page>;
using TextPtr = Owned<fz_stext_page, fz_drop_stext_page>;
using ListPtr = Owned<fz_display_list, fz_drop_display_list>;
using PixmapPtr = Owned<fz_pixmap, fz_drop_pixmap>;

// The stream reads straight from `data`, which must outlive the document. The document holds a
// reference of its own to the stream, so ours is dropped whether opening worked or not.
pdf_document* open_document(fz_context* ctx, const unsigned char* data, std::size_t size) {
  fz_stream* volatile stream = nullptr;
  pdf_document* volatile doc = nullptr;
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    doc = pdf_open_document_with_stream(ctx, stream);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { doc = nullptr; }
  return doc;
}

fz_page* load_page(fz_context* ctx, pdf_document* doc, int number) {
  fz_page* volatile page = nullptr;
  // MuPDF counts pages from 0 and throws for a number out of range, which comes back as null.
  fz_try(ctx) { page = fz_load_page(ctx, &doc->super, number); }
  fz_catch(ctx) { page = nullptr; }
  return page;
}

bool bound_page(fz_context* ctx, fz_page* page, fz_rect& out) {
  volatile bool ok = true;
  fz_try(ctx) { out = fz_bound_page(ctx, page); }
  fz_catch(ctx) { ok = false; }
  return ok;
}

fz_stext_page* read_text(fz_context* ctx, fz_page* page) {
  fz_stext_page* volatile text = nullptr;
  // With no flags set, MuPDF splits ligatures into their letters and turns other kinds of white
  // space into plain spaces.
  fz_stext_options options{};
  fz_try(ctx) { text = fz_new_stext_page_from_page(ctx, page, &options); }
  fz_catch(ctx) { text = nullptr; }
  return text;
}

fz_display_list* record(fz_context* ctx, fz_page* page) {
  fz_display_list* volatile list = nullptr;
  fz_try(ctx) { list = fz_new_display_list_from_page(ctx, page); }
  fz_catch(ctx) { list = nullptr; }
  return list;
}

// `box` is in pixels, already scaled, while the list is in page points and is scaled as it is
// replayed. The pixmap keeps the box's origin, so the two line up without a further shift. The
// caller owns the result.
fz_pixmap* rasterise(fz_context* ctx, fz_display_list* list, fz_irect box, float scale) {
  fz_pixmap* volatile pixmap = nullptr;
  fz_device* volatile device = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    pixmap = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    // A new pixmap's samples are not initialised; 255 in each component makes the ground white.
    fz_clear_pixmap_with_value(ctx, pixmap, 255);
    device = fz_new_draw_device(ctx, fz_identity, pixmap);
    fz_run_display_list(ctx, list, device, fz_scale(scale, scale), fz_rect_from_irect(box),
                        nullptr);
    // Closing flushes what the device still holds and may throw, so it belongs inside the try;
    // dropping alone would not finish the drawing.
    fz_close_device(ctx, device);
  }
  fz_always(ctx) { fz_drop_device(ctx, device); }
  fz_catch(ctx) { ok = false; }
  if (!ok) {
    fz_drop_pixmap(ctx, pixmap);
    return nullptr;
  }
  return pixmap;
}

// Puts `content` into the page's own content stream: a new one the first time, that one again
// afterwards, so that drawing many variants of a page does not grow the document.
bool put_content(fz_context* ctx, pdf_document* doc, int page_number, const char* data,
                 std::size_t size, int& stream_number) {
  fz_buffer* volatile buffer = nullptr;
  pdf_obj* volatile ref = nullptr;
  volatile bool ok = true;
  volatile int number = stream_number;
  fz_try(ctx) {
    buffer =
        fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(data), size);
    // Zero means that the page has no stream of ours yet; it can't be mistaken for a real one,
    // since PDF reserves object 0 for the free list. Putting Contents replaces the page's former
    // entry, be it one stream or an array of them.
    if (number == 0) {
      ref = pdf_add_stream(ctx, doc, buffer, nullptr, 0);
      number = pdf_to_num(ctx, ref);
      pdf_obj* page = pdf_lookup_page_obj(ctx, doc, page_number);
      pdf_dict_put(ctx, page, PDF_NAME(Contents), ref);
    } else {
      // The page already points at this object, so changing the stream's data is enough.
      ref = pdf_new_indirect(ctx, doc, number, 0);
      pdf_update_stream(ctx, doc, ref, buffer, 0);
    }
  }
  fz_always(ctx) {
    // The page dictionary took a reference of its own, so this one must be given up in either
    // branch.
    pdf_drop_obj(ctx, ref);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) { ok = false; }
  stream_number = number;
  return ok;
}

ShownPoint point(fz_point p) { return {p.x, p.y}; }

}  // namespace

// The order of the members matters: they are destroyed from last to first, so the document goes
// while its bytes and its context still exist. Moving a ShownPdf moves just the pointer to this
// object, so the address MuPDF reads from stays the same.
class ShownPdf::Impl {
 public:
  ContextPtr ctx;
  std::string bytes;  // MuPDF reads from this buffer for the document's whole life
  DocumentPtr doc;
  std::map<int, int> content_streams;  // page number to the object of its replaced content

  PagePtr page(int number) { return PagePtr(load_page(ctx.get(), doc.get(), number), {ctx.get()}); }
};

ShownPdf::ShownPdf(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr must see the whole of Impl to
// delete it, and the header only declares it.
ShownPdf::ShownPdf(ShownPdf&&) noexcept = default;
ShownPdf& ShownPdf::operator=(ShownPdf&&) noexcept = default;
ShownPdf::~ShownPdf() = default;

std::optional<ShownPdf> ShownPdf::open(ByteView pdf) {
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(fz_new_context(nullptr, &g_lock_context, FZ_STORE_DEFAULT));
  if (!impl->ctx) return std::nullopt;
  fz_context* ctx = impl->ctx.get();
  fz_set_error_callback(ctx, quiet, nullptr);
  fz_set_warning_callback(ctx, quiet, nullptr);
  // The copy has to be in its final place before the document is opened, since MuPDF keeps
  // pointing into it.
  impl->bytes.assign(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  impl->doc =
      DocumentPtr(open_document(ctx, reinterpret_cast<const unsigned char*>(impl->bytes.data()),
                                impl->bytes.size()),
                  {ctx});
  if (!impl->doc) return std::nullopt;
  return ShownPdf(std::move(impl));
}

std::optional<ShownRect> ShownPdf::page_bounds(int page) {
  auto loaded = impl_->page(page);
  fz_rect box;
  if (!loaded || !bound_page(impl_->ctx.get(), loaded.get(), box)) return std::nullopt;
  return ShownRect{box.x0, box.y0, box.x1, box.y1};
}

std::optional<std::vector<ShownLine>> ShownPdf::page_text(int page) {
  auto loaded = impl_->page(page);
  if (!loaded) return std::nullopt;
  TextPtr text(read_text(impl_->ctx.get(), loaded.get()), {impl_->ctx.get()});
  if (!text) return std::nullopt;
  std::vector<ShownLine> lines;
  for (fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
    // Only text blocks use the `u.t` member of the union; reading it for an image block would
    // follow wrong pointers.
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      ShownLine shown{point(line->dir), {}};
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        ShownChar c;
        c.c = static_cast<char32_t>(ch->c);
        c.origin = point(ch->origin);
        // This order, lower corners first and left before right, is the one that ShownChar
        // promises.
        c.corners[0] = point(ch->quad.ll);
        c.corners[1] = point(ch->quad.lr);
        c.corners[2] = point(ch->quad.ul);
        c.corners[3] = point(ch->quad.ur);
        c.size = ch->size;
        shown.chars.push_back(c);
      }
      lines.push_back(std::move(shown));
    }
  }
  return lines;
}

bool ShownPdf::replace_page_content(int page, std::string_view content) {
  // A page not seen before gets 0 here, which put_content reads as "no stream yet"; through the
  // reference it stores the new object's number for the next call.
  int& number = impl_->content_streams[page];
  return put_content(impl_->ctx.get(), impl_->doc.get(), page, content.data(), content.size(),
                     number);
}

std::optional<std::vector<ShownImage>> ShownPdf::draw(int page,
                                                      const std::vector<DrawRequest>& areas) {
  fz_context* ctx = impl_->ctx.get();
  ListPtr list;
  {
    // The list stands on its own once recorded, so the page can be dropped at the end of this
    // block.
    auto loaded = impl_->page(page);
    if (!loaded) return std::nullopt;
    list = ListPtr(record(ctx, loaded.get()), {ctx});
  }
  if (!list) return std::nullopt;
  std::vector<ShownImage> images;
  for (const auto& request : areas) {
    const float s = request.scale;
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negative scales.
    if (!(s > 0) || !std::isfinite(s)) return std::nullopt;
    // Edges are rounded outwards so that the whole area is covered: x from 10.2 to 20.1 at scale 2
    // becomes pixels 20 to 41, 21 wide.
    fz_irect box{static_cast<int>(std::floor(request.area.x0 * s)),
                 static_cast<int>(std::floor(request.area.y0 * s)),
                 static_cast<int>(std::ceil(request.area.x1 * s)),
                 static_cast<int>(std::ceil(request.area.y1 * s))};
    const int width = box.x1 - box.x0;
    const int height = box.y1 - box.y0;
    // One area that is empty or too large fails the whole call, so a result always has one image
    // per request.
    if (width <= 0 || height <= 0 || width > kMaxDrawnSide || height > kMaxDrawnSide) {
      return std::nullopt;
    }
    PixmapPtr pixmap(rasterise(ctx, list.get(), box, s), {ctx});
    // Three components mean RGB without alpha, which the copy below relies on for its 3 bytes a
    // pixel.
    if (!pixmap || fz_pixmap_components(ctx, pixmap.get()) != 3) return std::nullopt;
    ShownImage image;
    // The origin is that of the rounded box, not of the request: pixel 20 at scale 2 gives 10.0
    // where 10.2 was asked for.
    image.x0 = static_cast<float>(box.x0) / s;
    image.y0 = static_cast<float>(box.y0) / s;
    image.scale = s;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    const unsigned char* samples = fz_pixmap_samples(ctx, pixmap.get());
    const auto stride = static_cast<std::size_t>(fz_pixmap_stride(ctx, pixmap.get()));
    // Rows are copied one at a time because the pixmap's stride may exceed width * 3, while the
    // image's rows follow each other without gaps.
    for (int y = 0; y < height; ++y) {
      std::memcpy(image.rgb.data() + static_cast<std::size_t>(y) * width * 3,
                  samples + static_cast<std::size_t>(y) * stride,
                  static_cast<std::size_t>(width) * 3);
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace vantrope::formats::pdf_detail
