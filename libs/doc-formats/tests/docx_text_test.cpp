/*
 * Tests the reading side of DOCX: extract_docx_text with its map from text to XML, the entity
 * decoder and escaper, read_document_xml, and docx_residual_hits, which searches a package for
 * given values. The first suites work on bare XML strings, the later ones on packages from
 * make_zip. The LibreOffice test joins the parts: it reads the text, seals words by their offsets,
 * writes the XML back and expects the search to find nothing. The run map is what such edits rest
 * on, so the extraction tests check its offsets in both directions.
 */
#include "vantrope/doc-formats/docx_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "docx_test_util.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats {
namespace {

using testing::FixtureEntry;
using testing::make_zip;
using testing::ZipView;

std::string paragraph(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
std::string run(const std::string& raw) { return "<w:r><w:t>" + raw + "</w:t></w:r>"; }

// The ranges hold the expected start and end of each run in bytes of the text, end excluded, in
// document order.
struct ExtractCase {
  std::string name;
  std::string xml;
  std::string text;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};
void PrintTo(const ExtractCase& c, std::ostream* out) { *out << c.name; }

class ExtractTest : public ::testing::TestWithParam<ExtractCase> {};

// Checks the two properties of each run that span edits depend on. The text offsets cut exactly
// the run's text out of the whole, and the XML offsets enclose its still escaped content, from
// behind the opening tag up to the closing one.
TEST_P(ExtractTest, TextAndRunMap) {
  const ExtractCase& c = GetParam();
  DocxText out = extract_docx_text(c.xml);
  EXPECT_EQ(out.text, c.text);
  ASSERT_EQ(out.runs.size(), c.ranges.size());
  for (std::size_t i = 0; i < out.runs.size(); ++i) {
    const DocxTextRun& r = out.runs[i];
    EXPECT_EQ(r.text_start, c.ranges[i].first) << "run " << i;
    EXPECT_EQ(r.text_end, c.ranges[i].second) << "run " << i;
    EXPECT_EQ(out.text.substr(r.text_start, r.text_end - r.text_start), r.text);
    std::string raw = c.xml.substr(r.xml_start, r.xml_end - r.xml_start);
    // No tag may lie inside the range, or replacing it would destroy markup.
    EXPECT_EQ(raw.find('<'), std::string::npos);
    EXPECT_EQ(decode_xml_entities(raw), r.text);
    EXPECT_EQ(c.xml.substr(r.xml_end, 6), "</w:t>");
  }
}

// A paragraph end adds a line feed unless the text already ends with one. Two leading empty
// paragraphs therefore give a single "\n", and the last paragraph of the table case adds nothing
// after "c\n". An element with a child inside, as in "x<w:y/>z", gives no run at all. A slash
// right before ">" closes the tag even behind an unquoted value, whereas in a="/" a quote stands
// between them. Offsets count decoded bytes: the emoji takes 0 to 4, and "&amp;lt;" becomes the
// four characters "&lt;" at 4 to 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTest,
    ::testing::Values(
        ExtractCase{
            "TwoParagraphs", paragraph(run("A")) + paragraph(run("B")), "A\nB\n", {{0, 1}, {2, 3}}},
        ExtractCase{"ThreeRunsOneParagraph",
                    paragraph(run("Hel") + run("lo") + run("!")),
                    "Hello!\n",
                    {{0, 3}, {3, 5}, {5, 6}}},
        ExtractCase{"EmptyParagraphsBetweenGiveOneBreak",
                    paragraph(run("A")) + "<w:p></w:p><w:p></w:p>" + paragraph(run("B")),
                    "A\nB\n",
                    {{0, 1}, {2, 3}}},
        ExtractCase{"LeadingEmptyParagraph",
                    "<w:p></w:p><w:p></w:p>" + paragraph(run("A")),
                    "\nA\n",
                    {{1, 2}}},
        ExtractCase{"NothingAtAll", "<w:document><w:body/></w:document>", "", {}},
        ExtractCase{"SelfClosingRunsGiveNoRun",
                    paragraph("<w:r><w:t/><w:t xml:space=\"preserve\"/></w:r>"),
                    "\n",
                    {}},
        ExtractCase{"EmptyElementGivesEmptyRun",
                    paragraph("<w:r><w:t></w:t></w:r>" + run("x")),
                    "x\n",
                    {{0, 0}, {0, 1}}},
        ExtractCase{"TabAndBreakLeaveNoTrace",
                    paragraph(run("a") + "<w:r><w:tab/><w:br/></w:r>" + run("b")),
                    "ab\n",
                    {{0, 1}, {1, 2}}},
        ExtractCase{"TablesAndChildElementsDoNotMatch",
                    "<w:tbl><w:tr><w:tc><w:tcPr/>" + paragraph(run("c")) +
                        "</w:tc></w:tr></w:tbl>" +
                        paragraph("<w:r><w:t>x<w:y/>z</w:t></w:r><w:r><w:delText>gone</w:delText>"
                                  "</w:r>"),
                    "c\n",
                    {{0, 1}}},
        ExtractCase{"AttributesAfterAnyWhiteSpace",
                    paragraph("<w:r><w:t xml:space=\"preserve\"> a </w:t><w:t\tb=\"1\">b</w:t>"
                              "<w:t\u00A0c=\"2\">c</w:t><w:tx>no</w:tx></w:r>"),
                    " a bc\n",
                    {{0, 3}, {3, 4}, {4, 5}}},
        ExtractCase{"SlashInsideAttributeBeforeCloseIsSelfClosing",
                    paragraph("<w:r><w:t a=x/>y</w:t><w:t a=\"/\">z</w:t></w:r>"),
                    "z\n",
                    {{0, 1}}},
        ExtractCase{"ReferencesDecodedWithByteOffsets",
                    paragraph(run("&#x1F600;") + run("&amp;lt;")),
                    "\U0001F600&lt;\n",
                    {{0, 4}, {4, 8}}}),
    [](const auto& info) { return info.param.name; });

TEST(ExtractTest, HostileInputStaysLinear) {
  // Unterminated tags and references that a naive scan would re-read to the end every time.
  std::string tags;
  // About a million bytes without a single ">", so no tag ever ends and no run may come out.
  for (int i = 0; i < 200000; ++i) tags += "<w:t ";
  EXPECT_TRUE(extract_docx_text(tags).runs.empty());
  // The only semicolon stands behind 1,048,576 ampersands. Searching for it afresh from each of
  // them would take about 5 * 10^11 steps, which would show as a test that hardly ends, as no time
  // is measured here. The text comes back unchanged because "&;" is no reference.
  std::string refs(1 << 20, '&');
  refs += ";";
  EXPECT_EQ(decode_xml_entities(refs), refs);
}

// One decoder input and its result; an unreadable reference is expected back unchanged, never as
// an error.
struct DecodeCase {
  std::string raw;
  std::string decoded;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.raw; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) { EXPECT_EQ(decode_xml_entities(GetParam().raw), GetParam().decoded); }

// A number may carry one plus sign and leading zeros, and the hexadecimal mark may be x or X: 65
// and 0x41 are both "A". A second sign, a minus or a space makes the reference invalid. In
// "&&amp;" the first ampersand stays as text and reading goes on at the second, which gives "&&".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(DecodeCase{"&amp;lt;", "&lt;"},  // one pass only
                      DecodeCase{"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
                      DecodeCase{"&LT;", "&LT;"},  // names are case-sensitive
                      DecodeCase{"&#+65;", "A"}, DecodeCase{"&#x+41;&#X41;&#x0041;", "AAA"},
                      DecodeCase{"&#x1F600;", "\U0001F600"},
                      DecodeCase{"&#xD800;", "&#xD800;"},            // surrogate
                      DecodeCase{"&#x110000;", "&#x110000;"},        // past the last code point
                      DecodeCase{"&#4294967296;", "&#4294967296;"},  // overflows 32 bits
                      DecodeCase{"&nbsp;", "&nbsp;"}, DecodeCase{"AT&T", "AT&T"},
                      DecodeCase{"&#;", "&#;"}, DecodeCase{"&#x;", "&#x;"},
                      DecodeCase{"&#++65;&#-65;&#x 41;", "&#++65;&#-65;&#x 41;"},
                      DecodeCase{"&#65", "&#65"},        // no semicolon
                      DecodeCase{"a&b &amp;", "a&b &"},  // the next ';' decides the name
                      DecodeCase{"&&amp;", "&&"}, DecodeCase{"한&#xAE00;", "한글"}));

