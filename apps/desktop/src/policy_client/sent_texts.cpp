/*
 * Shortens a text to a limit counted in characters, not bytes, and marks the cut.
 */
#include "policy_client/sent_texts.hpp"

#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {
constexpr std::string_view kCutMark = "…";
}  // namespace

std::string within_bound(std::string_view text, std::size_t max_chars) {
  // A character takes at least one byte.
  if (text.size() <= max_chars || utf8::scalar_count(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  std::size_t end = 0;
  // Leaves one place for the mark: with max_chars 5, four characters are decoded and end stops
  // after the fourth.
  for (std::size_t kept = 0; kept + 1 < max_chars; ++kept) (void)utf8::decode_at(text, end);
  return std::string(text.substr(0, end)) + std::string(kCutMark);
}

}  // namespace vantrope::desktop
