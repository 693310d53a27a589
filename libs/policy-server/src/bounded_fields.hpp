// Codecs for the body fields that the server stores or logs: their values are read as any text
// or list of numbers is, and refused past their bound (text_bounds.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {

// A text of at most Max characters.
template <std::size_t Max>
struct BoundedText {
  using value_type = std::string;
  static constexpr json::Rule rule = json::rules::text;
  static constexpr json::Presence presence = json::Presence::Required;
  static json::ReadResult<std::string> read(const json::Node& node, std::string_view what) {
    return as_bounded_text(node, what, Max);
  }
  template <class J>
  static J write(const std::string& value) {
    return J(value);
  }
};

// A list of atom groups.
struct GroupsCodec {
  using value_type = std::vector<std::uint32_t>;
  static constexpr json::Rule rule = json::kU32ListRule;
  static constexpr json::Presence presence = json::Presence::Required;
  static json::ReadResult<value_type> read(const json::Node& node, std::string_view what) {
    return as_bounded_u32_list(node, what, bounds::kGroupEntries);
  }
  template <class J>
  static J write(const value_type& value) {
    return J(value);
  }
};

}  // namespace vantrope::policy
