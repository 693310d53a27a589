/*
 * Cuts a text into lines, and each line into plain and tag segments, as JSON for the page.
 * compose_segments drives the work: it passes each non-blank line to line_block, which finds tags
 * with the shared pattern and has tag_segment look each one up in the facts. scan_segments is a
 * separate pass over finished blocks that takes back the resolved mark, whatever the facts said.
 */
#include "viewer/sealed_segments.hpp"

#include <re2/re2.h>

#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

using nlohmann::json;

json plain_segment(std::string_view text) {
  return json{{"sealed", false}, {"text", std::string(text)}};
}

json tag_segment(std::string_view tag, const AtomFacts& facts) {
  // "[VX:0A1B2C3D]" gives "VX:0A1B2C3D", the form that keys the facts. The pattern guarantees both
  // brackets, so the size cannot go below zero here.
  const std::string_view token = tag.substr(1, tag.size() - 2);
  const auto fact = facts.find(token);
  // A tag without facts stays sealed and shows itself, but has no type or risk member; a reader of
  // the JSON must allow for that.
  if (fact == facts.end()) {
    return json{{"resolved", false}, {"sealed", true}, {"text", tag}, {"token", token}};
  }
  return json{{"atom_type", fact->second.atom_type},
              {"resolved", true},
              {"risk", fact->second.risk},
              {"sealed", true},
              {"text", fact->second.value ? std::string_view(*fact->second.value) : tag},
              {"token", token}};
}

json line_block(std::string_view line, const AtomFacts& facts) {
  const re2::RE2& tag = placeholder_regex();
  json segments = json::array();
  std::size_t position = 0;
  re2::StringPiece match;
  // In "a[VX:0A1B2C3D]b" the match starts at 1 and is 13 bytes long: "a" becomes a plain segment,
  // the tag follows, and position 14 leaves "b" for after the loop. The match points into the
  // line, so the pointer difference is its byte offset, and it is never empty, so each round
  // advances.
  while (position < line.size() && tag.Match(re2::StringPiece(line.data(), line.size()), position,
                                             line.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - line.data());
    if (start > position)
      segments.push_back(plain_segment(line.substr(position, start - position)));
    segments.push_back(tag_segment(std::string_view(match.data(), match.size()), facts));
    position = start + match.size();
  }
  if (position < line.size()) segments.push_back(plain_segment(line.substr(position)));
  return json{{"segments", std::move(segments)}, {"type", kParagraphBlock}};
}

}  // namespace

const re2::RE2& placeholder_regex() {
  // Compiled once for the process; RE2 is safe to share for matching.
  static const re2::RE2 pattern{
      re2::StringPiece(kPlaceholderPattern.data(), kPlaceholderPattern.size())};
  return pattern;
}

json compose_segments(std::string_view text, const AtomFacts& facts) {
  json blocks = json::array();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Trimming only decides whether the line counts; the block gets the line as it stands,
    // indentation and a trailing "\r" included.
    if (!utf8::trim(line).empty()) blocks.push_back(line_block(line, facts));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return blocks;
}

json scan_segments(json blocks) {
  if (!blocks.is_array()) return blocks;
  for (json& block : blocks) {
    if (!block.is_object()) continue;
    const auto segments = block.find("segments");
    if (segments == block.end() || !segments->is_array()) continue;
    for (json& segment : *segments) {
      if (!segment.is_object()) continue;
      const auto sealed = segment.find("sealed");
      if (sealed != segment.end() && sealed->is_boolean() && sealed->get<bool>()) {
        segment["resolved"] = false;
      }
    }
  }
  return blocks;
}

}  // namespace vantrope::desktop
