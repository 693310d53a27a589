/*
 * Pins down how a user's term is found in a text, which context is cut out around an occurrence,
 * and which warnings follow when listed values are still in the text. The first two run mostly
 * from tables of cases. All offsets are bytes of UTF-8, so a Hangul syllable counts as three, and
 * ranges leave out their end.
 */
#include "vantrope/doc-formats/custom_terms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrope::formats {
namespace {

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges ranges_of(const std::vector<CustomCandidate>& candidates) {
  Ranges out;
  for (const auto& c : candidates) out.emplace_back(c.start, c.end);
  return out;
}

struct TermCase {
  std::string text;
  std::string term;
  Ranges ranges;
};
// GoogleTest finds this by argument type and prints the case readably when it fails.
void PrintTo(const TermCase& c, std::ostream* out) { *out << c.text << " / " << c.term; }

class FindTermsTest : public ::testing::TestWithParam<TermCase> {};

TEST_P(FindTermsTest, Occurrences) {
  EXPECT_EQ(ranges_of(find_custom_terms(GetParam().text, GetParam().term)), GetParam().ranges);
}

// Matches don't overlap, as the search goes on from the end of the last: "aaaa" holds "aa" at 0
// and 2, "aaa" only at 0. Case matters, and a leading space in the term has to be in the text too,
// so the name after the comma is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTermsTest,
    ::testing::Values(TermCase{"anything", "", {}}, TermCase{"a   b", "   ", {}},
                      TermCase{"a\t\u3000b", "\t\u3000", {}},  // Unicode white space only
                      TermCase{"aaaa", "aa", {{0, 2}, {2, 4}}}, TermCase{"aaa", "aa", {{0, 2}}},
                      TermCase{"Alpha alpha", "alpha", {{6, 11}}},
                      TermCase{"x 김철수,김철수", " 김철수", {{1, 11}}},  // the term as typed
                      TermCase{"계약금 및 계약금", "계약금", {{0, 9}, {14, 23}}}));

TEST(FindTermsTest, CandidateFields) {
  auto found = find_custom_terms("갑은 을에게. 을은 갑에게", "을");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1], (CustomCandidate{"custom_2", "CUSTOM", "을", 18, 21,
                                       "갑은 을에게. 을은 갑에게", "높음", "user"}));
  // Comparing the dumped text also fixes the order of the keys and keeps Korean unescaped.
  EXPECT_EQ(to_json(found[0]).dump(),
            "{\"id\":\"custom_1\",\"atom_type\":\"CUSTOM\",\"text\":\"을\",\"start\":7,"
            "\"end\":10,\"context\":\"갑은 을에게. 을은 갑에게\",\"risk\":\"높음\","
            "\"source\":\"user\"}");
}

struct ContextCase {
  std::string name;
  std::string text;
  std::string term;  // its first occurrence
  std::string context;
};
void PrintTo(const ContextCase& c, std::ostream* out) { *out << c.name; }

class TermContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(TermContextTest, Context) {
  const ContextCase& c = GetParam();
  std::size_t start = c.text.find(c.term);
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(term_context(c.text, start, start + c.term.size()), c.context);
}

// Hangul syllables take three bytes each; the window's edges, 200 bytes from the occurrence,
// fall one byte into a syllable before it and two bytes into one after it.
const std::string kHangulAround = repeat("가", 200) + "TERM" + repeat("나", 200);

// In the Hangul case 200 bytes are 66 syllables and 2 bytes, so both edges move outwards to 67
// whole syllables, 201 bytes. With ASCII the window is exactly 200 on either side, or less where
// the text ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermContextTest,
    ::testing::Values(
        ContextCase{"SecondSentenceAfterFullStop", "계약금은 비밀이다\u3002 계좌번호는 공개한다",
                    "계좌번호", "계좌번호는 공개한다"},
        ContextCase{"SecondSentenceAfterLineFeed", "계약금은 비밀이다\n 계좌번호는 공개한다",
                    "계좌번호", "계좌번호는 공개한다"},
        ContextCase{"EndsBeforeTheNextBreak", "앞\u3002 대상 문장\n뒤", "대상", "대상 문장"},
        ContextCase{"NearTheStart", repeat("x", 150) + "TERM" + repeat("y", 10), "TERM",
                    repeat("x", 150) + "TERM" + repeat("y", 10)},
        ContextCase{"FarIntoTheText", repeat("x", 500) + "TERM" + repeat("y", 500), "TERM",
                    repeat("x", 200) + "TERM" + repeat("y", 200)},
        ContextCase{"HangulBoundaries", kHangulAround, "TERM",
                    repeat("가", 67) + "TERM" + repeat("나", 67)},
        ContextCase{"TrimmedAtBothEnds", "a\n  \u3000TERM  \nb", "TERM", "TERM"}),
    [](const auto& info) { return info.param.name; });

TEST(TermContextTest, OffsetsPastTheTextAreClamped) {
  // Both offsets lie past the 5 bytes, so the context is that of the text's end, its last line.
  EXPECT_EQ(term_context("ab\ncd", 10, 20), "cd");
  // An end before the start still gives the sentence around it.
  EXPECT_EQ(term_context("abc", 2, 1), "abc");
}

TEST(ResidualWarningsTest, OnePerListedValueFound) {
  const std::string warning =
      "봉인 값 '계약금'와 동일한 문자열이 본문에 남아 있습니다. 해당 출현도 봉인을 검토하세요.";
  // The count follows the list, not the text: the value is listed twice and occurs twice, yet
  // gives two warnings, not four. The empty and the absent value give none.
  EXPECT_EQ(residual_value_warnings("계약금 48,000,000원, 계약금 반환",
                                    {"", "계약금", "없는 값", "계약금"}),
            (std::vector<std::string>{warning, warning}));
  EXPECT_TRUE(residual_value_warnings("Alpha", {"alpha"}).empty());
}

}  // namespace
}  // namespace vantrope::formats
