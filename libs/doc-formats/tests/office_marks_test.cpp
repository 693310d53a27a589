/*
 * Builds small PowerPoint and Excel packages in memory, marks them with a viewer's identity, and
 * checks the resulting XML as text. The string constants and builder functions feed pptx_entries
 * and xlsx_entries, whose lists are altered with replaced, without or damage to make failing and
 * edge cases. Many comparisons are exact, so the fixtures' entry order, relationship ids and
 * element order are part of what the tests rely on. The last test also seals and restores a sample
 * contract, converts the three marked files to PDF with LibreOffice, and looks for the marks in
 * the extracted text.
 */
#include "vantrope/doc-formats/office_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docx_test_util.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/docx_marks.hpp"
#include "vantrope/doc-formats/docx_spans.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats {
namespace {

using testing::count;
using testing::FixtureEntry;
using testing::make_zip;
using testing::squeeze;
using testing::ZipView;
using vantrope::testing::convert_with_libreoffice;
using vantrope::testing::pdftotext;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// The strings at namespace scope are initialised from top to bottom, and later ones are built from
// earlier ones, some through helpers such as slide(), so a constant has to stay above its first
// use.
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kOfficeRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kDocType = "application/vnd.openxmlformats-officedocument.";

// Ids follow the list order from rId1, so the order of rels must agree with the r:id values
// written into the main parts: in the presentation the master is rId1 and the slides are rId2 to
// rId4. Types and targets go in unescaped.
std::string relationships(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string out = kXml + "<Relationships xmlns=\"" + kRelsNs + "\">";
  int id = 1;
  for (const auto& [type, target] : rels) {
    out += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + kOfficeRel + "/" +
           type + "\" Target=\"" + target + "\"/>";
  }
  return out + "</Relationships>";
}

// --- A three-slide presentation: a plain slide, one with a grouped shape and one whose tree
// ends in its own extension list.

const std::string kPresentationNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Leaves p:cSld and p:spTree open; the caller appends any shapes and both closing tags. The tree
// itself takes shape id 1, so shapes on a slide need other ids.
const std::string kTreeStart =
    "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
    "</p:nvGrpSpPr><p:grpSpPr/>";

// The text goes in as raw XML, without escaping or checks, which lets a test plant bytes that are
// not UTF-8. The id also forms the name, so 2 gives "Text 2".
std::string text_shape(int id, const std::string& text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Text " +
         std::to_string(id) +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" "
         "y=\"2743200\"/><a:ext cx=\"8229600\" cy=\"914400\"/></a:xfrm><a:prstGeom prst=\"rect\">"
         "<a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r>"
         "<a:rPr lang=\"en-US\" sz=\"2400\"/><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// The argument lands just before the closing p:spTree tag and may carry more than shapes: the
// third slide appends the tree's extension list this way.
std::string slide(const std::string& shapes) {
  return kXml + "<p:sld " + kPresentationNs + ">" + kTreeStart + shapes +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// The group's closing tag comes right before the tree's, so a test can tell marks placed inside
// the group from marks placed in the tree.
const std::string kGroupedSlide = slide(
    "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"5\" name=\"Group\"/><p:cNvGrpSpPr/><p:nvPr/>"
    "</p:nvGrpSpPr><p:grpSpPr/>" +
    text_shape(6, "Grouped text") + "</p:grpSp>");

const std::string kTreeExtension =
    "<p:extLst><p:ext uri=\"{00000000-0000-0000-0000-000000000001}\"/></p:extLst>";

// The media entry is stored without compression and comes last: the failure test takes
// entries.back() and needs its bytes verbatim in the archive.
std::vector<FixtureEntry> pptx_entries() {
  std::string types =
      kXml +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" +
      kDocType + "presentationml.presentation.main+xml\"/>";
  // The three slides are also named in the presentation's slide list, its relationships and the
  // entry list below, so adding one means changing those places together.
  for (int i = 1; i <= 3; ++i) {
    types += "<Override PartName=\"/ppt/slides/slide" + std::to_string(i) +
             ".xml\" ContentType=\"" + kDocType + "presentationml.slide+xml\"/>";
  }
  types += "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" + kDocType +
           "presentationml.slideMaster+xml\"/><Override "
           "PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" +
           kDocType + "presentationml.slideLayout+xml\"/></Types>";
  std::string presentation =
      kXml + "<p:presentation " + kPresentationNs +
      "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
      "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId3\"/>"
      "<p:sldId id=\"258\" r:id=\"rId4\"/></p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\"/>"
      "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
  std::string master =
      kXml + "<p:sldMaster " + kPresentationNs + ">" + kTreeStart +
      "</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
      "accent1=\"accent1\" accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
      "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>"
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
      "</p:sldMaster>";
  std::string layout = kXml + "<p:sldLayout " + kPresentationNs + ">" + kTreeStart +
                       "</p:spTree></p:cSld></p:sldLayout>";
  std::string slide_rels = relationships({{"slideLayout", "../slideLayouts/slideLayout1.xml"}});
  std::string media(3000, '\0');
  // 31 is odd, so the values run through all 256 bytes before they repeat: 0, 31, 62 and on to
  // 248, then 279 % 256 = 23.
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 31 % 256);
  return {
      {"[Content_Types].xml", types},
      {"_rels/.rels", relationships({{"officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml", presentation},
      {"ppt/_rels/presentation.xml.rels",
       relationships({{"slideMaster", "slideMasters/slideMaster1.xml"},
                      {"slide", "slides/slide1.xml"},
                      {"slide", "slides/slide2.xml"},
                      {"slide", "slides/slide3.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml", master},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       relationships({{"slideLayout", "../slideLayouts/slideLayout1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", layout},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       relationships({{"slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slides/slide1.xml", slide(text_shape(2, "Quarterly review"))},
      {"ppt/slides/_rels/slide1.xml.rels", slide_rels},
      {"ppt/slides/slide2.xml", kGroupedSlide},
      {"ppt/slides/_rels/slide2.xml.rels", slide_rels},
      {"ppt/slides/slide3.xml", slide(text_shape(2, "Closing") + kTreeExtension)},
      {"ppt/slides/_rels/slide3.xml.rels", slide_rels},
      {"ppt/media/image1.png", media, ZIP_CM_STORE},
  };
}

// --- A workbook of two worksheets: one with elements that must follow the header and footer,
// one that already has a header and footer.

const std::string kSheetNs =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// The tail holds what follows sheetData, where the schema fixes the order of elements; the tests
// vary it to probe where headerFooter goes. Both arguments go in unescaped.
std::string worksheet(const std::string& cell_text, const std::string& tail) {
  return kXml + "<worksheet " + kSheetNs +
         "><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + cell_text +
         "</t></is></c></row></sheetData>" + tail + "</worksheet>";
}

const std::string kMargins =
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/>";
// A conditional format whose rule carries a nested extension list, ahead of the header and
// footer's place, and a top-level list of ignored errors after it.
const std::string kFirstSheetTail =
    "<conditionalFormatting sqref=\"A1\"><cfRule type=\"containsBlanks\" priority=\"1\">"
    "<formula>LEN(TRIM(A1))=0</formula><extLst/></cfRule></conditionalFormatting>" +
    kMargins +
    "<ignoredErrors><ignoredError sqref=\"A1\" numberStoredAsText=\"1\"/></ignoredErrors>";
// Once unescaped, the header starts with &C, Excel's code for the centre section. The old text
// gives the tests something that must disappear.
const std::string kSecondSheetTail =
    kMargins + "<headerFooter><oddHeader>&amp;COld header</oddHeader></headerFooter>";

// The worksheets come after the four other entries, and the header and footer test relies on that
// when it compares indexes 0 to 3 as untouched.
std::vector<FixtureEntry> xlsx_entries() {
  std::string types =
      kXml +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
      kDocType +
      "spreadsheetml.sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"" +
      kDocType +
      "spreadsheetml.worksheet+xml\"/><Override PartName=\"/xl/worksheets/sheet2.xml\" "
      "ContentType=\"" +
      kDocType + "spreadsheetml.worksheet+xml\"/></Types>";
  std::string workbook = kXml + "<workbook " + kSheetNs +
                         "><sheets><sheet name=\"Revenue\" sheetId=\"1\" r:id=\"rId1\"/>"
                         "<sheet name=\"Costs\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>";
  return {
      {"[Content_Types].xml", types},
      {"_rels/.rels", relationships({{"officeDocument", "xl/workbook.xml"}})},
      {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", relationships({{"worksheet", "worksheets/sheet1.xml"},
                                                    {"worksheet", "worksheets/sheet2.xml"}})},
      {"xl/worksheets/sheet1.xml", worksheet("Revenue 2024", kFirstSheetTail)},
      {"xl/worksheets/sheet2.xml", worksheet("Costs 2024", kSecondSheetTail)},
  };
}

// Works on its own copy of the list and keeps the entry's place and compression. A name that
// matches nothing leaves the list unchanged without a sign, so a misspelt name would test the
// plain fixture.
std::vector<FixtureEntry> replaced(std::vector<FixtureEntry> entries, const std::string& name,
                                   const std::string& content) {
  for (auto& e : entries) {
    if (e.name == name) e.content = content;
  }
  return entries;
}

// Matches by leading characters, so ppt/slides/ takes out the slides together with their _rels
// parts but leaves ppt/slideLayouts/ and ppt/slideMasters/. The content types and relationships
// still name the removed parts.
std::vector<FixtureEntry> without(std::vector<FixtureEntry> entries, const std::string& prefix) {
  std::erase_if(entries, [&](const FixtureEntry& e) { return e.name.starts_with(prefix); });
  return entries;
}

// A stored entry whose bytes no longer match its checksum.
Bytes damage(const Bytes& archive, const std::string& stored_content) {
  std::string image(as_text(archive));
  // The content must stand uncompressed in the archive for the search to find it. Changing its
  // eleventh byte in place keeps sizes and offsets valid, so the headers still parse and the
  // checksum is what fails: an 'm', 0x6D, becomes 0x38.
  image[image.find(stored_content) + 10] ^= 0x55;
  return to_bytes(image);
}

// Goes ahead of the viewer's text in a slide's flat banner and in a worksheet's header; the
// worksheet's footer shows the identity without it.
const std::string kLabel = "VANTROPE \u00B7 VIEW ONLY \u00B7 ";

TEST(WatermarkShapesTest, FourShapesInTableOrder) {
  std::string xml = watermark_shapes_xml("T");
  // DrawingML measures lengths in EMU, 914400 to the inch, and font sizes in hundredths of a
  // point. The banner starts at 228600 and is 8686800 wide, so it ends at 8915400 and leaves the
  // same 228600 margin on a slide 9144000 wide. sz 900 is 9 pt, and alpha 65000 is 65% opacity.
  EXPECT_TRUE(xml.starts_with(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2147482997\" name=\"Vantrope Watermark 2147482997\"/>"
      "<p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm rot=\"0\"><a:off x=\"228600\" "
      "y=\"685800\"/><a:ext cx=\"8686800\" cy=\"457200\"/></a:xfrm><a:prstGeom prst=\"rect\">"
      "<a:avLst/></a:prstGeom><a:noFill/><a:ln><a:noFill/></a:ln></p:spPr><p:txBody><a:bodyPr/>"
      "<a:lstStyle/><a:p><a:r><a:rPr lang=\"ko-KR\" sz=\"900\" b=\"1\"><a:solidFill>"
      "<a:srgbClr val=\"7F6000\"><a:alpha val=\"65000\"/></a:srgbClr></a:solidFill></a:rPr>"
      "<a:t>VANTROPE \u00B7 VIEW ONLY \u00B7 T</a:t></a:r></a:p></p:txBody></p:sp><p:sp>"))
      << xml;
  std::size_t a = xml.find("id=\"2147482998\"");
  std::size_t b = xml.find("id=\"2147482999\"");
  std::size_t c = xml.find("id=\"2147483000\"");
  // A missing a or b already breaks the chain, because npos is the largest value; a missing c
  // would satisfy it, hence the separate test.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos);
  // rot counts 60000ths of a degree, so -2700000 is -45 degrees. Three shapes are tilted; the
  // banner checked above has rot 0.
  EXPECT_EQ(count(xml, "rot=\"-2700000\""), 3u);
  EXPECT_NE(xml.find("<a:off x=\"350000\" y=\"5600000\"/>"), std::string::npos);
  EXPECT_EQ(count(xml,
                  "sz=\"1050\" b=\"1\"><a:solidFill><a:srgbClr val=\"9AA0AE\"><a:alpha "
                  "val=\"18000\"/>"),
            3u);
  EXPECT_TRUE(xml.ends_with("</p:sp>"));
}

TEST(WatermarkPptxTest, EverySlideGetsTheShapesLast) {
  Bytes input = make_zip(pptx_entries());
  auto stamped = watermark_pptx(input, "viewer <kim>");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  auto before = ZipView(input).entries();
  auto after = ZipView(*stamped).entries();
  ASSERT_EQ(after.size(), before.size());
  // The shape builder puts its text in as given, so it gets the name already escaped here, while
  // watermark_pptx gets the raw name and has to escape it exactly once for the two to match.
  const std::string shapes = watermark_shapes_xml("viewer &lt;kim&gt;");
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].name);
    ASSERT_EQ(after[i].name, before[i].name);
    // The prefix leaves out ppt/slides/_rels/, so the slides' relationship parts must stay
    // untouched too. Comparing compressed bytes asks for more than equal content: the entry must
    // come through packed exactly as before.
    if (!after[i].name.starts_with("ppt/slides/slide")) {
      EXPECT_EQ(after[i].compressed, before[i].compressed);
      EXPECT_EQ(after[i].crc, before[i].crc);
      continue;
    }
    const std::string& xml = after[i].content;
    EXPECT_EQ(count(xml, shapes), 1u);
    // One occurrence for each of the four shapes.
    EXPECT_EQ(count(xml, "viewer &lt;kim&gt;</a:t>"), 4u);
    EXPECT_EQ(xml.find("viewer <kim>"), std::string::npos);
  }
  std::string plain = ZipView(*stamped).content("ppt/slides/slide1.xml");
  EXPECT_NE(plain.find(shapes + "</p:spTree>"), std::string::npos);
  // In a grouped slide the shapes join the outermost tree, after the group.
  std::string grouped = ZipView(*stamped).content("ppt/slides/slide2.xml");
  EXPECT_NE(grouped.find("</p:grpSp>" + shapes + "</p:spTree>"), std::string::npos);
  // The tree's own extension list stays its last child.
  std::string extended = ZipView(*stamped).content("ppt/slides/slide3.xml");
  EXPECT_NE(extended.find(shapes + kTreeExtension + "</p:spTree>"), std::string::npos);
}

TEST(WatermarkPptxTest, Failures) {
  struct Case {
    std::string name;
    Bytes package;
    CoreError error;
  };
  // The cases that alter a slide break one and leave the others sound, so the error has to name
  // that part. In the last case 0xC3 opens a two-byte UTF-8 sequence, but the '(' after it is
  // 0x28, outside the continuation range 0x80 to 0xBF.
  const std::vector<Case> cases = {
      {"no slides", make_zip(without(pptx_entries(), "ppt/slides/")),
       CoreError::format("PowerPoint slides were not found")},
      {"slide without tree",
       make_zip(replaced(pptx_entries(), "ppt/slides/slide2.xml", kXml + "<p:sld/>")),
       CoreError::format("PowerPoint slide tree not found: ppt/slides/slide2.xml")},
      {"slide not UTF-8",
       make_zip(replaced(pptx_entries(), "ppt/slides/slide3.xml", slide(text_shape(2, "\xC3(")))),
       CoreError::format("PowerPoint slide XML is not UTF-8: ppt/slides/slide3.xml")},
  };
  for (const Case& c : cases) {
    auto out = watermark_pptx(c.package, "x");
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  std::vector<FixtureEntry> entries = pptx_entries();
  // The damaged entry is the image, which gets no marks, so this shows that the contents of
  // unmarked entries are checked as well. The failure is reported as Io, while bytes that form no
  // archive at all give Zip below.
  auto damaged = watermark_pptx(damage(make_zip(entries), entries.back().content), "x");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(watermark_pptx(as_bytes("no zip"), "x").error().kind(), CoreErrorKind::Zip);
}

TEST(WatermarkXlsxTest, HeaderAndFooterInTheirSchemaPlace) {
  Bytes input = make_zip(xlsx_entries());
  // The '&' in the name would otherwise start a header code: &D prints the date. It becomes R&&D
  // for Excel and then R&amp;&amp;D in the XML. The codes of the template itself stay single: &C,
  // &L and &R choose the section, &P is the page number and &N the page count.
  auto stamped = watermark_xlsx(input, "R&D <kim>");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  // '&' doubled for Excel's header codes, then escaped for XML.
  const std::string element =
      "<headerFooter differentFirst=\"0\" differentOddEven=\"0\"><oddHeader>&amp;C" + kLabel +
      "R&amp;&amp;D &lt;kim&gt;</oddHeader><oddFooter>&amp;LR&amp;&amp;D &lt;kim&gt;&amp;RPage "
      "&amp;P / &amp;N</oddFooter></headerFooter>";
  // The new element belongs between pageMargins and ignoredErrors. The extLst inside the
  // conditional format comes earlier in the text, so a plain search for the first element that may
  // follow headerFooter would land inside the rule.
  EXPECT_EQ(ZipView(*stamped).content("xl/worksheets/sheet1.xml"),
            worksheet("Revenue 2024",
                      kFirstSheetTail.substr(0, kFirstSheetTail.find("<ignored")) + element +
                          kFirstSheetTail.substr(kFirstSheetTail.find("<ignored"))));
  // The sheet's own header is replaced as a whole, since the schema allows a worksheet one
  // headerFooter.
  EXPECT_EQ(ZipView(*stamped).content("xl/worksheets/sheet2.xml"),
            worksheet("Costs 2024", kMargins + element));
  auto before = ZipView(input).entries();
  auto after = ZipView(*stamped).entries();
  ASSERT_EQ(after.size(), before.size());
  // Indexes 0 to 3 are the content types, the relationships and the workbook; the worksheets at 4
  // and 5 are the entries that change.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i].compressed, before[i].compressed);
}

// A custom view carries a header and footer element and page breaks of its own.
const std::string kCustomView =
    "<customSheetViews><customSheetView guid=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\">"
    "<rowBreaks count=\"0\"/><headerFooter><oddHeader>View</oddHeader></headerFooter>"
    "</customSheetView></customSheetViews>";

TEST(WatermarkXlsxTest, PlacementCases) {
  struct Case {
    std::string name;
    std::string tail;
    std::string stamped_tail;  // with H for the element
  };
  // The nested headerFooter and rowBreaks of a custom view must neither be replaced nor be taken
  // as the place to insert. The last case is not well-formed: its opening tag has no end, so
  // nothing is replaced and the element goes right before the worksheet's closing tag.
  const std::vector<Case> cases = {
      {"nothing after", kMargins, kMargins + "H"},
      {"self-closing element replaced", kMargins + "<headerFooter/><drawing r:id=\"rId1\"/>",
       kMargins + "H<drawing r:id=\"rId1\"/>"},
      {"before breaks and tables", "<rowBreaks count=\"0\"/><tableParts count=\"0\"/>",
       "H<rowBreaks count=\"0\"/><tableParts count=\"0\"/>"},
      {"custom view keeps its own", kCustomView + kMargins + "<drawing r:id=\"rId1\"/>",
       kCustomView + kMargins + "H<drawing r:id=\"rId1\"/>"},
      {"custom view and the sheet's own",
       kCustomView + kMargins + "<headerFooter><oddHeader>Sheet</oddHeader></headerFooter>",
       kCustomView + kMargins + "H"},
      {"closing tag before opening tag", "</headerFooter><headerFooter x=\"1\"",
       "</headerFooter><headerFooter x=\"1\"H"},
  };
  // The new element is recognised by its first attribute, which the headerFooter elements in the
  // case tails lack, so a custom view's own is not mistaken for it.
  const std::string element_start = "<headerFooter differentFirst=\"0\"";
  for (const Case& c : cases) {
    auto stamped = watermark_xlsx(
        make_zip(replaced(xlsx_entries(), "xl/worksheets/sheet1.xml", worksheet("x", c.tail))),
        "t");
    ASSERT_TRUE(stamped.ok()) << c.name << ": " << stamped.error();
    std::string xml = ZipView(*stamped).content("xl/worksheets/sheet1.xml");
    std::size_t at = xml.find(element_start);
    ASSERT_NE(at, std::string::npos) << c.name;
    // 15 is the length of the closing headerFooter tag. Searching from at skips closing tags that
    // stand before the new element, as in the custom view cases.
    std::size_t end = xml.find("</headerFooter>", at) + 15;
    xml.replace(at, end - at, "H");
    EXPECT_EQ(xml, worksheet("x", c.stamped_tail)) << c.name;
  }
}

TEST(WatermarkXlsxTest, Failures) {
  struct Case {
    std::string name;
    Bytes package;
    CoreError error;
  };
  // A sheet under xl/chartsheets/ does not count as a worksheet, so a workbook with nothing else
  // is refused instead of being returned without marks.
  std::vector<FixtureEntry> chart_only = without(xlsx_entries(), "xl/worksheets/");
  chart_only.push_back({"xl/chartsheets/sheet1.xml", "<chartsheet/>"});
  // A root with a namespace prefix, x:worksheet, is not accepted as the worksheet root. The byte
  // 0xFF cannot occur anywhere in UTF-8.
  const std::vector<Case> cases = {
      {"chart sheet only", make_zip(chart_only),
       CoreError::format("Excel worksheets were not found")},
      {"no root", make_zip(replaced(xlsx_entries(), "xl/worksheets/sheet2.xml", "<x:worksheet/>")),
       CoreError::format("Excel worksheet root not found: xl/worksheets/sheet2.xml")},
      {"not UTF-8",
       make_zip(replaced(xlsx_entries(), "xl/worksheets/sheet1.xml", worksheet("\xFF", ""))),
       CoreError::format("Excel worksheet XML is not UTF-8: xl/worksheets/sheet1.xml")},
  };
  for (const Case& c : cases) {
    auto out = watermark_xlsx(c.package, "x");
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  std::vector<FixtureEntry> entries = xlsx_entries();
  // The workbook fixture asks for no uncompressed entry, so one is added last for damage to find.
  // The byte it changes is one of the 500 'm' characters.
  entries.push_back({"xl/media/image1.bin", std::string(500, 'm') + "0123456789", ZIP_CM_STORE});
  auto damaged = watermark_xlsx(damage(make_zip(entries), entries.back().content), "x");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind(), CoreErrorKind::Io);
}

// The marked copies open in the real office suite without complaint, and the marks are part
// of what it prints.
TEST(OfficeMarksLibreOfficeTest, MarkedCopiesConvertAndShowTheMarks) {
  const std::string identity = "R&D 김민수 / sess_ab12cd34";
  TempDir dir("vx-office");

  // A selectively sealed sample contract, restored and marked.
  auto sample = build_sample_docx();
  ASSERT_TRUE(sample.ok());
  auto xml = read_document_xml(*sample);
  ASSERT_TRUE(xml.ok());
  std::string text = extract_docx_text(*xml).text;
  const std::string amount = "48,000,000원";
  // The span is given in byte offsets into the extracted text, not into the XML. The amount takes
  // 13 bytes in UTF-8, ten for the ASCII characters and three for 원, so the span runs from at to
  // at + 13.
  std::uint64_t at = text.find(amount);
  auto sealed_xml = apply_docx_spans(*xml, {{at, at + amount.size(), "[VX:1234ABCD]"}});
  ASSERT_TRUE(sealed_xml.ok());
  auto sealed = replace_document_xml(*sample, *sealed_xml);
  ASSERT_TRUE(sealed.ok());
  // The lookup key is the token without its square brackets. The amount has to come back where
  // [VX:1234ABCD] stands, which the PDF checks below confirm.
  auto docx = watermark_docx(*sealed, {{"VX:1234ABCD", amount}}, identity);
  auto pptx = watermark_pptx(make_zip(pptx_entries()), identity);
  auto xlsx = watermark_xlsx(make_zip(xlsx_entries()), identity);
  ASSERT_TRUE(docx.ok() && pptx.ok() && xlsx.ok());
  write_bytes(dir / "contract.docx", *docx);
  write_bytes(dir / "deck.pptx", *pptx);
  write_bytes(dir / "book.xlsx", *xlsx);
  // One conversion handles the three files; the PDFs are read back from dir under the stems of
  // their sources.
  const auto converted = convert_with_libreoffice(
      dir.path(), {dir / "contract.docx", dir / "deck.pptx", dir / "book.xlsx"});
  ASSERT_EQ(converted.status, 0) << converted.out;

  // Text taken from a PDF may gain or lose spaces and line breaks, so both sides are squeezed
  // before they are compared.
  const std::string mark = squeeze(kLabel + identity);
  std::string contract = squeeze(pdftotext(dir / "contract.pdf"));
  EXPECT_NE(contract.find(squeeze(identity) + "용역계약서"), std::string::npos) << contract;
  EXPECT_NE(contract.find(mark), std::string::npos) << contract;
  EXPECT_NE(contract.find("총금48,000,000원"), std::string::npos) << contract;
  // Searching without the brackets also catches a token that lost them on the way.
  EXPECT_EQ(contract.find("VX:1234ABCD"), std::string::npos);

  std::string deck = squeeze(pdftotext(dir / "deck.pdf"));
  EXPECT_NE(deck.find("Quarterly"), std::string::npos) << deck;
  EXPECT_GE(count(deck, mark), 3u) << deck;  // at least the flat banner of each slide

  std::string book = squeeze(pdftotext(dir / "book.pdf"));
  // A braced list in a range-for needs one element type, so the literals are wrapped in
  // std::string to match mark. The page strings show that &P and &N were filled in, with one page
  // for each sheet and the count running across the workbook.
  for (const std::string& expected : {mark, std::string("Revenue2024"), std::string("Costs2024"),
                                      std::string("Page1/2"), std::string("Page2/2")}) {
    EXPECT_NE(book.find(expected), std::string::npos) << expected << "\n" << book;
  }
  // Written without its space, as squeezing leaves it; "Old header" could not match, and the check
  // would then pass whatever the PDF held.
  EXPECT_EQ(book.find("Oldheader"), std::string::npos);
}

}  // namespace
}  // namespace vantrope::formats
