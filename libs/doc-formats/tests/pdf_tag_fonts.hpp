// PDFs whose text "Contract for Alice Example" is shown in fonts that a tag written over
// "Alice Example" may or may not read right in: Ghostscript's own PDFs, some changed in one
// respect, and small documents made with qpdf.
#pragma once

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats::pdf_fixture {

inline const std::string kTagFontText = "Contract for Alice Example";
inline const std::string kTagFontValue = "Alice Example";
inline const std::string kTagFontTag = "[VX:0AB1C2D3]";

// A line that holds every character of the tag, so that a subset keeps their glyphs.
inline const std::string kTagCharacters = "Ref [VX:0123456789ABCDEF]";

inline Bytes qpdf_bytes(QPDF& qpdf) {
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  writer.write();
  std::unique_ptr<Buffer> buffer(writer.getBuffer());
  return Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

// Ghostscript's PDF of the text in NimbusSans, the tag's characters too when asked.
inline Bytes ghostscript_text(bool with_tag_characters,
                              const std::vector<std::string>& options = {},
                              const std::string& font = "NimbusSans-Regular",
                              const std::string& font_path = "") {
  std::vector<std::string> lines = {kTagFontText};
  if (with_tag_characters) lines.push_back(kTagCharacters);
  std::string log;
  auto made = vantrope::testing::ghostscript_pdf(font, lines, log, font_path, options);
  if (made.empty()) throw std::runtime_error("Ghostscript failed: " + log);
  return Bytes(made.begin(), made.end());
}

// The document changed by `change`, which is given the first page.
inline Bytes changed(const Bytes& pdf, const std::function<void(QPDF&, QPDFObjectHandle)>& change) {
  QPDF qpdf;
  qpdf.processMemoryFile("fixture", reinterpret_cast<const char*>(pdf.data()), pdf.size());
  change(qpdf, QPDFPageDocumentHelper(qpdf).getAllPages().at(0).getObjectHandle());
  return qpdf_bytes(qpdf);
}

// The same document with every "Tf" replaced by "gs" of a graphics state that sets that font.
inline Bytes font_set_by_graphics_state(const Bytes& pdf) {
  return changed(pdf, [](QPDF&, QPDFObjectHandle page) {
    auto contents = page.getKey("/Contents");
    auto buffer = contents.getStreamData(qpdf_dl_generalized);
    const std::string data(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    auto resources = page.getKey("/Resources");
    auto fonts = resources.getKey("/Font");
    auto states = QPDFObjectHandle::newDictionary();
    const std::regex tf("/([A-Za-z0-9]+) ([0-9.]+) Tf");
    std::string out;
    std::size_t n = 0;
    auto begin = std::sregex_iterator(data.begin(), data.end(), tf);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::string name = "VXGS" + std::to_string(++n);
      auto state = QPDFObjectHandle::parse("<< /Type /ExtGState >>");
      auto font = QPDFObjectHandle::newArray();
      font.appendItem(fonts.getKey("/" + (*it)[1].str()));
      font.appendItem(QPDFObjectHandle::parse((*it)[2].str()));
      state.replaceKey("/Font", font);
      states.replaceKey("/" + name, state);
      out += data.substr(last, static_cast<std::size_t>(it->position()) - last);
      out += "/" + name + " gs";
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    out += data.substr(last);
    resources.replaceKey("/ExtGState", states);
    contents.replaceStreamData(out, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  });
}

// The same document with the encoding of its first font given these Differences, and the
// font's flags set to `flags` when given.
inline Bytes with_differences(const Bytes& pdf, const std::string& differences,
                              std::optional<int> flags = {}) {
  return changed(pdf, [&](QPDF&, QPDFObjectHandle page) {
    auto fonts = page.getKey("/Resources").getKey("/Font");
    auto font = fonts.getKey(*fonts.getKeys().begin());
    font.replaceKey("/Encoding",
                    QPDFObjectHandle::parse("<< /Type /Encoding /BaseEncoding /WinAnsiEncoding "
                                            "/Differences " +
                                            differences + " >>"));
    if (flags)
      font.getKey("/FontDescriptor").replaceKey("/Flags", QPDFObjectHandle::newInteger(*flags));
  });
}

// One page showing the text in font F1, written as PDF text; `content` replaces the page's
// usual content when given.
inline Bytes qpdf_text_in(const std::string& font_text, const std::string& content = "") {
  QPDF qpdf;
  qpdf.emptyPDF();
  auto font = qpdf.makeIndirectObject(QPDFObjectHandle::parse(font_text));
  auto resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  std::string shown =
      content.empty() ? "BT /F1 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET" : content;
  auto page =
      qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", qpdf.newStream(shown));
  QPDFPageDocumentHelper(qpdf).addPage(QPDFPageObjectHelper(page), false);
  return qpdf_bytes(qpdf);
}

// A Type 3 font with a procedure for every printable ASCII character, each `procedure` and
// `width` wide, named by the standard glyph names.
inline Bytes type3_text(const std::string& procedure, int width) {
  static const char* const kNames[] = {"space",       "exclam",
                                       "quotedbl",    "numbersign",
                                       "dollar",      "percent",
                                       "ampersand",   "quotesingle",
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
                                       "grave",       "a",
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
  QPDF qpdf;
  qpdf.emptyPDF();
  auto font = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
      "/FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 32 /LastChar 126 >>");
  auto procedures = QPDFObjectHandle::newDictionary();
  auto widths = QPDFObjectHandle::newArray();
  std::string differences = "[32";
  for (const char* name : kNames) {
    differences += std::string(" /") + name;
    procedures.replaceKey(std::string("/") + name, qpdf.newStream(procedure));
    widths.appendItem(QPDFObjectHandle::newInteger(width));
  }
  font.replaceKey("/CharProcs", procedures);
  font.replaceKey("/Widths", widths);
  font.replaceKey("/Encoding", QPDFObjectHandle::parse("<< /Type /Encoding /Differences " +
                                                       differences + "] >>"));
  auto resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", qpdf.makeIndirectObject(font));
  auto page =
      qpdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents",
                  qpdf.newStream("BT /F1 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET"));
  QPDFPageDocumentHelper(qpdf).addPage(QPDFPageObjectHelper(page), false);
  return qpdf_bytes(qpdf);
}

struct TagFontCase {
  const char* name;
  std::function<Bytes()> make;
  bool reads_tag;  // whether a tag written over the value reads right
};

inline std::vector<TagFontCase> tag_font_cases() {
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu";
  const std::vector<std::string> unembedded = {"-dEmbedAllFonts=false"};
  return {
      // The font set by a graphics state: followed like one set by "Tf".
      {"GraphicsStateFontSubsetWithoutTheTag",
       [] { return font_set_by_graphics_state(ghostscript_text(false)); }, false},
      {"GraphicsStateFontSubsetWithTheTag",
       [] { return font_set_by_graphics_state(ghostscript_text(true)); }, true},
      // A font that cannot be found, or none at all.
      {"FontResourceMissing",
       [] {
         return qpdf_text_in("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                             "BT /F9 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET");
       },
       false},
      {"NoFontSet",
       [] {
         return qpdf_text_in("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                             "BT 72 720 Td (" + kTagFontText + ") Tj ET");
       },
       false},
      // Not embedded: Ghostscript writes widths only for the codes shown.
      {"UnembeddedWithZeroWidths", [unembedded] { return ghostscript_text(false, unembedded); },
       false},
      {"UnembeddedWithTheTagsWidths", [unembedded] { return ghostscript_text(true, unembedded); },
       true},
      {"UnembeddedSymbol",
       [] { return qpdf_text_in("<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>"); }, false},
      {"UnembeddedZapfDingbats",
       [] { return qpdf_text_in("<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>"); },
       false},
      {"UnembeddedHelvetica",
       [] { return qpdf_text_in("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"); }, true},
      // An encoding that names other glyphs for the tag's brackets.
      {"DifferencesNameOtherGlyphsType1",
       [] { return with_differences(ghostscript_text(true), "[91 /A 93 /A]"); }, false},
      // Ghostscript marks its TrueType subsets symbolic: their codes go to the font's own
      // tables, whatever names the encoding gives them. A non-symbolic font draws by the names.
      {"DifferencesOfASymbolicTrueTypeFont",
       [dejavu] {
         return with_differences(ghostscript_text(true, {}, "DejaVuSans", dejavu), "[91 /A 93 /A]");
       },
       true},
      {"DifferencesNameOtherGlyphsTrueType",
       [dejavu] {
         return with_differences(ghostscript_text(true, {}, "DejaVuSans", dejavu), "[91 /A 93 /A]",
                                 32);
       },
       false},
      {"DifferencesNameOtherGlyphsUnembedded",
       [] {
         return qpdf_text_in(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
             "/Encoding << /Type /Encoding /Differences [91 /A 93 /A] >> >>");
       },
       false},
      {"DifferencesNameTheSameGlyphs",
       [] {
         return with_differences(ghostscript_text(true), "[91 /bracketleft 93 /bracketright]");
       },
       true},
      // Codes past 255 name nothing; counting from the largest integer stops there.
      {"DifferencesPastTheLargestCode",
       [] { return with_differences(ghostscript_text(true), "[9223372036854775807 /a /b /c]"); },
       true},
      // Type 3 procedures: one that paints, one that does not, one that does not advance.
      {"Type3ProceduresThatPaint", [] { return type3_text("600 0 d0 0 0 500 700 re f", 600); },
       true},
      {"Type3ProceduresThatPaintNothing", [] { return type3_text("600 0 d0", 600); }, false},
      {"Type3ProceduresWithoutWidth", [] { return type3_text("0 0 d0 0 0 500 700 re f", 0); },
       false},
  };
}

}  // namespace vantrope::formats::pdf_fixture
