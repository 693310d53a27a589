#include "pdf_glyphs.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pdf_qpdf.hpp"
#include "vantrope/doc-formats/pdf_content.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats::pdf_detail {
namespace {

// An embedded font program larger than this is not read.
constexpr std::size_t kMaxFontProgramBytes = std::size_t{32} << 20;
// Nor a Type 3 glyph's procedure larger than this.
constexpr std::size_t kMaxGlyphProcedureBytes = std::size_t{1} << 20;

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// The glyph names of the printable ASCII codes in the standard Latin encodings. The Windows and
// Mac encodings name 0x27 and 0x60 "quotesingle" and "grave"; the standard encoding, which a
// Type 1 font without an Encoding entry uses, names them as below.
const char* const kAsciiNames[] = {"space",       "exclam",
                                   "quotedbl",    "numbersign",
                                   "dollar",      "percent",
                                   "ampersand",   "quoteright",
                                   "parenleft",   "parenright",
                                   "asterisk",    "plus",
                                   "comma",       "hyphen",
                                   "period",      "slash",
                                   "zero",        "one",
                                   "two",         "three",
                                   "four",        "five",
                                   "six",         "seven",
                                   "eight",       "nine",
                                   "colon",       "semicolon",
                                   "less",        "equal",
                                   "greater",     "question",
                                   "at",          "A",
                                   "B",           "C",
                                   "D",           "E",
                                   "F",           "G",
                                   "H",           "I",
                                   "J",           "K",
                                   "L",           "M",
                                   "N",           "O",
                                   "P",           "Q",
                                   "R",           "S",
                                   "T",           "U",
                                   "V",           "W",
                                   "X",           "Y",
                                   "Z",           "bracketleft",
                                   "backslash",   "bracketright",
                                   "asciicircum", "underscore",
                                   "quoteleft",   "a",
                                   "b",           "c",
                                   "d",           "e",
                                   "f",           "g",
                                   "h",           "i",
                                   "j",           "k",
                                   "l",           "m",
                                   "n",           "o",
                                   "p",           "q",
                                   "r",           "s",
                                   "t",           "u",
                                   "v",           "w",
                                   "x",           "y",
                                   "z",           "braceleft",
                                   "bar",         "braceright",
                                   "asciitilde"};

// The character a glyph name stands for: one of the ASCII names above, "quotesingle" and
// "grave", or "uniXXXX" / "uXXXX" to "uXXXXXX" with upper-case hexadecimal digits.
std::optional<char32_t> character_named(std::string_view name) {
  for (unsigned c = 0x20; c <= 0x7e; ++c) {
    if (name == kAsciiNames[c - 0x20]) return c;
  }
  if (name == "quotesingle") return U'\'';
  if (name == "grave") return U'`';
  std::string_view digits;
  if (name.starts_with("uni") && name.size() == 7) {
    digits = name.substr(3);
  } else if (name.starts_with("u") && name.size() >= 5 && name.size() <= 7) {
    digits = name.substr(1);
  } else {
    return std::nullopt;
  }
  char32_t value = 0;
  for (char d : digits) {
    int v = d >= '0' && d <= '9' ? d - '0' : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(v);
  }
  return value;
}

// Whether the glyph of that name may be the code's character: a name of a known character must
// name this one. A printable ASCII code has a known name, so any other name is refused; for
// other codes an unknown name or none cannot be told apart.
bool may_stand_for(const std::optional<std::string>& name, unsigned char code) {
  bool ascii = code >= 0x20 && code <= 0x7e;
  if (!name) return !ascii;
  auto c = character_named(*name);
  return c ? *c == char32_t{code} : !ascii;
}

// The glyph name that the font's encoding gives the code: its Differences entry, else the name
// of a printable ASCII code in the base encoding; none for other codes. `left_to_program` is
// set when Differences leave the code out and no base encoding is named: an embedded program's
// own encoding then gives the code its glyph.
std::optional<std::string> glyph_name(QPDFObjectHandle font, unsigned char code,
                                      bool* left_to_program = nullptr) {
  if (left_to_program) *left_to_program = false;
  auto encoding = font.getKey("/Encoding");
  std::string base = encoding.isName() ? encoding.getName() : "";
  if (encoding.isDictionary()) {
    auto differences = encoding.getKey("/Differences");
    if (differences.isArray()) {
      // Codes past 255 name nothing, and counting stops there rather than overflow. A code
      // given twice takes the last name, as readers do.
      std::optional<std::string> listed;
      long long next = -1;
      for (auto& item : differences.getArrayAsVector()) {
        if (item.isInteger()) {
          next = item.getIntValue();
        } else if (item.isName() && next >= 0 && next <= 255) {
          if (next == code) listed = item.getName().substr(1);
          ++next;
        }
      }
      if (listed) return listed;
    }
    auto base_encoding = encoding.getKey("/BaseEncoding");
    if (base_encoding.isName()) base = base_encoding.getName();
  }
  if (left_to_program) *left_to_program = base.empty();
  if (code < 0x20 || code > 0x7e) return std::nullopt;
  bool windows_or_mac = base == "/WinAnsiEncoding" || base == "/MacRomanEncoding";
  if (windows_or_mac && code == 0x27) return "quotesingle";
  if (windows_or_mac && code == 0x60) return "grave";
  return kAsciiNames[code - 0x20];
}

// The character a glyph name stands for when it is one of the ASCII names, else the code read
// as Latin-1: what a TrueType font's Unicode table is asked for.
FT_ULong unicode_of(unsigned char code, const std::optional<std::string>& name) {
  if (name) {
    if (auto c = character_named(*name); c && *c <= 0x7e) return *c;
  }
  return code;
}

FT_UInt char_index(FT_Face face, FT_CharMap map, FT_ULong c) {
  if (FT_Set_Charmap(face, map) != 0) return 0;
  return FT_Get_Char_Index(face, c);
}

bool adobe_map(FT_CharMap map) {
  return map->encoding == FT_ENCODING_ADOBE_STANDARD || map->encoding == FT_ENCODING_ADOBE_CUSTOM ||
         map->encoding == FT_ENCODING_ADOBE_EXPERT || map->encoding == FT_ENCODING_ADOBE_LATIN_1;
}

// The name the program gives the glyph; none when it keeps no names or cannot tell.
std::optional<std::string> program_glyph_name(FT_Face face, FT_UInt glyph) {
  if (!FT_HAS_GLYPH_NAMES(face)) return std::nullopt;
  char buffer[128] = {};
  if (FT_Get_Glyph_Name(face, glyph, buffer, sizeof buffer) != 0 || buffer[0] == '\0') {
    return std::nullopt;
  }
  return std::string(buffer);
}

// The glyph a PDF reader draws for the code, or 0 (the placeholder glyph) when that glyph is
// not the code's character. A Type 1 or CFF program is searched by name: the encoding's name,
// or the one its own encoding gives the code when the PDF's encoding leaves the code to it;
// that name must stand for the character. A TrueType program is searched through its character
// tables: for a non-symbolic font the Unicode table with the encoding's name, which must stand
// for the character, then the symbol and Mac tables by code, then by name; a symbolic font the
// other way round, by code alone. A glyph found by code whose name stands for another
// character is refused.
FT_UInt glyph_for(FT_Face face, QPDFObjectHandle font, unsigned char code, bool symbolic) {
  bool left_to_program = false;
  auto name = glyph_name(font, code, &left_to_program);
  const char* format = FT_Get_Font_Format(face);
  bool truetype = format != nullptr && std::strcmp(format, "TrueType") == 0;
  if (!truetype) {
    if (left_to_program) {
      for (int i = 0; i < face->num_charmaps; ++i) {
        if (!adobe_map(face->charmaps[i])) continue;
        FT_UInt glyph = char_index(face, face->charmaps[i], code);
        if (glyph == 0) continue;
        auto own = program_glyph_name(face, glyph);
        return own && may_stand_for(own, code) ? glyph : 0;
      }
    }
    if (!may_stand_for(name, code)) return 0;
    if (FT_HAS_GLYPH_NAMES(face) && name) return FT_Get_Name_Index(face, name->c_str());
    for (int i = 0; i < face->num_charmaps; ++i) {
      if (!adobe_map(face->charmaps[i])) continue;
      if (FT_UInt glyph = char_index(face, face->charmaps[i], code)) return glyph;
    }
    return 0;
  }
  // A symbolic font's codes go to its symbol and Mac tables as they are, and its encoding's
  // names are not used; a non-symbolic font's names select the character.
  if (!symbolic && name && character_named(*name) && !may_stand_for(name, code)) return 0;
  for (bool by_code : {symbolic, !symbolic}) {
    for (int i = 0; i < face->num_charmaps; ++i) {
      auto map = face->charmaps[i];
      FT_UInt glyph = 0;
      if (!by_code && map->platform_id == 3 && map->encoding_id == 1) {
        glyph = char_index(face, map, symbolic ? FT_ULong{code} : unicode_of(code, name));
      } else if (by_code && map->platform_id == 3 && map->encoding_id == 0) {
        glyph = char_index(face, map, 0xF000 + code);
        if (glyph == 0) glyph = char_index(face, map, code);
      } else if (by_code && map->platform_id == 1 && map->encoding_id == 0) {
        glyph = char_index(face, map, code);
      }
      if (glyph == 0) continue;
      // A table may lead a code to the glyph of another character: its name tells.
      auto own = program_glyph_name(face, glyph);
      if (own && character_named(*own) && !may_stand_for(own, code)) return 0;
      return glyph;
    }
  }
  if (symbolic) return 0;
  return FT_HAS_GLYPH_NAMES(face) && name ? FT_Get_Name_Index(face, name->c_str()) : 0;
}

// A subset may keep a glyph's slot and drop its outline: such a glyph draws nothing.
bool has_outline(FT_Face face, FT_UInt glyph) {
  if (glyph == 0) return false;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) return false;
  return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0;
}

