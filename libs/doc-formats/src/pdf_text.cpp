/*
 * Turns the text a PDF shows into UTF-8 and searches a PDF for given values. Content is parsed
 * into operations; walk_operation follows font changes and line moves and decodes strings through
 * tables built from each font's ToUnicode map, or through a fallback when there is none.
 * FontDecoders keeps those tables and one entry allowance for a document, and FormWalker does the
 * same walk over the forms that pages and annotations draw. The text layout instead keeps the
 * strings' bytes as Latin-1 with their places. The residual search joins layout, decoded streams,
 * form texts and object strings into one list of hits.
 */
#include "vantrope/doc-formats/pdf_text.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "pdf_qpdf.hpp"
#include "pdf_texts.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

using pdf_detail::format_error;

// ToUnicode maps are small; one larger than this counts as unreadable.
constexpr std::size_t kMaxCharMapStreamBytes = std::size_t{16} << 20;

// One refusal serves two cases: a map that yields too many entries, and extracted text that is
// mostly unreadable.
CoreError mapping_refused() { return format_error(std::string(pdf_texts::kFontMappingUnsafe)); }

CoreError prefixed(std::string_view prefix, const std::string& detail) {
  return format_error(std::string(prefix) + detail);
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Rejects an odd digit count and anything but hex digits, a space included. The empty token
// passes, so a code length of 0 can enter a decoder; decode_pdf_string skips that length.
bool is_valid_token(std::string_view token) {
  return token.size() % 2 == 0 && std::all_of(token.begin(), token.end(), is_hex_digit);
}

// Every "<...>" of a line; the inside of "<<" (a token starting with "<") is dropped.
std::vector<std::string_view> angle_tokens(std::string_view line) {
  // The tokens are views into `line`, so they last only as long as its text. "<0041> <0042>" gives
  // "0041" and "0042"; an opening bracket with no closing one ends the search.
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (true) {
    auto open = line.find('<', pos);
    if (open == std::string_view::npos) break;
    auto close = line.find('>', open + 1);
    if (close == std::string_view::npos) break;
    auto token = line.substr(open + 1, close - open - 1);
    pos = close + 1;
    if (!token.empty() && token.front() == '<') continue;
    tokens.push_back(token);
  }
  return tokens;
}

// Holds at most eight bytes; with more, the leading ones are shifted out. The range code checks
// the width before it calls this.
std::uint64_t big_endian_value(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

// Inverse of big_endian_value for a given width: 0x41 at width 2 becomes 00 41. Leading zeros must
// be kept, since codes are looked up by their exact bytes.
std::string big_endian_bytes(std::uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = width; i-- > 0;) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Adds one to a big-endian number of the string's width; false when it carries out.
bool increment(std::string& bytes) {
  // Works from the last byte and carries leftwards: 00 FF becomes 01 00. A string of FF bytes
  // wraps to zeros and returns false, and so does an empty string.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    auto& b = reinterpret_cast<unsigned char&>(bytes[i]);
    if (b != 0xff) {
      ++b;
      return true;
    }
    b = 0;
  }
  return false;
}

// The block of the map being read. It decides what the tokens on a line mean; lines outside the
// three known blocks are ignored.
enum class Section { None, Codespace, Bfchar, Bfrange };

// Reads a ToUnicode map; fails with the mapping refusal once more than `limit` entries have
// been produced (replacements count too, so repeated lines cannot spin forever).
Result<PdfFontDecoder, CoreError> read_map(std::string_view cmap, bool type0, std::size_t limit,
                                           std::size_t& produced) {
  PdfFontDecoder decoder;
  decoder.code_lengths.clear();
  // Only simple fonts may show an unmapped byte as the Latin-1 character of that value. In a Type
  // 0 font an unmapped code becomes U+FFFD instead.
  decoder.latin1_fallback = !type0;
  // `rest`, `line` and the tokens are all views into this string, so it must stay unchanged until
  // the loop ends.
  std::string text = utf8::lossy(cmap);
  Section section = Section::None;
  std::string_view rest = text;
  bool more = true;
  while (more) {
    // Without a further line feed, substr takes all that is left, so a last line with no line end
    // is still read before the loop stops.
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);

    // Matched at the end of the line because a count stands before the keyword, as in "2
    // beginbfchar". The end keywords carry no count and are matched at the start.
    if (line.ends_with("begincodespacerange")) {
      section = Section::Codespace;
      continue;
    }
    if (line.ends_with("beginbfchar")) {
      section = Section::Bfchar;
      continue;
    }
    if (line.ends_with("beginbfrange")) {
      section = Section::Bfrange;
      continue;
    }
    if (line.starts_with("endcodespacerange") || line.starts_with("endbfchar") ||
        line.starts_with("endbfrange")) {
      section = Section::None;
      continue;
    }
    if (section == Section::None) continue;

    auto tokens = angle_tokens(line);
    switch (section) {
      case Section::Codespace:
        // Only the width of the low bound is kept: <0000> <FFFF> records a code length of 2. The
        // bounds themselves are not used to check codes.
        if (tokens.size() >= 2 && is_valid_token(tokens[0])) {
          decoder.code_lengths.push_back(tokens[0].size() / 2);
        }
        break;
      case Section::Bfchar:
        if (tokens.size() >= 2 && is_valid_token(tokens[0]) && is_valid_token(tokens[1])) {
          // Counted before the entry is added, so a map may yield exactly `limit` entries, and the
          // next one fails the whole map.
          if (++produced > limit) return err(mapping_refused());
          decoder.char_map.add(hex_to_bytes(tokens[0]), utf16be_to_text(hex_to_bytes(tokens[1])));
        }
        break;
      case Section::Bfrange: {
        if (tokens.size() < 3 || !is_valid_token(tokens[0]) || !is_valid_token(tokens[1]) ||
            !is_valid_token(tokens[2])) {
          break;
        }
        std::string low = hex_to_bytes(tokens[0]);
        std::string high = hex_to_bytes(tokens[1]);
        std::string destination = hex_to_bytes(tokens[2]);
        // Both ends must have one width, and more than eight bytes would not fit the 64-bit
        // counter. Such a range is skipped and the rest of the map is still read.
        if (low.size() != high.size() || low.size() > 8) break;
        std::uint64_t code = big_endian_value(low);
        std::uint64_t last = big_endian_value(high);
        if (code > last) break;
        // <20> <22> <0041> maps 20 to A, 21 to B and 22 to C. The end is tested before `code` is
        // raised, so a range ending at the largest 64-bit value cannot wrap round and run on. A
        // destination that carries out, or an empty one, ends the range early.
        while (true) {
          if (++produced > limit) return err(mapping_refused());
          decoder.char_map.add(big_endian_bytes(code, low.size()), utf16be_to_text(destination));
          if (code == last || !increment(destination)) break;
          ++code;
        }
        break;
      }
      case Section::None:
        break;
    }
  }
  // Must come before any lookup: find searches by halves and needs the entries sorted, with one
  // entry to a code.
  decoder.char_map.freeze();
  // Ascending order matters to decode_pdf_string, which tries the shortest length first and takes
  // the last entry as the longest.
  std::sort(decoder.code_lengths.begin(), decoder.code_lengths.end());
  decoder.code_lengths.erase(std::unique(decoder.code_lengths.begin(), decoder.code_lengths.end()),
                             decoder.code_lengths.end());
  // The list may not be empty, because decoding reads its last entry.
  if (decoder.code_lengths.empty()) decoder.code_lengths.push_back(1);
  return decoder;
}

