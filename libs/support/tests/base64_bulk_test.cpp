/*
 * Compares the base64 encoder and decoder with a slow encoder written here, over short lengths, a
 * large buffer encoded in pieces, and texts with one wrong character. The random data comes from
 * fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vantrope/support/bytes.hpp"

namespace vantrope {
namespace {

// Bit by bit, the slow way, as RFC 4648 describes it.
std::string reference_base64(ByteView data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t b : data) {
    // Old bits fall off the top without harm, since at most 12 are still wanted.
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // For the single byte 0x66, 'Z' is out and the bits 10 remain; shifted to 100000 they give 'g',
  // and padding makes "Zg==".
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64BulkTest, EveryLengthAndByteMatchesTheReference) {
  std::mt19937 rng(12345);
  // Lengths around every step size of the bulk paths, and every byte value in every position.
  for (std::size_t n = 0; n < 400; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string expected = reference_base64(data);
    ASSERT_EQ(base64_encode(data), expected) << n;
    ASSERT_EQ(base64_encoded_size(n), expected.size());
    ASSERT_EQ(base64_decode(expected).value(), data) << n;
  }
  Bytes all(256 * 3);
  // Group g holds g, g + 1 and g + 2 modulo 256, so each byte value occurs in each of the three
  // positions.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i / 3 + i % 3);
  EXPECT_EQ(base64_encode(all), reference_base64(all));
}

TEST(Base64BulkTest, PiecesConcatenateWhenAMultipleOfThree) {
  Bytes data(100000);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::string out(base64_encoded_size(data.size()), '?');
  const std::size_t piece = 3 * 1001;
  std::size_t at = 0;
  // The strict comparison leaves a tail for the call after the loop: 33 pieces cover 99099 bytes,
  // and the last 901 end in padding.
  for (; at + piece < data.size(); at += piece) {
    base64_encode_to(ByteView(data).subspan(at, piece), out.data() + at / 3 * 4);
  }
  base64_encode_to(ByteView(data).subspan(at), out.data() + at / 3 * 4);
  EXPECT_EQ(out, reference_base64(data));
}

TEST(Base64BulkTest, AStrayCharacterAnywhereIsRefused) {
  // 90 bytes encode to 120 characters without padding. Even a '=' in the last place is wrong,
  // because "Wlp=" has non-zero pad bits.
  const std::string text = base64_encode(Bytes(90, 0x5a));
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char bad : {'=', ' ', '-', '_', '\n', '\0'}) {
      std::string t = text;
      t[i] = bad;
      EXPECT_FALSE(base64_decode(t).ok()) << i << " " << int(bad);
    }
  }
}

}  // namespace
}  // namespace vantrope
