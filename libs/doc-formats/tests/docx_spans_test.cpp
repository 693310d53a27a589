/*
 * Tests the sealing path of a DOCX: apply_docx_spans replaces byte ranges of the extracted text
 * inside the XML, locate_tokens finds the resulting tags in the text, and replace_document_xml
 * puts the new XML back into the package. Offsets count bytes of the text that extract_docx_text
 * returns, line feeds included, and not positions in the XML. Two parameterised suites cover the
 * refused and the accepted spans; the tests after them join the steps and compare the ZIP entries
 * one by one.
 */
#include "vantrope/doc-formats/docx_spans.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "docx_test_util.hpp"
#include "vantrope/doc-formats/docx_text.hpp"

namespace vantrope::formats {
namespace {

using testing::make_zip;
using testing::ZipView;

// These three helpers nest: run inside paragraph inside document. They insert their argument as
// raw markup, so a caller that wants a literal "&" or "<" has to escape it.
std::string paragraph(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
std::string run(const std::string& raw) { return "<w:r><w:t>" + raw + "</w:t></w:r>"; }
std::string document(const std::string& body) {
  return "<?xml version=\"1.0\"?><w:document><w:body>" + body + "</w:body></w:document>";
}

// One input for the span checks; when an error is set, its text must match in full.
struct SpanErrorCase {
  std::string name;
  std::string xml;
  std::vector<SealSpan> spans;
  std::optional<std::string> error;  // nothing: accepted
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const SpanErrorCase& c, std::ostream* out) { *out << c.name; }

// Text "0123456789\nabcdefghij\n", 22 bytes.
const std::string kDigits = document(paragraph(run("0123456789")) + paragraph(run("abcdefghij")));

class SpanCheckTest : public ::testing::TestWithParam<SpanErrorCase> {};

TEST_P(SpanCheckTest, AcceptsOrRefuses) {
  const SpanErrorCase& c = GetParam();
  auto out = apply_docx_spans(c.xml, c.spans);
  // An accepted case checks only that no error comes back; the resulting XML is compared in
  // SpanEditTest.
  if (!c.error) {
    EXPECT_TRUE(out.ok()) << out.error();
    return;
  }
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), CoreError::format(*c.error));
}

// Spans are half-open, so [5..8) and [8..10) touch without overlapping, and an end of 22 is still
// valid because it equals the text length with its last line feed. Overlaps are reported in order
// of position whatever order the spans came in, and ahead of range errors: [30..40) lies outside
// the text, yet the overlap is what the message names. Each Hangul syllable takes 3 bytes, so in
// "가나다" the offsets 0, 3, 6 and 9 are boundaries, while 1 and 5 fall inside a character.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpanCheckTest,
    ::testing::Values(
        SpanErrorCase{"TouchingSpans", kDigits, {{5, 8, "X"}, {8, 10, "Y"}}, std::nullopt},
        SpanErrorCase{"Overlap",
                      kDigits,
                      {{5, 8, "X"}, {7, 10, "Y"}},
                      "봉인 구간이 겹칩니다: [5..8) / [7..10)"},
        SpanErrorCase{"OverlapGivenLaterFirst",
                      kDigits,
                      {{7, 10, "Y"}, {5, 8, "X"}},
                      "봉인 구간이 겹칩니다: [5..8) / [7..10)"},
        SpanErrorCase{
            "EmptySpan", kDigits, {{3, 3, "X"}}, "봉인 구간이 문서 범위를 벗어납니다: [3..3)"},
        SpanErrorCase{
            "ReversedSpan", kDigits, {{6, 4, "X"}}, "봉인 구간이 문서 범위를 벗어납니다: [6..4)"},
        SpanErrorCase{"EndsAtTextLength", kDigits, {{12, 22, "X"}}, std::nullopt},
        SpanErrorCase{"EndsPastTextLength",
                      kDigits,
                      {{12, 23, "X"}},
                      "봉인 구간이 문서 범위를 벗어납니다: [12..23)"},
        SpanErrorCase{"OverlapReportedBeforeRange",
                      kDigits,
                      {{30, 40, "Z"}, {5, 8, "X"}, {7, 10, "Y"}},
                      "봉인 구간이 겹칩니다: [5..8) / [7..10)"},
        SpanErrorCase{"StartInsideCharacter",
                      document(paragraph(run("가나다"))),
                      {{1, 3, "X"}},
                      "봉인 구간이 문자 경계에 있지 않습니다"},
        SpanErrorCase{"EndInsideCharacter",
                      document(paragraph(run("가나다"))),
                      {{3, 5, "X"}},
                      "봉인 구간이 문자 경계에 있지 않습니다"}),
    [](const auto& info) { return info.param.name; });