bool is_white_space_code(unsigned char code) { return utf8::is_white_space(char32_t{code}); }

// How far the code moves the pen, from the font's Widths: the entry of the code, else the
// descriptor's MissingWidth (0 when it has none). None without Widths, where the program's or
// the standard font's own widths apply.
std::optional<double> listed_width(QPDFObjectHandle font, unsigned char code) {
  auto widths = font.getKey("/Widths");
  if (!widths.isArray()) return std::nullopt;
  // Readers take a FirstChar written as a real by its whole part.
  auto first = font.getKey("/FirstChar");
  long long first_char = 0;
  if (first.isInteger()) {
    first_char = first.getIntValue();
  } else if (first.isReal() && std::fabs(first.getNumericValue()) < 1e6) {
    first_char = static_cast<long long>(first.getNumericValue());
  }
  if (first_char >= 0 && first_char <= code && code - first_char < widths.getArrayNItems()) {
    auto width = widths.getArrayItem(static_cast<int>(code - first_char));
    return width.isNumber() ? width.getNumericValue() : 0.0;
  }
  auto descriptor = font.getKey("/FontDescriptor");
  if (descriptor.isDictionary()) {
    auto missing = descriptor.getKey("/MissingWidth");
    if (missing.isNumber()) return missing.getNumericValue();
  }
  return 0.0;
}

