// Byte buffers and the text encodings of bytes: strict base64 and lower-case hex.
#pragma once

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
// Strict: padding required, non-zero pad bits, white space and other alphabets refused.
Result<Bytes> base64_decode(std::string_view text);

// Lower-case hexadecimal, high nibble first.
std::string hex_encode(ByteView data);
// Accepts lower- and upper-case digits; an odd length or another character is refused.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace vantrope