// One accepted edit, compared with the whole resulting XML so that a change outside the spans
// shows too.
struct SpanEditCase {
  std::string name;
  std::string xml;
  std::vector<SealSpan> spans;
  std::string expected_xml;
};
void PrintTo(const SpanEditCase& c, std::ostream* out) { *out << c.name; }

class SpanEditTest : public ::testing::TestWithParam<SpanEditCase> {};

TEST_P(SpanEditTest, RewritesRuns) {
  const SpanEditCase& c = GetParam();
  auto out = apply_docx_spans(c.xml, c.spans);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, c.expected_xml);
}

// Only the opening half of a run: each use has to add the text and the closing tags itself.
const std::string kBold = "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">";

// Line feeds in the text belong to no run. In "ab\ncd\n" the span [2..4) covers the line feed and
// "c": "c" goes, the replacement is dropped and both paragraphs remain. The span [1..4) starts at
// "b" inside a run, so its tag is written there and again the paragraphs are not joined. With no
// spans at all the run text is still decoded and escaped anew, which turns "&#65;" into "A" and a
// bare quote into "&quot;", while the attribute keeps its text.
const std::vector<SpanEditCase> kEditCases = {
    // Text "abcdefghi": the tag takes the first run's place, the middle run empties, the
    // last run keeps its end and its formatting.
    SpanEditCase{"AcrossThreeRuns",
                 document(paragraph(run("abc") + kBold + "def</w:t></w:r>" + run("ghi"))),
                 {{1, 8, "[VX:0123ABCD]"}},
                 document(paragraph(run("a[VX:0123ABCD]") + kBold + "</w:t></w:r>" + run("i")))},
    SpanEditCase{"TwoSpansInOneRun",
                 document(paragraph(run("name: Kim, tel: 010"))),
                 {{16, 19, "[T2]"}, {6, 9, "[T1]"}},
                 document(paragraph(run("name: [T1], tel: [T2]")))},
    SpanEditCase{"ReplacementEscaped",
                 document(paragraph(run("a-b"))),
                 {{1, 2, "<&>"}},
                 document(paragraph(run("a&lt;&amp;&gt;b")))},
    // A span from the paragraph end's line feed: its replacement has no run to stand in.
    SpanEditCase{"StartingAtParagraphEnd",
                 document(paragraph(run("ab")) + paragraph(run("cd"))),
                 {{2, 4, "[VX:00000001]"}},
                 document(paragraph(run("ab")) + paragraph(run("d")))},
    SpanEditCase{"AcrossParagraphs",
                 document(paragraph(run("ab")) + paragraph(run("cd"))),
                 {{1, 4, "[T]"}},
                 document(paragraph(run("a[T]")) + paragraph(run("d")))},
    SpanEditCase{"NoSpansReescapesEveryRun",
                 document(paragraph("<w:r><w:t a=\"&amp;\">x&#65;\"y'&lt;</w:t></w:r>")),
                 {},
                 document(paragraph("<w:r><w:t a=\"&amp;\">xA&quot;y&apos;&lt;</w:t></w:r>"))}};

INSTANTIATE_TEST_SUITE_P(Cases, SpanEditTest, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return info.param.name; });

// The three syllables and the space before the amount take 3 * 3 + 1 = 10 bytes, so the first span
// is [10..23) and its tag starts at 10 as well. The tag has 13 bytes, as many as the amount, so
// the account stays at offset 31.
TEST(SpanEditTest, SealedTextHoldsTheTagsAndLocatesThem) {
  std::string xml =
      document(paragraph(run("계약금 ") + run("48,000,000원")) + paragraph(run("계좌 482901")));
  DocxText before = extract_docx_text(xml);
  std::size_t amount = before.text.find("48,000,000원");
  std::size_t account = before.text.find("482901");
  auto sealed =
      apply_docx_spans(xml, {{amount, amount + std::string("48,000,000원").size(), "[VX:AAAAAAAA]"},
                             {account, account + 6, "[VX:BBBBBBBB]"}});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  std::string text = extract_docx_text(*sealed).text;
  EXPECT_EQ(text, "계약금 [VX:AAAAAAAA]\n계좌 [VX:BBBBBBBB]\n");
  // The IDs are asked for in reverse order of position, and the answers come back in the order
  // asked.
  auto located = locate_tokens(text, {"VX:BBBBBBBB", "VX:AAAAAAAA"});
  ASSERT_TRUE(located.ok()) << located.error();
  EXPECT_EQ(*located, (std::vector<TokenLocation>{{"VX:BBBBBBBB", text.find("[VX:BBBBBBBB]")},
                                                  {"VX:AAAAAAAA", 10}}));
}