// The content operators that leave marks: painted paths, shadings, images, and text (which a
// Type 3 procedure begun with d0 may show).
bool paints(const std::string& op) {
  static const std::set<std::string, std::less<>> kPainting = {
      "f", "F", "f*", "B", "B*", "b", "b*", "S", "s", "sh", "Do", "ID", "Tj", "TJ", "'", "\""};
  return kPainting.contains(op);
}

// A Type 3 font draws a code with the procedure that its encoding's name selects; a procedure
// that paints nothing shows nothing.
bool type3_draws(QPDFObjectHandle font, std::string_view codes) {
  auto procedures = font.getKey("/CharProcs");
  if (!procedures.isDictionary()) return false;
  for (char c : codes) {
    auto code = static_cast<unsigned char>(c);
    if (is_white_space_code(code)) continue;
    auto name = glyph_name(font, code);
    if (!name || !may_stand_for(name, code)) return false;
    auto procedure = procedures.getKey("/" + *name);
    if (!procedure.isStream()) return false;
    auto content = decoded_stream(procedure, kMaxGlyphProcedureBytes);
    if (!content.ok()) return false;
    bool painted = false;
    auto parsed = parse_content(
        *content, [&](PdfOperation&& operation) { painted = painted || paints(operation.op); });
    if (!parsed.ok() || !painted) return false;
  }
  return true;
}

