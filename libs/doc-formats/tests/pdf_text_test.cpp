/*
 * Tests four ways of reading a PDF: extraction to one string, parsing of ToUnicode maps, a layout
 * that records where each shown string lands, and a search of a finished file for values that
 * should be gone. The input PDFs are built in memory, partly from fixture builders and partly by
 * editing a base page through qpdf and writing it again. The bytes then go through the library's
 * entry points, and the text, error detail or list of hits is compared. The residual search tests
 * reopen the written file with qpdf to work out the expected object numbers, because those are
 * settled when the file is written.
 */
#include "vantrope/doc-formats/pdf_text.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pdf_fixtures.hpp"

namespace vantrope::formats {
namespace {

using pdf_fixture::one_page_pdf;
using pdf_fixture::PdfBuilder;
using pdf_fixture::text_of;
namespace pdf = vantrope::formats::pdf;

// Compared whole with the error detail, so it must match the library's message byte for byte. The
// same message covers pages without readable text, a composite font without a map, and maps past
// the size caps.
const std::string kMappingRefused =
    "PDF의 글꼴 문자 매핑을 안전하게 해석할 수 없습니다. 텍스트 검색이 가능한 PDF 또는 DOCX를 "
    "사용해 주세요.";

// Puts the body on lines of its own, which matters because the map parser reads line by line. The
// "\nendcmap" written after the body is also the spot where codes_reading inserts its entries.
std::string wrap_cmap(const std::string& body) {
  return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n" + body +
         "\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// and underscores.
struct ExtractCase {
  const char* name;
  std::string content;
  std::string expected;
};

// Serves the TEST_P below. The plain TEST cases that share the name do not use this fixture, and
// gtest lists the parameterized ones apart as Operators/ExtractText.
class ExtractText : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractText, ReadsWhatTheOperatorsShow) {
  EXPECT_EQ(text_of(one_page_pdf(GetParam().content)), GetParam().expected);
}

// A TJ number makes a space when it is below -100: -120 and -100.5 do, exactly -100 and +120 do
// not. Td and TD break when they move vertically by more than a tiny amount, so 40 0 Td joins "AB"
// while 0 -14 Td gives "A B". Without a known font a byte reads as Latin-1, so octal 351 (E9)
// becomes é. The break made by the last ET leaves no trailing space. The inline image is 2 by 1
// pixels at 8 bits, so its two raw bytes must not be taken for operators.
INSTANTIATE_TEST_SUITE_P(
    Operators, ExtractText,
    ::testing::Values(
        ExtractCase{"TjSpacingBelowMinus100", "BT /F1 12 Tf [(A) -120 (B)] TJ ET", "A B"},
        ExtractCase{"TjSpacingAtMinus100", "BT /F1 12 Tf [(A) -100 (B)] TJ ET", "AB"},
        ExtractCase{"TjSpacingPositive", "BT /F1 12 Tf [(A) 120 (B)] TJ ET", "AB"},
        ExtractCase{"TjSpacingReal", "BT /F1 12 Tf [(A) -100.5 (B)] TJ ET", "A B"},
        ExtractCase{"TdWithTyZero", "BT /F1 12 Tf (A) Tj 40 0 Td (B) Tj ET", "AB"},
        ExtractCase{"TdMovingDown", "BT /F1 12 Tf (A) Tj 0 -14 Td (B) Tj ET", "A B"},
        ExtractCase{"TDBelowEpsilon", "BT /F1 12 Tf (A) Tj 0 0.0000001 TD (B) Tj ET", "AB"},
        ExtractCase{"TStar", "BT /F1 12 Tf (A) Tj T* (B) Tj ET", "A B"},
        ExtractCase{"Apostrophe", "BT /F1 12 Tf (A) Tj (B) ' ET", "A B"},
        ExtractCase{"QuotationMark", "BT /F1 12 Tf (A) Tj 1 2 (B) \" ET", "A B"},
        ExtractCase{"TwoTjRunTogether", "BT /F1 12 Tf (Hello) Tj (World) Tj ET", "HelloWorld"},
        ExtractCase{"EtBreaks", "BT /F1 12 Tf (A) Tj ET BT /F1 12 Tf (B) Tj ET", "A B"},
        ExtractCase{"Latin1BeforeTf", "BT (caf\\351) Tj ET", "café"},
        ExtractCase{"Latin1UnknownFont", "BT /F9 12 Tf (caf\\351) Tj ET", "café"},
        ExtractCase{"WhiteSpaceCollapsed", "BT /F1 12 Tf (  a \t b  ) Tj T* ( c) Tj ET", "a b c"},
        ExtractCase{"InlineImageSkipped",
                    "BT /F1 12 Tf (A) Tj ET BI /W 2 /H 1 /BPC 8 /CS /G ID \x80\xff EI "
                    "BT /F1 12 Tf (B) Tj ET",
                    "A B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractText, RefusesPagesWithoutReadableText) {
  // No operators at all, a shown string of spaces, and a line drawing without text must end in the
  // same refusal, not in an empty success.
  for (const std::string content : {"", "BT /F1 12 Tf (   ) Tj ET", "0 0 m 10 10 l S"}) {
    auto text = extract_pdf_text(one_page_pdf(content));
    ASSERT_FALSE(text.ok()) << content;
    EXPECT_EQ(text.error(), CoreError::format(kMappingRefused));
  }
}

TEST(ExtractText, AcceptsAsManyReplacementCharactersAsMeaningfulOnes) {
  // A composite font maps only code 0041; every other two-byte code reads as U+FFFD.
  std::string cmap = wrap_cmap(
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
      "1 beginbfchar\n<0041> <0041>\nendbfchar");
  struct Case {
    std::string shown;
    bool accepted;
  };
  // The string is read two bytes at a time. <0041FFFF> gives one A and one U+FFFD, a tie that
  // passes; one more FFFF makes it 1 against 2 and fails. The last case has 2 against 2, so it is
  // the balance that counts and not the number of replacement characters.
  for (const auto& c : {Case{"<0041FFFF>", true}, Case{"<0041FFFFFFFF>", false},
                        Case{"<00410041FFFFFFFF>", true}}) {
    PdfBuilder b;
    auto f = b.type0_font(cmap);
    b.page({"BT /F1 12 Tf " + c.shown + " Tj ET"}, PdfBuilder::fonts({f}));
    auto text = extract_pdf_text(b.finish());
    EXPECT_EQ(text.ok(), c.accepted) << c.shown;
  }
}

// A simple font without a map falls back to Latin-1, but the two-byte codes of a composite font
// have no such reading, so the document is refused instead of returning wrong text.
TEST(ExtractText, CompositeFontWithoutMapIsRefused) {
  PdfBuilder b;
  auto f = b.type0_font();
  b.page({"BT /F1 12 Tf <00410042> Tj ET"}, PdfBuilder::fonts({f}));
  auto text = extract_pdf_text(b.finish());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().detail(), kMappingRefused);
}

TEST(ExtractText, JoinsSeveralContentStreamsAtTokenBoundaries) {
  PdfBuilder b;
  auto f = b.simple_font();
  // The second stream begins with the operand that the first one left pending.
  b.page({"BT /F1 12 Tf (A) Tj 0", "-14 Td (B) Tj", "(C) Tj ET"}, PdfBuilder::fonts({f}));
  // The streams need white space between them, or "0" and "-14" would run into one token and Td
  // would lose an operand. The move by -14 gives the space after A. B and C stay together, which
  // shows that a stream boundary is not a text break in itself.
  EXPECT_EQ(text_of(b.finish()), "A BC");
}

TEST(ExtractText, FontsComeFromThePageAndItsAncestors) {
  PdfBuilder b;
  std::string to_z = wrap_cmap("1 beginbfchar\n<41> <005A>\nendbfchar");
  std::string to_y = wrap_cmap("1 beginbfchar\n<41> <0059>\nendbfchar");
  auto inherited_f1 = b.simple_font(to_z);
  auto inherited_f2 = b.simple_font(to_z);
  auto own_f1 = b.simple_font(to_y);
  // F1 is the page's own; F2 comes from the Pages node.
  b.page({"BT /F1 12 Tf (A) Tj /F2 12 Tf (A) Tj ET"}, PdfBuilder::fonts({own_f1}));
  // This node offers both F1 and F2, and both of its fonts turn A into Z. The page's own resources
  // hold F1 alone, so F2 can be resolved only by walking up to the parent.
  pdf::Dict pages{{"Type", pdf::name("Pages")},
                  {"Kids", b.kids()},
                  {"Count", 1},
                  {"Resources", PdfBuilder::fonts({inherited_f1, inherited_f2})}};
  // Fonts are merged name by name, with the page winning. "ZZ" would mean that the ancestor's F1
  // replaced the page's, and a missing Z that the page's dictionary hid the inherited one
  // altogether.
  EXPECT_EQ(text_of(b.finish(pages)), "YZ");
}

TEST(ExtractText, ReportsTheFailingStep) {
  struct Case {
    const char* name;
    Bytes pdf;
    std::string prefix;
  };
  // The walk up the Parent chain for fonts must notice the loop and report an error, or extraction
  // would never end.
  PdfBuilder looped;
  auto f = looped.simple_font();
  // The page's Parent is a node whose Parent is itself.
  auto node = looped.writer().reserve();
  // The number is reserved first so that the dictionary can refer to itself.
  looped.writer().set(node, pdf::Dict{{"Type", pdf::name("Pages")}, {"Parent", pdf::ref(node)}});
  looped.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                            {"Parent", pdf::ref(node)},
                            {"Resources", PdfBuilder::fonts({f})},
                            {"Contents", pdf::ref(looped.stream("BT (A) Tj ET"))}});

