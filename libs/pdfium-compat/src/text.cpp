// Text pages, search and match rectangles.
//
// A text page is the page's characters in reading order as MuPDF extracts them from the page's
// content (annotations excluded), with a generated "\r\n" between lines. Character indices,
// match positions and counts all refer to that sequence. Boxes are kept in PDF user space,
// y growing upwards, as PDFium reports them.
#include <new>

#include "compat.hpp"

using namespace vantrope::pdfium;

namespace {

// The no-break space 0xA0 and the generated line break characters count as spaces, so one gap in a
// query can match either of them in the page's text.
bool is_space(std::uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0;
}

// Scripts written without spaces between words: a query's words may follow each other
// directly there.
bool is_cjk(std::uint32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// Above ASCII, whatever is neither a space nor CJK counts as part of a word, so an accented letter
// blocks a whole-word match beside it just as a plain letter does.
bool is_word_char(std::uint32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return !is_space(c) && !is_cjk(c) && c != 0x3000;
}

void append_char(FpdfTextPage* text, std::uint32_t unicode, bool generated, fz_rect box, int line,
                 const void* font, float size) {
  vantrope::pdfium::TextChar ch;
  ch.unicode = unicode;
  ch.generated = generated;
  ch.box = box;
  ch.line = line;
  ch.font = font;
  ch.size = size;
  text->chars.push_back(ch);
}

// Runs the page's content through MuPDF's text device. Returns null on failure.
fz_stext_page* extract(fz_context* ctx, FPDF_PAGE page) {
  // MuPDF's fz_try is built on setjmp, so locals changed inside it and read after an error must be
  // volatile, or their values would be indeterminate.
  fz_stext_page* volatile stext = nullptr;
  fz_device* volatile dev = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    stext = fz_new_stext_page(ctx, page->bounds);
    fz_stext_options options{};
    dev = fz_new_stext_device(ctx, stext, &options);
    fz_run_page_contents(ctx, page->page, dev, fz_identity, nullptr);
    // Closing flushes what the device still buffers; dropping it does not do that. It belongs
    // inside the try because it can throw as well.
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) { fz_drop_device(ctx, dev); }
  fz_catch(ctx) { ok = false; }
  if (!ok) {
    fz_drop_stext_page(ctx, stext);
    return nullptr;
  }
  return stext;
}

// Growing the vector can throw. Turning that into false lets FPDFText_LoadPage still drop the
// stext page, and keeps the exception from leaving through the C interface.
bool fill(FpdfTextPage* text, fz_stext_page* stext, const fz_matrix& to_user) {
  try {
    int line_no = 0;
    for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
      if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
      for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
        if (line->first_char == nullptr) continue;
        // The break goes before each line but the first, so the text never ends in one. It carries
        // the number of the line that follows: after "Hello World" (0 to 10) it takes 11 and 12,
        // and the next line starts at 13.
        if (!text->chars.empty()) {
          append_char(text, '\r', true, fz_empty_rect, line_no, nullptr, 0);
          append_char(text, '\n', true, fz_empty_rect, line_no, nullptr, 0);
        }
        for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
          // The quad may be slanted or turned, so the stored box is the upright rectangle around
          // it after the move to user space.
          const fz_rect box = fz_rect_from_quad(fz_transform_quad(ch->quad, to_user));
          // The font pointer outlives the stext page here, but this file only compares it with
          // those of other characters from the same extraction.
          append_char(text, static_cast<std::uint32_t>(ch->c), false, box, line_no, ch->font,
                      ch->size);
        }
        ++line_no;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

// One value gives one value, so the folded text keeps the length and the indices of the page's
// characters.
std::uint32_t fold(std::uint32_t c) {
  return c > 0x10FFFF ? c : static_cast<std::uint32_t>(fz_tolower(static_cast<int>(c)));
}

// The end of a match starting at `pos`, or -1.
int match_at(const FpdfSearch& s, const std::vector<std::uint32_t>& text, int pos) {
  const int n = static_cast<int>(text.size());
  int i = pos;
  for (std::size_t w = 0; w < s.words.size(); ++w) {
    const auto& word = s.words[w];
    if (w > 0) {
      int j = i;
      while (j < n && is_space(text[j])) ++j;
      // With no space in the text the words may touch only if a CJK character stands on either
      // side of the joint: "hello world" does not match "helloworld".
      if (j == i && !is_cjk(s.words[w - 1].back()) && !is_cjk(word.front())) return -1;
      i = j;
    }
    if (i + static_cast<int>(word.size()) > n) return -1;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (text[i + k] != word[k]) return -1;
    }
    i += static_cast<int>(word.size());
  }
  // An edge fails only when the characters on both sides of it are word characters. For "wor" in
  // "World" the end falls between "r" and "l", so the match is refused. Words are never empty, so
  // i is past pos and text[i - 1] exists.
  if (s.whole_word) {
    if (pos > 0 && is_word_char(text[pos - 1]) && is_word_char(text[pos])) return -1;
    if (i < n && is_word_char(text[i]) && is_word_char(text[i - 1])) return -1;
  }
  return i;
}

}  // namespace