TEST(EscapeXmlTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(escape_xml("a<b & 'c'"), "a&lt;b &amp; &apos;c&apos;");
  // The escaper does not look for existing references, so "&amp;" becomes "&amp;amp;". It has to
  // be given decoded text, once.
  EXPECT_EQ(escape_xml("\"x\">&amp;"), "&quot;x&quot;&gt;&amp;amp;");
  EXPECT_EQ(escape_xml("계약금 100"), "계약금 100");
  // Decoding undoes escaping, which lets a run be read, edited and written back.
  EXPECT_EQ(decode_xml_entities(escape_xml("<&\"'>R&D")), "<&\"'>R&D");
}

TEST(ReadDocumentXmlTest, ReadsTheMainPartStoredOrDeflated) {
  // Both methods must give the same string, so the caller never sees how the part was packed.
  for (zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    Bytes package = make_zip({{"[Content_Types].xml", "<Types/>", method},
                              {"word/document.xml", "<w:document>한글</w:document>", method}});
    auto xml = read_document_xml(package);
    ASSERT_TRUE(xml.ok()) << xml.error();
    EXPECT_EQ(*xml, "<w:document>한글</w:document>");
  }
}

TEST(ReadDocumentXmlTest, Failures) {
  const std::string missing = "word/document.xml이 없습니다. DOCX 파일이 맞는지 확인하세요.";
  const std::string not_utf8 = "document.xml이 UTF-8이 아닙니다";

  // The input starts with the signature of a ZIP entry, but that alone does not make an archive.
  auto not_zip = read_document_xml(as_bytes("PK\3\4 this is no archive"));
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().kind(), CoreErrorKind::Zip);

  // Entry names are matched with their case, so "Word/Document.xml" does not count as the main
  // part.
  auto absent = read_document_xml(make_zip({{"Word/Document.xml", "<x/>"}}));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), CoreError::format(missing));

  // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the text is
  // invalid.
  auto latin1 = read_document_xml(make_zip({{"word/document.xml", "caf\xE9"}}));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error(), CoreError::format(not_utf8));

  // A stored entry with one byte changed no longer matches its checksum.
  Bytes damaged = make_zip({{"word/document.xml", "<w:document>abc</w:document>", ZIP_CM_STORE}});
  std::string image(as_text(damaged));
  // The entry is stored uncompressed, which is why its text can be found and changed in the
  // package bytes. The checksum still belongs to "abc".
  image[image.find("abc")] = 'X';
  auto bad_crc = read_document_xml(as_bytes(image));
  ASSERT_FALSE(bad_crc.ok());
  // A failed checksum gives the same error here as text that is not UTF-8, so the message alone
  // does not tell the two apart.
  EXPECT_EQ(bad_crc.error(), CoreError::format(not_utf8));
}

