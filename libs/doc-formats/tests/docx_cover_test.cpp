/*
 * Checks the two DOCX packages that the library builds itself, the locked cover and the sample
 * contract, on three levels: the ZIP entries, the main XML part and the text read out of it. A
 * package goes from its builder through ZipView or read_document_xml into extract_docx_text, so a
 * failing text check can come from the reading side as well. The last test replaces the library's
 * own reader with LibreOffice and pdftotext.
 */
#include "vantrope/doc-formats/docx_cover.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docx_test_util.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats {
namespace {

using testing::count;
using testing::squeeze;
using testing::ZipView;
using vantrope::testing::convert_with_libreoffice;
using vantrope::testing::pdftotext;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

TEST(LockedDocxTest, ThreeEntriesAndEightParagraphs) {
  auto cover = build_locked_docx("doc_0123456789abcdef");
  ASSERT_TRUE(cover.ok()) << cover.error();
  auto entries = ZipView(*cover).entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  // The size is that of the uncompressed data, so 430 and 298 hold the two fixed parts to their
  // exact length.
  EXPECT_EQ(entries[0].size, 430u);
  EXPECT_EQ(entries[1].name, "_rels/.rels");
  EXPECT_EQ(entries[1].size, 298u);
  EXPECT_EQ(entries[2].name, "word/document.xml");
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  const std::string& xml = entries[2].content;
  EXPECT_EQ(count(xml, "<w:p>"), 8u);
  EXPECT_EQ(count(xml, "<w:t xml:space=\"preserve\"></w:t>"), 2u);
  DocxText text = extract_docx_text(xml);
  ASSERT_EQ(text.runs.size(), 8u);
  // An element with both tags but no text still gives a run, which is why the blanks take indexes
  // 1 and 5 and the ID stands at 6.
  EXPECT_TRUE(text.runs[1].text.empty());
  EXPECT_TRUE(text.runs[5].text.empty());
  EXPECT_EQ(text.runs[6].text, "문서 ID: doc_0123456789abcdef");
  EXPECT_TRUE(text.text.starts_with("VANTROPE 보호 문서\n이 파일은")) << text.text;
  // A paragraph end adds no line feed after one that is already there, so a blank paragraph leaves
  // no empty line.
  EXPECT_EQ(text.text.find("\n\n"), std::string::npos);
}

TEST(LockedDocxTest, DocumentIdIsEscapedAndThePackageStillReads) {
  auto cover = build_locked_docx("a&b<c>\"");
  ASSERT_TRUE(cover.ok()) << cover.error();
  auto xml = read_document_xml(*cover);
  ASSERT_TRUE(xml.ok()) << xml.error();
  // The closing tag in the needle shows that nothing follows the ID in its run.
  EXPECT_NE(xml->find("문서 ID: a&amp;b&lt;c&gt;&quot;</w:t>"), std::string::npos);
  EXPECT_EQ(extract_docx_text(*xml).runs[6].text, "문서 ID: a&b<c>\"");
}

TEST(DocxBuildTest, SameBytesOnEveryBuild) {
  auto cover1 = build_locked_docx("doc_feedfacecafebeef");
  auto cover2 = build_locked_docx("doc_feedfacecafebeef");
  auto sample1 = build_sample_docx();
  auto sample2 = build_sample_docx();
  ASSERT_TRUE(cover1.ok() && cover2.ok() && sample1.ok() && sample2.ok());
  // Whole packages are compared, so a time stamp or an entry order that differed between two calls
  // would fail here too.
  EXPECT_EQ(*cover1, *cover2);
  EXPECT_EQ(*sample1, *sample2);
}

TEST(SampleDocxTest, ThirteenParagraphsOfTheContract) {
  auto sample = build_sample_docx();
  ASSERT_TRUE(sample.ok()) << sample.error();
  EXPECT_EQ(ZipView(*sample).names(),
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml"}));
  auto xml = read_document_xml(*sample);
  ASSERT_TRUE(xml.ok()) << xml.error();
  DocxText text = extract_docx_text(*xml);
  ASSERT_EQ(text.runs.size(), 13u);
  EXPECT_EQ(text.runs[0].text, "용 역 계 약 서");
  EXPECT_TRUE(text.runs[12].text.ends_with("(인)"));
  EXPECT_EQ(count(text.text, "\n"), 13u);
}

// Both documents open in a real word processor and show their text.
TEST(DocxLibreOfficeTest, CoverAndSampleConvert) {
  TempDir dir("vx-docx");
  auto cover = build_locked_docx("doc_00112233aabbccdd");
  auto sample = build_sample_docx();
  ASSERT_TRUE(cover.ok() && sample.ok());
  write_bytes(dir / "cover.docx", *cover);
  write_bytes(dir / "sample.docx", *sample);
  const auto converted =
      convert_with_libreoffice(dir.path(), {dir / "cover.docx", dir / "sample.docx"});
  ASSERT_EQ(converted.status, 0) << converted.out;

  std::string cover_text = pdftotext(dir / "cover.pdf");
  EXPECT_TRUE(cover_text.starts_with("VANTROPE 보호 문서\n")) << cover_text;
  EXPECT_NE(cover_text.find("문서 ID: doc_00112233aabbccdd"), std::string::npos) << cover_text;
  EXPECT_NE(squeeze(cover_text).find("Vantrope."), std::string::npos);

  // Squeezing turns the spaced title "용 역 계 약 서" into "용역계약서", so the expected strings are written
  // without spaces.
  std::string sample_text = squeeze(pdftotext(dir / "sample.pdf"));
  for (const char* expected :
       {"용역계약서", "제1조(목적)", "48,000,000원", "제8조(관할법원)", "(인)"}) {
    EXPECT_NE(sample_text.find(expected), std::string::npos) << expected << "\n" << sample_text;
  }
}

}  // namespace
}  // namespace vantrope::formats
