/*
 * Exercises apply_pdf_spans, which takes a PDF and byte ranges of its extracted text and returns a
 * PDF with those ranges replaced, or an error. Offsets come from text_of on the same bytes that
 * are then rewritten, so a span belongs to one version of a document and must be looked up again
 * after a rewrite. Results are judged from several sides: the text read back, the string operands
 * in the layout, the page objects as qpdf sees them, the output of pdftotext, and a search for
 * leftover values. Refusals are compared by their message, so the wording is part of what is fixed
 * here. The font suites build their PDFs with Ghostscript, mutool or qpdf, and those tools and
 * fonts must be installed for them to run.
 */
#include "vantrope/doc-formats/pdf_spans.hpp"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pdf_fixtures.hpp"
#include "pdf_tag_fonts.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::formats {
namespace {

using pdf_fixture::one_page_pdf;
using pdf_fixture::PdfBuilder;
using pdf_fixture::text_of;
namespace pdf = vantrope::formats::pdf;

// Expected both when the content is laid out in a way the rewriter does not accept and when the
// font would not show the tag properly. The whole string is compared, so a change of wording in
// the library must be made here too.
const std::string kDisagrees =
    "이 PDF는 의미 분석은 가능하지만 글꼴 구조상 안전한 선택적 봉인을 지원하지 않습니다. 원본을 "
    "DOCX로 저장한 뒤 봉인해 주세요.";
// Expected when a touched page can reach a composite font, even if the text on it is shown in a
// simple one.
const std::string kType0 =
    "이 PDF는 CID/Type0 폰트를 사용해 안전한 토큰 치환을 보장할 수 없습니다. 계획서 §16.2에 따라 "
    "봉인을 거부합니다(평문 잔존 위험).";
// Spans that merely touch do not give this error: {0,5} and {5,8} are accepted, while {0,3} and
// {2,5} share byte 2 and are refused.
const std::string kOverlap = "봉인 구간이 겹칩니다";
// Covers an empty span, an end past the text, and a start on a separator that no string operand
// holds.
const std::string kRange = "봉인 구간이 문서 범위를 벗어납니다";
const std::string kLatin1 = "PDF 문자열에 Latin-1 범위를 벗어나는 문자를 쓸 수 없습니다";

// The span over the n-th occurrence (from 0) of `what` in the document's extracted text.
SealSpan span_over(const Bytes& pdf_bytes, const std::string& what, std::string replacement,
                   int occurrence = 0) {
  // Offsets count bytes of the UTF-8 text, not characters, so a value after an accented letter
  // starts one byte later than its character position suggests.
  std::string text = text_of(pdf_bytes);
  std::size_t at = text.find(what);
  while (occurrence-- > 0 && at != std::string::npos) at = text.find(what, at + 1);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. A miss
  // therefore marks the test as failed but still returns a span, whose start is npos and whose end
  // has wrapped round.
  EXPECT_NE(at, std::string::npos) << what << " not in " << text;
  // The end is exclusive: "World" in "Hello World" gives {6, 11}.
  return SealSpan{at, at + what.size(), std::move(replacement)};
}

// Parses the bytes afresh, so a layout taken from a result reflects what was really written and
// not state kept from the rewrite.
PdfTextLayout layout_of(const Bytes& pdf_bytes) {
  auto doc = load_pdf_document(pdf_bytes);
  EXPECT_TRUE(doc.ok());
  auto layout = build_pdf_text_layout(*doc);
  EXPECT_TRUE(layout.ok());
  return std::move(layout).value();
}

// Opens the PDF with qpdf to look at its page objects.
struct Inspect {
  // processMemoryFile does not copy its input and qpdf reads objects lazily, so the bytes are
  // first copied into a member that lives as long as the reader.
  explicit Inspect(const Bytes& bytes) : data(bytes.begin(), bytes.end()) {
    qpdf.processMemoryFile("result", data.data(), data.size());
  }
  // Pages count from 0, and at() throws for an index past the last page instead of reading out of
  // bounds.
  QPDFObjectHandle page(int index) { return qpdf.getAllPages().at(static_cast<size_t>(index)); }
  // Must stay declared before qpdf: members are destroyed in reverse order, so the buffer outlives
  // the reader that points into it.
  std::string data;
  QPDF qpdf;
};

// One page, the texts to cover on it, and two views of the result. The joined text alone could not
// tell which operand received the replacement, so the operands are listed as well.
struct RewriteCase {
  const char* name;
  std::string content;
  // Each text is looked up at its first occurrence, so it must not appear earlier in the content
  // by chance.
  std::vector<std::pair<std::string, std::string>> spans;  // text to cover, replacement
  std::string expected_text;
  // An operand whose characters were all covered stays in the list as an empty string; it is not
  // dropped, so the number of operands does not change.
  std::vector<std::string> expected_strings;  // the string operands afterwards, in order
  // A value put back over its tag is written unchecked, as the view copy writes it.
  ReplacementChecks checks = ReplacementChecks::Required;
};

class Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, ReplacesTheCoveredStringOperands) {
  const auto& c = GetParam();
  Bytes original = one_page_pdf(c.content);
  std::vector<SealSpan> spans;
  // Each span is located in the untouched original, since a replacement of another length would
  // shift the offsets of whatever follows it.
  for (const auto& [what, replacement] : c.spans)
    spans.push_back(span_over(original, what, replacement));
  // Only a case with several spans is affected: TouchingSpans passes {5,8} before {0,5}.
  std::reverse(spans.begin(), spans.end());  // any order is accepted
  auto sealed = apply_pdf_spans(original, spans, c.checks);
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();
  EXPECT_EQ(text_of(*sealed), c.expected_text);
  std::vector<std::string> strings;
  // Each string operand is a segment of its own, including the separate elements of a TJ array.
  for (const auto& segment : layout_of(*sealed).segments) strings.push_back(segment.text);
  EXPECT_EQ(strings, c.expected_strings);
}

