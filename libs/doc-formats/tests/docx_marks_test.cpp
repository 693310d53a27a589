/*
 * Tests watermark_docx, which puts a banner paragraph at the head of the body, adds a marker run
 * to every fourth paragraph and swaps bracketed tokens back for their values. Small bodies are
 * wrapped into a package by docx_with_body, stamped, read back through ZipView and cut into
 * paragraphs, where index 0 is the banner and index i the original paragraph i. Further tests
 * cover the other ZIP entries, the escaping and the inputs that are refused.
 */
#include "vantrope/doc-formats/docx_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docx_test_util.hpp"
#include "vantrope/doc-formats/docx_text.hpp"

namespace vantrope::formats {
namespace {

using testing::make_zip;
using testing::ZipView;

const std::string kNamespace =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The document part stands at index 1 between a deflated and a stored entry, so the raw copy is
// tried with both methods. The stored run of 2000 equal bytes would shrink visibly if it were
// compressed on the way.
Bytes docx_with_body(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", "<?xml version=\"1.0\"?><w:document " + kNamespace +
                                             "><w:body>" + body + "</w:body></w:document>"},
                   {"word/styles.xml", std::string(2000, 's'), ZIP_CM_STORE}});
}

std::string paragraphs(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "<w:p><w:r><w:t>P" + std::to_string(i) + "</w:t></w:r></w:p>";
  }
  return out;
}

std::string stamped_document(const Bytes& stamped) {
  return ZipView(stamped).content("word/document.xml");
}

// The paragraphs of the body, each up to and including its "</w:p>".
std::vector<std::string> split_paragraphs(const std::string& xml) {
  std::vector<std::string> out;
  // The 8 is the length of "<w:body>" and the 6 below that of "</w:p>". The tag must stand in the
  // XML exactly so, without attributes. Whatever lies between two paragraphs goes to the later
  // piece, and what follows the last one, such as w:sectPr, is dropped.
  std::size_t pos = xml.find("<w:body>") + 8;
  for (std::size_t at = xml.find("</w:p>", pos); at != std::string::npos;
       at = xml.find("</w:p>", pos)) {
    out.push_back(xml.substr(pos, at + 6 - pos));
    pos = at + 6;
  }
  return out;
}

const std::string kMarker = "VANTROPE \u00B7 VIEW ONLY \u00B7 viewer kim / sess_ab12";

TEST(WatermarkDocxTest, BannerFirstAndMarkerInEveryFourthParagraph) {
  Bytes input = docx_with_body(paragraphs(9) + "<w:sectPr/>");
  auto stamped = watermark_docx(input, {}, "viewer kim / sess_ab12");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  std::vector<std::string> paras = split_paragraphs(stamped_document(*stamped));
  // Nine paragraphs plus the banner. The banner itself is not counted towards the fourth, so the
  // markers land in P4 and P8.
  ASSERT_EQ(paras.size(), 10u);
  EXPECT_NE(paras[0].find("w:fill=\"FFF2CC\""), std::string::npos);
  EXPECT_NE(paras[0].find(">viewer kim / sess_ab12</w:t>"), std::string::npos);
  for (int i = 1; i <= 9; ++i) {
    bool marked = paras[i].find(kMarker) != std::string::npos;
    EXPECT_EQ(marked, i == 4 || i == 8) << paras[i];
    EXPECT_NE(paras[i].find(">P" + std::to_string(i) + "</w:t>"), std::string::npos);
  }
  // The marker is the paragraph's last run, its properties ahead of the line break.
  EXPECT_TRUE(paras[4].ends_with(kMarker + "</w:t></w:r></w:p>"));
  EXPECT_NE(paras[4].find("<w:r><w:rPr><w:i/><w:color w:val=\"B3B8C4\"/><w:sz w:val=\"13\"/>"
                          "</w:rPr><w:br/>"),
            std::string::npos);

  // The line break ahead of the marker leaves no trace in the extracted text, so the marker
  // follows P4 directly and the line feed comes from the paragraph end.
  DocxText text = extract_docx_text(stamped_document(*stamped));
  EXPECT_TRUE(text.text.starts_with("viewer kim / sess_ab12\nP1\nP2\nP3\nP4" + kMarker + "\n"))
      << text.text;
}