TEST(ResidualHitsTest, FindsRawAndEscapedValuesInEveryEntry) {
  // The first entry holds "R&D" only in escaped form, and the image starts with bytes that are not
  // valid UTF-8, so the search cannot depend on an entry being text.
  Bytes package = make_zip({{"word/document.xml", "<w:t>R&amp;D 부서 비밀</w:t>"},
                            {"word/media/image1.png", std::string("\x89PNG\xff\xfe", 6) + "비밀"},
                            {"docProps/core.xml", "<title>none</title>"}});
  auto hits = docx_residual_hits(package, {"비밀", "R&D", "absent", ""});
  ASSERT_TRUE(hits.ok()) << hits.error();
  // Hits are ordered by entry and, within an entry, by the order of the values. Each carries the
  // value as it was given, so "R&D" comes back unescaped. The empty value matches once in each
  // entry.
  std::vector<ResidualHit> expected = {
      {"word/document.xml", "비밀"},     {"word/document.xml", "R&D"},  {"word/document.xml", ""},
      {"word/media/image1.png", "비밀"}, {"word/media/image1.png", ""}, {"docProps/core.xml", ""}};
  EXPECT_EQ(*hits, expected);
}

// A package as Word writes one, reduced to what the markup rules are about.
std::vector<FixtureEntry> word_like_package() {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  // Some values are planted so that a plain search of the bytes misses them. "Nightjar" is split
  // over two runs with a line break and spaces in the markup between them, and "Kite" is written
  // as "&#x4B;&#105;te", where 0x4B is "K" and 105 is "i". Others stand in attribute values: the
  // document variable and the mail link. The style names, relationship IDs and part names repeat
  // common words that must not count.
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
       "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
       "<Override PartName=\"/word/header1.xml\" ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/></Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/_rels/document.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/styles\" Target=\"styles.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/header\" Target=\"header1.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/hyperlink\" Target=\"mailto:jordan.avery@example.com\" "
       "TargetMode=\"External\"/></Relationships>"},
      {"word/_rels/settings.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/attachedTemplate\" Target=\"file:///C:/Templates/Normal.dotm\" "
       "TargetMode=\"External\"/></Relationships>"},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + w +
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
           "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
           "mc:Ignorable=\"w14\"><w:body>"
           "<w:p w:rsidR=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>"
           "<w:r><w:t xml:space=\"preserve\">Public </w:t></w:r><w:r><w:t>Night</w:t></w:r>\n"
           "  <w:r><w:rPr><w:b/></w:rPr><w:t>jar</w:t></w:r></w:p>"
           "<w:p><w:r><w:t>Code &#x4B;&#105;te</w:t></w:r></w:p>"
           "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId2\"/>"
           "<w:pgMar w:header=\"720\"/></w:sectPr></w:body></w:document>"},
      {"word/styles.xml",
       "<w:styles " + w +
           "><w:latentStyles><w:lsdException w:name=\"Normal\" w:qFormat=\"1\"/>"
           "<w:lsdException w:name=\"header\"/></w:latentStyles>"
           "<w:style w:type=\"paragraph\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
           "<w:style w:type=\"paragraph\" w:styleId=\"Header\"><w:name w:val=\"header\"/>"
           "<w:basedOn w:val=\"Normal\"/><w:link w:val=\"HeaderChar\"/></w:style></w:styles>"},
      {"word/settings.xml", "<w:settings " + w +
                                "><w:docVars><w:docVar w:name=\"client\" w:val=\"Project Osprey\"/>"
                                "</w:docVars></w:settings>"},
      {"word/header1.xml", "<w:hdr " + w + "><w:p><w:r><w:t>Quarterly</w:t></w:r></w:p></w:hdr>"},
      {"docProps/app.xml",
       "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "extended-properties\"><Template>Normal.dotm</Template>"
       "<Application>Microsoft Office Word</Application></Properties>"},
  };
}