// A replacement goes whole into the first operand its span touches, and later operands lose just
// their covered part. In SpanAcrossArrayElements the text is "Account 12345678!" and the span is
// {8,16}: bytes 8 to 11 lie in the first element, which becomes "Account " plus the tag, bytes 12
// to 15 empty the second, and "!" stays. In the two-line case the separator between the lines is
// covered too, so the text read back is the tag alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    ::testing::Values(RewriteCase{"SpanOverTwoLinesLeavesItsTagInTheFirst",
                                  "BT /F1 12 Tf (Hello) Tj 0 -14 Td (World) Tj ET",
                                  {{"Hello World", "[VX:0000000A]"}},
                                  "[VX:0000000A]",
                                  {"[VX:0000000A]", ""}},
                      RewriteCase{"SpanInsideOneArrayElement",
                                  "BT /F1 12 Tf [(Account 1234) -50 (5678)] TJ ET",
                                  {{"1234", "[VX:0000000B]"}},
                                  "Account [VX:0000000B]5678",
                                  {"Account [VX:0000000B]", "5678"}},
                      RewriteCase{"SpanAcrossArrayElements",
                                  "BT /F1 12 Tf [(Account 1234) -50 (5678) 20 (!)] TJ ET",
                                  {{"12345678", "[VX:0000000C]"}},
                                  "Account [VX:0000000C]!",
                                  {"Account [VX:0000000C]", "", "!"}},
                      RewriteCase{"TouchingSpans",
                                  "BT /F1 12 Tf (AliceBob) Tj ET",
                                  {{"Alice", "[VX:00000001]"}, {"Bob", "[VX:00000002]"}},
                                  "[VX:00000001][VX:00000002]",
                                  {"[VX:00000001][VX:00000002]"}},
                      RewriteCase{"RestoringLatin1Value",
                                  "BT /F1 12 Tf (Name: [VX:00000003].) Tj ET",
                                  {{"[VX:00000003]", "Ren\xC3\xA9"}},
                                  "Name: Ren\xC3\xA9.",
                                  {"Name: Ren\xC3\xA9."},
                                  ReplacementChecks::Unchecked},
                      RewriteCase{"ParenthesesAndBackslashSurvive",
                                  "BT /F1 12 Tf (Code: X) Tj ET",
                                  {{"X", "(a\\b)"}},
                                  "Code: (a\\b)",
                                  {"Code: (a\\b)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the operand itself, since a carriage return turned into a line feed would be a changed
// value that still looks much the same in extracted text.
TEST(Rewrite, ACarriageReturnInAValueStaysACarriageReturn) {
  Bytes original = one_page_pdf("BT /F1 12 Tf (Value: X) Tj ET");
  auto sealed =
      apply_pdf_spans(original, {span_over(original, "X", "a\rb")}, ReplacementChecks::Unchecked);
  ASSERT_TRUE(sealed.ok());
  // An unescaped CR inside a literal string is read back as a line feed.
  auto layout = layout_of(*sealed);
  // Guards the index below: an ASSERT stops the test here when the page did not give exactly one
  // string.
  ASSERT_EQ(layout.segments.size(), 1u);
  EXPECT_EQ(layout.segments[0].text, "Value: a\rb");
}

// Spans are given as raw offsets, since several of them are invalid on purpose and could not be
// found by searching the text.
struct RefusalCase {
  const char* name;
  std::string content;
  std::vector<SealSpan> spans;
  std::string expected;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, GivesTheStepsText) {
  const auto& c = GetParam();
  // Leaves the checks argument at its default, so these refusals are what an ordinary caller gets.
  auto sealed = apply_pdf_spans(one_page_pdf(c.content), c.spans);
  ASSERT_FALSE(sealed.ok());
  // Compares the whole error, kind as well as text, so the same message under another kind of
  // error would fail.
  EXPECT_EQ(sealed.error(), CoreError::format(c.expected));
}

// The text of "BT /F1 12 Tf (Hello) Tj 0 -14 Td (World) Tj ET" is "Hello World".
const std::string kTwoLines = "BT /F1 12 Tf (Hello) Tj 0 -14 Td (World) Tj ET";

// "Hello World" is 11 bytes long with the line separator at byte 5. {6,13} therefore runs past the
// end, and {5,11} starts on a byte that no operand holds, though {0,11}, which only passes over
// that byte, is accepted. The last three cases use spans that fit the text, so their refusal comes
// from the content or the replacement: in the final one the tag fills bytes 6 to 18, and the new
// value has characters above U+00FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(RefusalCase{"SameStart", kTwoLines, {{0, 2, "a"}, {0, 3, "b"}}, kOverlap},
                      RefusalCase{
                          "OneByteIntoTheNext", kTwoLines, {{0, 3, "a"}, {2, 5, "b"}}, kOverlap},
                      RefusalCase{"EmptySpan", kTwoLines, {{2, 2, "a"}}, kRange},
                      RefusalCase{"PastTheEnd", kTwoLines, {{6, 13, "a"}}, kRange},
                      RefusalCase{"StartOnALineBreak", kTwoLines, {{5, 11, "a"}}, kRange},
                      RefusalCase{"TwoTjWithoutPositioning",
                                  "BT /F1 12 Tf (Hello) Tj (World) Tj ET",
                                  {{0, 5, "a"}},
                                  kDisagrees},
                      RefusalCase{"TjSpacingBelowMinus100",
                                  "BT /F1 12 Tf [(Hello) -120 (World)] TJ ET",
                                  {{0, 5, "a"}},
                                  kDisagrees},
                      RefusalCase{"ValueOutsideLatin1",
                                  "BT /F1 12 Tf (Name: [VX:00000001]) Tj ET",
                                  {{6, 19, "\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98"}},
                                  kLatin1}),
    [](const auto& info) { return std::string(info.param.name); });

