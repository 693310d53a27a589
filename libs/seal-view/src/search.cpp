/*
 * Looks up a query in two kinds of text: PDF pages, through PDFium's own text search, and composed
 * lines, by substring search on lower-cased UTF-8. Both routes trim the query and refuse a short
 * one before other work, and both report hits as fractions of the page, up to kMaxSearchHits. The
 * PDF route converts the query to UTF-16, obtains the engine, and walks the pages in order while
 * that engine object is alive. The line route needs no engine; it estimates a hit's position from
 * character counts.
 */
#include "vantrope/seal-view/search.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "pdf_document.hpp"
#include "texts.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::view {
namespace {

// Smallest hit sides, as fractions of the page: on a page shown 1000 pixels wide, 0.002 is 2
// pixels and 0.004 is 4. They keep a hit of zero width visible.
constexpr float kMinPdfHitSide = 0.002f;
constexpr float kMinLineHitWidth = 0.004f;

ViewError query_too_short() {
  return ViewError::render(std::string(texts::kQueryTooShortPrefix) +
                           std::to_string(kMinQueryChars) +
                           std::string(texts::kQueryTooShortSuffix));
}

// The trimmed query as valid UTF-8, or the too-short error.
Result<std::string, ViewError> trimmed_query(std::string_view query) {
  std::string text = utf8::is_valid(query) ? std::string(query) : utf8::lossy(query);
  std::string q(utf8::trim(text));
  // The minimum is counted in Unicode scalars, not bytes: two Hangul syllables take 6 bytes but
  // count as 2.
  if (utf8::scalar_count(q) < kMinQueryChars) return err(query_too_short());
  return q;
}

// decode_at moves `i` forward, so the loop has no step of its own. Characters above U+FFFF become
// a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::decode_at(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Edges of a rectangle as fractions of the displayed page, before clamping.
struct Fractions {
  // y runs down from the top edge here, so y0 is the upper side, unlike PDFium's page space.
  float x0, y0, x1, y1;
};

// PDFium gives rectangles in page space (y up, the page's /Rotate not applied) while W and H
// are the displayed page's. Each quarter turn clockwise moves the unrotated page's left edge a
// side further round: the top, the right, the bottom.
Fractions displayed(int rotation, float left, float bottom, float right, float top, float W,
                    float H) {
  // For example, with rotation 1, W 800 and H 600, a rectangle with left 60, bottom 80, right 120,
  // top 160 gives x 0.1 to 0.2 and y 0.1 to 0.2.
  switch (rotation) {
    case 1:
      return {bottom / W, left / H, top / W, right / H};
    case 2:
      return {1.0f - right / W, bottom / H, 1.0f - left / W, top / H};
    case 3:
      return {1.0f - top / W, 1.0f - right / H, 1.0f - bottom / W, 1.0f - left / H};
    default:
      return {left / W, 1.0f - top / H, right / W, 1.0f - bottom / H};
  }
}

// Appends the hits of one page; false once the cap is reached.
bool search_page(const PdfiumApi& api, FPDF_DOCUMENT doc, int index, const std::u16string& q,
                 std::vector<SearchHit>& hits) {
  detail::LoadedPage page(api, api.LoadPage(doc, index));
  // A page that cannot be loaded or has no text page counts as searched without hits, so the walk
  // goes on to the next one.
  if (!page) return true;
  // NaN and sizes below 1 become 1, so the divisions in displayed() never meet a zero or NaN page
  // side.
  const auto at_least_one = [](float v) { return std::isnan(v) || v < 1.0f ? 1.0f : v; };
  const float W = at_least_one(api.GetPageWidthF(page.get()));
  const float H = at_least_one(api.GetPageHeightF(page.get()));
  const int rotation = api.PageGetRotation(page.get());
  FPDF_TEXTPAGE text = api.TextLoadPage(page.get());
  if (text == nullptr) return true;
  FPDF_SCHHANDLE find = api.TextFindStart(text, reinterpret_cast<FPDF_WIDESTRING>(q.c_str()), 0, 0);
  if (find == nullptr) {
    api.TextClosePage(text);
    return true;
  }
  // An index past 65535 is held at 65535, because a plain cast would wrap 65536 to page 0.
  const auto page_no = static_cast<std::uint16_t>(std::min(index, 65535));
  bool more = true;
  while (more && api.TextFindNext(find)) {
    const int start = api.TextGetSchResultIndex(find);
    const int count = api.TextGetSchCount(find);
    // This call must precede TextGetRect, which reads from the rectangle list built here. A match
    // broken over two lines has several rectangles, and each becomes a hit of its own.
    const int rects = api.TextCountRects(text, start, count);
    for (int j = 0; j < rects; ++j) {
      double l = 0, t = 0, r = 0, b = 0;
      if (!api.TextGetRect(text, j, &l, &t, &r, &b)) break;
      const float left = static_cast<float>(std::min(l, r));
      const float right = static_cast<float>(std::max(l, r));
      const float bottom = static_cast<float>(std::min(t, b));
      const float top = static_cast<float>(std::max(t, b));
      const Fractions f = displayed(rotation, left, bottom, right, top, W, H);
      const float x0 = clamp01(f.x0), y0 = clamp01(f.y0);
      const float x1 = clamp01(f.x1), y1 = clamp01(f.y1);
      // The floor is applied after clamping, so a rectangle clamped to zero width still comes out
      // 0.002 wide.
      hits.push_back(
          {page_no, x0, y0, std::max(x1 - x0, kMinPdfHitSide), std::max(y1 - y0, kMinPdfHitSide)});
      if (hits.size() >= kMaxSearchHits) {
        // Leaves through the closing calls below rather than returning, so both handles are
        // released at the cap too.
        more = false;
        break;
      }
    }
  }
  api.TextFindClose(find);
  api.TextClosePage(text);
  return more;
}

// Made once, on first use, and kept. It is null where the system has no such locale, so users must
// test it; then only ASCII changes case.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale_t loc = utf8_locale(); loc != static_cast<locale_t>(0)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  }
  return c;
}

