// PDFs whose text "Contract for Alice Example" is shown in fonts that a tag written over
// "Alice Example" may or may not read right in: Ghostscript's own PDFs, some changed in one
// respect, and small documents made with qpdf.
#pragma once

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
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
// usual content when given, and `dress` may add to the page (resources, annotations, boxes)
// once it stands in the document.
inline Bytes qpdf_text_in(const std::string& font_text, const std::string& content = "",
                          const std::function<void(QPDF&, QPDFObjectHandle)>& dress = {}) {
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
  if (dress) dress(qpdf, QPDFPageDocumentHelper(qpdf).getAllPages().at(0).getObjectHandle());
  return qpdf_bytes(qpdf);
}

inline const std::string kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// The page's text shown as `content` in Helvetica, the page dressed by `dress`.
inline Bytes helvetica_page(const std::string& content,
                            const std::function<void(QPDF&, QPDFObjectHandle)>& dress = {}) {
  return qpdf_text_in(kHelvetica, content, dress);
}

inline const std::string kShowText = "BT /F1 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET";

// Draws a form XObject named /Fm1 that shows `content` with the page's font F1 (or its own
// resources, written as PDF text, when given).
using ResourcesMaker = std::function<QPDFObjectHandle(QPDF&)>;

inline std::function<void(QPDF&, QPDFObjectHandle)> with_form(const std::string& content,
                                                              ResourcesMaker resources = {}) {
  return [content, resources](QPDF& qpdf, QPDFObjectHandle page) {
    auto form = qpdf.newStream(content);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    if (resources) form.getDict().replaceKey("/Resources", resources(qpdf));
    auto page_resources = page.getKey("/Resources");
    page_resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    page_resources.getKey("/XObject").replaceKey("/Fm1", form);
    auto contents = page.getKey("/Contents");
    auto data = contents.getStreamData(qpdf_dl_generalized);
    std::string shown(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    contents.replaceStreamData(shown + "\nq 1 0 0 1 0 -100 cm /Fm1 Do Q",
                               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  };
}

// A ToUnicode map that reads each printable code as the character it stands for, except the
// given (code, character) pairs.
inline std::string to_unicode_with(const std::vector<std::pair<int, int>>& changed) {
  std::string map =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
      "1 beginbfrange\n<20> <7E> <0020>\nendbfrange\n" +
      std::to_string(changed.size()) + " beginbfchar\n";
  for (auto [code, c] : changed) {
    char line[32];
    std::snprintf(line, sizeof line, "<%02X> <%04X>\n", code, c);
    map += line;
  }
  return map + "endbfchar\nendcmap\n";
}

// Widths for the printable ASCII codes, FirstChar 32: `width` of each code.
inline std::string widths_of(const std::function<int(int code)>& width) {
  std::string out = "[";
  for (int code = 32; code <= 126; ++code) out += " " + std::to_string(width(code));
  return out + " ]";
}

// The standard glyph names of the printable ASCII codes, from 32.
inline const char* const kGlyphNames[] = {"space",       "exclam",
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

// A Type 3 font with a procedure for every printable ASCII character, each `procedure` and
// `width` wide, named by the standard glyph names.
inline Bytes type3_text(const std::string& procedure, int width) {
  QPDF qpdf;
  qpdf.emptyPDF();
  auto font = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
      "/FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 32 /LastChar 126 >>");
  auto procedures = QPDFObjectHandle::newDictionary();
  auto widths = QPDFObjectHandle::newArray();
  std::string differences = "[32";
  for (const char* name : kGlyphNames) {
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

// A Type 3 font whose procedures show each printable character in Helvetica, `width` wide:
// letters a reader reads, or with a width below 0, letters that run backwards over each other.
inline Bytes type3_lettered(int width) {
  QPDF qpdf;
  qpdf.emptyPDF();
  auto font = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 -200 1000 1000] "
      "/FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 32 /LastChar 126 >>");
  font.replaceKey("/Resources", QPDFObjectHandle::parse("<< /Font << /H " + kHelvetica + " >> >>"));
  auto procedures = QPDFObjectHandle::newDictionary();
  auto widths = QPDFObjectHandle::newArray();
  std::string differences = "[32";
  for (int code = 32; code <= 126; ++code) {
    const std::string name = kGlyphNames[code - 32];
    differences += " /" + name;
    std::string literal(1, static_cast<char>(code));
    if (code == '(' || code == ')' || code == '\\') literal.insert(0, "\\");
    procedures.replaceKey(
        "/" + name,
        qpdf.newStream(std::to_string(width) + " 0 d0 BT /H 1000 Tf (" + literal + ") Tj ET"));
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
  page.replaceKey("/Contents", qpdf.newStream(kShowText));
  QPDFPageDocumentHelper(qpdf).addPage(QPDFPageObjectHelper(page), false);
  return qpdf_bytes(qpdf);
}

struct TagFontCase {
  const char* name;
  std::function<Bytes()> make;
  bool reads_tag;  // whether a tag written over the value reads right
  // Whether the tag, written without the checks, is at least read back as itself in the text.
  bool text_reads_tag = true;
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
      // Type 3 procedures: letters, one box for every character (the tag's characters cannot
      // be told apart), procedures that paint nothing or nothing that shows, no width, a width
      // that runs backwards.
      {"Type3LetteredGlyphs", [] { return type3_lettered(600); }, true},
      {"Type3ProceduresThatPaintOneBoxForEveryCharacter",
       [] { return type3_text("600 0 d0 0 0 500 700 re f", 600); }, false},
      {"Type3ProceduresThatPaintNothing", [] { return type3_text("600 0 d0", 600); }, false},
      {"Type3ProceduresThatPaintNothingThatShows",
       [] { return type3_text("600 0 d0 0 0 0 0 re f", 600); }, false},
      {"Type3ProceduresWithoutWidth", [] { return type3_text("0 0 d0 0 0 500 700 re f", 0); },
       false},
      {"Type3NegativeWidth", [] { return type3_lettered(-600); }, false},

      // The value not drawn where anyone sees it: the text layer of a scanned page, drawn
      // invisibly over the image of the page; text that only clips; text clipped away.
      {"InvisibleTextOverAPageImage",
       [] {
         return helvetica_page(
             "q 612 0 0 792 0 0 cm /Im1 Do Q BT 3 Tr /F1 12 Tf 72 720 Td (" + kTagFontText +
                 ") Tj ET",
             [](QPDF& qpdf, QPDFObjectHandle page) {
               auto image = qpdf.newStream(std::string("\x80\xc0\xc0\x80", 4));
               image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
               image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
               image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(2));
               image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(2));
               image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
               image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
               page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::newDictionary());
               page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
             });
       },
       false},
      {"TextThatOnlyClips",
       [] { return helvetica_page("BT 7 Tr /F1 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET"); },
       false},
      {"TextClippedAway", [] { return helvetica_page("q 0 0 10 10 re W n " + kShowText + " Q"); },
       false},
      {"TextClippedToItsLine",
       [] { return helvetica_page("q 60 700 400 40 re W n " + kShowText + " Q"); }, true},
      {"TextFilledAndStroked",
       [] { return helvetica_page("BT 2 Tr /F1 12 Tf 72 720 Td (" + kTagFontText + ") Tj ET"); },
       true},

      // The value drawn by a form as well: kerned, in hex, plainly, through the form's own
      // font and its character map, in an annotation's appearance. A form showing other text
      // leaves the seal alone.
      {"ValueAlsoDrawnByAFormKerned",
       [] {
         return helvetica_page(kShowText, with_form("BT /F1 12 Tf 72 720 Td [(Dear Al) -20 "
                                                    "(ice Exa) 15 (mple,)] TJ ET"));
       },
       false},
      {"ValueAlsoDrawnByAFormInHex",
       [] {
         return helvetica_page(
             kShowText, with_form("BT /F1 12 Tf 72 720 Td <416C696365204578616D706C65> Tj ET"));
       },
       false},
      {"ValueAlsoDrawnByAFormPlainly",
       [] {
         return helvetica_page(kShowText, with_form("BT /F1 12 Tf 72 720 Td (Alice Example) "
                                                    "Tj ET"));
       },
       false},
      {"ValueAlsoDrawnByAFormThroughItsFontsMap",
       [] {
         // Codes 1 to 13 read as the value's characters.
         std::vector<std::pair<int, int>> codes;
         for (std::size_t i = 0; i < kTagFontValue.size(); ++i)
           codes.emplace_back(static_cast<int>(i + 1), kTagFontValue[i]);
         return helvetica_page(
             kShowText, with_form("BT /G1 12 Tf 72 720 Td <0102030405060708090A0B0C0D> Tj ET",
                                  [codes](QPDF& qpdf) {
                                    auto font = QPDFObjectHandle::parse(
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
                                    font.replaceKey("/ToUnicode",
                                                    qpdf.newStream(to_unicode_with(codes)));
                                    auto fonts = QPDFObjectHandle::newDictionary();
                                    fonts.replaceKey("/G1", font);
                                    auto resources = QPDFObjectHandle::newDictionary();
                                    resources.replaceKey("/Font", fonts);
                                    return resources;
                                  }));
       },
       false},
      {"ValueAlsoDrawnByAnAnnotation",
       [] {
         return helvetica_page(kShowText, [](QPDF& qpdf, QPDFObjectHandle page) {
           auto form = qpdf.newStream("BT /F1 10 Tf 2 2 Td [(Alice) -30 ( Example)] TJ ET");
           form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
           form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
           form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 200 20]"));
           form.getDict().replaceKey("/Resources", page.getKey("/Resources").shallowCopy());
           auto annotation = QPDFObjectHandle::parse(
               "<< /Type /Annot /Subtype /FreeText /Rect [72 600 272 620] /DA (/F1 10 Tf) >>");
           auto appearance = QPDFObjectHandle::newDictionary();
           appearance.replaceKey("/N", form);
           annotation.replaceKey("/AP", appearance);
           auto annotations = QPDFObjectHandle::newArray();
           annotations.appendItem(qpdf.makeIndirectObject(annotation));
           page.replaceKey("/Annots", annotations);
         });
       },
       false},
      {"FormDrawingOtherText",
       [] { return helvetica_page(kShowText, with_form("BT /F1 12 Tf 72 720 Td (Page 1) Tj ET")); },
       true},

      // A tag longer than its value, which has no more room: the page's right edge, the end
      // of the dark box that white text stands on, the next word in a text object of its own.
      // With room to spare, the same pages seal.
      {"TagRunsPastTheRightEdge",
       [] {
         return helvetica_page(kShowText, [](QPDF&, QPDFObjectHandle page) {
           page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 216 792]"));
         });
       },
       false},
      {"TagRunsOutOfItsDarkBox",
       [] { return helvetica_page("0 g 70 714 146 20 re f 1 g " + kShowText); }, false},
      {"TagRunsOverTheNextWord",
       [] { return helvetica_page(kShowText + " BT /F1 12 Tf 217 720 Td (today) Tj ET"); }, false},
      {"TagWithRoomInItsDarkBox",
       [] { return helvetica_page("0 g 70 714 180 20 re f 1 g " + kShowText); }, true},
      {"TagWithRoomBeforeTheNextWord",
       [] { return helvetica_page(kShowText + " BT /F1 12 Tf 260 720 Td (today) Tj ET"); }, true},

      // Fonts that mislead a reading of their dictionaries: a Differences array that names a
      // code twice (readers take the last name), a graphics state font that only the parent's
      // resources hold while the page has its own, a character map that reads the tag's codes
      // as other characters, the Mac expert encoding, widths of 1 and a FirstChar written as a
      // real that hides them.
      {"DifferencesGiveACodeTwice",
       [] { return with_differences(ghostscript_text(true), "[91 /bracketleft 91 /A]"); }, false},
      {"GraphicsStateFontOnlyInTheParentsResources",
       [] {
         return changed(ghostscript_text(false), [](QPDF& qpdf, QPDFObjectHandle page) {
           auto parent = page.getKey("/Parent");
           auto state = QPDFObjectHandle::parse("<< /Type /ExtGState >>");
           auto font = QPDFObjectHandle::newArray();
           font.appendItem(qpdf.makeIndirectObject(QPDFObjectHandle::parse(kHelvetica)));
           font.appendItem(QPDFObjectHandle::newInteger(18));
           state.replaceKey("/Font", font);
           auto states = QPDFObjectHandle::newDictionary();
           states.replaceKey("/VXGS", state);
           auto resources = QPDFObjectHandle::newDictionary();
           resources.replaceKey("/ExtGState", states);
           parent.replaceKey("/Resources", resources);
           auto contents = page.getKey("/Contents");
           auto data = contents.getStreamData(qpdf_dl_generalized);
           std::string shown(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
           shown = std::regex_replace(shown, std::regex(" Tf"), " Tf /VXGS gs");
           contents.replaceStreamData(shown, QPDFObjectHandle::newNull(),
                                      QPDFObjectHandle::newNull());
         });
       },
       false},
      {"ToUnicodeReadsTheTagAsOtherCharacters",
       [] {
         return qpdf_text_in(kHelvetica, "", [](QPDF& qpdf, QPDFObjectHandle page) {
           page.getKey("/Resources")
               .getKey("/Font")
               .getKey("/F1")
               .replaceKey("/ToUnicode",
                           qpdf.newStream(to_unicode_with({{'[', 'x'}, {']', 'y'}, {'V', 'W'}})));
         });
       },
       false, false},
      {"MacExpertEncoding",
       [] {
         return qpdf_text_in(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /MacExpertEncoding >>");
       },
       false},
      {"WidthsOfOne",
       [] {
         return qpdf_text_in(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 "
             "/LastChar 126 /Widths " +
             widths_of([](int) { return 1; }) + " >>");
       },
       false},
      {"FirstCharWrittenAsAReal",
       [] {
         // Read from 32, the tag's codes have no width; read from 0, each would have some.
         return qpdf_text_in(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32.0 "
             "/LastChar 126 /Widths " +
             widths_of([](int code) {
               return kTagFontTag.find(static_cast<char>(code)) != std::string::npos ? 0 : 500;
             }) +
             " >>");
       },
       false},
      {"HelveticaWithItsOwnWidths",
       [] {
         return qpdf_text_in(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 "
             "/LastChar 126 /Widths " +
             widths_of([](int) { return 600; }) + " >>");
       },
       true},
  };
}

}  // namespace vantrope::formats::pdf_fixture