// The composite font is never selected by the content. Its presence among the page's fonts is
// enough to refuse, but only for a page that a span touches, so one such page does not block the
// rest of the document.
TEST(Refusal, CompositeFontsRefuseOnlyTheTouchedPages) {
  // Page 1 shows its text in a simple font but also carries a composite font; page 2 does not.
  auto build = [](bool composite_on_first) {
    PdfBuilder b;
    auto simple = b.simple_font();
    auto composite = b.type0_font();
    auto with = PdfBuilder::fonts({simple, composite});
    auto without = PdfBuilder::fonts({simple});
    b.page({"BT /F1 12 Tf (First) Tj ET"}, composite_on_first ? with : without);
    b.page({"BT /F1 12 Tf (Second) Tj ET"}, composite_on_first ? without : with);
    return b.finish();
  };
  struct Case {
    bool composite_on_first;
    std::string touched;
    bool refused;
  };
  // The four cases pair each position of the composite font with each touched page; refusal is
  // expected exactly when the two are the same page.
  for (const auto& c : {Case{true, "First", true}, Case{true, "Second", false},
                        Case{false, "First", false}, Case{false, "Second", true}}) {
    Bytes original = build(c.composite_on_first);
    auto sealed = apply_pdf_spans(original, {span_over(original, c.touched, "[VX:00000001]")});
    EXPECT_EQ(!sealed.ok(), c.refused) << c.touched << " " << c.composite_on_first;
    if (!sealed.ok()) {
      EXPECT_EQ(sealed.error().detail(), kType0);
    }
  }
}

// The page has its own resources, which in PDF replace inherited ones entirely, so F9 is not
// usable from its content. The document is refused all the same: the check also looks at the fonts
// held by the Pages node.
TEST(Refusal, CompositeFontInheritedFromTheTreeRefuses) {
  PdfBuilder b;
  auto simple = b.simple_font();
  auto composite = b.type0_font();
  b.page({"BT /F1 12 Tf (Hello) Tj ET"}, PdfBuilder::fonts({simple}));
  // Stands in for the Pages node the builder would write. It is put together after the page is
  // added, so that the list of kids holds that page.
  pdf::Dict pages{{"Type", pdf::name("Pages")},
                  {"Kids", b.kids()},
                  {"Count", 1},
                  {"Resources", pdf::Dict{{"Font", pdf::Dict{{"F9", pdf::ref(composite)}}}}}};
  Bytes original = b.finish(pages);
  auto sealed = apply_pdf_spans(original, {span_over(original, "Hello", "[VX:00000001]")});
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().detail(), kType0);
}

