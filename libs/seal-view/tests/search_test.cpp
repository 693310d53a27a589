// Search over PDFs through the engine and over the lines of composed renditions.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantrope/seal-view/compose.hpp"
#include "vantrope/seal-view/search.hpp"

namespace vantrope::view {
namespace {

namespace tp = test_pdf;
using testing::as_pdf;

// The tests compare the whole displayed message with this text, so a change of its wording in the
// library has to be made here too.
const std::string kTooShort = "렌더 실패: 검색어는 2자 이상이어야 합니다";

// A failed search is recorded with EXPECT, which lets the test run on, and comes back as an empty
// list. Callers therefore assert the size before they index, and a test that expects no hits still
// fails when the search itself failed.
std::vector<SearchHit> pdf_hits(const std::string& pdf, std::string_view query) {
  auto hits = search_document(as_pdf(pdf), query);
  EXPECT_TRUE(hits.ok()) << hits.error().display();
  return hits.ok() ? *hits : std::vector<SearchHit>{};
}

// A 600 x 800 point page; Courier glyphs are 12 points wide at size 20.
std::string page_with(const std::vector<tp::Text>& runs) {
  // Each run is x, baseline y, font size and text, with y counted up from the bottom of the page
  // as PDF does. Hits count down from the top, so a baseline at y 700 lies 100 points down.
  return tp::document({tp::page("0 0 600 800", tp::text_content(runs))});
}

TEST(SearchDocument, HitsAreFractionsOfThePage) {
  const auto hits = pdf_hits(page_with({{60, 700, 20, "Hello World"}}), "hello");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page, 0);
  EXPECT_NEAR(hits[0].left, 0.1f, 1e-5);   // x = 60
  EXPECT_NEAR(hits[0].width, 0.1f, 1e-5);  // 60 to 120
  // Top above the baseline, bottom below it; y measured from the top of the page.
  EXPECT_GT(hits[0].top, (800.0f - 720.0f) / 800.0f);
  // The top edge must lie between 5 and 20 points above the baseline, 0.1 to 0.11875 of the page
  // height. A range is used because the exact edge depends on the font's box.
  EXPECT_LT(hits[0].top, (800.0f - 705.0f) / 800.0f);
  EXPECT_GT(hits[0].top + hits[0].height, (800.0f - 700.0f) / 800.0f);
}

TEST(SearchDocument, CaseIgnoredAndQueryTrimmed) {
  const std::string pdf = tp::document(
      {tp::page("0 0 600 800", tp::text_content({{60, 700, 20, "ANNUAL REPORT"}})),
       tp::page("0 0 600 800", tp::text_content({{60, 700, 20, "annual report, annual"}}))});
  // The blanks and the tab around the query must go before matching: with them it would not match
  // at the start of either page's text.
  const auto hits = pdf_hits(pdf, "  Annual \t");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].page, 0);
  EXPECT_EQ(hits[1].page, 1);
  EXPECT_EQ(hits[2].page, 1);
  // Hits on one page come in text order: the second "annual" starts 15 characters on, at x 60 + 15
  // * 12 = 240, so its left is 0.4 against 0.1.
  EXPECT_LT(hits[1].left, hits[2].left);
  // A query without a match is a success with an empty list, not an error.
  EXPECT_TRUE(pdf_hits(pdf, "quarterly").empty());
}

// The blank in the query has to match the break between the two lines. One rectangle could not
// cover both parts without taking in unrelated text, so the single match yields two hits.
TEST(SearchDocument, MatchAcrossALineBreakGivesOneHitPerLine) {
  const auto hits =
      pdf_hits(page_with({{60, 700, 20, "total World"}, {60, 670, 20, "next page"}}), "world next");
  ASSERT_EQ(hits.size(), 2u);
  // "World" follows six characters, so it starts at 60 + 6 * 12 = 132.
  EXPECT_NEAR(hits[0].left, 132.0f / 600.0f, 1e-5);
  EXPECT_NEAR(hits[1].left, 0.1f, 1e-5);
  EXPECT_NEAR(hits[1].width, 48.0f / 600.0f, 1e-5);
  EXPECT_GT(hits[1].top, hits[0].top);
}

