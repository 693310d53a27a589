#include "vantrope/doc-formats/pdf_spans.hpp"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf_glyphs.hpp"
#include "pdf_qpdf.hpp"
#include "pdf_tag_check.hpp"
#include "pdf_texts.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

using pdf_detail::format_error;

CoreError prefixed(std::string_view prefix, const std::string& detail) {
  return format_error(std::string(prefix) + detail);
}

CoreError plain(std::string_view text) { return format_error(std::string(text)); }

// The layout text without its trailing line breaks must pair up with the extracted text
// character by character, each pair equal or both white space, at the same byte offsets.
bool layout_agrees(std::string_view layout, std::string_view extracted) {
  while (!layout.empty() && (layout.back() == '\n' || layout.back() == '\r')) {
    layout.remove_suffix(1);
  }
  if (layout.size() != extracted.size()) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < layout.size() && j < extracted.size()) {
    char32_t a = utf8::decode_at(layout, i);
    char32_t b = utf8::decode_at(extracted, j);
    if (i != j) return false;
    if (a != b && !(utf8::is_white_space(a) && utf8::is_white_space(b))) return false;
  }
  return i == layout.size() && j == extracted.size();
}

bool is_type0_font(QPDFObjectHandle font) {
  auto subtype = font.getKey("/Subtype");
  return subtype.isName() && subtype.getName() == "/Type0";
}

std::string where(QPDFObjectHandle object) {
  auto og = object.getObjGen();
  return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R";
}

// An entry that is there but cannot be had as a dictionary: written as something else, or a
// reference that leads nowhere. A null written in place, like a missing entry, is no entry.
bool unreadable_entry(QPDFObjectHandle entry) {
  if (entry.isDictionary()) return false;
  return !(entry.isNull() && !entry.isIndirect());
}

// Whether any font among the page's resources, its own and those of its ancestors, is a
// composite font. A resource chain that cannot be read fully is an error: a font it hides may
// be composite, and the renderer may make something else of the damaged objects.
Result<bool, std::string> page_has_type0_font(QPDFObjectHandle page) {
  VX_TRY_ASSIGN(chain, pdf_detail::parent_chain(page));
  try {
    for (auto& node : chain) {
      // getKey rather than hasKey: qpdf hides entries whose reference leads nowhere.
      auto resources = node.getKey("/Resources");
      if (unreadable_entry(resources)) return err("Resources of " + where(node) + " unreadable");
      if (!resources.isDictionary()) continue;
      auto fonts = resources.getKey("/Font");
      if (unreadable_entry(fonts)) return err("Font resources of " + where(node) + " unreadable");
      if (!fonts.isDictionary()) continue;
      for (auto& [key, font] : fonts.getDictAsMap()) {
        if (unreadable_entry(font))
          return err("font " + key + " of " + where(node) + " unreadable");
        if (font.isDictionary() && is_type0_font(font)) return true;
      }
    }
  } catch (const std::exception& e) {
    return err(pdf_detail::describe(e));
  }
  return false;
}

// The resource of that category ("/Font", "/ExtGState") and name as readers find it for the
// page's content: in the page's own resources when it has them, taken whole, else in those of
// the nearest ancestor that has them. None when they lack it.
Result<std::optional<QPDFObjectHandle>, std::string> page_resource(QPDFObjectHandle page,
                                                                   const char* category,
                                                                   const std::string& name) {
  VX_TRY_ASSIGN(chain, pdf_detail::parent_chain(page));
  try {
    for (auto& node : chain) {
      auto resources = node.getKey("/Resources");
      if (!resources.isDictionary()) continue;
      auto entries = resources.getKey(category);
      if (!entries.isDictionary()) break;
      auto entry = entries.getKey("/" + name);
      if (entry.isDictionary()) return std::optional<QPDFObjectHandle>(entry);
      break;
    }
  } catch (const std::exception& e) {
    return err(pdf_detail::describe(e));
  }
  return std::optional<QPDFObjectHandle>();
}

// Where the font in effect at an operation was set: by "Tf" with a font resource's name, or by
// "gs" with the name of a graphics state whose Font entry holds the font itself.
struct FontInEffect {
  enum class From { Nothing, FontResource, GraphicsState };
  From from = From::Nothing;
  std::string name;
};