// Fonts that cannot be read might be composite ones: the touched page is refused rather than
// taken as holding none. A null written in place is no entry at all.
TEST(Refusal, UnreadableFontResourcesRefuseTheTouchedPage) {
  // Only this prefix is compared, because the rest of the message depends on what could not be
  // read.
  const std::string kUnreadable = "PDF 글꼴 정보 읽기 실패: ";
  struct Case {
    std::string name;
    // A function and not a plain value, because the font's object number is known only once the
    // builder of that case has created it.
    std::function<pdf::Value(std::uint32_t simple)> resources;  // of the page
    // Left empty, the Pages node gets no Resources key at all, which differs from a key with an
    // unreadable value.
    std::optional<pdf::Value> tree_resources;                   // of the Pages node
    bool refused;
  };
  // No object 999 is ever created, so a reference to it leads nowhere. In the case with two fonts
  // F1 is readable and is the one the text uses, yet the broken F2 still refuses the page. The
  // last case is the control: readable fonts and an empty inherited dictionary pass.
  const std::vector<Case> cases = {
      {"resources name a missing object", [](std::uint32_t) { return pdf::ref(999); }, {}, true},
      {"resources are a number", [](std::uint32_t) { return pdf::Value(7); }, {}, true},
      {"fonts name a missing object",
       [](std::uint32_t) {
         return pdf::Dict{{"Font", pdf::ref(999)}};
       },
       {},
       true},
      {"one font names a missing object",
       [](std::uint32_t simple) {
         return pdf::Dict{{"Font", pdf::Dict{{"F1", pdf::ref(simple)}, {"F2", pdf::ref(999)}}}};
       },
       {},
       true},
      {"inherited resources name a missing object",
       [](std::uint32_t simple) { return PdfBuilder::fonts({simple}); }, pdf::ref(999), true},
      {"every font readable", [](std::uint32_t simple) { return PdfBuilder::fonts({simple}); },
       pdf::Dict{}, false},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    auto simple = b.simple_font();
    // The page is written out by hand because its Resources must be able to hold a number or a
    // dangling reference.
    b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                         {"Parent", pdf::ref(b.pages_node())},
                         {"MediaBox", pdf::Array{0, 0, 612, 792}},
                         {"Resources", c.resources(simple)},
                         {"Contents", pdf::ref(b.stream("BT /F1 12 Tf (Hello) Tj ET"))}});
    pdf::Dict pages{{"Type", pdf::name("Pages")}, {"Kids", b.kids()}, {"Count", 1}};
    if (c.tree_resources) pages.emplace_back("Resources", *c.tree_resources);
    Bytes original = b.finish(pages);
    auto sealed = apply_pdf_spans(original, {span_over(original, "Hello", "[VX:00000001]")});
    EXPECT_EQ(!sealed.ok(), c.refused) << c.name;
    if (!sealed.ok()) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(sealed.error().detail().rfind(kUnreadable, 0), 0u)
          << c.name << ": " << sealed.error().detail();
    }
  }
}

// No span is given, so nothing is refused for its text or fonts. The call still writes back each
// page, and the second page has no content to replace, which fails the whole document, not just
// that page.
TEST(Refusal, APageWithoutContentsFailsAtTheWriteBack) {
  PdfBuilder b;
  auto simple = b.simple_font();
  b.page({"BT /F1 12 Tf (Hello) Tj ET"}, PdfBuilder::fonts({simple}));
  b.page({});
  auto sealed = apply_pdf_spans(b.finish(), {});
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().detail().rfind("PDF 콘텐츠 교체 실패: ", 0), 0u)
      << sealed.error().detail();
}

TEST(WriteBack, NoSpansReencodesEveryPageAndKeepsTheText) {
  // The uneven blanks and line breaks show the re-encoding: the result has one operator to a line
  // and single blanks, whatever the input looked like.
  Bytes original = one_page_pdf("BT   /F1   12 Tf\n\n(Hello)   Tj ET");
  auto rewritten = apply_pdf_spans(original, {});
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(text_of(*rewritten), "Hello");
  Inspect result(*rewritten);
  auto data = result.page(0).getKey("/Contents").getStreamData();
  // getStreamData undoes the stream's filters, so the comparison holds whether or not the content
  // was compressed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
            "BT\n/F1 12 Tf\n(Hello) Tj\nET\n");
}

TEST(WriteBack, CompressesOnlyWhenItSavesMoreThan19Bytes) {
  std::string drawing;
  // Adds 40 repeats of 18 bytes, 720 in all, which deflate shrinks to a small fraction.
  for (int i = 0; i < 40; ++i) drawing += "0 0 m 100 100 l S\n";
  struct Case {
    std::string content;
    bool flate;
  };
  for (const auto& c : {Case{"BT /F1 12 Tf (Hi) Tj ET", false},
                        Case{"BT /F1 12 Tf (Hi) Tj ET\n" + drawing, true}}) {
    // The input is compressed exactly when the output should not be, so a filter simply carried
    // over from the old stream would fail the test. Written back, the short content is only 35
    // bytes and stays plain.
    Bytes original = one_page_pdf(c.content, /*flate=*/!c.flate);
    auto rewritten = apply_pdf_spans(original, {span_over(original, "Hi", "[VX:00000001]")});
    ASSERT_TRUE(rewritten.ok());
    Inspect result(*rewritten);
    auto dict = result.page(0).getKey("/Contents").getDict();
    // The type is tested first because the key is absent from an uncompressed stream and getName
    // needs a name object.
    EXPECT_EQ(dict.getKey("/Filter").isName() && dict.getKey("/Filter").getName() == "/FlateDecode",
              c.flate);
    // Parameters left from an earlier filter would make a reader decode the new data wrongly.
    EXPECT_FALSE(dict.hasKey("/DecodeParms"));
    EXPECT_EQ(text_of(*rewritten), "[VX:00000001]");
  }
}