  // The stream claims to be Flate but holds plain text, so the failure comes when the content is
  // decoded, before any operator is parsed.
  PdfBuilder bad_filter;
  auto content = bad_filter.writer().add_stream(pdf::Dict{{"Filter", pdf::name("FlateDecode")}},
                                                as_bytes("not deflate data"));
  bad_filter.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                                {"Parent", pdf::ref(bad_filter.pages_node())},
                                {"Contents", pdf::ref(content)}});

  // Each prefix names the step that failed: parsing the file, reading fonts, reading content, or
  // interpreting content. Both malformed contents belong to the last step: a "]" without its "[",
  // and a string whose missing ")" makes it run to the end of the data.
  std::vector<Case> cases;
  cases.push_back({"NotAPdf", to_bytes("hello"), "PDF 파싱 실패: "});
  cases.push_back({"ParentLoop", looped.finish(), "PDF 글꼴 정보 읽기 실패: "});
  cases.push_back({"UndecodableContent", bad_filter.finish(), "PDF 콘텐츠 읽기 실패: "});
  cases.push_back(
      {"UnbalancedArray", one_page_pdf("BT /F1 12 Tf (A) Tj ] ET"), "PDF 콘텐츠 해석 실패: "});
  cases.push_back(
      {"UnterminatedString", one_page_pdf("BT /F1 12 Tf (A Tj ET"), "PDF 콘텐츠 해석 실패: "});
  for (const auto& c : cases) {
    auto text = extract_pdf_text(c.pdf);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().kind(), CoreErrorKind::Format) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.error().detail().rfind(c.prefix, 0), 0u)
        << c.name << ": " << text.error().detail();
    // Something must follow the prefix, so that the underlying cause reaches the caller and not
    // just the name of the step.
    EXPECT_GT(text.error().detail().size(), c.prefix.size()) << c.name;
  }
}