// The font in effect at each operation: set by "Tf", or by "gs" when `sets_font` says that
// graphics state has a font; saved by "q" and put back by "Q" with the rest of the state.
std::vector<FontInEffect> fonts_in_effect(
    const std::vector<PdfOperation>& operations,
    const std::function<bool(const std::string&)>& sets_font) {
  std::vector<FontInEffect> out;
  out.reserve(operations.size());
  FontInEffect current;
  std::vector<FontInEffect> saved;
  for (const auto& operation : operations) {
    bool named = !operation.operands.empty() && operation.operands[0].kind == PdfOperandKind::Name;
    if (operation.op == "Tf") {
      current = FontInEffect();
      if (named) current = {FontInEffect::From::FontResource, operation.operands[0].text};
    } else if (operation.op == "gs" && named && sets_font(operation.operands[0].text)) {
      current = {FontInEffect::From::GraphicsState, operation.operands[0].text};
    } else if (operation.op == "q") {
      saved.push_back(current);
    } else if (operation.op == "Q" && !saved.empty()) {
      current = std::move(saved.back());
      saved.pop_back();
    }
    out.push_back(current);
  }
  return out;
}

// The font that the operation's text is shown in; none when no font is set or the one named
// cannot be found, so that the text would be drawn in a font nobody chose.
Result<std::optional<QPDFObjectHandle>, std::string> font_of(QPDFObjectHandle page,
                                                             const FontInEffect& font) {
  switch (font.from) {
    case FontInEffect::From::Nothing:
      break;
    case FontInEffect::From::FontResource:
      return page_resource(page, "/Font", font.name);
    case FontInEffect::From::GraphicsState: {
      VX_TRY_ASSIGN(state, page_resource(page, "/ExtGState", font.name));
      if (!state) break;
      try {
        // The Font entry is an array of the font and its size.
        auto entry = state->getKey("/Font");
        if (entry.isArray() && entry.getArrayNItems() == 2 &&
            entry.getArrayItem(0).isDictionary()) {
          return std::optional<QPDFObjectHandle>(entry.getArrayItem(0));
        }
      } catch (const std::exception& e) {
        return err(pdf_detail::describe(e));
      }
      break;
    }
  }
  return std::optional<QPDFObjectHandle>();
}

Result<std::string, std::string> deflate_best(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                     Z_BEST_COMPRESSION);
  if (rc != Z_OK) return err(std::string(zError(rc)));
  packed.resize(size);
  return packed;
}

// Replaces the stream's data, compressed when that saves more than 19 bytes.
Result<void, std::string> store_content(QPDFObjectHandle stream, const std::string& data) {
  VX_TRY_ASSIGN(packed, deflate_best(data));
  if (packed.size() + 19 < data.size()) {
    stream.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
  } else {
    stream.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  }
  return {};
}

// Puts the page's new content in place. `written` remembers the data each stream received in
// this call: a stream that several pages share is given to the first of them, and a later page
// whose content differs gets a stream of its own instead of overwriting the shared one.
Result<void, std::string> replace_content(QPDF& qpdf, QPDFObjectHandle page,
                                          const std::string& data,
                                          std::map<QPDFObjGen, std::string>& written) {
  try {
    if (!page.hasKey("/Contents")) return err("the page has no Contents entry");
    auto contents = page.getKey("/Contents");
    QPDFObjectHandle target;
    if (contents.isStream()) {
      target = contents;
    } else if (contents.isArray() && contents.getArrayNItems() == 1) {
      auto only = contents.getArrayItem(0);
      if (!only.isIndirect()) return {};
      target = only;
    } else if (contents.isArray()) {
      // Several streams become one new, plain stream; the old ones are no longer referenced
      // and are not written, so no earlier text of the page stays behind in the file.
      page.replaceKey("/Contents", qpdf.newStream(data));
      return {};
    } else {
      return {};
    }
    auto og = target.getObjGen();
    if (auto it = written.find(og); it != written.end()) {
      if (it->second == data) return {};
      auto own = qpdf.newStream();
      VX_TRY(store_content(own, data));
      page.replaceKey("/Contents", own);
      return {};
    }
    if (!target.isStream())
      return err("Contents " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) +
                 " R is not a stream");
    VX_TRY(store_content(target, data));
    written.emplace(og, data);
    return {};
  } catch (const std::exception& e) {
    return err(pdf_detail::describe(e));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) utf8::decode_at(text, i);
  return count;
}