TEST(WriteBack, SeveralContentStreamsBecomeOneAndTheOldOnesAreGone) {
  PdfBuilder b;
  auto simple = b.simple_font();
  // The first stream ends with a string whose Tj stands in the second, so the streams mean
  // something only when parsed as one sequence.
  b.page({"BT /F1 12 Tf (Card 4111)", "Tj 0 -14 Td (ends here)", "Tj ET"},
         PdfBuilder::fonts({simple}));
  Bytes original = b.finish();
  ASSERT_EQ(text_of(original), "Card 4111 ends here");
  auto sealed = apply_pdf_spans(original, {span_over(original, "4111", "[VX:00000001]")});
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();
  EXPECT_EQ(text_of(*sealed), "Card [VX:00000001] ends here");
  Inspect result(*sealed);
  auto contents = result.page(0).getKey("/Contents");
  // A single stream, where the page had an array of three.
  EXPECT_TRUE(contents.isStream());
  EXPECT_FALSE(contents.getDict().hasKey("/Filter"));
  // Text extraction follows the page and would miss an abandoned stream, so the file is searched
  // as well: the old first stream held "4111" and must not survive in the output.
  auto hits = pdf_residual_hits(*sealed, {"4111"});
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST(WriteBack, OtherOperationsAndInlineImagesSurviveByteForByte) {
  // Binary image data holding delimiters, a CR LF pair and bytes that look like operators.
  std::string image(
      "\x00)(\r\n\\\xff"
      "EIx/Tj",
      13);
  // The image literal above is split after \xff because E is a hex digit and would otherwise be
  // read as part of the escape. Its explicit length of 13 keeps the leading zero byte and matches
  // /W 13 with one gray byte per pixel. "EIx" must not end the image, since no white space follows
  // the EI. /F#20One is the escaped form of the name "F One", and <4142> is the string "AB" in
  // hex.
  std::string content =
      "/Span << /MCID 0 /ActualText (x) >> BDC BT /F#20One 12 Tf -.5 Tc (Total:) Tj 0 -14 Td "
      "<4142> Tj ET EMC q BI /W 13 /H 1 /BPC 8 /CS /G ID " +
      image + " EI Q BT /F1 12 Tf 72 700 Td (Amount 9000) Tj ET";
  PdfBuilder b;
  auto simple = b.simple_font();
  b.page({content},
         pdf::Dict{{"Font", pdf::Dict{{"F One", pdf::ref(simple)}, {"F1", pdf::ref(simple)}}}});
  Bytes original = b.finish();
  auto sealed = apply_pdf_spans(original, {span_over(original, "9000", "[VX:00000001]")});
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();

  // Operations are compared in parsed form, so differences of blanks and line breaks do not count
  // while any change of operator or operand does.
  auto before = layout_of(original).pages.at(0).operations;
  auto after = layout_of(*sealed).pages.at(0).operations;
  ASSERT_EQ(before.size(), after.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    // The string is the last operand of the operation that shows text; the only one allowed to
    // differ is the final Tj, which held "Amount 9000".
    EXPECT_EQ(after[i].operands.back().text, "Amount [VX:00000001]");
  }
  EXPECT_EQ(changed, 1u);
  bool image_found = false;
  for (const auto& op : after) {
    // An inline image is one operation named EI whose first operand is the raw data. The blank
    // before EI counts as part of that data, hence the added space.
    if (op.op == "EI") image_found = op.operands.at(0).text == image + " ";
  }
  EXPECT_TRUE(image_found);
  auto [rc, log] = pdf_fixture::qpdf_check(*sealed);
  EXPECT_EQ(rc, 0) << log;
}

TEST(WriteBack, AStreamSharedByTwoPagesIsNotOverwrittenByTheSecond) {
  PdfBuilder b;
  auto simple = b.simple_font();
  // Both pages point at this one object, so changing it in place would change the second page too.
  auto shared = b.stream("BT /F1 12 Tf (Secret) Tj ET");
  for (int i = 0; i < 2; ++i) {
    b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                         {"Parent", pdf::ref(b.pages_node())},
                         {"Resources", PdfBuilder::fonts({simple})},
                         {"Contents", pdf::ref(shared)}});
  }
  Bytes original = b.finish();
  auto sealed = apply_pdf_spans(original, {span_over(original, "Secret", "[VX:00000001]")});
  ASSERT_TRUE(sealed.ok());
  // The span covers only the first occurrence, on page 1. The second page keeps its text, which
  // shows that the sealed content went into a stream of its own.
  EXPECT_EQ(text_of(*sealed), "[VX:00000001] Secret");
  auto untouched = apply_pdf_spans(original, {});
  ASSERT_TRUE(untouched.ok());
  Inspect result(*untouched);
  // Without a span the two pages have the same content and still name the same object, so sharing
  // is not broken up needlessly.
  EXPECT_EQ(result.page(0).getKey("/Contents").getObjGen(),
            result.page(1).getKey("/Contents").getObjGen());
}