TEST(SearchDocument, RectanglesAreCutToThePage) {
  // The word runs from x -30 to 30, so only its right half is on the page: the left becomes 0 and
  // the width 30 points, not 60. With the baseline 5 points below the upper edge, the top is cut
  // as well.
  const auto hits = pdf_hits(page_with({{-30, 795, 20, "Hello"}}), "hello");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].left, 0.0f);
  EXPECT_NEAR(hits[0].width, 30.0f / 600.0f, 1e-5);
  EXPECT_EQ(hits[0].top, 0.0f);
  EXPECT_LE(hits[0].top + hits[0].height, 1.0f);
}

TEST(SearchDocument, StopsAtThreeHundredInPageOrder) {
  // 100 occurrences on each of five pages.
  std::vector<tp::Page> pages;
  // The words are 10 * 10 * 5 = 500 in number, well over the cap. At size 10 a line is 49 * 6 =
  // 294 points wide and the last baseline is at 544, so no occurrence falls outside the page.
  for (int p = 0; p < 5; ++p) {
    std::vector<tp::Text> runs;
    for (int line = 0; line < 10; ++line) {
      runs.push_back(
          {20, 760.0 - line * 24, 10, "seal seal seal seal seal seal seal seal seal seal"});
    }
    pages.push_back(tp::page("0 0 600 800", tp::text_content(runs)));
  }
  const auto hits = pdf_hits(tp::document(pages), "seal");
  ASSERT_EQ(hits.size(), 300u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The 300 hits must fill pages 0, 1 and 2 with 100 each; hits 0 to 99 give 0 and hit 299 gives
    // 2.
    ASSERT_EQ(hits[i].page, i / 100) << i;
  }
}

// "needle" in Courier 20 at x 60 to 132 on a baseline at y 300 of a 600 x 400 page: each
// quarter turn clockwise carries it round the displayed page. Along the word the position is
// exact; across it the box covers the baseline and at least half the font size above it.
TEST(SearchDocument, RectanglesFollowThePageRotation) {
  struct Case {
    std::string rotate;
    bool along_x;                    // the word runs left to right (else top to bottom)
    float start, length;             // along the word, as a fraction of that side
    float baseline, above_baseline;  // across it: where the baseline and 10 points above lie
  };
  // Worked for /Rotate 90: the page's left side becomes the top and its bottom becomes the left,
  // so x 60 is 60 of 600 down and the baseline is 300 of 400 across, with the glyphs reaching
  // towards 310. A half turn measures from the opposite sides, so the word starts at 600 - 132 =
  // 468. A turn of -90 must equal one of 270.
  const std::vector<Case> cases = {
      {"", true, 60.0f / 600, 72.0f / 600, 100.0f / 400, 90.0f / 400},
      {"/Rotate 90", false, 60.0f / 600, 72.0f / 600, 300.0f / 400, 310.0f / 400},
      {"/Rotate 180", true, 468.0f / 600, 72.0f / 600, 300.0f / 400, 310.0f / 400},
      {"/Rotate 270", false, 468.0f / 600, 72.0f / 600, 100.0f / 400, 90.0f / 400},
      {"/Rotate -90", false, 468.0f / 600, 72.0f / 600, 100.0f / 400, 90.0f / 400},
  };
  for (const Case& c : cases) {
    const std::string pdf = tp::document(
        {tp::page("0 0 600 400", tp::text_content({{60, 300, 20, "needle"}}), c.rotate)});
    const auto hits = pdf_hits(pdf, "needle");
    ASSERT_EQ(hits.size(), 1u) << c.rotate;
    const SearchHit& h = hits[0];
    // On a quarter turn the word runs down the displayed page, so left and top, and width and
    // height, change roles. The side along the word is then 600 points in every case and the side
    // across it 400.
    const float along = c.along_x ? h.left : h.top;
    const float along_size = c.along_x ? h.width : h.height;
    const float across = c.along_x ? h.top : h.left;
    const float across_size = c.along_x ? h.height : h.width;
    EXPECT_NEAR(along, c.start, 1e-5) << c.rotate;
    EXPECT_NEAR(along_size, c.length, 1e-5) << c.rotate;
    // The glyphs reach towards smaller fractions in some rotations and larger ones in others, so
    // the two bounds are put in order first.
    const float low = std::min(c.baseline, c.above_baseline);
    const float high = std::max(c.baseline, c.above_baseline);
    EXPECT_LT(across, low) << c.rotate;
    EXPECT_GT(across + across_size, high) << c.rotate;
    // At most twice the font size across, so that a box spanning the page cannot pass merely by
    // covering the baseline.
    EXPECT_LT(across_size, 40.0f / 400) << c.rotate;
  }
}