// Whether a form that a page draws shows the text of a span, which the seal would leave there.
bool value_left_in_forms(PdfDocument& doc, std::string_view extracted,
                         const std::vector<SealSpan>& sorted) {
  auto forms = pdf_form_texts(doc);
  if (forms.empty()) return false;
  for (const auto& span : sorted) {
    if (span.start >= extracted.size()) continue;
    auto value = extracted.substr(span.start, span.end - span.start);
    if (value.empty()) continue;
    for (const auto& form : forms) {
      if (form.text.find(value) != std::string::npos) return true;
    }
  }
  return false;
}

// The sealed PDF read back as a seal reads it: its layout must still agree with its extracted
// text, or its tags could neither be found nor the values put back.
bool reads_back(ByteView sealed) {
  auto doc = pdf_detail::load(sealed);
  if (!doc.ok()) return false;
  auto layout = build_pdf_text_layout(*doc);
  auto raw = walk_pdf_page_text(*doc);
  return layout.ok() && raw.ok() && layout_agrees(layout->text, collapse_whitespace(*raw));
}

}  // namespace

CoreResult<std::string> text_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::decode_at(text, i);
    if (c > 0xff) return err(plain(pdf_texts::kNotLatin1));
    out += static_cast<char>(c);
  }
  return out;
}

std::size_t char_index_at(const PdfTextSegment& segment, std::size_t offset) {
  std::size_t count = 0;
  std::string_view text = segment.text;
  for (std::size_t i = 0; i < text.size();) {
    if (segment.start + i >= offset) break;
    utf8::decode_at(text, i);
    ++count;
  }
  return count;
}

std::vector<const SealSpan*> overlapping_spans(const std::vector<SealSpan>& sorted,
                                               const PdfTextSegment& segment) {
  std::vector<const SealSpan*> out;
  // Sorted spans that do not overlap are sorted by their ends too.
  auto it = std::upper_bound(sorted.begin(), sorted.end(), segment.start,
                             [](std::size_t start, const SealSpan& s) { return start < s.end; });
  for (; it != sorted.end() && it->start < segment.end; ++it) out.push_back(&*it);
  return out;
}