TEST(EndToEnd, SealedTextReadsBackWithTagsAndWithoutValues) {
  PdfBuilder b;
  auto simple = b.simple_font();
  auto resources = PdfBuilder::fonts({simple});
  // This page is compressed and the next is not, so both kinds of input stream pass through the
  // rewrite.
  b.page({"BT /F1 12 Tf 72 720 Td (Customer: Jordan Avery) Tj 0 -16 Td "
          "[(Account ) -40 (4929-1234-5678)] TJ ET"},
         resources, /*flate=*/true);
  b.page({"BT /F1 12 Tf 72 720 Td (Contact jordan.avery@example.com today) Tj ET"}, resources);
  Bytes original = b.finish();

  const std::vector<std::pair<std::string, std::string>> values{
      {"Jordan Avery", "[VX:1A2B3C4D]"},
      {"4929-1234-5678", "[VX:00FF00FF]"},
      {"jordan.avery@example.com", "[VX:DEADBEEF]"}};
  std::vector<SealSpan> spans;
  std::vector<std::string> plain_values;
  for (const auto& [value, tag] : values) {
    spans.push_back(span_over(original, value, tag));
    plain_values.push_back(value);
  }
  auto sealed = apply_pdf_spans(original, spans);
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();

  // pdftotext reads the file independently of the code under test, so agreement here does not rest
  // on the library's own parser.
  std::string shown = pdf_fixture::pdftotext(*sealed);
  for (const auto& [value, tag] : values) {
    EXPECT_NE(shown.find(tag), std::string::npos) << tag << " missing from " << shown;
    EXPECT_EQ(shown.find(value), std::string::npos) << value << " still in " << shown;
  }
  auto hits = pdf_residual_hits(*sealed, plain_values);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  // The control for the empty result above: the same search does find something in the original,
  // so finding nothing after sealing carries meaning.
  auto before = pdf_residual_hits(original, plain_values);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->empty());
  auto [rc, log] = pdf_fixture::qpdf_check(*sealed);
  EXPECT_EQ(rc, 0) << log;

  // Restoring the values over their tags gives the original text back.
  std::vector<SealSpan> restore;
  // Spans are looked up anew in the sealed file, because tags and values differ in length: each
  // tag has 13 bytes, while the values have 12, 14 and 24.
  for (const auto& [value, tag] : values) restore.push_back(span_over(*sealed, tag, value));
  auto restored = apply_pdf_spans(*sealed, restore);
  ASSERT_TRUE(restored.ok()) << restored.error().detail();
  EXPECT_EQ(text_of(*restored), text_of(original));
  std::string restored_shown = pdf_fixture::pdftotext(*restored);
  for (const auto& [value, tag] : values) {
    EXPECT_NE(restored_shown.find(value), std::string::npos) << value;
  }
}