TEST(WatermarkDocxTest, OtherEntriesCopiedRaw) {
  Bytes input = docx_with_body(paragraphs(1));
  auto stamped = watermark_docx(input, {}, "x");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  auto before = ZipView(input).entries();
  auto after = ZipView(*stamped).entries();
  ASSERT_EQ(after.size(), 3u);
  // Index 1 is word/document.xml, which is written anew. Equal compressed bytes for the other two
  // show that they were not inflated and packed again.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].compressed, before[i].compressed);
    EXPECT_EQ(after[i].crc, before[i].crc);
  }
}

TEST(WatermarkDocxTest, BodyWithoutParagraphEndGetsTheBannerOnly) {
  auto stamped = watermark_docx(docx_with_body("<w:sectPr/>"), {}, "x");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  std::string xml = stamped_document(*stamped);
  // The single paragraph is the banner; w:sectPr gives the marker no paragraph to go into.
  EXPECT_EQ(split_paragraphs(xml).size(), 1u);
  EXPECT_EQ(xml.find("VIEW ONLY"), std::string::npos);
}

TEST(WatermarkDocxTest, Failures) {
  // The namespace is the right one but bound to the prefix x. The body is looked for under the
  // literal w: prefix, so this package is refused.
  Bytes other_prefix = make_zip(
      {{"word/document.xml",
        "<x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<x:body><x:p/></x:body></x:document>"}});
  auto no_body = watermark_docx(other_prefix, {}, "x");
  ASSERT_FALSE(no_body.ok());
  EXPECT_EQ(no_body.error(), CoreError::format("DOCX document body was not found"));

  auto not_docx = watermark_docx(make_zip({{"content.xml", "<x/>"}}), {}, "x");
  ASSERT_FALSE(not_docx.ok());
  EXPECT_EQ(not_docx.error(),
            CoreError::format("word/document.xml이 없습니다. DOCX 파일이 맞는지 확인하세요."));

  // Input that is no archive fails with the Zip kind, while an archive that lacks the document
  // part is a format error.
  auto not_zip = watermark_docx(as_bytes("plain text"), {}, "x");
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().kind(), CoreErrorKind::Zip);
}

// Token IDs are passed without brackets and matched with them in the text. The first token occurs
// twice and both places are filled, a token with no value given stays as it is, and a value whose
// token is not in the document is ignored without an error. Values are escaped, so "A&B" arrives
// as "A&amp;B".
TEST(WatermarkDocxTest, RestoresSealedValues) {
  Bytes input = docx_with_body(
      "<w:p><w:r><w:t>[VX:0000000A] and [VX:0000000A], [VX:0000000B], [VX:0000000C]</w:t></w:r>"
      "</w:p>");
  auto stamped = watermark_docx(
      input, {{"VX:0000000A", "A&B"}, {"VX:0000000B", "계약금"}, {"VX:FFFFFFFF", "absent"}}, "x");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  std::string xml = stamped_document(*stamped);
  EXPECT_NE(xml.find("<w:t>A&amp;B and A&amp;B, 계약금, [VX:0000000C]</w:t>"), std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("absent"), std::string::npos);
}

TEST(WatermarkDocxTest, WatermarkTextIsEscapedEverywhere) {
  auto stamped = watermark_docx(docx_with_body(paragraphs(8)), {}, "a<b & \"c\"");
  ASSERT_TRUE(stamped.ok()) << stamped.error();
  std::string xml = stamped_document(*stamped);
  const std::string escaped = "a&lt;b &amp; &quot;c&quot;";
  std::size_t count = 0;
  for (std::size_t at = xml.find(escaped); at != std::string::npos;
       at = xml.find(escaped, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);  // banner and two markers
  EXPECT_EQ(xml.find("a<b"), std::string::npos);
}

}  // namespace
}  // namespace vantrope::formats
