/*
 * Converts bytes to and from base64, hexadecimal and percent-encoded text. Base64 encoding turns
 * whole 3-byte groups into four characters each, eight groups at a time where the processor has
 * AVX2 and otherwise through a table of character pairs, and base64_encode_to then pads what is
 * left. The decoders for base64 and hex are strict and return an error for malformed text, while
 * percent_decode cannot fail and copies malformed escapes through. The lookup tables are built at
 * compile time from the one alphabet string.
 */
#include "vantrope/support/bytes.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantrope {
namespace {

// A character's position is its 6-bit value. The scalar tables follow from this string, but
// encode_avx2 has the same order built into its offsets, so the two must agree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

namespace {

// Two output characters for every 12-bit value.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    // The first character sits in the low byte, which a little-endian machine stores first when
    // encode_scalar copies the entry out.
    t[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                      static_cast<unsigned char>(kAlphabet[i & 63]) << 8);
  }
  return t;
}
constexpr auto kPairs = make_pair_table();

std::size_t encode_scalar(const std::uint8_t* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    // For "Man" v is 0x4D616E: the upper half 0x4D6 splits into 19 and 22, "TW", and the lower
    // half 0x16E into 5 and 46, "Fu".
    const std::uint32_t v = (in[0] << 16) | (in[1] << 8) | in[2];
    const std::uint16_t hi = kPairs[v >> 12];
    const std::uint16_t lo = kPairs[v & 0xfff];
    std::memcpy(out, &hi, 2);
    std::memcpy(out + 2, &lo, 2);
  }
  return groups;
}

#if defined(__x86_64__)
// 24 input bytes to 32 characters per step: each 3-byte group is spread over a 32-bit lane,
// its four 6-bit fields moved into place with two multiplies, and mapped to the alphabet by
// adding a per-range offset.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t groups,
                                                        char* out) {
  // The loop below needs ten groups left, 30 bytes, because nine would be 27 and a step reads 28.
  std::size_t done = 0;
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0, 71, -4, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  // Each step reads 28 bytes (16 at +0 and 16 at +12) and consumes 24.
  while (groups - done >= 10) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // The byte shuffle works within each 128-bit half, so each half gets its own 12 input bytes at
    // its start.
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    // A high multiply by a power of two acts as a right shift with its own distance per 16-bit
    // word: 10 for the first field, 6 for the third. The low multiply below shifts the second left
    // by 4 and the fourth by 8, leaving one index in each byte.
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(t1, t3);
    // Saturation gives slot 0 for indexes 0 to 51, 1 to 10 for the digits, 11 for '+' and 12 for
    // '/'. Indexes below 26 are then moved to slot 13, so 'A' gets +65 while index 26 stays in
    // slot 0 and becomes 26 + 71 = 97, 'a'.
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), index);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), index);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    in += 24;
    out += 32;
    done += 8;
  }
  // Finishes the groups the wide loop could not take without reading past the input.
  return done + encode_scalar(in, groups - done, out);
}

bool has_avx2() {
  // The processor is asked once; later calls reuse the answer.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

// `out` must have room for four characters per started group of three bytes. No terminator is
// written, and empty input writes nothing.
void base64_encode_to(ByteView data, char* out) {
  const std::size_t groups = data.size() / 3;
#if defined(__x86_64__)
  if (has_avx2()) {
    encode_avx2(data.data(), groups, out);
  } else {
    encode_scalar(data.data(), groups, out);
  }
#else
  encode_scalar(data.data(), groups, out);
#endif
  const std::size_t i = groups * 3;
  out += groups * 4;
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with four zero bits: 0x4D becomes "TQ==".
    const std::uint32_t v = data[i] << 16;
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::string base64_encode(ByteView data) {
  std::string out(base64_encoded_size(data.size()), '\0');
  base64_encode_to(data, out.data());
  return out;
}

namespace {

// The 6-bit value of each character already moved to its place in a 24-bit group; characters
// outside the alphabet set the top bit.
constexpr std::array<std::uint32_t, 256> make_placed_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  // Placed values stay below 2^24, so the top bit is free to mark a bad character and survives the
  // OR of a whole group.
  for (auto& v : t) v = 0x80000000u;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return t;
}
constexpr auto kPlaced0 = make_placed_table(18);
constexpr auto kPlaced1 = make_placed_table(12);
constexpr auto kPlaced2 = make_placed_table(6);
constexpr auto kPlaced3 = make_placed_table(0);

}  // namespace

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return err("base64: length is not a multiple of 4");
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Relies on the empty check above; with no groups the subtraction would wrap around.
  const std::size_t full = text.size() / 4 - 1;  // every group but the last, which may be padded
  std::uint32_t invalid = 0;
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const std::uint32_t v = kPlaced0[in[0]] | kPlaced1[in[1]] | kPlaced2[in[2]] | kPlaced3[in[3]];
    // Errors are gathered and tested once after the loop, which keeps it free of branches. An '='
    // before the last group is caught here too.
    invalid |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (invalid & 0x80000000u) return err("base64: invalid character");
  // A '=' in third place followed by another character counts as no padding, and the loop below
  // then rejects it.
  const int pad = in[3] != '=' ? 0 : (in[2] == '=' ? 2 : 1);
  std::uint32_t v = 0;
  for (int k = 0; k < 4 - pad; ++k) {
    const int d = kDecode[in[k]];
    if (d < 0) return err("base64: invalid character");
    v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
  }
  // Bits that no output byte keeps must be zero, so "TQ==" is accepted but "TR==", where v is
  // 0x4D1000, is not.
  if (pad == 2 && (v & 0xFFFF) != 0) return err("base64: non-zero padding bits");
  if (pad == 1 && (v & 0xFF) != 0) return err("base64: non-zero padding bits");
  o[0] = static_cast<std::uint8_t>(v >> 16);
  o[1] = static_cast<std::uint8_t>(v >> 8);
  o[2] = static_cast<std::uint8_t>(v);
  // The buffer was sized for a full last group, so all three bytes could be written; the padding's
  // share is cut off here.
  out.resize(out.size() - static_cast<std::size_t>(pad));
  return out;
}

std::string hex_encode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return err("hex: odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return err("hex: invalid character");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape counts only when two characters follow the '%'. Otherwise the '%' alone is copied
    // and scanning resumes right after it, so "%%41" gives "%A".
    const int hi = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      // Only a literal '+' can become a blank; one decoded from "%2B" stays a plus.
      out += plus_is_blank && c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace vantrope
