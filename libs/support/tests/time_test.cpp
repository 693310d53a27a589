/*
 * Checks the conversion between UtcTime, a count of seconds and nanoseconds, and its RFC 3339
 * text. Formatting is compared with exact strings and mostly read back, so that writer and reader
 * must agree. Further tables give the reader spellings the writer does not choose by default, and
 * texts it must refuse.
 */
#include <gtest/gtest.h>

#include "vantrope/support/time.hpp"

namespace vantrope {
namespace {

// 20514 days of 86400 seconds since 1970-01-01, plus 33304 seconds for 09:15:04.
constexpr std::int64_t k20260302T091504 = 1772442904;

TEST(TimeText, FractionTakesTheFewestDigitsOfThreeSixOrNine) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-03-02T09:15:04Z"},
      {250'000'000, "2026-03-02T09:15:04.250Z"},
      {123'456'000, "2026-03-02T09:15:04.123456Z"},
      {123'456'700, "2026-03-02T09:15:04.123456700Z"},
      {1, "2026-03-02T09:15:04.000000001Z"},
  };
  // Zeros are dropped only in whole groups of three: 123'456'000 is written with six digits, while
  // 123'456'700 keeps nine because its last group is 700.
  for (const auto& c : cases) {
    const UtcTime t{k20260302T091504, c.nanos};
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(format_rfc3339({k20260302T091504, 5}, Fraction::Nine, Zone::PlusZero),
            "2026-03-02T09:15:04.000000005+00:00");
}

TEST(TimeText, YearsOutsideFourDigitsCarryASign) {
  EXPECT_EQ(format_rfc3339({-62167219200, 0}), "0000-01-01T00:00:00Z");
  // Year 0 exists, so one second before its start falls in year -1.
  EXPECT_EQ(format_rfc3339({-62167219201, 0}), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339({253402300800, 0}), "+10000-01-01T00:00:00Z");
  // What is written that way reads back to the same instant.
  for (std::int64_t s : {-62167219201LL, 253402300800LL, 315537897599LL}) {
    auto back = parse_rfc3339(format_rfc3339({s, 0}));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(back->seconds, s);
  }
  // A sign does not excuse a year of fewer than four digits.
  EXPECT_FALSE(parse_rfc3339("+123-01-01T00:00:00Z").ok());
}

TEST(TimeText, ReadingAppliesOffsetsAndDropsDigitsPastTheNinth) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2026-03-02T18:15:04+09:00", k20260302T091504, 0},
      {"2026-03-02t09:15:04z", k20260302T091504, 0},
      {"2026-03-02 09:15:04Z", k20260302T091504, 0},
      {"2026-03-02T04:15:04-05:00", k20260302T091504, 0},
      {"2026-03-02T09:15:04.123456789999Z", k20260302T091504, 123'456'789},
      {"2026-03-02T09:15:04.5Z", k20260302T091504, 500'000'000},
  };
  // An offset is subtracted to reach UTC: 18:15:04 at +09:00 is 09:15:04Z. Extra digits are cut,
  // not rounded, so .123456789999 gives 123'456'789.
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(TimeText, RefusesTextsThatAreNoDateAndTime) {
  const char* bad[] = {"2026-03-02T09:15:04",
                       "2026-03-02",
                       "2026-02-30T00:00:00Z",
                       "2026-03-02T24:00:00Z",
                       "2026-03-02T09:15:04.Z",
                       "2026-03-02T09:15:04+0900",
                       "1772442904",
                       "2026-03-02T09:15:04Z ",
                       ""};
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).ok()) << text;
}

TEST(TimeText, AddingSecondsRefusesOverflow) {
  EXPECT_EQ(add_seconds({100, 7}, 300)->seconds, 400);
  // The sum would pass INT64_MAX by 100, so the result must carry an error instead of a wrapped
  // time.
  EXPECT_FALSE(add_seconds({100, 0}, INT64_MAX).ok());
}

}  // namespace
}  // namespace vantrope