bool is_type0(QPDFObjectHandle font) {
  auto subtype = font.getKey("/Subtype");
  return subtype.isName() && subtype.getName() == "/Type0";
}

using FontTable = std::map<std::string, std::shared_ptr<const PdfFontDecoder>>;

// Decoders of one document's fonts, built once per ToUnicode stream and bounded in total.
class FontDecoders {
 public:
  // A font without a ToUnicode stream, or with one that cannot be decoded within the size limit,
  // gets the fallback decoder and is no error. Only a map that exceeds its entry allowance makes
  // this fail.
  Result<std::shared_ptr<const PdfFontDecoder>, CoreError> decoder_for(QPDFObjectHandle font) {
    bool type0 = is_type0(font);
    auto to_unicode = font.getKey("/ToUnicode");
    if (!to_unicode.isStream()) return default_decoder(type0);
    // The font type is part of the key because two fonts of different types may share one stream,
    // and their decoders differ in how they treat unmapped codes.
    auto key = std::make_pair(to_unicode.getObjGen(), type0);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto cmap = pdf_detail::decoded_stream(to_unicode, kMaxCharMapStreamBytes);
    if (!cmap.ok()) return default_decoder(type0);
    std::size_t produced = 0;
    VX_TRY_ASSIGN(decoder,
                  read_map(*cmap, type0, std::min(kMaxCharMapEntries, remaining_), produced));
    // Cannot go below zero: read_map succeeds only when `produced` is within the limit passed to
    // it, which is at most `remaining_`. Fonts served from the cache cost nothing more.
    remaining_ -= produced;
    auto shared = std::make_shared<const PdfFontDecoder>(std::move(decoder));
    cache_.emplace(key, shared);
    return shared;
  }

