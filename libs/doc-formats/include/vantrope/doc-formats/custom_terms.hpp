// User-chosen terms: every occurrence of a term the user typed, offered as a sealing candidate
// with a short context, and the warnings about sealed values still left in a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrope::formats {

// One occurrence of the user's term; [start, end) are UTF-8 byte offsets on character
// boundaries, so the page can send them back as a selection.
struct CustomCandidate {
  std::string id;  // "custom_" and the occurrence's number, from 1
  std::string atom_type;
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string context;
  std::string risk;
  std::string source;

  bool operator==(const CustomCandidate&) const = default;
};

// Keys in declared order.
nlohmann::ordered_json to_json(const CustomCandidate& candidate);

// Every non-overlapping, case-sensitive occurrence of `term`, in order of position; nothing
// for a term that is blank once trimmed.
std::vector<CustomCandidate> find_custom_terms(std::string_view text, std::string_view term);

// The sentence or line around [start, end), at most about 200 bytes to each side, trimmed.
std::string term_context(std::string_view text, std::uint64_t start, std::uint64_t end);

// One warning per non-empty value that the text still contains, in the order of the values.
std::vector<std::string> residual_value_warnings(std::string_view text,
                                                 const std::vector<std::string>& values);

}  // namespace vantrope::formats
