/*
 * Finds every place where a user's own term stands in a text and warns about sealed values that a
 * text still shows. Each hit becomes a candidate with its offsets and the sentence around it,
 * which term_context cuts out. Offsets count bytes of the UTF-8 text and ends are exclusive.
 * Matching compares bytes, so a different case or spelling is a different term.
 */
#include "vantrope/doc-formats/custom_terms.hpp"

#include <algorithm>

#include "vantrope/support/utf8.hpp"

namespace vantrope::formats {
namespace {

constexpr std::string_view kIdPrefix = "custom_";
constexpr std::string_view kAtomType = "CUSTOM";
constexpr std::string_view kRisk = "높음";
constexpr std::string_view kSource = "user";
constexpr std::string_view kWarningStart = "봉인 값 '";
constexpr std::string_view kWarningEnd =
    "'와 동일한 문자열이 본문에 남아 있습니다. 해당 출현도 봉인을 검토하세요.";

// Bytes to look at on each side of the term. A Hangul syllable takes three bytes, so this is about
// 66 of them.
constexpr std::uint64_t kContextReach = 200;
constexpr std::string_view kIdeographicFullStop = "\u3002";

// UTF-8 continuation bytes never start a character.
bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Where the last sentence or line break of text[from, to) ends, if there is one.
std::size_t after_last_break(std::string_view text, std::size_t from, std::size_t to) {
  std::string_view part = text.substr(from, to - from);
  std::size_t lf = part.rfind('\n');
  std::size_t stop = part.rfind(kIdeographicFullStop);
  // Without a break the result is `from`. In "ab\ncd" searched from 0 to 5 the line feed is at 2,
  // so the context starts at 3. An ASCII full stop is no break here.
  std::size_t best = from;
  if (lf != std::string_view::npos) best = std::max(best, from + lf + 1);
  if (stop != std::string_view::npos) {
    best = std::max(best, from + stop + kIdeographicFullStop.size());
  }
  return best;
}

// Where the first sentence or line break of text[from, to) begins, or `to`.
std::size_t before_first_break(std::string_view text, std::size_t from, std::size_t to) {
  std::string_view part = text.substr(from, to - from);
  std::size_t lf = part.find('\n');
  std::size_t stop = part.find(kIdeographicFullStop);
  // npos is the largest size_t, so a break that was not found never wins over part.size().
  return from + std::min({lf, stop, part.size()});
}

}  // namespace

nlohmann::ordered_json to_json(const CustomCandidate& candidate) {
  nlohmann::ordered_json out;
  out["id"] = candidate.id;
  out["atom_type"] = candidate.atom_type;
  out["text"] = candidate.text;
  out["start"] = candidate.start;
  out["end"] = candidate.end;
  out["context"] = candidate.context;
  out["risk"] = candidate.risk;
  out["source"] = candidate.source;
  return out;
}

std::vector<CustomCandidate> find_custom_terms(std::string_view text, std::string_view term) {
  std::vector<CustomCandidate> out;
  // An empty term would match without moving on, and the loop below would not end. Trimming serves
  // this test alone; the search uses the term with its outer spaces.
  if (utf8::trim(term).empty()) return out;
  std::uint64_t counter = 0;
  // Hits do not overlap, as the search resumes after the whole term: "aa" in "aaaa" is found at 0
  // and 2, in "aaa" only at 0.
  for (std::size_t at = text.find(term); at != std::string_view::npos;
       at = text.find(term, at + term.size())) {
    ++counter;
    std::uint64_t end = at + term.size();
    // Numbers start at 1 in each call, so the ids of two calls repeat.
    out.push_back({std::string(kIdPrefix) + std::to_string(counter), std::string(kAtomType),
                   std::string(term), at, end, term_context(text, at, end), std::string(kRisk),
                   std::string(kSource)});
  }
  return out;
}

std::string term_context(std::string_view text, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t length = text.size();
  // Offsets from outside are clamped so that a bad pair gives a short context, not a fault.
  end = std::min(end, length);
  start = std::min(start, end);
  std::size_t window_start = 0;
  if (start > kContextReach) {
    // Moving outwards keeps the window from starting inside a character: with start 500 the window
    // begins at 300, or at 299 if byte 300 is the second byte of a character.
    window_start = start - kContextReach;
    while (window_start > 0 && is_continuation(text, window_start)) --window_start;
  }
  std::size_t window_end = length;
  if (end + kContextReach < length) {
    window_end = end + kContextReach;
    while (window_end < length && is_continuation(text, window_end)) ++window_end;
  }
  // Breaks are sought only before and after the term, so one inside the term does not shorten the
  // context.
  std::size_t from = after_last_break(text, window_start, start);
  std::size_t to = before_first_break(text, end, window_end);
  return std::string(utf8::trim(text.substr(from, to - from)));
}

std::vector<std::string> residual_value_warnings(std::string_view text,
                                                 const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    // An empty value would be found in any text. A value gives one warning, however often it
    // occurs.
    if (value.empty() || text.find(value) == std::string_view::npos) continue;
    out.push_back(std::string(kWarningStart) + value + std::string(kWarningEnd));
  }
  return out;
}

}  // namespace vantrope::formats