TEST(SearchDocument, UnloadablePagesAreSkipped) {
  tp::Builder b;
  // The tree must be the second object reserved: the pages and the catalog below name it literally
  // as "2 0 R".
  const int catalog = b.reserve(), tree = b.reserve();
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  const auto good = [&] {
    const int content = b.add_stream("", tp::text_content({{60, 700, 20, "needle"}}));
    return b.add(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Resources << /Font "
        "<< /F1 " +
        std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
  };
  // The middle entry is a bare number where a page dictionary belongs, so that page cannot be
  // loaded while its neighbours can.
  const int first = good(), bogus = b.add("42"), third = good();
  // The tree is filled in last because the numbers of its kids are known only once they have been
  // added.
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(first) + " 0 R " + std::to_string(bogus) +
                  " 0 R " + std::to_string(third) + " 0 R] /Count 3 >>");
  b.set(catalog, "<< /Type /Catalog /Pages 2 0 R >>");
  const auto hits = pdf_hits(b.finish(catalog), "needle");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page, 0);
  // A skipped page keeps its place in the numbering: the third page is still 2, not 1.
  EXPECT_EQ(hits[1].page, 2);
}

TEST(SearchDocument, Errors) {
  const std::string pdf = page_with({{60, 700, 20, "ab"}});
  // The length is counted after trimming, and in characters: the last query is one letter between
  // two ideographic spaces (U+3000), seven bytes long yet too short.
  for (const std::string q : {"a", " a ", "", "   ", "\xE3\x80\x80x\xE3\x80\x80"}) {
    auto r = search_document(as_pdf(pdf), q);
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error().display(), kTooShort) << q;
  }
  EXPECT_EQ(pdf_hits(pdf, " ab ").size(), 1u);
  // The query is long enough here, so the error can only come from opening the file.
  auto junk = search_document(as_pdf("no pdf here"), "ab");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().kind, ViewErrorKind::Open);
}

// Top and height are the same fixed values for each line, since a hit takes them over from its
// line unchanged; only left and width are worked out from the text.
ComposedLine line(std::string text, float left = 0.1f, float width = 0.5f, std::uint16_t page = 0) {
  return {page, std::move(text), left, 0.25f, width, 0.0143f};
}

TEST(SearchLines, PositionsFromCharacterCounts) {
  struct Case {
    std::string name;
    std::vector<ComposedLine> lines;
    std::string query;
    std::vector<SearchHit> hits;
  };
  // A hit starts at left + start / count * width and is length / count * width wide, counted in
  // characters, not bytes: "ef" gives 0.1 + 4 / 11 * 0.5 = 0.282. In "aaaa" the search resumes
  // after a match, giving starts 0 and 2 but not 1. At left 0.999 only 0.001 of the page remains,
  // so the minimum width of 0.004 applies.
  const std::vector<Case> cases = {
      {"occurrence at character 4 of 11",
       {line("abcdefghijk")},
       "ef",
       {{0, 0.1f + 4.0f / 11.0f * 0.5f, 0.25f, 0.5f * 2.0f / 11.0f, 0.0143f}}},
      {"occurrences do not overlap",
       {line("aaaa")},
       "aa",
       {{0, 0.1f, 0.25f, 0.25f, 0.0143f}, {0, 0.1f + 0.5f * 0.5f, 0.25f, 0.25f, 0.0143f}}},
      {"smallest width at the page edge",
       {line("abc", 0.999f)},
       "ab",
       {{0, 0.999f, 0.25f, 0.004f, 0.0143f}}},
      {"case folded on both sides, in line order",
       {line("Hello WORLD", 0.1f, 0.5f, 3), line("world", 0.0f, 0.2f, 4)},
       "  World ",
       {{3, 0.1f + 6.0f / 11.0f * 0.5f, 0.25f, 0.5f * 5.0f / 11.0f, 0.0143f},
        {4, 0.0f, 0.25f, 0.2f, 0.0143f}}},
      {"two Hangul syllables are two characters",
       {line("\xEC\x95\x88\xEB\x85\x95 \xEC\x84\xB8\xEA\xB3\x84", 0.0f, 0.5f)},  // 안녕 세계
       "\xEC\x84\xB8\xEA\xB3\x84",                                               // 세계
       {{0, 3.0f / 5.0f * 0.5f, 0.25f, 2.0f / 5.0f * 0.5f, 0.0143f}}},
      {"Greek capitals find the final sigma",
       {line("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", 0.0f, 0.4f)},  // οδος
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",                      // ΟΔΟΣ
       {{0, 0.0f, 0.25f, 0.4f, 0.0143f}}},
      {"no lines", {}, "ab", {}},
      {"no match", {line("abc")}, "zz", {}},
  };
  for (const Case& c : cases) {
    auto hits = search_lines(c.lines, c.query);
    ASSERT_TRUE(hits.ok()) << c.name;
    ASSERT_EQ(hits->size(), c.hits.size()) << c.name;
    for (std::size_t i = 0; i < c.hits.size(); ++i) {
      const SearchHit& got = (*hits)[i];
      const SearchHit& want = c.hits[i];
      EXPECT_EQ(got.page, want.page) << c.name << " #" << i;
      // The expected values may be computed in another order than the library's, so the comparison
      // allows the few units of rounding that EXPECT_FLOAT_EQ grants.
      EXPECT_FLOAT_EQ(got.left, want.left) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(got.top, want.top) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(got.width, want.width) << c.name << " #" << i;
      EXPECT_FLOAT_EQ(got.height, want.height) << c.name << " #" << i;
    }
  }
}