// An offset points at the opening bracket of the first occurrence and counts bytes: the two-byte
// "é" puts the tag behind it at 2. An empty request succeeds with an empty result.
TEST(LocateTokensTest, Locations) {
  auto twice = locate_tokens("x [VX:1] y [VX:1]", {"VX:1"});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*twice, (std::vector<TokenLocation>{{"VX:1", 2}}));

  auto after_two_byte = locate_tokens("\u00E9[VX:ABCDEF01]", {"VX:ABCDEF01"});
  ASSERT_TRUE(after_two_byte.ok());
  EXPECT_EQ(after_two_byte->at(0).offset, 2u);

  auto none = locate_tokens("anything", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(LocateTokensTest, FirstMissingTokenDecides) {
  // Unbracketed occurrences do not count.
  auto missing = locate_tokens("[VX:00000001] VX:00000002 [VX:00000003",
                               {"VX:00000001", "VX:00000002", "VX:00000003"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            CoreError::tampered("봉인 토큰 [VX:00000002]이 문서에서 발견되지 않습니다"));
}

// 1980-01-01 00:00:00 as libzip reports a DOS time stamp: in local time.
time_t dos_epoch() {
  // The zeroed fields give midnight. Years count from 1900, so 80 is 1980, and the -1 leaves it to
  // mktime to decide whether daylight saving time applies.
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Mixes stored and deflated entries around the document part at index 3, so that a raw copy is
// tried with both methods and on both sides of the replaced entry.
std::vector<testing::FixtureEntry> ten_entries() {
  std::string media(5000, '\0');
  // A fixed byte pattern that starts 0, 138, 25 and repeats after 251 bytes, so the fixture has
  // the same content on every run.
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7919 % 251);
  return {{"[Content_Types].xml", "<Types/>"},
          {"_rels/.rels", "<Relationships/>"},
          {"docProps/core.xml", "<core>제목</core>", ZIP_CM_STORE},
          {"word/document.xml", document(paragraph(run("old")))},
          {"word/styles.xml", std::string(3000, 's')},
          {"word/settings.xml", "<settings/>"},
          {"word/media/image1.bin", media, ZIP_CM_STORE},
          {"word/media/image2.bin", media},
          {"word/_rels/document.xml.rels", "<Relationships/>"},
          {"customXml/item1.xml", "<item/>"}};
}

TEST(ReplaceDocumentXmlTest, OtherEntriesAreCopiedRaw) {
  Bytes input = make_zip(ten_entries());
  std::string new_xml = document(paragraph(run("새 본문")));
  auto output = replace_document_xml(input, new_xml);
  ASSERT_TRUE(output.ok()) << output.error();

  auto before = ZipView(input).entries();
  auto after = ZipView(*output).entries();
  ASSERT_EQ(after.size(), 10u);
  // Comparing by index also proves the order: the new document part stays in its old place and is
  // not moved to the end.
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].name);
    EXPECT_EQ(after[i].name, before[i].name);
    if (after[i].name == "word/document.xml") {
      EXPECT_EQ(after[i].content, new_xml);
      EXPECT_EQ(after[i].method, ZIP_CM_DEFLATE);
      // The fixture stamps its entries with a date in 2021, so the 1980 stamp marks this one as
      // newly written, while the copied entries must keep theirs.
      EXPECT_EQ(after[i].mtime, dos_epoch());
      continue;
    }
    EXPECT_EQ(after[i].compressed, before[i].compressed);
    EXPECT_EQ(after[i].crc, before[i].crc);
    EXPECT_EQ(after[i].method, before[i].method);
    EXPECT_EQ(after[i].size, before[i].size);
    EXPECT_EQ(after[i].compressed_size, before[i].compressed_size);
    EXPECT_EQ(after[i].mtime, before[i].mtime);
    EXPECT_EQ(after[i].attributes, before[i].attributes);
  }
}

// With nothing to replace the call succeeds and does not add the new XML as an entry. A caller
// that needs the document part must check for it separately, as read_document_xml does.
TEST(ReplaceDocumentXmlTest, PackageWithoutDocumentPartComesBackAsIs) {
  Bytes input = make_zip({{"a.xml", "<a/>"}, {"word/other.xml", "<b/>"}});
  auto output = replace_document_xml(input, "<new/>");
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(ZipView(*output).names(), (std::vector<std::string>{"a.xml", "word/other.xml"}));
  EXPECT_EQ(ZipView(*output).content("word/other.xml"), "<b/>");
}

TEST(ReplaceDocumentXmlTest, NotAnArchive) {
  auto output = replace_document_xml(as_bytes("<w:document/>"), "<new/>");
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind(), CoreErrorKind::Zip);
}

}  // namespace
}  // namespace vantrope::formats