VX_FPDF_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (page == nullptr) return nullptr;
  auto* text = new (std::nothrow) FpdfTextPage;
  if (text == nullptr) return nullptr;
  DocumentCore& core = *page->core;
  bool ok = false;
  {
    // The document's context is shared by its pages, so the mutex is held for the whole extraction
    // and until the stext page is dropped. The finished text page holds its own copies of the
    // characters.
    std::lock_guard<std::mutex> lock(core.mutex);
    fz_stext_page* stext = extract(core.ctx, page);
    if (stext != nullptr) {
      ok = fill(text, stext, page->to_user);
      fz_drop_stext_page(core.ctx, stext);
    }
  }
  if (!ok) {
    delete text;
    return nullptr;
  }
  return text;
}

VX_FPDF_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text_page) { delete text_page; }

// The count includes the generated line break characters; -1 marks a null handle, so it can be
// told from an empty page.
VX_FPDF_EXPORT int FPDFText_CountChars(FPDF_TEXTPAGE text_page) {
  return text_page == nullptr ? -1 : static_cast<int>(text_page->chars.size());
}

VX_FPDF_EXPORT unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index) {
  if (text_page == nullptr || index < 0 || index >= static_cast<int>(text_page->chars.size())) {
    return 0;
  }
  return text_page->chars[static_cast<std::size_t>(index)].unicode;
}

VX_FPDF_EXPORT FPDF_SCHHANDLE FPDFText_FindStart(FPDF_TEXTPAGE text_page, FPDF_WIDESTRING findwhat,
                                                 unsigned long flags, int start_index) {
  if (text_page == nullptr || findwhat == nullptr) return nullptr;
  try {
    // Owned here until release(), so an exception on the way frees it; after that the caller frees
    // it with FPDFText_FindClose.
    auto search = std::make_unique<FpdfSearch>();
    search->text = text_page;
    search->match_case = (flags & FPDF_MATCHCASE) != 0;
    search->whole_word = (flags & FPDF_MATCHWHOLEWORD) != 0;
    search->consecutive = (flags & FPDF_CONSECUTIVE) != 0;
    std::vector<std::uint32_t> word;
    for (const FPDF_WCHAR* p = findwhat; *p != 0; ++p) {
      std::uint32_t c = *p;
      // A surrogate pair becomes one code point, as in the page's text: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600. A lone surrogate stays as it is.
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
        ++p;
      }
      if (is_space(c)) {
        // Runs of spaces add no empty word, which match_at relies on when it calls front() and
        // back(). A query of spaces alone leaves the list empty, and find() then reports no match.
        if (!word.empty()) search->words.push_back(std::move(word));
        word.clear();
        continue;
      }
      word.push_back(search->match_case ? c : fold(c));
    }
    if (!word.empty()) search->words.push_back(std::move(word));
    search->folded.reserve(text_page->chars.size());
    for (const auto& ch : text_page->chars) {
      search->folded.push_back(search->match_case ? ch.unicode : fold(ch.unicode));
    }
    const int n = static_cast<int>(text_page->chars.size());
    // A negative start or one past the end means the end of the text. From there a forward search
    // finds nothing and a backward one begins at the last character.
    const int start = (start_index < 0 || start_index > n) ? n : start_index;
    search->next_from = start_index < 0 ? n : start;
    search->prev_before = start;
    return search.release();
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Tries each position in turn. A failed search leaves the cursors and the last result as they
// were, so the caller can turn round and go on from the last match.
bool find(FPDF_SCHHANDLE s, bool forward) {
  if (s == nullptr || s->words.empty()) return false;
  const std::vector<std::uint32_t>& text = s->folded;
  const int n = static_cast<int>(text.size());
  // Forward from where the last match allows, or backward from just before the last start.
  const int step = forward ? 1 : -1;
  for (int p = forward ? s->next_from : s->prev_before - 1; p >= 0 && p < n; p += step) {
    const int end = match_at(*s, text, p);
    if (end < 0) continue;
    s->result_start = p;
    s->result_count = end - p;
    // In "aaaa" at 25, "aa" is next tried at 26 when consecutive and at 27 otherwise. Both cursors
    // move on a match in either direction, which keeps mixed forward and backward steps in line.
    s->next_from = s->consecutive ? p + 1 : end;
    s->prev_before = p;
    return true;
  }
  return false;
}

}  // namespace