// Only what a part says counts: names, part names, content types and the style and
// relationship ids stay out, text and attribute values stay in, and the decoded text of each
// part is read too.
TEST(ResidualHitsTest, ReadsWhatThePartsSayNotTheirMarkup) {
  // The expected hits are compared with their order, not as a set.
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::vector<ResidualHit> expected;
  };
  // The first case searches for words that the package is full of and expects nothing. "Normal"
  // also stands in the template name in docProps/app.xml and in the external link to the template,
  // and neither counts, although the external mail link does. In the last case "Nightjar" is asked
  // for first yet reported last, because it is found only in the decoded text, after the search of
  // the written text has gone through the entries.
  const std::vector<Case> cases = {
      {"words of the package's own vocabulary",
       {"styles", "document", "header", "Normal", "Types", "rId2", "officeDocument", "preserve",
        "00A1B2C3", "w14", "schemas"},
       {}},
      {"a value split over two runs",
       {"Nightjar", "Public Night"},
       {{"word/document.xml", "Nightjar"}, {"word/document.xml", "Public Night"}}},
      {"a value written with character references", {"Kite"}, {{"word/document.xml", "Kite"}}},
      {"a document variable", {"Project Osprey"}, {{"word/settings.xml", "Project Osprey"}}},
      {"a link's external target",
       {"jordan.avery@example.com"},
       {{"word/_rels/document.xml.rels", "jordan.avery@example.com"}}},
      {"text as written comes first, in entry order; decoded text after it",
       {"Nightjar", "Quarterly", "Public", "Word"},
       {{"word/document.xml", "Public"},
        {"word/header1.xml", "Quarterly"},
        {"docProps/app.xml", "Word"},
        {"word/document.xml", "Nightjar"}}},
  };
  Bytes package = make_zip(word_like_package());
  for (const Case& c : cases) {
    auto hits = docx_residual_hits(package, c.values);
    ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error();
    EXPECT_EQ(*hits, c.expected) << c.name;
  }
  // The empty value is still found in every entry, and only there.
  auto empty = docx_residual_hits(package, {""});
  ASSERT_TRUE(empty.ok());
  // One hit for each entry: the additional search of the decoded text does not report the empty
  // value a second time.
  ASSERT_EQ(empty->size(), word_like_package().size());
  for (std::size_t i = 0; i < empty->size(); ++i) {
    EXPECT_EQ((*empty)[i].entry, word_like_package()[i].name);
  }
}