// Deflates `prefix` followed by `spaces` spaces, fed in pieces so that they are never held whole.
std::string deflated_with_spaces(const std::string& prefix, std::size_t spaces) {
  // Zeroing the struct leaves the allocator fields null, which makes zlib use its default
  // allocator; deflateInit reads them.
  z_stream z{};
  deflateInit(&z, 1);
  std::string out;
  std::string chunk(std::size_t{1} << 20, ' ');
  char buffer[1 << 16];
  auto feed = [&](const std::string& data, int flush) {
    // zlib declares next_in without const, though deflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // A completely filled buffer means that more output may be waiting, so deflate is called
    // again. Space left over means that it has taken all of the input, and data may then be
    // replaced or resized by the caller.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(prefix, Z_NO_FLUSH);
  // The chunk shrinks only for a last partial piece. 65 MiB takes 65 full chunks; 1.5 MiB would
  // take one full chunk and then one of half the size.
  for (std::size_t left = spaces; left > 0; left -= std::min(left, chunk.size())) {
    if (left < chunk.size()) chunk.resize(left);
    feed(chunk, Z_NO_FLUSH);
  }
  // No new input, but Z_FINISH makes deflate write out what it still holds and close the stream
  // with its checksum.
  feed("", Z_FINISH);
  deflateEnd(&z);
  return out;
}

TEST(ExtractText, ContentThatInflatesPastTheCapIsRefused) {
  // 65 MiB of spaces packed into some 64 KiB: more than one page's content may hold.
  PdfBuilder b;
  auto f = b.simple_font();
  // The content starts with a valid, readable "A" and goes on with spaces, which are harmless
  // between operators, so the size alone can cause the refusal.
  auto content = b.writer().add_stream(
      pdf::Dict{{"Filter", pdf::name("FlateDecode")}},
      as_bytes(deflated_with_spaces("BT /F1 12 Tf (A) Tj ET", std::size_t{65} << 20)));
  b.add_page(pdf::Dict{{"Type", pdf::name("Page")},
                       {"Parent", pdf::ref(b.pages_node())},
                       {"Resources", PdfBuilder::fonts({f})},
                       {"Contents", pdf::ref(content)}});
  auto text = extract_pdf_text(b.finish());
  ASSERT_FALSE(text.ok());
  // Passing the cap is reported as a failure to read the content, with the same prefix as a stream
  // that cannot be decoded.
  EXPECT_EQ(text.error().detail().rfind("PDF 콘텐츠 읽기 실패: ", 0), 0u) << text.error().detail();
}

// One map and one string decoded with it. The body goes inside wrap_cmap, shown holds raw code
// bytes, and expected is UTF-8. code_lengths lists the code sizes in the order they are tried,
// shortest first; for the simple fonts here it is {1} when the map declares no codespace.
struct CMapCase {
  const char* name;
  std::string body;
  bool type0;
  std::string shown;
  std::string expected;
  std::vector<std::size_t> code_lengths;
};

class CharacterMap : public ::testing::TestWithParam<CMapCase> {};

TEST_P(CharacterMap, DecodesTheShownBytes) {
  const auto& c = GetParam();
  auto decoder = parse_to_unicode_map(wrap_cmap(c.body), c.type0);
  ASSERT_TRUE(decoder.ok());
  EXPECT_EQ(decoder->code_lengths, c.code_lengths);
  std::string out;
  // A code without an entry passes through byte by byte in a simple font: with codes 81 40, 81
  // maps to X and 40 stays "@". In a composite font it becomes U+FFFD, as does a lone byte left at
  // the end: 00 41 00 42 00 gives A and two replacements.
  decode_pdf_string(&*decoder, c.shown, out);
  EXPECT_EQ(out, c.expected);
}

// Destinations count up from the range's start and stop at the width of the number: <0000> to
// <0002> from FFFE maps two codes, and the third would need 10000, so it stays unmapped. For an
// array destination, counting goes on from its first element, so [<0058> <0041>] gives X, Y, Z.
// The four bad lines have reversed ends, ends of unequal length, nine-byte codes, and a space
// inside a code. A line yields one entry, so the pair for <42> on the shared line is lost, and a
// body with bare carriage returns is a single line whose entries go unread.
INSTANTIATE_TEST_SUITE_P(
    Maps, CharacterMap,
    ::testing::Values(
        // The two-byte codespace is listed first, yet one-byte codes are tried first.
        CMapCase{"CodespaceOrder",
                 "2 begincodespacerange\n<8140> <FEFE>\n<00> <FF>\nendcodespacerange\n"
                 "2 beginbfchar\n<81> <0058>\n<8140> <0059>\nendbfchar",
                 false,
                 "\x81\x40",
                 "X@",
                 {1, 2}},
        CMapCase{"RangeStopsWhereTheDestinationOverflows",
                 "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                 "1 beginbfrange\n<0000> <0002> <FFFE>\nendbfrange",
                 false,
                 std::string("\0\0\0\x01\0\x02", 6),
                 "\xEF\xBF\xBE\xEF\xBF\xBF" + std::string("\0\x02", 2),
                 {2}},
        CMapCase{"RangeDestinationArrayIncrementsItsFirstElement",
                 "1 beginbfrange\n<41> <43> [<0058> <0041>]\nendbfrange",
                 false,
                 "ABC",
                 "XYZ",
                 {1}},
        CMapCase{"BadRangeLinesAddNothing",
                 "4 beginbfrange\n<43> <41> <0058>\n<41> <0043> <0058>\n"
                 "<414141414141414141> <414141414141414142> <0058>\n<4 1> <43> <0058>\nendbfrange",
                 false,
                 "ABC",
                 "ABC",
                 {1}},
        CMapCase{"CountBeforeKeywordAndOneEntryPerLine",
                 "2 beginbfchar\n<41> <0061> <42> <0062>\nendbfchar",
                 false,
                 "AB",
                 "aB",
                 {1}},
        CMapCase{"CarriageReturnOnlyLinesAreOneLine",
                 "\r1 beginbfchar\r<41> <0061>\rendbfchar\r",
                 false,
                 "A",
                 "A",
                 {1}},
        CMapCase{"CarriageReturnLineFeedLines",
                 "1 beginbfchar\r\n<41> <0061>\r\nendbfchar\r\n",
                 false,
                 "A",
                 "a",
                 {1}},
        CMapCase{"EntriesOutsideASectionAreIgnored", "<41> <0061>", false, "A", "A", {1}},
        CMapCase{"SurrogatePairsAndUnpairedSurrogates",
                 "2 beginbfchar\n<41> <D83DDE00>\n<42> <D800>\nendbfchar",
                 false,
                 "AB",
                 "\xF0\x9F\x98\x80\xEF\xBF\xBD",
                 {1}},
        CMapCase{"CompositeFontUnmappedCodesGiveReplacement",
                 "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                 "1 beginbfchar\n<0041> <0041>\nendbfchar",
                 true,
                 std::string("\0A\0B\0", 5),
                 "A\xEF\xBF\xBD\xEF\xBF\xBD",
                 {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharacterMap, RangesAreCappedPerMap) {
  struct Case {
    const char* name;
    std::string range;
    bool accepted;
  };
  // 000000 to 01FFFF is 131072 codes, exactly the cap, and 020000 adds one more. For the
  // eight-byte range, last minus first plus one wraps to 0 in 64 bits, so a size computed that way
  // would slip under the cap. The destinations are four bytes wide because a two-byte one would
  // overflow after 65536 entries and end the range early.
  for (const auto& c : {
           Case{"AtTheCap", "<000000> <01FFFF> <00000000>", true},
           Case{"PastTheCap", "<000000> <020000> <00000000>", false},
           Case{"WholeEightByteSpace", "<0000000000000000> <FFFFFFFFFFFFFFFF> <0000000000000000>",
                false},
       }) {
    auto decoder =
        parse_to_unicode_map(wrap_cmap("1 beginbfrange\n" + c.range + "\nendbfrange"), false);
    ASSERT_EQ(decoder.ok(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(decoder->char_map.size(), kMaxCharMapEntries) << c.name;
    } else {
      EXPECT_EQ(decoder.error(), CoreError::format(kMappingRefused)) << c.name;
    }
  }
}

// The cap limits the entries processed, not the distinct ones kept. Two lines of 65536 reach
// 131072 and pass, though the second rewrites the same keys; a third line with a single code makes
// 131073 and is refused.
TEST(CharacterMap, RepeatedLinesCountAgainstTheCap) {
  std::string body = "2 beginbfrange\n<0000> <FFFF> <0000>\n<0000> <FFFF> <0000>\nendbfrange";
  auto twice = parse_to_unicode_map(wrap_cmap(body), false);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->char_map.size(), 65536u);
  body =
      "3 beginbfrange\n<0000> <FFFF> <0000>\n<0000> <FFFF> <0000>\n<0000> <0000> "
      "<0000>\nendbfrange";
  EXPECT_FALSE(parse_to_unicode_map(wrap_cmap(body), false).ok());
}

// Going past the cap refuses the whole document. It does not fall back to the default decoder, as
// a ToUnicode entry that cannot be read as a map does.
TEST(CharacterMap, AFontPastTheCapRefusesTheDocument) {
  PdfBuilder b;
  auto huge = b.simple_font(wrap_cmap(
      "1 beginbfrange\n<0000000000000000> <FFFFFFFFFFFFFFFF> <0000000000000000>\nendbfrange"));
  auto plain = b.simple_font();
  // The crafted font is never used, yet every font of the page is read.
  b.page({"BT /F2 12 Tf (Hello) Tj ET"}, PdfBuilder::fonts({plain, huge}));
  auto text = extract_pdf_text(b.finish());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().detail(), kMappingRefused);
}

TEST(CharacterMap, MapsOfOneDocumentShareOneBudget) {
  // Each map sits at the per-map cap; together they pass what one document may hold.
  PdfBuilder b;
  std::vector<std::uint32_t> fonts;
  // The quotient is how many full maps fit into the document's budget, so one more is the smallest
  // count that must pass it, whatever the two constants are.
  std::size_t count = kMaxCharMapEntriesPerDocument / kMaxCharMapEntries + 1;
  // The index goes into a trailing "%" comment, which ends at the newline that wrap_cmap adds. It
  // keeps the map texts different, so that equal content cannot make them count as one map.
  for (std::size_t i = 0; i < count; ++i) {
    fonts.push_back(b.simple_font(wrap_cmap(
        "1 beginbfrange\n<000000> <01FFFF> <00000000>\nendbfrange\n%" + std::to_string(i))));
  }
  b.page({"BT /F1 12 Tf (Hello) Tj ET"}, PdfBuilder::fonts(fonts));
  auto text = extract_pdf_text(b.finish());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().detail(), kMappingRefused);
}

TEST(CharacterMap, AnUnreadableMapGivesTheDefaultDecoder) {
  PdfBuilder b;
  // ToUnicode is a name here and not a stream, so there is no map to parse. The font then reads
  // bytes as Latin-1, and octal 351 gives é.
  auto font = b.writer().add(pdf::Dict{{"Type", pdf::name("Font")},
                                       {"Subtype", pdf::name("Type1")},
                                       {"ToUnicode", pdf::name("Identity-H")}});
  b.page({"BT /F1 12 Tf (caf\\351) Tj ET"}, PdfBuilder::fonts({font}));
  EXPECT_EQ(text_of(b.finish()), "café");
}

TEST(Layout, RecordsEveryStringOperand) {
  auto doc = load_pdf_document(
      one_page_pdf("BT /F1 12 Tf (Hello) Tj (World) Tj 0 -14 Td [(A) -120 (B)] TJ (C) ' ET"));
  ASSERT_TRUE(doc.ok());
  auto layout = build_pdf_text_layout(*doc);
  ASSERT_TRUE(layout.ok());
  // The layout ends each show operator with a newline and ignores spacing: World starts a new line
  // without any move, and the -120 inside TJ adds no space, where extract_pdf_text would give "A
  // B".
  EXPECT_EQ(layout->text, "Hello\nWorld\nAB\nC\n");
  struct Expected {
    PdfSegmentKind kind;
    std::size_t element;
    std::string text;
    std::size_t op;
    std::size_t start, end;
  };
  // Operators are counted from 0 with BT, so Tf is 1, the two Tj are 2 and 3, Td is 4, TJ is 5 and
  // the apostrophe is 6. The element index counts numbers too, which puts B at 2. start and end
  // are half-open offsets into the layout text: Hello covers 0 to 5, its newline sits at 5, and
  // World starts at 6. A and B touch at 13 because they share one operator.
  std::vector<Expected> expected{{PdfSegmentKind::LastOperand, 0, "Hello", 2, 0, 5},
                                 {PdfSegmentKind::LastOperand, 0, "World", 3, 6, 11},
                                 {PdfSegmentKind::ArrayElement, 0, "A", 5, 12, 13},
                                 {PdfSegmentKind::ArrayElement, 2, "B", 5, 13, 14},
                                 {PdfSegmentKind::LastOperand, 0, "C", 6, 15, 16}};
  ASSERT_EQ(layout->segments.size(), expected.size());
  ASSERT_EQ(layout->pages.size(), 1u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& s = layout->segments[i];
    EXPECT_EQ(s.kind, expected[i].kind) << i;
    // The index has a meaning only for strings inside a TJ array; for the other kind the table's 0
    // is a filler and is not compared.
    if (s.kind == PdfSegmentKind::ArrayElement) {
      EXPECT_EQ(s.element_index, expected[i].element) << i;
    }
    EXPECT_EQ(s.text, expected[i].text) << i;
    EXPECT_EQ(s.operation_index, expected[i].op) << i;
    EXPECT_EQ(s.start, expected[i].start) << i;
    EXPECT_EQ(s.end, expected[i].end) << i;
    EXPECT_EQ(s.page_id, layout->pages[0].page_id) << i;
  }
  // operation_index must lead back into the page's own operation list, here to the TJ that holds A
  // and B.
  EXPECT_EQ(layout->pages[0].operations[expected[2].op].op, "TJ");
}

TEST(Layout, ReadsStringBytesAsLatin1WithoutFonts) {
  std::string cmap = wrap_cmap("1 beginbfchar\n<41> <005A>\nendbfchar");
  PdfBuilder b;
  auto f = b.simple_font(cmap);
  b.page({"BT /F1 12 Tf (A\\351) Tj ET"}, PdfBuilder::fonts({f}));
  auto doc = load_pdf_document(b.finish());
  ASSERT_TRUE(doc.ok());
  auto layout = build_pdf_text_layout(*doc);
  ASSERT_TRUE(layout.ok());
  // The font's map would turn A into Z; the layout ignores it and keeps the A.
  EXPECT_EQ(layout->text, "A\xC3\xA9\n");
  ASSERT_EQ(layout->segments.size(), 1u);
  // Offsets count bytes of the UTF-8 text. A takes one and é two, so the end is 3 although the PDF
  // string has two bytes.
  EXPECT_EQ(layout->segments[0].end, 3u);
}

TEST(ResidualHits, FindsValuesInPageTextAndStreams) {
  PdfBuilder b;
  auto f = b.simple_font();
  std::string drawing;
  for (int i = 0; i < 20; ++i) drawing += "0 0 m 10 10 l S\n";
  // page() returns the page's object number, and its single content stream is the object just
  // before it.
  auto page_stream_number = b.page({"BT /F1 12 Tf (Account Secret42 here) Tj ET\n" + drawing},
                                   PdfBuilder::fonts({f}), /*flate=*/true) -
                            1;
  auto metadata = b.writer().add_stream(pdf::Dict{{"Type", pdf::name("Metadata")}},
                                        as_bytes("<x>Only-In-Metadata</x>"));
  auto pdf_bytes = b.finish();
  ASSERT_EQ(pdf_bytes.end(), std::search(pdf_bytes.begin(), pdf_bytes.end(), "Secret42",
                                         "Secret42" + 8));  // compressed on disk

  // Hits come place by place, the page text first and then the streams, so a value shown on the
  // page is reported twice: once as text and once in the stream that holds it. A value found
  // nowhere adds nothing.
  auto hits = pdf_residual_hits(pdf_bytes, {"Secret42", "Only-In-Metadata", "Absent"});
  ASSERT_TRUE(hits.ok());
  std::string page_stream = "스트림 객체 " + std::to_string(page_stream_number) + " 0";
  std::string metadata_stream = "스트림 객체 " + std::to_string(metadata) + " 0";
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].place, "페이지 텍스트");
  EXPECT_EQ((*hits)[0].value, "Secret42");
  EXPECT_EQ((*hits)[1].place, page_stream);
  EXPECT_EQ((*hits)[1].value, "Secret42");
  EXPECT_EQ((*hits)[2].place, metadata_stream);
  EXPECT_EQ((*hits)[2].value, "Only-In-Metadata");

  // An empty value matches in whatever is searched, so its hits list the places that the search
  // looks at for it.
  auto empty = pdf_residual_hits(pdf_bytes, {""});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 3u);  // the page text and both streams
  EXPECT_EQ((*empty)[2].place, metadata_stream);
}