// A letter counts as cased when either case mapping changes it. Hangul syllables have no case, so
// they do not count as neighbours of a sigma.
bool is_cased_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(c), loc) &&
         (towlower_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c) ||
          towupper_l(static_cast<wint_t>(c), loc) != static_cast<wint_t>(c));
}

}  // namespace

// The text is decoded in full first because the sigma rule looks at both neighbours: the last
// sigma of a word becomes U+03C2, one standing alone U+03C3.
std::string lower_case(std::string_view text) {
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(utf8::decode_at(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == 0x130) {  // capital I with dot above lowers to i and a combining dot
      utf8::append(out, U'i');
      utf8::append(out, 0x307);
    } else if (c == 0x3A3) {  // capital sigma takes its final form at the end of a word
      const bool after_letter = i > 0 && is_cased_letter(chars[i - 1]);
      const bool before_letter = i + 1 < chars.size() && is_cased_letter(chars[i + 1]);
      utf8::append(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      utf8::append(out, lower_simple(c));
    }
  }
  return out;
}

namespace {

Result<std::vector<SearchHit>, ViewError> search_open(const PdfiumApi& api,
                                                      const detail::OpenDocument& doc,
                                                      const std::u16string& query) {
  std::vector<SearchHit> hits;
  const int n = doc.page_count();
  for (int i = 0; i < n && hits.size() < kMaxSearchHits; ++i) {
    if (!search_page(api, doc.get(), i, query, hits)) break;
  }
  return hits;
}

}  // namespace

Result<std::vector<SearchHit>, ViewError> search_document(ByteView pdf, std::string_view query) {
  VX_TRY_ASSIGN(q, trimmed_query(query));
  const std::u16string wide = to_utf16(q);
  // `engine` is declared before `doc`, so the document is closed first, while the engine is still
  // held.
  VX_TRY_ASSIGN(engine, pdfium_engine());
  VX_TRY_ASSIGN(doc, detail::open_document(engine, pdf));
  return search_open(engine.api(), doc, wide);
}

Result<std::vector<SearchHit>, ViewError> search_document(const LoadedDocument& document,
                                                          std::string_view query) {
  VX_TRY_ASSIGN(q, trimmed_query(query));
  const std::u16string wide = to_utf16(q);
  const detail::LoadedState* state = document.state();
  if (state == nullptr || !state->doc) {
    return err(ViewError::open(std::string(texts::kDocumentClosed)));
  }
  VX_TRY_ASSIGN(engine, pdfium_engine());
  return search_open(engine.api(), *state->doc, wide);
}

Result<std::vector<SearchHit>, ViewError> search_lines(const std::vector<ComposedLine>& lines,
                                                       std::string_view query) {
  VX_TRY_ASSIGN(trimmed, trimmed_query(query));
  const std::string q = lower_case(trimmed);
  const float c = static_cast<float>(utf8::scalar_count(q));
  std::vector<SearchHit> hits;
  for (const ComposedLine& line : lines) {
    if (hits.size() >= kMaxSearchHits) break;
    const std::string t =
        lower_case(utf8::is_valid(line.text) ? line.text : utf8::lossy(line.text));
    const std::size_t chars = utf8::scalar_count(t);
    const float m = static_cast<float>(chars == 0 ? 1 : chars);
    // Stepping by the query's length makes matches non-overlapping: "aa" is found twice in "aaaa",
    // not three times.
    for (std::size_t pos = t.find(q); pos != std::string::npos; pos = t.find(q, pos + q.size())) {
      const float b = static_cast<float>(utf8::scalar_count(std::string_view(t).substr(0, pos)));
      // Characters are taken as equally wide. With left 0.1, width 0.5 and 10 characters, a
      // 2-character match after 4 others gets x 0.3 and width 0.1.
      const float x = clamp01(line.left + b / m * line.width);
      const float w = std::max(std::min(1.0f - x, std::max(line.width * c / m, kMinLineHitWidth)),
                               kMinLineHitWidth);
      hits.push_back({line.page, x, line.top, w, line.height});
      if (hits.size() >= kMaxSearchHits) break;
    }
  }
  return hits;
}

}  // namespace vantrope::view