TEST(SearchLines, CapAndShortQueries) {
  // Two occurrences in each of 250 lines make 500, so the cap cuts the list at 300, the same limit
  // as for PDFs.
  std::vector<ComposedLine> lines(250, line("seal and seal"));
  auto hits = search_lines(lines, "SEAL");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 300u);
  for (const std::string q : {"a", " a ", "", "\t"}) {
    auto r = search_lines(lines, q);
    ASSERT_FALSE(r.ok()) << q;
    EXPECT_EQ(r.error().display(), kTooShort);
  }
}

TEST(LowerCase, FullUnicodeMappings) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},                    // ÄÖÜ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                    // ПРИ
      {"\xC4\xB0x", "i\xCC\x87x"},                                                 // İx
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83"},  // ΣΑΣ Σ
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},                    // 한글
  };
  for (const Case& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

// A composed rendition has no text layer: PDFium finds nothing in it, and its line list gives
// the rectangles instead.
TEST(SearchComposed, LinesCarryTheRectanglesThePdfCannot) {
  auto font = load_system_font();
  ASSERT_TRUE(font.ok()) << font.error().display();
  auto composed = compose_text_pdf({"Quarterly revenue forecast", "", "Revenue by region"}, *font);
  ASSERT_TRUE(composed.ok()) << composed.error().display();
  // The empty paragraph yields no line, so index 1 below is the third paragraph.
  ASSERT_EQ(composed->lines.size(), 2u);

  auto in_pdf = search_document(composed->pdf, "revenue");
  ASSERT_TRUE(in_pdf.ok()) << in_pdf.error().display();
  EXPECT_TRUE(in_pdf->empty());

  auto hits = search_lines(composed->lines, "revenue");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  const ComposedLine& first = composed->lines[0];
  const ComposedLine& third = composed->lines[1];
  EXPECT_EQ((*hits)[0].page, 0);
  // "revenue" starts at character 10 of 26. The line's own width is used because it depends on the
  // font that was loaded; the left margin is fixed at 90 of the page's 1240 units.
  EXPECT_FLOAT_EQ((*hits)[0].left, 90.0f / 1240.0f + 10.0f / 26.0f * first.width);
  EXPECT_FLOAT_EQ((*hits)[0].top, (114.0f - 19.68f) / 1754.0f);
  EXPECT_FLOAT_EQ((*hits)[0].height, 25.2f / 1754.0f);
  // The blank paragraph keeps its slot: the third line's baseline is two pitches down.
  EXPECT_FLOAT_EQ((*hits)[1].left, 90.0f / 1240.0f);
  // Two pitches of 36 units make the 72 added to the first baseline at 114; the top lies 19.68
  // above the baseline.
  EXPECT_FLOAT_EQ((*hits)[1].top, (114.0f + 72.0f - 19.68f) / 1754.0f);
  EXPECT_FLOAT_EQ((*hits)[1].width, 7.0f / 17.0f * third.width);
}

}  // namespace
}  // namespace vantrope::view