// Builds the place string as the search reports it: prefix, object number, space, generation. The
// prefix has to bring its own trailing space.
std::string place_of(std::string_view prefix, QPDFObjectHandle object) {
  return std::string(prefix) + std::to_string(object.getObjGen().getObj()) + " " +
         std::to_string(object.getObjGen().getGen());
}

// size goes in as the room available and comes back as the length written, so the string starts at
// the worst case and is cut afterwards.
std::string deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// The handle refers to the page inside q and is no copy, so changes made through it end up in the
// written file.
QPDFObjectHandle first_page(QPDF& q) {
  QPDFObjectHandle page = q.getAllPages().at(0);
  return page;
}

// A page showing "Public text", changed through qpdf and written again without touching any
// stream's data.
Bytes edited_pdf(const std::function<void(QPDF&, QPDFObjectHandle)>& edit) {
  Bytes base = one_page_pdf("BT /F1 12 Tf (Public text) Tj ET");
  // qpdf reads from this buffer without copying it, so it is declared before q and outlives it.
  std::string data(base.begin(), base.end());
  QPDF q;
  q.processMemoryFile("base", data.data(), data.size());
  edit(q, first_page(q));
  QPDFWriter w(q);
  w.setOutputMemory();
  // With compression and decoding both off, the writer keeps the filters and stored bytes that an
  // edit set up, including data that does not decode.
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  // Gives the file a fixed /ID, which the identifier case below looks for by its first bytes.
  w.setStaticID(true);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

// An image XObject /Im<n> of the page with the given stored bytes and filters.
void add_image(QPDF& q, QPDFObjectHandle page, int n, const std::string& stored,
               const std::string& filters) {
  auto image = q.newStream();
  // The bytes are stored as given and not encoded here, so the caller has to make them agree with
  // the filters, or disagree on purpose. filters is PDF syntax, either one name or an array.
  image.replaceStreamData(stored, QPDFObjectHandle::parse(filters), QPDFObjectHandle::newNull());
  auto dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(1));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(1));
  auto resources = page.getKey("/Resources");
  // The dictionary is created once; replacing it on a later call would drop the images added
  // before.
  if (!resources.hasKey("/XObject")) {
    resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  }
  resources.getKey("/XObject").replaceKey("/Im" + std::to_string(n), image);
}

