/*
 * Checks the text encodings of the support library against fixed examples: base64, hex, percent
 * escapes and UTF-8. Each test pairs accepted input with input that must be refused, replaced or
 * left as written. The examples sit at the edges of the rules, such as missing padding or the
 * first value past the Unicode range.
 */
#include <gtest/gtest.h>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 6 cover each remainder by three: one byte left over gives "==", two give "=",
  // none gives no padding.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(base64_encode(as_bytes(samples[i])), expected[i]);
    auto back = base64_decode(expected[i]);
    ASSERT_TRUE(back.ok()) << expected[i];
    EXPECT_EQ(as_text(*back), samples[i]);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // In "Zh==" the 'h' is 100001, of which only the first two bits belong to the byte. If the rest
  // were ignored, "Zg==" and "Zh==" would both decode to "f".
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // non-zero pad bits
      "Zm9=",      // non-zero pad bits
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "Zm-_",      // URL alphabet
      "=Zm9",      // padding first
      "Zm==Zm9v",  // padding inside
      "Z===",      // three pad characters
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).ok()) << text;
}

TEST(Hex, LowerCaseOutAndStrictIn) {
  const Bytes data = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(data), "00abff10");
  // Either case is accepted on input, while an odd number of digits or a character that is no hex
  // digit is refused.
  EXPECT_EQ(*hex_decode("00ABff10"), data);
  EXPECT_FALSE(hex_decode("abc").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
}

TEST(Percent, EscapesDecodeAndAnythingElseStaysAsWritten) {
  // In "%%41" the first '%' starts no escape and stays, and the scan resumes at the very next
  // character, giving "%A". A '+' that comes out of "%2B" is not turned into a blank.
  struct Case {
    std::string_view text;
    bool plus_is_blank;
    std::string_view decoded;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"%ED%95%9C", false, "\xED\x95\x9C"},
      {"%00", false, std::string_view("\0", 1)},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%4g%zz", false, "%4g%zz"},
      {"%%41", false, "%A"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(percent_decode(c.text, c.plus_is_blank), c.decoded) << c.text;
}

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xED\x95\x9C\xEA\xB8\x80", true},  // 한글
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of "\x82".
  // The cut-off E2 82 counts as one unit and gives one replacement.
  EXPECT_EQ(utf8::lossy("a\xE2\x82"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // C0 can never start a sequence and AF cannot stand alone, so each byte gets its own
  // replacement.
  EXPECT_EQ(utf8::lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xED\x95\x9C"), "\xED\x95\x9C");
}

TEST(Utf8, TrimAndCount) {
  // U+3000 ideographic space and U+00A0 are white space; U+200B zero width space is not.
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 \xC2\xA0"
                       "값\t\n"),
            "값");
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");
  EXPECT_EQ(utf8::trim("   "), "");
  EXPECT_EQ(utf8::scalar_count("a한b"), 3u);
  // The Korean character takes bytes 1 to 3, so offset 2 falls inside it, and 4 is the end of the
  // text.
  EXPECT_TRUE(utf8::is_char_boundary("a한", 1));
  EXPECT_FALSE(utf8::is_char_boundary("a한", 2));
  EXPECT_TRUE(utf8::is_char_boundary("a한", 4));
}

}  // namespace
}  // namespace vantrope
