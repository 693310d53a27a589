/*
 * Small JSON helpers for record code: ordered trees go out as compact or indented text, and strict
 * reading turns text into nodes and nodes into optional strings or string lists. A reader passes
 * the first error back through its result type and returns no partial value.
 */
#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

std::string time_text(UtcTime t) { return format_rfc3339(t, Fraction::Auto, Zone::Z); }

// An indent of -1 puts the whole tree on one line. The replace handler writes U+FFFD for invalid
// UTF-8, where the library's default handler would throw.
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

json::ReadResult<json::Node> parse_file_text(std::string_view text, const json::Rule& rule) {
  return json::read_strict(text, rule);
}

json::ReadResult<std::optional<std::string>> as_optional_text(const json::Node* node,
                                                              std::string_view what) {
  // A missing member and an explicit null both succeed with an empty optional; only a present,
  // non-null node can fail.
  if (node == nullptr || node->is_null()) return std::optional<std::string>();
  VX_TRY_ASSIGN(text, json::as_text(*node, what));
  return std::optional<std::string>(std::move(text));
}

json::ReadResult<std::vector<std::string>> as_text_list(const json::Node& node,
                                                        std::string_view what) {
  VX_TRY_ASSIGN(array, json::as_array(node, what));
  std::vector<std::string> out;
  out.reserve(array->items.size());
  for (const json::Node& item : array->items) {
    VX_TRY_ASSIGN(text, json::as_text(item, what));
    out.push_back(std::move(text));
  }
  return out;
}

OrderedJson optional_text_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace vantrope::policy