// Markup that cannot be read as such is read as text, so nothing hides behind it.
TEST(ResidualHitsTest, MalformedMarkupCountsAsText) {
  // Each XML string hides the word "secret" in a place that is not plain element text.
  struct Case {
    std::string name;
    std::string xml;
  };
  // In the second case no space separates the closing quote from the next attribute, so the tag
  // does not parse and its content counts as text. Comments, processing instructions, document
  // types and character data sections are searched as well, so a value that is left in one of them
  // is reported.
  const std::vector<Case> cases = {
      {"unterminated tag", "<w:t>ok</w:t><secret"},
      {"tag broken by a stray quote", "<w:p a=\"1\"b secret=\"x\">"},
      {"unterminated attribute value", "<w:p w:val=\"secret>"},
      {"comment", "<w:p><!-- secret --></w:p>"},
      {"processing instruction", "<?mso-application secret?><w:p/>"},
      {"document type", "<!DOCTYPE secret><w:p/>"},
      {"character data section", "<w:t><![CDATA[secret]]></w:t>"},
  };
  for (const Case& c : cases) {
    auto hits = docx_residual_hits(make_zip({{"word/document.xml", c.xml}}), {"secret"});
    ASSERT_TRUE(hits.ok()) << c.name;
    EXPECT_EQ(*hits, (std::vector<ResidualHit>{{"word/document.xml", "secret"}})) << c.name;
  }
  // The XML declaration is the exception among the constructs in "<?": its version and encoding
  // are not reported, while the processing instruction in the cases above is.
  auto declaration = docx_residual_hits(
      make_zip({{"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:p/>"}}),
      {"version", "UTF-8"});
  ASSERT_TRUE(declaration.ok());
  EXPECT_TRUE(declaration->empty());
}