  // The page's fonts by resource name, from the page's resources and those it inherits.
  Result<FontTable, CoreError> table_for(QPDFObjectHandle page) {
    // The order of this chain decides which font a name means when several nodes define it, since
    // table_of keeps the first.
    auto chain = pdf_detail::parent_chain(page);
    if (!chain.ok()) return err(prefixed(pdf_texts::kFontsUnreadable, chain.error()));
    std::vector<QPDFObjectHandle> resources;
    try {
      for (auto& node : *chain) resources.push_back(node.getKey("/Resources"));
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kFontsUnreadable, pdf_detail::describe(e)));
    }
    return table_of(resources);
  }

  // The fonts of resource dictionaries by name; a name in an earlier one hides the later ones.
  Result<FontTable, CoreError> table_of(const std::vector<QPDFObjectHandle>& dictionaries) {
    FontTable table;
    try {
      for (auto resources : dictionaries) {
        if (!resources.isDictionary()) continue;
        auto fonts = resources.getKey("/Font");
        if (!fonts.isDictionary()) continue;
        for (const auto& key : fonts.getKeys()) {
          // Drops the leading slash, because name operands in content are held without one and are
          // looked up here as they stand.
          auto name = key.substr(1);
          if (table.count(name) != 0) continue;
          auto font = fonts.getKey(key);
          // Skipped before the name is taken, so an entry that is no dictionary does not hide a
          // usable font of the same name in a later dictionary.
          if (!font.isDictionary()) continue;
          VX_TRY_ASSIGN(decoder, decoder_for(font));
          table.emplace(std::move(name), std::move(decoder));
        }
      }
    } catch (const std::exception& e) {
      return err(prefixed(pdf_texts::kFontsUnreadable, pdf_detail::describe(e)));
    }
    return table;
  }

 private:
  // Built on first use and then shared, one for simple fonts and one for Type 0 fonts.
  std::shared_ptr<const PdfFontDecoder> default_decoder(bool type0) {
    auto& slot = defaults_[type0 ? 1 : 0];
    if (!slot) slot = std::make_shared<const PdfFontDecoder>(default_font_decoder(type0));
    return slot;
  }

  std::map<std::pair<QPDFObjGen, bool>, std::shared_ptr<const PdfFontDecoder>> cache_;
  std::shared_ptr<const PdfFontDecoder> defaults_[2];
  // Entries that the document's maps may still produce. It is spent across fonts and pages, so one
  // FontDecoders should serve a whole document and not be made anew for each page.
  std::size_t remaining_ = kMaxCharMapEntriesPerDocument;
};

// Adds a break to an empty text as well; callers that collapse white space lose that leading break
// again.
void ensure_line_break(std::string& out) {
  if (out.empty() || out.back() != '\n') out += '\n';
}

// The C0 controls, DEL and the C1 controls. Extraction does not count them as readable text.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The walk's reaction to one operation.
void walk_operation(const PdfOperation& operation, const FontTable& fonts,
                    const PdfFontDecoder*& current, std::string& out) {
  const auto& op = operation.op;
  const auto& operands = operation.operands;
  if (op == "'" || op == "\"") {
    ensure_line_break(out);
    decode_text_operands(current, operands, out);
  } else if (op == "Tf") {
    // Cleared first, so a font name missing from the table does not leave the previous font's
    // decoder in force. With no decoder, strings are read as Latin-1.
    current = nullptr;
    if (!operands.empty() && operands[0].kind == PdfOperandKind::Name) {
      auto it = fonts.find(operands[0].text);
      // A plain pointer into the font table, which must therefore outlive the walk of this
      // content.
      if (it != fonts.end()) current = it->second.get();
    }
  } else if (op == "Tj" || op == "TJ") {
    decode_text_operands(current, operands, out);
  } else if (op == "Td" || op == "TD") {
    if (operands.size() >= 2) {
      float ty = 0;
      if (operands[1].kind == PdfOperandKind::Integer) {
        ty = static_cast<float>(operands[1].integer);
      } else if (operands[1].kind == PdfOperandKind::Real) {
        ty = static_cast<float>(operands[1].real);
      }
      // Only a vertical move starts a new line: "0 -12 Td" breaks, "50 0 Td" does not. An operand
      // that is no number counts as no move, and no second break follows an existing one.
      if (std::fabs(ty) > 1.1920929e-7f && !out.empty() && out.back() != '\n') out += '\n';
    }
  } else if (op == "T*" || op == "ET") {
    ensure_line_break(out);
  }
}

// Gives the prefix followed by number and generation, such as "12 0". The residual search compares
// these strings to spot hits it already has, so every caller must build them the same way.
std::string place_at(std::string_view prefix, PdfObjectId id) {
  return std::string(prefix) + std::to_string(id.number) + " " + std::to_string(id.generation);
}

