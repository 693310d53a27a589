// A selectively sealed text as the views show it to the page: one paragraph block per
// non-blank line, each cut into plain segments and placeholder-tag segments, a tag carrying
// what is known of its atom.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}

namespace vantrope::desktop {

// "[VX:" + eight upper-case hexadecimal digits + "]"; lower-case digits are plain text.
inline constexpr std::string_view kPlaceholderPattern = R"(\[VX:[0-9A-F]{8}\])";
inline constexpr std::string_view kParagraphBlock = "paragraph";

// The one tag pattern of the desktop, compiled at its first use and shared read-only.
const re2::RE2& placeholder_regex();

// What is known of one atom. Without a value the tag segment shows the tag itself; with one
// (restored by the human view) it shows the value.
struct AtomFact {
  std::string atom_type;
  std::string risk;
  std::optional<std::string> value;
};

// Placeholder token (the tag without its brackets) to the facts of its atom.
using AtomFacts = std::map<std::string, AtomFact, std::less<>>;

// The blocks {"segments": [...], "type": "paragraph"} of the text, in text order. Lines are
// cut at "\n" and used untrimmed; lines that are empty or Unicode white space only give none.
nlohmann::json compose_segments(std::string_view text, const AtomFacts& facts);

// The blocks with `resolved` false on every segment whose `sealed` is true; everything else,
// blocks without a `segments` array included, passes unchanged.
nlohmann::json scan_segments(nlohmann::json blocks);

}  // namespace vantrope::desktop