// A document that LibreOffice writes, with a header, sealed for words that its markup is full
// of: only the document text held them, so the sealed package holds none.
TEST(ResidualHitsTest, SealingWordsOfTheMarkupLeavesNoHitInALibreOfficeDocument) {
  vantrope::testing::TempDir dir("vx-residual");
  // The body sentence contains each of the four searched words once. The page header has none of
  // them; it is there so that the converter writes a header part, whose name and markup are full
  // of the word "header".
  vantrope::testing::write_bytes(
      dir / "words.fodt",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
      "<office:automatic-styles><style:page-layout style:name=\"pm1\"><style:header-style/>"
      "</style:page-layout></office:automatic-styles><office:master-styles>"
      "<style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"><style:header>"
      "<text:p>Quarterly summary</text:p></style:header></style:master-page>"
      "</office:master-styles><office:body><office:text>"
      "<text:p>The styles of this document follow the Normal header rules.</text:p>"
      "</office:text></office:body></office:document>");
  // The profile directory lies inside the temporary one, so the conversion neither uses the
  // settings of the user's own LibreOffice nor collides with a running instance.
  auto converted = vantrope::testing::run_program(
      {"soffice", "--headless", "--norestore",
       "-env:UserInstallation=file://" + (dir / "profile").string(), "--convert-to",
       "docx:MS Word 2007 XML", "--outdir", dir.path().string(), (dir / "words.fodt").string()},
      {.timeout = std::chrono::seconds(240), .output = vantrope::testing::Output::Both});
  ASSERT_EQ(converted.status, 0) << converted.out;
  std::string docx = vantrope::testing::read_text(dir / "words.docx");
  ASSERT_FALSE(docx.empty());
  Bytes original(docx.begin(), docx.end());
  auto names = ZipView(original).names();
  // Without a header part the test would lose much of its point, so its presence is a precondition
  // here and not a result.
  ASSERT_NE(std::find(names.begin(), names.end(), "word/header1.xml"), names.end());

  const std::vector<std::string> words = {"styles", "document", "Normal", "header"};
  // Before sealing, each word must be found in the main part and nowhere else, although styles,
  // relationships and content types use the same words. This also shows that the empty result at
  // the end is not due to a search that finds nothing at all.
  auto before = docx_residual_hits(original, words);
  ASSERT_TRUE(before.ok()) << before.error();
  std::vector<ResidualHit> in_text;
  for (const auto& word : words) in_text.push_back({"word/document.xml", word});
  EXPECT_EQ(*before, in_text);

  auto xml = read_document_xml(original);
  ASSERT_TRUE(xml.ok()) << xml.error();
  std::string text = extract_docx_text(*xml).text;
  // The offsets come from the extracted text, which is what apply_docx_spans counts in. Only the
  // first occurrence of a word is sealed, so this relies on the sentence using each word once. The
  // words do not overlap, and the tags run from [VX:00000000] to [VX:00000003].
  std::vector<SealSpan> spans;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::size_t at = text.find(words[i]);
    ASSERT_NE(at, std::string::npos) << words[i] << " not in " << text;
    spans.push_back({at, at + words[i].size(), "[VX:0000000" + std::to_string(i) + "]"});
  }
  auto sealed_xml = apply_docx_spans(*xml, spans);
  ASSERT_TRUE(sealed_xml.ok()) << sealed_xml.error();
  // Only the main part is exchanged; the header, styles and relationships are still those that
  // LibreOffice wrote, and they must give no hits.
  auto sealed = replace_document_xml(original, *sealed_xml);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto after = docx_residual_hits(*sealed, words);
  ASSERT_TRUE(after.ok()) << after.error();
  // The message reads the first hit, which is fine because it is evaluated only when the check
  // fails and the list is not empty.
  EXPECT_TRUE(after->empty()) << after->front().entry << ": " << after->front().value;
}

TEST(ResidualHitsTest, Failures) {
  auto not_zip = docx_residual_hits(as_bytes("nothing"), {"x"});
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().kind(), CoreErrorKind::Zip);

  // The document part is intact and comes first; the damage is in a later, stored entry whose
  // digits can be found in the package bytes.
  Bytes damaged = make_zip(
      {{"word/document.xml", "<w:t>ok</w:t>"}, {"word/media/a.bin", "0123456789", ZIP_CM_STORE}});
  std::string image(as_text(damaged));
  // Changes the leading "0" to "9", so the data no longer matches the stored checksum.
  image[image.find("0123456789")] = '9';
  auto bad = docx_residual_hits(as_bytes(image), {"x"});
  ASSERT_FALSE(bad.ok());
  // One unreadable entry fails the whole search with the Io kind. A caller therefore never takes a
  // partly searched package for one without hits.
  EXPECT_EQ(bad.error().kind(), CoreErrorKind::Io);
}

}  // namespace
}  // namespace vantrope::formats