CoreResult<Bytes> apply_pdf_spans(ByteView pdf, const std::vector<SealSpan>& spans,
                                  ReplacementChecks checks) {
  auto loaded = pdf_detail::load(pdf);
  if (!loaded.ok()) return err(prefixed(pdf_texts::kParseFailed, loaded.error()));
  auto& doc = *loaded;
  auto& qpdf = doc.impl().qpdf;

  VX_TRY_ASSIGN(layout, build_pdf_text_layout(doc));
  VX_TRY_ASSIGN(raw, walk_pdf_page_text(doc));
  const std::string extracted = collapse_whitespace(raw);
  if (!layout_agrees(layout.text, extracted)) {
    return err(plain(pdf_texts::kLayoutDisagrees));
  }

  std::vector<SealSpan> sorted = spans;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SealSpan& a, const SealSpan& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start < sorted[i - 1].end) return err(plain(pdf_texts::kSpansOverlap));
  }
  for (const auto& span : sorted) {
    if (span.start >= span.end || span.end > layout.text.size()) {
      return err(plain(pdf_texts::kSpanOutOfRange));
    }
  }

  // A span must begin inside a string operand: one that begins on a line break between two
  // of them would remove what it covers without leaving its replacement anywhere.
  {
    std::size_t s = 0;
    for (const auto& span : sorted) {
      while (s < layout.segments.size() && layout.segments[s].end <= span.start) ++s;
      if (s == layout.segments.size() || layout.segments[s].start > span.start) {
        return err(plain(pdf_texts::kSpanOutOfRange));
      }
    }
  }

  std::set<std::pair<std::uint32_t, std::uint16_t>> examined;
  for (const auto& segment : layout.segments) {
    if (overlapping_spans(sorted, segment).empty()) continue;
    auto id = std::make_pair(segment.page_id.number, segment.page_id.generation);
    if (!examined.insert(id).second) continue;
    QPDFObjectHandle page;
    try {
      page = qpdf.getObject(static_cast<int>(id.first), id.second);
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kFontsUnreadable, pdf_detail::describe(e)));
    }
    auto type0 = page_has_type0_font(page);
    if (!type0.ok()) return err(prefixed(pdf_texts::kFontsUnreadable, type0.error()));
    if (*type0) return err(plain(pdf_texts::kType0Refused));
  }

  std::map<std::pair<std::uint32_t, std::uint16_t>, PdfPageContent*> pages_by_id;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::size_t> page_numbers;
  for (auto& page : layout.pages) {
    auto id = std::make_pair(page.page_id.number, page.page_id.generation);
    pages_by_id.emplace(id, &page);
    page_numbers.emplace(id, page_numbers.size());
  }
  const bool seal = checks == ReplacementChecks::Required;

  // A replacement is written in the font of the string where its span begins. That font may
  // draw other glyphs for its characters (an embedded subset without them, an encoding that
  // names others, widths of 0, a symbol font), or be missing: a tag drawn so cannot be read,
  // and such a PDF cannot be rewritten safely.
  if (seal) {
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<FontInEffect>> page_fonts;
    // The codes that each font must draw, gathered first, so that each font program is read
    // once; a font written in place is its own entry.
    std::map<QPDFObjGen, std::pair<QPDFObjectHandle, std::string>> shared_fonts;
    std::vector<std::pair<QPDFObjectHandle, std::string>> fonts_to_check;
    std::size_t s = 0;
    for (const auto& span : sorted) {
      while (layout.segments[s].end <= span.start) ++s;
      const auto& segment = layout.segments[s];
      auto id = std::make_pair(segment.page_id.number, segment.page_id.generation);
      auto page = pages_by_id.find(id);
      if (page == pages_by_id.end()) return err(plain(pdf_texts::kPageContentMissing));
      QPDFObjectHandle page_object;
      try {
        page_object = qpdf.getObject(static_cast<int>(id.first), id.second);
      } catch (const std::exception& e) {
        return err(prefixed(pdf_texts::kFontsUnreadable, pdf_detail::describe(e)));
      }
      auto [fonts, fresh] = page_fonts.try_emplace(id);
      if (fresh) {
        // A page may name the same graphics state at every text run: each is looked up once.
        std::map<std::string, bool> known;
        const auto sets_font = [&](const std::string& name) {
          auto [it, fresh_name] = known.try_emplace(name, false);
          if (!fresh_name) return it->second;
          auto state = page_resource(page_object, "/ExtGState", name);
          if (!state.ok() || !*state) return false;
          try {
            it->second = (**state).hasKey("/Font");
          } catch (const std::exception&) {
          }
          return it->second;
        };
        fonts->second = fonts_in_effect(page->second->operations, sets_font);
      }
      if (segment.operation_index >= fonts->second.size()) {
        return err(plain(pdf_texts::kPageContentMissing));
      }
      auto font = font_of(page_object, fonts->second[segment.operation_index]);
      if (!font.ok()) return err(prefixed(pdf_texts::kFontsUnreadable, font.error()));
      if (!*font) return err(plain(pdf_texts::kLayoutDisagrees));
      VX_TRY_ASSIGN(codes, text_to_latin1(span.replacement));
      if ((**font).isIndirect()) {
        auto& [handle, all] = shared_fonts[(**font).getObjGen()];
        handle = **font;
        all += codes;
      } else {
        fonts_to_check.emplace_back(**font, std::move(codes));
      }
    }
    for (auto& [og, entry] : shared_fonts) fonts_to_check.push_back(std::move(entry));
    for (auto& [font, codes] : fonts_to_check) {
      std::sort(codes.begin(), codes.end());
      codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
      if (!pdf_detail::font_draws(font, codes)) return err(plain(pdf_texts::kLayoutDisagrees));
    }
    // A value that a form draws as well would stay on the page whatever the page's own text
    // becomes.
    if (value_left_in_forms(doc, extracted, sorted)) {
      return err(plain(pdf_texts::kLayoutDisagrees));
    }
  }
  std::vector<pdf_detail::WrittenTag> tags;
  for (const auto& segment : layout.segments) {
    auto overlapping = overlapping_spans(sorted, segment);
    if (overlapping.empty()) continue;
    std::vector<std::size_t> boundaries;  // byte offset of every character in segment.text
    for (std::size_t i = 0; i < segment.text.size();) {
      boundaries.push_back(i);
      utf8::decode_at(segment.text, i);
    }
    boundaries.push_back(segment.text.size());
    auto chars = [&](std::size_t from, std::size_t to) {
      return std::string_view(segment.text)
          .substr(boundaries[from], boundaries[to] - boundaries[from]);
    };
    std::size_t count = boundaries.size() - 1;
    std::string out;
    std::size_t s = 0;
    for (const SealSpan* span : overlapping) {
      std::size_t u = char_index_at(segment, std::max<std::size_t>(span->start, segment.start));
      std::size_t w = char_index_at(segment, std::min<std::size_t>(span->end, segment.end));
      if (u > s) out += chars(s, u);
      if (segment.start <= span->start && span->start < segment.end) {
        pdf_detail::WrittenTag tag;
        tag.page = page_numbers[{segment.page_id.number, segment.page_id.generation}];
        tag.operation = segment.operation_index;
        tag.kind = segment.kind;
        tag.element = segment.element_index;
        tag.begin = char_count(out);
        tag.value_chars = w - u;
        if (auto codes = text_to_latin1(span->replacement); codes.ok()) {
          tag.text = std::move(codes).value();
          tags.push_back(std::move(tag));
        }
        out += span->replacement;
      }
      s = w;
    }
    if (s < count) out += chars(s, count);
    VX_TRY_ASSIGN(bytes, text_to_latin1(out));

    auto page = pages_by_id.find({segment.page_id.number, segment.page_id.generation});
    if (page == pages_by_id.end()) return err(plain(pdf_texts::kPageContentMissing));
    auto& operations = page->second->operations;
    if (segment.operation_index >= operations.size()) {
      return err(plain(pdf_texts::kPageContentMissing));
    }
    auto& operands = operations[segment.operation_index].operands;
    if (segment.kind == PdfSegmentKind::LastOperand) {
      if (!operands.empty()) operands.back() = PdfOperand::string(std::move(bytes));
    } else if (!operands.empty() && operands[0].kind == PdfOperandKind::Array &&
               segment.element_index < operands[0].items.size()) {
      operands[0].items[segment.element_index] = PdfOperand::string(std::move(bytes));
    }
  }

  std::map<QPDFObjGen, std::string> written;
  for (const auto& page : layout.pages) {
    auto content = encode_pdf_content(page.operations);
    if (!content.ok()) return err(prefixed(pdf_texts::kContentEncodeFailed, content.error()));
    QPDFObjectHandle handle;
    try {
      handle = qpdf.getObject(static_cast<int>(page.page_id.number), page.page_id.generation);
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kContentReplaceFailed, pdf_detail::describe(e)));
    }
    auto replaced = replace_content(qpdf, handle, *content, written);
    if (!replaced.ok()) return err(prefixed(pdf_texts::kContentReplaceFailed, replaced.error()));
  }

  auto bytes = pdf_detail::write(qpdf);
  if (!bytes.ok()) return err(prefixed(pdf_texts::kSaveFailed, bytes.error()));
  // What a reader sees of the tags decides: the sealed text must read back with them, and the
  // renderer must draw each of them as itself where its value stood.
  if (seal && (!reads_back(*bytes) || !pdf_detail::tags_drawn(pdf, *bytes, layout.pages, tags))) {
    return err(plain(pdf_texts::kLayoutDisagrees));
  }
  return std::move(bytes).value();
}

}  // namespace vantrope::formats