// Looks the image up by name in a reopened file, because the writer may give objects new numbers
// and those from the edit no longer apply.
QPDFObjectHandle image_of(QPDF& q, int n) {
  return first_page(q).getKey("/Resources").getKey("/XObject").getKey("/Im" + std::to_string(n));
}

// Values that the page text and the decoded streams do not show: strings of other objects, and
// streams whose data cannot be decoded. Whatever the older places find comes first.
TEST(ResidualHits, FindsValuesOutsideThePagesAndFlagsStreamsThatCannotBeChecked) {
  const std::string kUnchecked = "확인할 수 없는 스트림 객체 ";
  const std::string kString = "문자열 객체 ";
  const std::string kStream = "스트림 객체 ";
  // Opens with the JPEG start marker, so it looks like image data although it decodes to nothing.
  const std::string kJpegLike = std::string("\xff\xd8\xff\xe0", 4) + "pixels";
  struct Case {
    std::string name;
    std::function<void(QPDF&, QPDFObjectHandle)> edit;
    std::vector<std::string> values;
    // The expected (place, value) pairs, read from the written file.
    std::function<std::vector<std::pair<std::string, std::string>>(QPDF&)> expected;
  };
  const std::vector<Case> cases = {
      {"title in the document information, UTF-16",
       [](QPDF& q, QPDFObjectHandle) {
         auto info = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
         // Korean text is stored as UTF-16, so its UTF-8 bytes do not occur in the file, and the
         // string has to be decoded before it is compared.
         info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString("기밀 계약 Public"));
         info.replaceKey("/Author", QPDFObjectHandle::newString("Jordan Avery"));
         q.getTrailer().replaceKey("/Info", info);
       },
       {"기밀 계약", "Jordan Avery", "Public", "Absent"},
       [&](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         auto info = place_of(kString, q.getTrailer().getKey("/Info"));
         auto content = place_of(kStream, first_page(q).getKey("/Contents"));
         // Title and Author sit in one object, so they share a place. Within a place the hits
         // follow the order of the values asked for, which puts Public last.
         return {{"페이지 텍스트", "Public"},
                 {content, "Public"},
                 {info, "기밀 계약"},
                 {info, "Jordan Avery"},
                 {info, "Public"}};
       }},
      {"the file identifier is bytes, not text",
       [](QPDF&, QPDFObjectHandle) {},
       {"1AY&SX"},  // the first bytes of qpdf's static identifier
       [](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         auto id = q.getTrailer().getKey("/ID").getArrayItem(0).getStringValue();
         // Shows that the bytes really are in the file, so the empty result means that the
         // identifier is left out of the search.
         EXPECT_EQ(id.find("1AY&SX"), 0u);
         return {};
       }},
      {"document information written in the trailer itself",
       [](QPDF& q, QPDFObjectHandle) {
         // This dictionary stays direct, so it has no object number, and the hit is reported under
         // the trailer's fixed name.
         auto info = QPDFObjectHandle::newDictionary();
         info.replaceKey("/Subject", QPDFObjectHandle::newString("Project Nightjar"));
         q.getTrailer().replaceKey("/Info", info);
       },
       {"Nightjar"},
       [](QPDF&) -> std::vector<std::pair<std::string, std::string>> {
         return {{"트레일러의 문자열 객체", "Nightjar"}};
       }},
      {"annotation contents",
       [](QPDF& q, QPDFObjectHandle page) {
         // Made indirect so that it has an object number of its own for place_of to name.
         auto note = q.makeIndirectObject(
             QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] "
                                     "/Contents (Card 4929-1234-5678) >>"));
         page.replaceKey("/Annots", QPDFObjectHandle::newArray({note}));
       },
       {"4929-1234-5678"},
       [&](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         auto note = first_page(q).getKey("/Annots").getArrayItem(0);
         return {{place_of(kString, note), "4929-1234-5678"}};
       }},
      {"Flate data that does not inflate",
       [](QPDF& q, QPDFObjectHandle page) {
         add_image(q, page, 1, "this is not deflated", "/FlateDecode");
       },
       {"Secret42", "deflated", ""},
       [&](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         // Secret42 is not in the stored bytes, but data that would not inflate cannot prove it
         // absent, so it is reported under the unchecked place. Values that the stored bytes do
         // show are plain stream hits and are not flagged as well.
         auto content = place_of(kStream, first_page(q).getKey("/Contents"));
         auto image = image_of(q, 1);
         // The stored bytes are read as they are, so a value in them is found there; the
         // empty value keeps to the page text and the streams.
         return {{"페이지 텍스트", ""},
                 {content, ""},
                 {place_of(kStream, image), "deflated"},
                 {place_of(kStream, image), ""},
                 {place_of(kUnchecked, image), "Secret42"}};
       }},
      {"a filter no reader knows",
       [](QPDF& q, QPDFObjectHandle page) {
         // The value is there but deflated, so the stored bytes do not show it, and with an
         // unknown filter the result must be "cannot be checked" and not silence.
         add_image(q, page, 1, deflated("Secret42"), "/VantropeDecode");
       },
       {"Secret42"},
       [&](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         return {{place_of(kUnchecked, image_of(q, 1)), "Secret42"}};
       }},
      {"image codecs: pixels hold no text, Flate in front of them is undone",
       [&](QPDF& q, QPDFObjectHandle page) {
         // Filters are undone from left to right. Images 1 and 3 end at an image codec with
         // nothing found, so they give no hit; /Fl is the short name of FlateDecode. Image 2 shows
         // the value once Flate is undone. Image 4 fails in Flate, and image 5 has Flate behind a
         // codec that is not decoded, so both are reported as unchecked.
         add_image(q, page, 1, kJpegLike, "/DCTDecode");
         add_image(q, page, 2, deflated(kJpegLike + " Secret42"), "[/FlateDecode /DCTDecode]");
         add_image(q, page, 3, deflated("bitmap"), "[/Fl /JBIG2Decode]");
         add_image(q, page, 4, "not deflated", "[/FlateDecode /CCITTFaxDecode]");
         add_image(q, page, 5, kJpegLike, "[/DCTDecode /FlateDecode]");
       },
       {"Secret42"},
       [&](QPDF& q) -> std::vector<std::pair<std::string, std::string>> {
         return {{place_of(kStream, image_of(q, 2)), "Secret42"},
                 {place_of(kUnchecked, image_of(q, 4)), "Secret42"},
                 {place_of(kUnchecked, image_of(q, 5)), "Secret42"}};
       }},
  };
  for (const Case& c : cases) {
    Bytes bytes = edited_pdf(c.edit);
    auto hits = pdf_residual_hits(bytes, c.values);
    ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().detail();
    std::string data(bytes.begin(), bytes.end());
    QPDF q;
    q.processMemoryFile("written", data.data(), data.size());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& hit : *hits) got.emplace_back(hit.place, hit.value);
    // Compares whole lists, so an extra hit, a missing one or a different order fails the case.
    EXPECT_EQ(got, c.expected(q)) << c.name;
  }
}