// The texts of every string the object holds itself, in its arrays and dictionaries (a
// stream's dictionary too); references are not followed, the objects they name are read on
// their own. Each string is read as a PDF text string (UTF-16 with its byte order mark, or PDF
// document encoding) and as UTF-8.
void collect_strings(QPDFObjectHandle object, std::vector<std::string>& out) {
  // An explicit stack instead of recursion, so deeply nested arrays and dictionaries do not use up
  // the call stack.
  std::vector<QPDFObjectHandle> stack{object.isStream() ? object.getDict() : object};
  while (!stack.empty()) {
    QPDFObjectHandle h = stack.back();
    stack.pop_back();
    if (h.isString()) {
      out.push_back(h.getUTF8Value());
      // The second reading is of the bytes as stored, and is kept only where it differs, so plain
      // ASCII strings are listed once.
      std::string raw = utf8::lossy(h.getStringValue());
      if (raw != out.back()) out.push_back(std::move(raw));
    } else if (h.isArray()) {
      for (auto& item : h.aitems()) {
        if (!item.isIndirect()) stack.push_back(item);
      }
    } else if (h.isDictionary()) {
      for (auto& [key, item] : h.ditems()) {
        if (!item.isIndirect()) stack.push_back(item);
      }
    }
  }
}

void add_string_hits(const std::vector<std::string>& strings,
                     const std::vector<std::string>& values, const std::string& place,
                     std::vector<PdfResidualHit>& hits) {
  for (const auto& value : values) {
    // An empty value would be found in every string. For the others one hit per place is enough,
    // so the search stops at the first string that holds the value.
    if (value.empty()) continue;
    for (const auto& text : strings) {
      if (text.find(value) != std::string::npos) {
        hits.push_back({place, value});
        break;
      }
    }
  }
}

// Forms nested deeper than this, or more form drawings than this in one document, are not
// read: the first is no drawing a reader makes, the second bounds the work.
constexpr int kMaxFormDepth = 12;
// Counted over the walker's whole life, so a form drawn many times uses up the allowance each time
// it is read.
constexpr std::size_t kMaxFormWalks = 4096;

// Reads the text of the forms that pages draw, each with the resources it is drawn with.
class FormWalker {
 public:
  // Each pair of form and text once. A nested form is added before the form that draws it, because
  // the outer entry is made only after its content has been walked.
  std::vector<PdfFormText> texts;

  // Anything unreadable is passed over without an error. If the chain or the fonts fail, the
  // page's forms and annotations are left out; if only the content fails, its annotations are
  // still read.
  void walk_page(QPDFObjectHandle page) {
    auto chain = pdf_detail::parent_chain(page);
    if (!chain.ok()) return;
    Scope scope;
    for (auto& node : *chain) scope.resources.push_back(node.getKey("/Resources"));
    auto fonts = decoders_.table_of(scope.resources);
    if (!fonts.ok()) return;
    scope.fonts = std::move(fonts).value();
    auto content = pdf_detail::page_content(page);
    if (content.ok()) {
      // The page's own text is thrown away: its content is walked only to find the forms it draws.
      std::string ignored;
      walk_content(*content, scope, 0, ignored);
    }
    // What annotations show is drawn on the page too.
    auto annotations = page.getKey("/Annots");
    if (!annotations.isArray()) return;
    for (auto& annotation : annotations.aitems()) {
      if (!annotation.isDictionary()) continue;
      auto appearance = annotation.getKey("/AP");
      if (!appearance.isDictionary()) continue;
      auto normal = appearance.getKey("/N");
      if (normal.isStream()) {
        walk_form(normal, scope, 1);
      } else if (normal.isDictionary()) {
        // A dictionary holds one form per state, such as on and off. All of them are read,
        // whichever state is selected.
        for (auto& [state, form] : normal.ditems()) {
          if (form.isStream()) walk_form(form, scope, 1);
        }
      }
    }
  }

 private:
  // What names in a piece of content refer to. A form without resources of its own is read with
  // the scope of whatever draws it.
  struct Scope {
    std::vector<QPDFObjectHandle> resources;  // looked up in order
    FontTable fonts;
  };

  std::optional<QPDFObjectHandle> xobject(const Scope& scope, const std::string& name) {
    for (auto resources : scope.resources) {
      if (!resources.isDictionary()) continue;
      auto xobjects = resources.getKey("/XObject");
      if (!xobjects.isDictionary()) continue;
      auto entry = xobjects.getKey("/" + name);
      if (!entry.isNull()) return entry;
    }
    return std::nullopt;
  }

  void walk_content(const std::string& content, const Scope& scope, int depth, std::string& out) {
    const PdfFontDecoder* current = nullptr;
    // Forms are gathered during the parse and walked afterwards. Their text goes into entries of
    // their own and is not woven into `out` at the place where they are drawn.
    std::vector<QPDFObjectHandle> drawn;
    auto parsed = pdf_detail::parse_content(
        content,
        [&](PdfOperation&& operation) {
          walk_operation(operation, scope.fonts, current, out);
          if (operation.op == "Do" && !operation.operands.empty() &&
              operation.operands[0].kind == PdfOperandKind::Name) {
            if (auto form = xobject(scope, operation.operands[0].text)) drawn.push_back(*form);
          }
        },
        &budget_);
    (void)parsed;  // what was read before a fault still counts
    for (auto& form : drawn) walk_form(form, scope, depth + 1);
  }

