#include "pdf_glyphs.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "pdf_qpdf.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::formats::pdf_detail {
namespace {

// An embedded font program larger than this is not read.
constexpr std::size_t kMaxFontProgramBytes = std::size_t{32} << 20;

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

// The glyph name that the font's encoding gives the code: its Differences entry, else the
// standard name of a printable ASCII code; none for other codes.
std::optional<std::string> glyph_name(QPDFObjectHandle font, unsigned char code) {
  auto encoding = font.getKey("/Encoding");
  std::string base = encoding.isName() ? encoding.getName() : "";
  if (encoding.isDictionary()) {
    auto differences = encoding.getKey("/Differences");
    if (differences.isArray()) {
      long long next = -1;
      for (auto& item : differences.getArrayAsVector()) {
        if (item.isInteger()) {
          next = item.getIntValue();
        } else if (item.isName() && next >= 0) {
          if (next == code) return item.getName().substr(1);
          ++next;
        }
      }
    }
    auto base_encoding = encoding.getKey("/BaseEncoding");
    if (base_encoding.isName()) base = base_encoding.getName();
  }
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
    for (unsigned c = 0x20; c <= 0x7e; ++c) {
      if (*name == kAsciiNames[c - 0x20]) return c;
    }
    if (*name == "quotesingle") return 0x27;
    if (*name == "grave") return 0x60;
  }
  return code;
}

FT_UInt char_index(FT_Face face, FT_CharMap map, FT_ULong c) {
  if (FT_Set_Charmap(face, map) != 0) return 0;
  return FT_Get_Char_Index(face, c);
}

// The glyph a PDF reader draws for the code: by name in a Type 1 or CFF program, through the
// character tables in a TrueType one (Unicode, then the symbol and Mac tables by code), then by
// name when the TrueType program carries names. 0 is the placeholder glyph.
FT_UInt glyph_for(FT_Face face, unsigned char code, const std::optional<std::string>& name) {
  const char* format = FT_Get_Font_Format(face);
  bool truetype = format != nullptr && std::strcmp(format, "TrueType") == 0;
  bool named = FT_HAS_GLYPH_NAMES(face) && name;
  if (!truetype) {
    if (named) return FT_Get_Name_Index(face, name->c_str());
    for (int i = 0; i < face->num_charmaps; ++i) {
      auto map = face->charmaps[i];
      if (map->encoding == FT_ENCODING_ADOBE_STANDARD ||
          map->encoding == FT_ENCODING_ADOBE_CUSTOM || map->encoding == FT_ENCODING_ADOBE_EXPERT ||
          map->encoding == FT_ENCODING_ADOBE_LATIN_1) {
        if (FT_UInt glyph = char_index(face, map, code)) return glyph;
      }
    }
    return 0;
  }
  for (int i = 0; i < face->num_charmaps; ++i) {
    auto map = face->charmaps[i];
    FT_UInt glyph = 0;
    if (map->platform_id == 3 && map->encoding_id == 1) {
      glyph = char_index(face, map, unicode_of(code, name));
    } else if (map->platform_id == 3 && map->encoding_id == 0) {
      glyph = char_index(face, map, 0xF000 + code);
      if (glyph == 0) glyph = char_index(face, map, code);
    } else if (map->platform_id == 1 && map->encoding_id == 0) {
      glyph = char_index(face, map, code);
    }
    if (glyph != 0) return glyph;
  }
  return named ? FT_Get_Name_Index(face, name->c_str()) : 0;
}

// A subset may keep a glyph's slot and drop its outline: such a glyph draws nothing.
bool has_outline(FT_Face face, FT_UInt glyph) {
  if (glyph == 0) return false;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) return false;
  return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0;
}

bool is_white_space_code(unsigned char code) { return utf8::is_white_space(char32_t{code}); }

// A Type 3 font draws a code with the procedure that its encoding's name selects.
bool type3_draws(QPDFObjectHandle font, std::string_view codes) {
  auto procedures = font.getKey("/CharProcs");
  if (!procedures.isDictionary()) return false;
  for (char c : codes) {
    auto code = static_cast<unsigned char>(c);
    if (is_white_space_code(code)) continue;
    auto name = glyph_name(font, code);
    if (!name || !procedures.getKey("/" + *name).isStream()) return false;
  }
  return true;
}

}  // namespace

bool font_draws(QPDFObjectHandle font, std::string_view codes) {
  try {
    auto subtype = font.getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Type3") return type3_draws(font, codes);
    auto descriptor = font.getKey("/FontDescriptor");
    if (!descriptor.isDictionary()) return true;
    QPDFObjectHandle program;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      auto entry = descriptor.getKey(key);
      if (entry.isStream()) {
        program = entry;
        break;
      }
    }
    if (!program.isInitialized() || !program.isStream()) return true;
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
    for (char c : codes) {
      auto code = static_cast<unsigned char>(c);
      if (is_white_space_code(code)) continue;
      if (!has_outline(face.get(), glyph_for(face.get(), code, glyph_name(font, code)))) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vantrope::formats::pdf_detail
