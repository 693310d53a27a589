// Helpers shared by the JSON forms of the sealing core's records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/support/json_fields.hpp"
#include "vantrope/support/json_reader.hpp"

namespace vantrope::core::record_json {

inline CoreError to_core(const json::ReadError& error) {
  return CoreError::serialization(error.describe());
}

// Reads a text field, moving it out of the tree: sidecar ciphertexts can be very large and the
// tree is the reader's own, discarded right after.
inline json::ReadResult<std::string> take_text(const json::Node& node, std::string_view what) {
  if (node.type != json::Node::Type::String) return json::as_text(node, what);
  return std::move(const_cast<json::Node&>(node).text);
}

// A text field read by take_text.
struct TakenText {
  using value_type = std::string;
  static constexpr json::Rule rule = json::rules::text;
  static constexpr json::Presence presence = json::Presence::Required;
  static json::ReadResult<std::string> read(const json::Node& node, std::string_view what) {
    return take_text(node, what);
  }
  template <class J>
  static J write(const std::string& value) {
    return J(value);
  }
};

// One record read from its JSON text by `rule`, then taken from the checked tree by `reader`,
// with the reader's errors as the core's.
template <class T, class Reader>
CoreResult<T> from_text(std::string_view text, const json::Rule& rule, Reader reader) {
  auto tree = json::read_strict(text, rule);
  if (!tree.ok()) return err(to_core(tree.error()));
  auto value = reader(tree.value());
  if (!value.ok()) return err(to_core(value.error()));
  return std::move(value).value();
}

// The indented layout: two spaces a level, raw UTF-8, lower-case \u escapes.
inline CoreResult<std::string> dump_pretty(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return err(CoreError::serialization(e.what()));
  }
}

inline CoreResult<std::string> dump_compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(CoreError::serialization(e.what()));
  }
}

}  // namespace vantrope::core::record_json