  void walk_form(QPDFObjectHandle form, const Scope& parent, int depth) {
    if (depth > kMaxFormDepth || walks_ >= kMaxFormWalks || !form.isStream()) return;
    auto dict = form.getDict();
    auto subtype = dict.getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Form") return;
    auto og = form.getObjGen();
    // Only forms now being read are on the path. A form that reaches itself stops here, while one
    // drawn twice side by side is read both times.
    if (std::find(path_.begin(), path_.end(), og) != path_.end()) return;
    // Counted before the data is decoded, so a form whose stream fails still uses up one walk.
    ++walks_;
    auto content = pdf_detail::decoded_stream(form, pdf_detail::kMaxPageContentBytes);
    if (!content.ok()) return;
    Scope own;
    const Scope* scope = &parent;
    auto resources = dict.getKey("/Resources");
    // A form's own resources replace the parent's completely; a name missing there is not looked
    // up further out.
    if (resources.isDictionary()) {
      own.resources = {resources};
      auto fonts = decoders_.table_of(own.resources);
      if (!fonts.ok()) return;
      own.fonts = std::move(fonts).value();
      scope = &own;
    }
    path_.push_back(og);
    std::string raw;
    walk_content(*content, *scope, depth, raw);
    path_.pop_back();
    std::string text = collapse_whitespace(raw);
    if (text.empty()) return;
    PdfFormText entry{pdf_detail::object_id(form), std::move(text)};
    // One form can read differently under different parents when it borrows their fonts, so both
    // readings are kept and only exact repeats are dropped.
    for (const auto& known : texts) {
      if (known.form == entry.form && known.text == entry.text) return;
    }
    texts.push_back(std::move(entry));
  }

  FontDecoders decoders_;
  std::vector<QPDFObjGen> path_;  // the forms being read, to stop at one that draws itself
  std::size_t walks_ = 0;
  // One token allowance for all pages and forms of the document; the parser gets a pointer to this
  // member and not a fresh amount each time.
  std::size_t budget_ = pdf_detail::kMaxLayoutTokens;
};

}  // namespace

std::vector<PdfFormText> pdf_form_texts(PdfDocument& doc) {
  auto pages = pdf_detail::pages(doc.impl().qpdf);
  if (!pages.ok()) return {};
  // One walker for all pages, so that the limits on walks, tokens and map entries hold for the
  // document and not per page.
  FormWalker walker;
  for (auto& page : *pages) {
    try {
      walker.walk_page(page);
    } catch (const std::exception&) {
      // A page whose objects cannot be read draws no form that could be read.
    }
  }
  // The explicit move is needed: a member of a local object is otherwise copied on return.
  return std::move(walker.texts);
}

Result<PdfDocument, CoreError> load_pdf_document(ByteView pdf) {
  auto doc = pdf_detail::load(pdf);
  if (!doc.ok()) return err(prefixed(pdf_texts::kParseFailed, doc.error()));
  return std::move(doc).value();
}

// Each byte is taken as the code point of the same number. Bytes from 80 up become two bytes of
// UTF-8, so E9 turns into C3 A9 and the result can be longer than the input.
std::string latin1_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) utf8::append(out, c);
  return out;
}

std::string utf16be_to_text(std::string_view bytes) {
  std::string out;
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char32_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    // A high and a low surrogate make one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600, and the second unit is then skipped. A surrogate without its partner becomes
    // U+FFFD, and an odd byte at the end is dropped.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < n && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
      utf8::append(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      utf8::append(out, 0xfffd);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // A pair with a bad digit is left out and a single last digit is ignored. read_map checks its
  // tokens first, so neither happens there.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!is_hex_digit(hex[i]) || !is_hex_digit(hex[i + 1])) continue;
    out += static_cast<char>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1]));
  }
  return out;
}

// Entries are only appended here; lookups are valid only after freeze.
void PdfCharMap::add(std::string code, std::string text) {
  entries_.emplace_back(std::move(code), std::move(text));
}

void PdfCharMap::freeze() {
  // The sort must be stable: entries with equal codes keep the order they were given in, which
  // lets the loop below keep the last one.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of entries with the same code, the last one given stays.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // An entry is skipped when the next has the same code. With 41 to A, 41 to B and 42 to C, the
    // second and third move to places 0 and 1 and the tail is cut off.
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.resize(kept);
  entries_.shrink_to_fit();
}

// Null when the code is not mapped. The pointer refers into the entries, so it must not be kept
// across a later add or freeze.
const std::string* PdfCharMap::find(std::string_view code) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), code,
                             [](const auto& entry, std::string_view c) { return entry.first < c; });
  if (it == entries_.end() || it->first != code) return nullptr;
  return &it->second;
}