// The base font's name without a subset tag ("ABCDEF+") or a style after a comma.
std::string plain_base_name(QPDFObjectHandle font) {
  auto base = font.getKey("/BaseFont");
  if (!base.isName()) return "";
  std::string name = base.getName().substr(1);
  if (name.size() > 7 && name[6] == '+') name.erase(0, 7);
  if (auto comma = name.find(','); comma != std::string::npos) name.erase(comma);
  return name;
}

// Fonts that a reader draws from its own symbol fonts when they are not embedded: their codes
// show Greek letters and dingbats, not the Latin characters of a tag.
bool symbol_font(const std::string& name) {
  static const std::set<std::string, std::less<>> kSymbolFonts = {
      "Symbol",       "SymbolMT",        "StandardSymL", "StandardSymbolsPS",
      "ZapfDingbats", "ZapfDingbatsITC", "Dingbats",     "D050000L"};
  return kSymbolFonts.contains(name);
}

// Whether the font's encoding is one whose names for the printable ASCII codes are those
// characters' own: none named (the font's own or the standard one), the standard, Windows or
// Mac Roman encoding. The Mac expert encoding gives them small capitals and ligatures, and a
// name readers do not know leaves the codes to each reader's guess.
bool standard_names(QPDFObjectHandle font) {
  static const std::set<std::string, std::less<>> kStandard = {
      "/StandardEncoding", "/WinAnsiEncoding", "/MacRomanEncoding"};
  auto encoding = font.getKey("/Encoding");
  if (encoding.isDictionary()) encoding = encoding.getKey("/BaseEncoding");
  return !encoding.isName() || kStandard.contains(encoding.getName());
}

}  // namespace

bool font_draws(QPDFObjectHandle font, std::string_view codes) {
  try {
    if (!standard_names(font)) return false;
    auto subtype = font.getKey("/Subtype");
    std::string kind = subtype.isName() ? subtype.getName() : "";
    // Only simple fonts show one byte as one character.
    if (kind != "/Type1" && kind != "/MMType1" && kind != "/TrueType" && kind != "/Type3") {
      return false;
    }
    for (char c : codes) {
      auto code = static_cast<unsigned char>(c);
      if (is_white_space_code(code)) continue;
      // A code without width draws its glyph over the next one.
      auto width = listed_width(font, code);
      if (width && (kind == "/Type3" ? *width == 0 : *width <= 0)) return false;
    }
    if (kind == "/Type3") return type3_draws(font, codes);
    auto descriptor = font.getKey("/FontDescriptor");
    QPDFObjectHandle program;
    if (descriptor.isDictionary()) {
      for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
        auto entry = descriptor.getKey(key);
        if (entry.isStream()) {
          program = entry;
          break;
        }
      }
    }
    if (!program.isInitialized() || !program.isStream()) {
      // Drawn from a system font of that name, by the names of the encoding.
      if (symbol_font(plain_base_name(font))) return false;
      for (char c : codes) {
        auto code = static_cast<unsigned char>(c);
        if (is_white_space_code(code)) continue;
        if (!may_stand_for(glyph_name(font, code), code)) return false;
      }
      return true;
    }
    auto data = decoded_stream(program, kMaxFontProgramBytes);
    if (!data.ok()) return false;

    FT_Library raw_library = nullptr;
    if (FT_Init_FreeType(&raw_library) != 0) return false;
    std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library(raw_library);
    FT_Face raw_face = nullptr;
    if (FT_New_Memory_Face(library.get(), reinterpret_cast<const FT_Byte*>(data->data()),
                           static_cast<FT_Long>(data->size()), 0, &raw_face) != 0) {
      return false;
    }
    std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw_face);
    auto flags = descriptor.getKey("/Flags");
    const bool symbolic = flags.isInteger() && (flags.getIntValue() & 4) != 0;
    for (char c : codes) {
      auto code = static_cast<unsigned char>(c);
      if (is_white_space_code(code)) continue;
      if (!has_outline(face.get(), glyph_for(face.get(), font, code, symbolic))) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantrope::formats::pdf_detail
