/*
 * Builds a mailto: address from a subject and a body. The limits apply to the raw texts, so the
 * escapes that percent_encode adds do not count towards them.
 */
#include "mail/mailto.hpp"

namespace vantrope::desktop {

namespace {

// Bytes that start a character: for valid UTF-8 the number of code points.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped: "é", the bytes C3 A9, counts as
  // one.
  for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<std::string> mailto_url(std::string_view subject, std::string_view body) {
  if (code_points(subject) > kMaxSubjectChars || code_points(body) > kMaxBodyChars)
    return err(std::string(kMailTooLong));
  return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

}  // namespace vantrope::desktop