// A form XObject holding `content`, with `resources` (PDF text) when given; drawn by the page
// as /Fm<n> when `drawn`.
QPDFObjectHandle add_form(QPDF& q, QPDFObjectHandle page, int n, const std::string& content,
                          const std::string& resources = "", bool drawn = true) {
  auto form = q.newStream(content);
  auto dict = form.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
  // Without the key, the form's font names are looked up in the page's resources, which several
  // cases below depend on.
  if (!resources.empty()) dict.replaceKey("/Resources", QPDFObjectHandle::parse(resources));
  auto page_resources = page.getKey("/Resources");
  if (!page_resources.hasKey("/XObject")) {
    page_resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  }
  const std::string name = "/Fm" + std::to_string(n);
  // A form that is not drawn is still listed here, which keeps it reachable, so the writer does
  // not drop it from the file.
  page_resources.getKey("/XObject").replaceKey(name, form);
  if (drawn) {
    auto contents = page.getKey("/Contents");
    // The content is decoded and copied before it is replaced, and goes back with null filters
    // because it is now plain. The Do operator lands after the page's own ET.
    auto data = contents.getStreamData(qpdf_dl_generalized);
    std::string shown(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    contents.replaceStreamData(shown + "\n" + name + " Do", QPDFObjectHandle::newNull(),
                               QPDFObjectHandle::newNull());
  }
  return form;
}

// A ToUnicode stream reading codes 01, 02, ... as the characters of `text`.
QPDFObjectHandle codes_reading(QPDF& q, const std::string& text) {
  std::string map = wrap_cmap("1 begincodespacerange\n<00> <FF>\nendcodespacerange\n" +
                              std::to_string(text.size()) + " beginbfchar\n");
  std::string entries;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "<%02X> <%04X>\n", static_cast<unsigned>(i + 1),
                  static_cast<unsigned char>(text[i]));
    entries += line;
  }
  // Puts the entries between beginbfchar and endcmap, one to a line, since the parser takes a
  // single entry from each line.
  map.insert(map.find("\nendcmap"), "\n" + entries + "endbfchar");
  return q.newStream(map);
}

