/*
 * Checks the encoding of text for a mailto link and the link built from a subject and a body.
 * Encoding works on UTF-8 bytes while the length limits count code points, so the tests mix
 * characters of one to four bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "mail/mailto.hpp"

namespace vantrope::desktop {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each byte outside the unreserved set becomes "%" and two capital hexadecimal digits, so "é", two
// bytes, gives "%C3%A9". A space becomes "%20", not "+".
TEST(PercentEncode, LeavesOnlyTheUnreservedBytes) {
  const struct {
    std::string_view text, encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"+&=", "%2B%26%3D"},
      {"/:?@#%", "%2F%3A%3F%40%23%25"},
      {"line\r\nnext", "line%0D%0Anext"},
      {"\t\x01\x7f", "%09%01%7F"},
      {"초대", "%EC%B4%88%EB%8C%80"},
      {"é", "%C3%A9"},
      {"😀", "%F0%9F%98%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(MailtoUrl, NamesNoRecipientAndEncodesSubjectAndBody) {
  EXPECT_EQ(*mailto_url("", ""), "mailto:?subject=&body=");
  EXPECT_EQ(*mailto_url("초대 코드 A&B", "코드: 1234\r\n다음 줄 a+b=c"),
            "mailto:?subject=%EC%B4%88%EB%8C%80%20%EC%BD%94%EB%93%9C%20A%26B"
            "&body=%EC%BD%94%EB%93%9C%3A%201234%0D%0A%EB%8B%A4%EC%9D%8C%20%EC%A4%84%20a%2Bb%3Dc");
}

TEST(MailtoUrl, LimitsCountCodePointsNotBytes) {
  const std::string subject_300 = repeat("가", 300);  // 900 bytes
  const auto at_limit = mailto_url(subject_300, repeat("x", 4000));
  ASSERT_TRUE(at_limit.ok());
  // Each syllable is three bytes and each byte three characters: 300 × 9 = 2700. The 4000 letters
  // stay as they are.
  EXPECT_EQ(at_limit->size(), std::string("mailto:?subject=&body=").size() + 2700 + 4000);
  EXPECT_EQ(*mailto_url(repeat("😀", 300), repeat("é", 4000)),
            "mailto:?subject=" + repeat("%F0%9F%98%80", 300) + "&body=" + repeat("%C3%A9", 4000));

  // One code point over either limit is refused, with the same message for both; nothing is cut to
  // fit.
  const struct {
    const char* name;
    std::string subject, body;
  } too_long[] = {
      {"301 syllables", repeat("가", 301), ""},
      {"4001 characters", "", repeat("x", 4001)},
      {"4001 with a short subject", "s", repeat("가", 4001)},
      {"both", repeat("a", 301), repeat("b", 4001)},
  };
  for (const auto& c : too_long)
    EXPECT_EQ(mailto_url(c.subject, c.body).error(), "메일 내용이 너무 깁니다") << c.name;
}

}  // namespace
}  // namespace vantrope::desktop