// PDFs as Ghostscript writes them: every font embedded as a subset of the glyphs shown, the text
// in the font's standard codes, so the layout agrees with the extracted text. A tag is written
// in the font of the value it replaces; where the subset lacks a character of the tag, the
// reader would see placeholder glyphs, and the PDF is refused as one that cannot be rewritten.
struct SubsetFontCase {
  // One Ghostscript document per case, together with whether its embedded subset can show a whole
  // tag.
  const char* name;
  std::string font;
  std::string font_path;  // Ghostscript's font folder for a TrueType font
  // Shown as a third line so that its characters join the subset. Left empty, the subset has only
  // the glyphs of the two fixed lines: A, C, E and the digits 1 to 5 among the tag's characters,
  // but no bracket, V, X or colon.
  std::string extra_line;
  bool draws_tag;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in messages instead
// of a dump of the struct's bytes.
void PrintTo(const SubsetFontCase& c, std::ostream* out) { *out << c.name; }

class SubsetFont : public ::testing::TestWithParam<SubsetFontCase> {};

TEST_P(SubsetFont, TagIsWrittenOnlyWhereTheFontDrawsIt) {
  const auto& c = GetParam();
  std::vector<std::string> lines = {"Contract for Alice Example", "Amount 12345 due"};
  if (!c.extra_line.empty()) lines.push_back(c.extra_line);
  std::string log;
  auto made = vantrope::testing::ghostscript_pdf(c.font, lines, log, c.font_path);
  ASSERT_FALSE(made.empty()) << log;
  Bytes original(made.begin(), made.end());
  // 26 is the length of "Contract for Alice Example". Checking it first separates a document that
  // reads wrongly from a faulty rewrite.
  ASSERT_EQ(text_of(original).substr(0, 26), "Contract for Alice Example");
  // Between them the two tags use all sixteen hex digits, so the subset must have each of these as
  // well as the brackets, V, X and the colon.
  const std::vector<SealSpan> spans = {span_over(original, "Alice Example", "[VX:0AB1C2D3]"),
                                       span_over(original, "12345", "[VX:4E5F6789]")};

  auto sealed = apply_pdf_spans(original, spans);
  // Without the check the same spans are written, in codes the font may not draw.
  auto unchecked = apply_pdf_spans(original, spans, ReplacementChecks::Unchecked);
  // Must succeed in each case, including the refused ones: it shows that the spans and the layout
  // are acceptable and that the glyph check alone causes the refusal.
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().detail();
  if (!c.draws_tag) {
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().detail(), kDisagrees);
    return;
  }
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();
  std::string shown = pdf_fixture::pdftotext(*sealed);
  // The neighbouring words are part of the search, so the tag must stand where the value was and
  // not merely somewhere on the page.
  EXPECT_NE(shown.find("Contract for [VX:0AB1C2D3]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Amount [VX:4E5F6789] due"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubsetFont,
    ::testing::Values(
        SubsetFontCase{"Type1SubsetWithoutBrackets", "NimbusSans-Regular", "", "", false},
        // One missing character is enough: here the text has every one but the colon.
        SubsetFontCase{"Type1SubsetWithoutColon", "NimbusSans-Regular", "",
                       "Ref [VX 0123456789ABCDEF]", false},
        SubsetFontCase{"Type1SubsetWithTheTagsCharacters", "NimbusSans-Regular", "",
                       "Ref [VX:0123456789ABCDEF]", true},
        SubsetFontCase{"TrueTypeSubsetWithoutBrackets", "DejaVuSans",
                       "/usr/share/fonts/truetype/dejavu", "", false},
        SubsetFontCase{"TrueTypeSubsetWithTheTagsCharacters", "DejaVuSans",
                       "/usr/share/fonts/truetype/dejavu", "Ref [VX:0123456789ABCDEF]", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages as the common tools write them, in fonts the reader has without their programs: every
// glyph of the tag leaves its own mark there, so the check of what the page draws refuses none.
struct ToolPdfCase {
  const char* name;
  // Starts with the program itself and ends with "-o", because the output path is appended next
  // and the input path after it.
  std::vector<std::string> args;  // the tool's arguments before the output and input files
  std::string input;              // what the tool is given, written to a file of its own
  // Each value must appear whole in the text extracted from the tool's PDF, as its span is found
  // by searching there.
  std::vector<std::string> values;
};

void PrintTo(const ToolPdfCase& c, std::ostream* out) { *out << c.name; }

class ToolPdf : public ::testing::TestWithParam<ToolPdfCase> {};

TEST_P(ToolPdf, SealsWithEveryTagDrawn) {
  const auto& c = GetParam();
  vantrope::testing::TempDir dir("vx-tool-pdf");
  vantrope::testing::write_bytes(dir / "input", c.input);
  std::vector<std::string> args = c.args;
  args.push_back((dir / "out.pdf").string());
  args.push_back((dir / "input").string());
  auto run = vantrope::testing::run_program(args, {.output = vantrope::testing::Output::Both});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string made = vantrope::testing::read_text(dir / "out.pdf");
  const Bytes original(made.begin(), made.end());

  std::vector<SealSpan> spans;
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    // The index makes the tags distinct. For i = 1 this gives "[VX:00000001ABCDEF]", 19
    // characters, longer than any value in the cases below, so the replacement must also fit on
    // its line.
    tags.push_back("[VX:" + std::string(7, '0') + std::to_string(i) + "ABCDEF]");
    spans.push_back(span_over(original, c.values[i], tags.back()));
  }
  auto sealed = apply_pdf_spans(original, spans);
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();
  const std::string shown = pdf_fixture::pdftotext(*sealed);
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_NE(shown.find(tags[i]), std::string::npos) << shown;
    // Holds for the whole output, so a value must not occur a second time in a case's input.
    EXPECT_EQ(shown.find(c.values[i]), std::string::npos) << shown;
  }
}

// Both cases leave the fonts unembedded: the page description only names standard fonts, and the
// Ghostscript case turns embedding off. In the second, each value is followed by more text in the
// same string, which must stay behind the longer tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolPdf,
    ::testing::Values(
        ToolPdfCase{"StandardFontsInAPageDescription",
                    {"mutool", "create", "-o"},
                    "%%MediaBox 0 0 612 792\n%%Font Helv Helvetica\n%%Font Tim Times-Roman\n"
                    "%%Font Cou Courier-Bold\n"
                    "BT /Helv 12 Tf 72 720 Td (Statement for Daniel Morgan) Tj ET\n"
                    "BT /Tim 11 Tf 72 700 Td (Insurance 7712-4490-1123 held) Tj ET\n"
                    "BT /Cou 10 Tf 72 680 Td (Code: MX44871) Tj ET\n",
                    {"Daniel Morgan", "7712-4490-1123", "MX44871"}},
        ToolPdfCase{"StandardFontsInPostScript",
                    {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                     "-dEmbedAllFonts=false", "-o"},
                    "%!PS\n/Times-Roman findfont 12 scalefont setfont\n"
                    "72 720 moveto (Invoice for Margaret Thompson, 17 Elm Road) show\n"
                    "/Helvetica-Bold findfont 14 scalefont setfont\n"
                    "72 660 moveto (Amount 12345 payable) show\nshowpage\n",
                    {"Margaret Thompson", "12345"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tag is written only where the page shows it as itself; elsewhere the PDF is refused as one
// that cannot be rewritten, though the text read back would hold the whole tag either way.
class TagFont : public ::testing::TestWithParam<pdf_fixture::TagFontCase> {};

TEST_P(TagFont, TagIsWrittenOnlyWhereItReadsRight) {
  const auto& c = GetParam();
  // Documents are built here, not when the cases are listed, so Ghostscript runs only for tests
  // that are executed. If it fails, make() throws and the test is reported as failed.
  const Bytes original = c.make();
  // Only the start is compared, because some pages show a further line or word.
  ASSERT_EQ(text_of(original).substr(0, pdf_fixture::kTagFontText.size()),
            pdf_fixture::kTagFontText);
  const std::vector<SealSpan> spans = {
      span_over(original, pdf_fixture::kTagFontValue, pdf_fixture::kTagFontTag)};
  // Written without the check, the tag is in the text read back whatever the page shows, but
  // for a font whose character map reads its codes as other characters.
  auto unchecked = apply_pdf_spans(original, spans, ReplacementChecks::Unchecked);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().detail();
  // Tag and value both have 13 characters, so the sealed text also fills the first 26 bytes.
  // Comparing two truth values checks both directions: a case marked false fails if the tag does
  // read back as itself.
  EXPECT_EQ(text_of(*unchecked).substr(0, 26) == "Contract for " + pdf_fixture::kTagFontTag,
            c.text_reads_tag)
      << text_of(*unchecked);

  auto sealed = apply_pdf_spans(original, spans);
  if (!c.reads_tag) {
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().detail(), kDisagrees);
    return;
  }
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail();
  // Whatever followed the 26 bytes of known text in the original must follow the tag unchanged.
  EXPECT_EQ(text_of(*sealed), "Contract for " + pdf_fixture::kTagFontTag +
                                  text_of(original).substr(pdf_fixture::kTagFontText.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, TagFont, ::testing::ValuesIn(pdf_fixture::tag_font_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Helpers, CharacterIndexAndOverlap) {
  PdfTextSegment segment;
  segment.text =
      "a\xC3\xA9"
      "b";  // a, é, b: bytes 10, 11-12, 13 of the layout text
  segment.start = 10;
  // The segment spans four bytes but three characters, which is what separates offsets from
  // indexes in the cases below.
  segment.end = 14;
  struct Case {
    std::size_t offset;
    std::size_t index;
  };
  // Offsets outside the segment are clamped to 0 or to the character count, 3. Offset 12 falls in
  // the middle of é and yields 2, the index of the character after it.
  for (const auto& c :
       {Case{0, 0}, Case{10, 0}, Case{11, 1}, Case{12, 2}, Case{13, 2}, Case{14, 3}, Case{99, 3}}) {
    EXPECT_EQ(char_index_at(segment, c.offset), c.index) << c.offset;
  }
  // Only y and z share a byte with [10, 14): x ends where the segment starts, and w begins after
  // it. Ends are exclusive, so touching does not count, while z counts because it covers byte 13
  // even though it runs on to 20.
  std::vector<SealSpan> sorted{{0, 10, "x"}, {10, 11, "y"}, {13, 20, "z"}, {20, 30, "w"}};
  auto overlapping = overlapping_spans(sorted, segment);
  ASSERT_EQ(overlapping.size(), 2u);
  EXPECT_EQ(overlapping[0]->replacement, "y");
  EXPECT_EQ(overlapping[1]->replacement, "z");
  // é takes two bytes in UTF-8 and one, E9, in Latin-1; a character above U+00FF has no such byte
  // and gives an error.
  EXPECT_EQ(text_to_latin1("caf\xC3\xA9").value(), "caf\xE9");
  EXPECT_EQ(text_to_latin1("\xEA\xB9\x80").error().detail(), kLatin1);
}

}  // namespace
}  // namespace vantrope::formats
