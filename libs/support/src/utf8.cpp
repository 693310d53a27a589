/*
 * Validates, decodes, encodes and trims UTF-8 held in plain byte strings. One strict check of a
 * single sequence underlies validation, decoding and lossy conversion. Where that check gives 0,
 * the decoder and the lossy converter ask a second helper how many bytes to step over, so they
 * move forward on bad input too. Trimming is built on the decoder, while counting and the boundary
 * test look only at the top two bits of a byte. Positions are byte offsets, and no state is kept
 * between calls.
 */
#include "vantrope/support/utf8.hpp"

namespace vantrope::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 (Unicode table 3-7).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads s[i] before any length check, so callers must pass `i < s.size()`.
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    // E0 followed by less than A0 would be an overlong form of a value below U+0800, and ED
    // followed by more than 9F would be a surrogate.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    return (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    // F0 followed by less than 90 would be overlong for a value below U+10000, and F4 followed by
    // 90 or more would lie past U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    return ((b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence (at least 1 byte).
std::size_t invalid_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    const unsigned char x = b(i + n);
    // Only the first continuation byte has a narrowed range. E2 82 at the end of the text gives 2,
    // while ED A0 80 gives 1, after which A0 and 80 are each skipped alone.
    if (k == 0 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_at(std::string_view text, std::size_t& offset) {
  const std::size_t n = sequence_length(text, offset);
  if (n == 0) {
    offset += invalid_length(text, offset);
    return U'\uFFFD';
  }
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[offset + k]));
  };
  char32_t c;
  switch (n) {
    case 1:
      c = b(0);
      break;
    case 2:
      c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // ED 95 9C gives 0xD000 | 0x540 | 0x1C, which is U+D55C.
      c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  offset += n;
  return c;
}

// `c` must be a Unicode scalar value, as the ranges below only choose the length.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one bad byte becomes three, so the result can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only in
// well-formed text.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  // The end must be settled before the last line, which indexes the text.
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // An ill-formed byte decodes to U+FFFD, which is not white space, so trimming stops there and
    // keeps it.
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    // The character found must reach exactly to `end`. For 20 80 the walk back lands on the blank,
    // which decodes to one byte and leaves the stray 80 uncovered, so both stay.
    if (!is_white_space(decode_at(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vantrope::utf8