// What a form draws is read as the page's own text is: kerned, in hex strings, through the
// fonts' character maps, nested, in an annotation's appearance. Its bytes need not hold the
// value; a form that no page draws shows nothing.
TEST(ResidualHits, ReadTheTextThatFormsShow) {
  const std::string kStream = "스트림 객체 ";
  struct Case {
    std::string name;
    std::function<void(QPDF&, QPDFObjectHandle)> edit;
    // Where the value is to be found: the form of that name, "annotation" for the first
    // annotation's appearance, or nowhere.
    std::string holder;
  };
  const std::vector<Case> cases = {
      {"kerned",
       [](QPDF& q, QPDFObjectHandle page) {
         // -20 is not below -100, so the pieces join without a space into "Dear Alice Smith,",
         // while the raw stream has the name split in two.
         add_form(q, page, 1, "BT /F1 12 Tf [(Dear Al) -20 (ice Smith,)] TJ ET");
       },
       "/Fm1"},
      {"in hex",
       [](QPDF& q, QPDFObjectHandle page) {
         add_form(q, page, 1, "BT /F1 12 Tf <416C69636520536D697468> Tj ET");
       },
       "/Fm1"},
      {"through the form's own font and its map",
       [](QPDF& q, QPDFObjectHandle page) {
         // G1 exists only in the form's resources, and codes 01 to 0B mean nothing without its
         // map. The map is attached afterwards because a stream has to be an indirect object and
         // cannot be written inside the parsed dictionary text.
         auto form = add_form(q, page, 1, "BT /G1 12 Tf <0102030405060708090A0B> Tj ET",
                              "<< /Font << /G1 << /Type /Font /Subtype /Type1 "
                              "/BaseFont /Courier >> >> >>");
         form.getDict()
             .getKey("/Resources")
             .getKey("/Font")
             .getKey("/G1")
             .replaceKey("/ToUnicode", codes_reading(q, "Alice Smith"));
       },
       "/Fm1"},
      {"through the page's font, the form having no resources",
       [](QPDF& q, QPDFObjectHandle page) {
         // The map goes on the page's F1, and the form has no resources, so its text can be read
         // only if the page's fonts are passed down to it.
         page.getKey("/Resources")
             .getKey("/Font")
             .getKey("/F1")
             .replaceKey("/ToUnicode", codes_reading(q, "Alice Smith"));
         add_form(q, page, 1, "BT /F1 12 Tf <0102030405060708090A0B> Tj ET");
       },
       "/Fm1"},
      {"in a form that a form draws",
       [](QPDF& q, QPDFObjectHandle page) {
         // The page does not draw this form itself; it is reached through Fm1. It is added first
         // so that the resources copied to the outer form already list it.
         add_form(q, page, 2, "BT /F1 12 Tf [(Alice) -30 ( Smith)] TJ ET", "", false);
         auto outer = add_form(q, page, 1, "/Fm2 Do");
         outer.getDict().replaceKey("/Resources", page.getKey("/Resources").shallowCopy());
       },
       "/Fm2"},
      {"in an annotation's appearance",
       [](QPDF& q, QPDFObjectHandle page) {
         // The page content does not draw this form either; the way to it is the annotation's /AP
         // and /N. The resources copied next give it F1.
         auto form = add_form(q, page, 1, "BT /F1 10 Tf [(Ali) 10 (ce Smith)] TJ ET", "", false);
         form.getDict().replaceKey("/Resources", page.getKey("/Resources").shallowCopy());
         auto note = q.makeIndirectObject(
             QPDFObjectHandle::parse("<< /Type /Annot /Subtype /FreeText /Rect [0 0 100 20] >>"));
         auto appearance = QPDFObjectHandle::newDictionary();
         appearance.replaceKey("/N", form);
         note.replaceKey("/AP", appearance);
         page.replaceKey("/Annots", QPDFObjectHandle::newArray({note}));
       },
       "annotation"},
      {"in a form that nothing draws",
       [](QPDF& q, QPDFObjectHandle page) {
         // Being listed in the resources is not enough to be shown, and the kerning keeps the name
         // out of the raw bytes too, so nothing is reported.
         add_form(q, page, 1, "BT /F1 12 Tf [(Alice) -30 ( Smith)] TJ ET", "", false);
       },
       ""},
      {"in a form that draws itself",
       [](QPDF& q, QPDFObjectHandle page) {
         // The shared resources let the form find itself under Fm1. Following it must stop, and
         // its text must be reported once.
         auto form = add_form(q, page, 1, "BT /F1 12 Tf [(Alice) -30 ( Smith)] TJ ET /Fm1 Do");
         form.getDict().replaceKey("/Resources", page.getKey("/Resources"));
       },
       "/Fm1"},
  };
  for (const Case& c : cases) {
    Bytes bytes = edited_pdf(c.edit);
    auto hits = pdf_residual_hits(bytes, {"Alice Smith", "Absent"});
    ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().detail();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& hit : *hits) got.emplace_back(hit.place, hit.value);
    std::vector<std::pair<std::string, std::string>> expected;
    if (!c.holder.empty()) {
      std::string data(bytes.begin(), bytes.end());
      QPDF q;
      q.processMemoryFile("written", data.data(), data.size());
      auto page = first_page(q);
      auto holder = c.holder == "annotation"
                        ? page.getKey("/Annots").getArrayItem(0).getKey("/AP").getKey("/N")
                        : page.getKey("/Resources").getKey("/XObject").getKey(c.holder);
      // The hit names the stream of the form that holds the text, not the form or page that draws
      // it, and there is no separate page text hit.
      expected.emplace_back(place_of(kStream, holder), "Alice Smith");
    }
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(SmallConversions, Table) {
  EXPECT_EQ(latin1_to_text(std::string("a\xe9\xff", 3)), "a\xC3\xA9\xC3\xBF");
  // 00 41 is A and AC 00 is one Hangul syllable; the odd byte left at the end is dropped.
  EXPECT_EQ(utf16be_to_text(std::string("\0A\xAC\x00\x01", 5)), "A\xEA\xB0\x80");
  // DC00 is a low surrogate without its high half, so it becomes U+FFFD. The expected literal is
  // split because an A right after \xBD would be read as part of the hex escape.
  EXPECT_EQ(utf16be_to_text(std::string("\xDC\x00\0A", 4)),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(hex_to_bytes("4a6B"), "Jk");
  // Digits are taken in pairs, and a pair with a bad digit is skipped whole: "4g" is dropped and
  // "41" gives A.
  EXPECT_EQ(hex_to_bytes("4g41"), "A");
  // The no-break space and the ideographic space count as white space, so the run between a and b
  // becomes one space, and the ends are trimmed.
  EXPECT_EQ(collapse_whitespace("\n  a\u00a0\u3000b \n"), "a b");
}

}  // namespace
}  // namespace vantrope::formats