VX_FPDF_EXPORT FPDF_BOOL FPDFText_FindNext(FPDF_SCHHANDLE handle) { return find(handle, true); }
VX_FPDF_EXPORT FPDF_BOOL FPDFText_FindPrev(FPDF_SCHHANDLE handle) { return find(handle, false); }

VX_FPDF_EXPORT int FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle) {
  return handle == nullptr ? 0 : handle->result_start;
}
VX_FPDF_EXPORT int FPDFText_GetSchCount(FPDF_SCHHANDLE handle) {
  return handle == nullptr ? 0 : handle->result_count;
}
VX_FPDF_EXPORT void FPDFText_FindClose(FPDF_SCHHANDLE handle) { delete handle; }

// Characters of one line in the same font and size share a rectangle.
VX_FPDF_EXPORT int FPDFText_CountRects(FPDF_TEXTPAGE text_page, int start_index, int count) {
  if (text_page == nullptr) return 0;
  const int n = static_cast<int>(text_page->chars.size());
  if (start_index < 0 || start_index >= n) return -1;
  // Comparing count with what remains, instead of adding first, keeps a huge count from
  // overflowing the sum.
  const int end = (count < 0 || count > n - start_index) ? n : start_index + count;
  try {
    // The list belongs to the text page and is replaced by each valid call, so FPDFText_GetRect
    // answers for the latest range counted.
    text_page->rects.clear();
    const vantrope::pdfium::TextChar* group = nullptr;
    for (int i = start_index; i < end; ++i) {
      const auto& ch = text_page->chars[static_cast<std::size_t>(i)];
      if (ch.generated || fz_is_empty_rect(ch.box)) continue;
      if (group == nullptr || group->line != ch.line || group->font != ch.font ||
          group->size != ch.size) {
        text_page->rects.push_back(ch.box);
        group = &ch;
      } else {
        text_page->rects.back() = fz_union_rect(text_page->rects.back(), ch.box);
      }
    }
    return static_cast<int>(text_page->rects.size());
  } catch (...) {
    // A half-built list is emptied so that it agrees with the returned 0.
    text_page->rects.clear();
    return 0;
  }
}

VX_FPDF_EXPORT FPDF_BOOL FPDFText_GetRect(FPDF_TEXTPAGE text_page, int rect_index, double* left,
                                          double* top, double* right, double* bottom) {
  if (text_page == nullptr || rect_index < 0 ||
      rect_index >= static_cast<int>(text_page->rects.size())) {
    return 0;
  }
  const fz_rect& r = text_page->rects[static_cast<std::size_t>(rect_index)];
  if (left != nullptr) *left = r.x0;
  if (right != nullptr) *right = r.x1;
  // With y growing upwards the larger y is the top edge.
  if (top != nullptr) *top = r.y1;
  if (bottom != nullptr) *bottom = r.y0;
  return 1;
}