PdfFontDecoder default_font_decoder(bool type0) {
  PdfFontDecoder decoder;
  // Without a map, each two-byte code of a Type 0 font yields one U+FFFD, since nothing says what
  // it means. extract_pdf_text refuses a document where such codes prevail.
  decoder.code_lengths = {type0 ? std::size_t{2} : std::size_t{1}};
  decoder.latin1_fallback = !type0;
  return decoder;
}

Result<PdfFontDecoder, CoreError> parse_to_unicode_map(std::string_view cmap, bool type0) {
  std::size_t produced = 0;
  return read_map(cmap, type0, kMaxCharMapEntries, produced);
}

// Appends to `out`, trying the known code lengths at each position, shortest first, and using the
// fallback when none matches.
void decode_pdf_string(const PdfFontDecoder* decoder, std::string_view bytes, std::string& out) {
  if (decoder == nullptr) {
    out += latin1_to_text(bytes);
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool matched = false;
    if (!decoder->char_map.empty()) {
      for (std::size_t length : decoder->code_lengths) {
        // A length of 0 could match an empty code and never move on. One longer than the rest of
        // the string cannot match.
        if (length == 0 || length > bytes.size() - i) continue;
        if (const auto* text = decoder->char_map.find(bytes.substr(i, length))) {
          out += *text;
          i += length;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (decoder->latin1_fallback) {
      utf8::append(out, static_cast<unsigned char>(bytes[i]));
      i += 1;
    } else {
      utf8::append(out, 0xfffd);
      // Steps over the longest code length, so with lengths 1 and 2 an unmapped position gives one
      // U+FFFD for two bytes. This may pass the end of the string, which simply ends the loop.
      i += std::max<std::size_t>(decoder->code_lengths.back(), 1);
    }
  }
}

void decode_text_operands(const PdfFontDecoder* decoder, std::span<const PdfOperand> operands,
                          std::string& out) {
  for (const auto& operand : operands) {
    switch (operand.kind) {
      case PdfOperandKind::Integer:
        // Numbers in a TJ array shift the pen in thousandths of the text size, and a negative one
        // widens the gap. Beyond 100 it is read as a space: (Hel) -20 (lo) -300 (you) becomes
        // "Hello you", while exactly -100 adds nothing.
        if (operand.integer < -100) out += ' ';
        break;
      case PdfOperandKind::Real:
        if (operand.real < -100.0) out += ' ';
        break;
      case PdfOperandKind::String:
        decode_pdf_string(decoder, operand.text, out);
        break;
      case PdfOperandKind::Array:
        decode_text_operands(decoder, operand.items, out);
        break;
      default:
        break;
    }
  }
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t begin = i;
    char32_t c = utf8::decode_at(text, i);
    if (utf8::is_white_space(c)) {
      // A run of white space is only noted here and written as one space before the next visible
      // character. Leading and trailing white space thus disappear: " a \n b " becomes "a b".
      if (!out.empty()) pending = true;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(begin, i - begin));
  }
  return out;
}

// Unlike the form walk, this stops with an error at the first page whose fonts or content cannot
// be read, so the text it returns covers all pages.
Result<std::string, CoreError> walk_pdf_page_text(PdfDocument& doc) {
  auto& qpdf = doc.impl().qpdf;
  auto pages = pdf_detail::pages(qpdf);
  if (!pages.ok()) return err(prefixed(pdf_texts::kFontsUnreadable, pages.error()));
  FontDecoders decoders;
  std::string out;
  for (auto& page : *pages) {
    VX_TRY_ASSIGN(fonts, decoders.table_for(page));
    auto content = pdf_detail::page_content(page);
    if (!content.ok()) return err(prefixed(pdf_texts::kContentUnreadable, content.error()));
    // Starts anew on each page: a font set on one page does not carry over, and its decoder may
    // belong to that page's table.
    const PdfFontDecoder* current = nullptr;
    auto parsed = pdf_detail::parse_content(*content, [&](PdfOperation&& operation) {
      walk_operation(operation, fonts, current, out);
    });
    if (!parsed.ok()) return err(prefixed(pdf_texts::kContentUninterpretable, parsed.error()));
    // Keeps the last word of a page apart from the first word of the next.
    ensure_line_break(out);
  }
  return out;
}

Result<std::string, CoreError> extract_pdf_text(ByteView pdf) {
  VX_TRY_ASSIGN(doc, load_pdf_document(pdf));
  VX_TRY_ASSIGN(raw, walk_pdf_page_text(doc));
  std::string text = collapse_whitespace(raw);
  std::size_t meaningful = 0;
  std::size_t replacements = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::decode_at(text, i);
    if (c == 0xfffd) {
      ++replacements;
    } else if (!utf8::is_white_space(c) && !is_control(c)) {
      ++meaningful;
    }
  }
  // Refuses rather than returning text that is mostly wrong. Three U+FFFD against two readable
  // characters fail; three against three still pass.
  if (text.empty() || meaningful == 0 || replacements > meaningful) return err(mapping_refused());
  return text;
}

Result<PdfTextLayout, CoreError> build_pdf_text_layout(PdfDocument& doc) {
  auto& qpdf = doc.impl().qpdf;
  auto pages = pdf_detail::pages(qpdf);
  if (!pages.ok()) return err(prefixed(pdf_texts::kContentUnreadable, pages.error()));
  PdfTextLayout layout;
  // Shared by all pages, so a document of many pages cannot multiply the work allowed for one.
  std::size_t budget = pdf_detail::kMaxLayoutTokens;
  for (auto& page : *pages) {
    auto content = pdf_detail::page_content(page);
    if (!content.ok()) return err(prefixed(pdf_texts::kContentUnreadable, content.error()));
    PdfPageContent page_content{pdf_detail::object_id(page), {}};
    auto parsed = pdf_detail::parse_content(
        *content,
        [&](PdfOperation&& operation) { page_content.operations.push_back(std::move(operation)); },
        &budget);
    if (!parsed.ok()) return err(prefixed(pdf_texts::kContentUnparsable, parsed.error()));

    // Appends one string to the text and notes the byte range it takes there. The range counts
    // UTF-8 bytes, not bytes of the operand: four bytes ending in E9 take up five. Font maps are
    // not applied, so the text shows the codes as stored.
    auto record = [&](PdfSegmentKind kind, std::size_t element, const std::string& bytes,
                      std::size_t k) {
      PdfTextSegment segment;
      segment.kind = kind;
      segment.element_index = element;
      segment.text = latin1_to_text(bytes);
      segment.page_id = page_content.page_id;
      segment.operation_index = k;
      segment.start = layout.text.size();
      layout.text += segment.text;
      segment.end = layout.text.size();
      layout.segments.push_back(std::move(segment));
    };
    const auto& operations = page_content.operations;
    for (std::size_t k = 0; k < operations.size(); ++k) {
      const auto& op = operations[k].op;
      const auto& operands = operations[k].operands;
      if (op == "Tj" || op == "'" || op == "\"") {
        // The string comes last for all three operators; the one named by a double quote has two
        // spacing numbers before it.
        if (!operands.empty() && operands.back().kind == PdfOperandKind::String) {
          record(PdfSegmentKind::LastOperand, 0, operands.back().text, k);
        }
      } else if (op == "TJ") {
        if (!operands.empty() && operands[0].kind == PdfOperandKind::Array) {
          const auto& items = operands[0].items;
          for (std::size_t e = 0; e < items.size(); ++e) {
            // The strings of one array follow each other with nothing between them, so a word
            // split by kerning is whole again. `e` counts all items, numbers included, so that it
            // indexes the array itself.
            if (items[e].kind == PdfOperandKind::String) {
              record(PdfSegmentKind::ArrayElement, e, items[e].text, k);
            }
          }
        }
      } else {
        continue;
      }
      // Reached only for show operations. The break it adds lies outside every segment's range.
      ensure_line_break(layout.text);
    }
    // Must come after the loop, which reads the operations and the page id from the object moved
    // here.
    layout.pages.push_back(std::move(page_content));
  }
  return layout;
}

Result<std::vector<PdfResidualHit>, CoreError> pdf_residual_hits(
    ByteView pdf, const std::vector<std::string>& values) {
  VX_TRY_ASSIGN(doc, load_pdf_document(pdf));
  VX_TRY_ASSIGN(layout, build_pdf_text_layout(doc));
  std::vector<PdfResidualHit> hits;
  for (const auto& value : values) {
    // An empty value is found in any text, so it is reported here and again for each stream whose
    // bytes can be had.
    if (layout.text.find(value) != std::string::npos) {
      hits.push_back({std::string(pdf_texts::kPlacePageText), value});
    }
  }
  std::vector<QPDFObjectHandle> objects;
  try {
    objects = doc.impl().qpdf.getAllObjects();
  } catch (const std::exception& e) {
    return err(prefixed(pdf_texts::kParseFailed, pdf_detail::describe(e)));
  }
  // Streams whose data could not be decoded, with the values already found in their bytes.
  struct Undecoded {
    QPDFObjectHandle object;
    PdfObjectId id;
    // Whether the stored bytes could at least be searched; false when even reading them failed.
    bool bytes_read = false;
    // Runs parallel to `values`, so that a value already reported for this stream is not reported
    // again in the last pass.
    std::vector<bool> found;
  };
  std::vector<Undecoded> undecoded;
  for (auto& object : objects) {
    std::string text;
    bool decoded_ok = false;
    try {
      if (!object.isStream()) continue;
      auto decoded = pdf_detail::decoded_stream(object, pdf_detail::kMaxDecodedStreamBytes);
      decoded_ok = decoded.ok();
      if (decoded.ok()) {
        text = utf8::lossy(*decoded);
      } else {
        // Data that cannot be decoded is searched as stored, which finds a value only where it
        // stands there in plain bytes. The stream is also put aside for the last pass.
        auto raw = object.getRawStreamData();
        text = utf8::lossy(
            std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
      }
    } catch (const std::exception&) {
      // Neither form of the data can be had: nothing of it can be read here, and nothing
      // checked either.
      undecoded.push_back({object, pdf_detail::object_id(object), false, {}});
      continue;
    }
    auto id = pdf_detail::object_id(object);
    std::vector<bool> found(values.size(), false);
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (text.find(values[v]) != std::string::npos) {
        found[v] = true;
        hits.push_back({place_at(pdf_texts::kPlaceStreamPrefix, id), values[v]});
      }
    }
    if (!decoded_ok) undecoded.push_back({object, id, true, std::move(found)});
  }

  // Forms show text as pages do, kerned, in hex strings and through their fonts' maps, which
  // their bytes need not hold as written.
  for (const auto& form : pdf_form_texts(doc)) {
    const std::string place = place_at(pdf_texts::kPlaceStreamPrefix, form.form);
    for (const auto& value : values) {
      if (value.empty() || form.text.find(value) == std::string::npos) continue;
      // The pass over the raw streams may have reported the same value at the same object; the
      // place strings match because both are built by place_at with the same prefix.
      bool known = std::any_of(hits.begin(), hits.end(), [&](const PdfResidualHit& hit) {
        return hit.place == place && hit.value == value;
      });
      if (!known) hits.push_back({place, value});
    }
  }

  // Strings held by the objects themselves: document information, annotation contents, form
  // values and the like. An empty value stays with the page text and the streams. The file
  // identifier and the encryption dictionary hold bytes, not text, and are left out.
  QPDFObjectHandle trailer;
  QPDFObjGen encryption;
  try {
    trailer = doc.impl().qpdf.getTrailer();
    encryption = trailer.getKey("/Encrypt").getObjGen();
  } catch (const std::exception&) {
    trailer = QPDFObjectHandle::newNull();
  }
  for (auto& object : objects) {
    std::vector<std::string> strings;
    try {
      // Leaves out an encryption dictionary that is an object of its own; one written directly in
      // the trailer is removed from the copy below.
      if (encryption.isIndirect() && object.getObjGen() == encryption) continue;
      collect_strings(object, strings);
    } catch (const std::exception&) {
      continue;  // an object that cannot be read holds no string that could be
    }
    add_string_hits(strings, values,
                    place_at(pdf_texts::kPlaceStringPrefix, pdf_detail::object_id(object)), hits);
  }
  {
    std::vector<std::string> strings;
    try {
      if (trailer.isDictionary()) {
        // The keys are removed from a copy so that the document's own trailer keeps them.
        auto copy = trailer.shallowCopy();
        copy.removeKey("/ID");
        copy.removeKey("/Encrypt");
        collect_strings(copy, strings);
      }
    } catch (const std::exception&) {
      strings.clear();
    }
    add_string_hits(strings, values, std::string(pdf_texts::kPlaceTrailerStrings), hits);
  }

  // A filtered stream that could not be decoded may hold any value: it cannot be checked.
  // General filters in front of image codecs are undone and the result read instead.
  for (auto& stream : undecoded) {
    std::optional<std::string> text;
    bool checked = false;
    if (stream.bytes_read) {
      bool filtered = false;
      try {
        filtered = pdf_detail::has_filters(stream.object);
      } catch (const std::exception&) {
        // If the filters cannot be told, the stream is taken as filtered, so that it is not passed
        // over as fully read.
        filtered = true;
      }
      if (!filtered) continue;  // its stored bytes are all there is, and they were read
      auto partial =
          pdf_detail::decoded_up_to_image_codecs(stream.object, pdf_detail::kMaxDecodedStreamBytes);
      if (partial.ok()) {
        checked = true;
        // A success without text leaves nothing to search: the stream then counts as checked and
        // gives no hit.
        if (*partial) text = utf8::lossy(**partial);
      }
    }
    // Streams whose bytes could not be read come with an empty list; this brings it to one entry
    // per value before it is indexed.
    stream.found.resize(values.size(), false);
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (values[v].empty() || stream.found[v]) continue;
      // Here a hit means that the value could not be ruled out, not that it was seen. Its own
      // prefix lets callers tell the two apart.
      if (!checked) {
        hits.push_back({place_at(pdf_texts::kPlaceUncheckedStreamPrefix, stream.id), values[v]});
      } else if (text && text->find(values[v]) != std::string::npos) {
        hits.push_back({place_at(pdf_texts::kPlaceStreamPrefix, stream.id), values[v]});
      }
    }
  }
  return hits;
}

}  // namespace vantrope::formats
