// Byte buffers and the text encodings of bytes: strict base64 and lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/result.hpp"

namespace vantrope {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Standard alphabet with padding.
std::string base64_encode(ByteView data);
// Length of the base64 text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes exactly base64_encoded_size(data.size()) characters at `out`, for callers that encode
// large data piece by piece into a buffer of their own (pieces other than the last must be a
// multiple of 3 bytes long).
void base64_encode_to(ByteView data, char* out);
// Strict: padding required, non-zero pad bits, white space and other alphabets refused.
Result<Bytes> base64_decode(std::string_view text);

// Lower-case hexadecimal, high nibble first.
std::string hex_encode(ByteView data);
// Accepts lower- and upper-case digits; an odd length or another character is refused.
Result<Bytes> hex_decode(std::string_view text);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// "%" and two hexadecimal digits stand for that byte; a "%" without them stays as written.
// With `plus_is_blank`, as in form data, "+" stands for a blank. The bytes are not checked.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);

}  // namespace vantrope
