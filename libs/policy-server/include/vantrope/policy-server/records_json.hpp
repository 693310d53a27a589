// The JSON forms shared by every policy record.
//
// A record has up to three forms: the store form (declared field order, written pretty into
// store.json), the answer form (keys in ascending byte order at every level) and the compact
// form (declared order, no whitespace: audit lines and the bytes that the server signs).
// Readers take a tree from the shared strict reader, in object or array form; a whole file
// text is read by its record's rule, so that its first fault is the one reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::policy {

// Declared field order: store file, audit lines, signed bytes.
using OrderedJson = nlohmann::ordered_json;
// Keys in ascending byte order: values put into answers.
using Json = nlohmann::json;

// The time text of every record: UTC, a fraction of 0, 3, 6 or 9 digits, "Z".
std::string time_text(UtcTime t);

// Layouts. Neither throws: a text that is not UTF-8 is written with U+FFFD in its place.
std::string to_compact(const OrderedJson& value);
std::string to_pretty(const OrderedJson& value);  // two spaces a level, no final line break

// A whole file text (store.json, config.json, one audit line): exactly one JSON value with
// only space, tab, LF and CR around it, read by `rule`; a byte-order mark is refused.
json::ReadResult<json::Node> parse_file_text(std::string_view text,
                                             const json::Rule& rule = json::rules::any);

// Shared field converters for the forms that several records use.
json::ReadResult<std::optional<std::string>> as_optional_text(const json::Node* node,
                                                              std::string_view what);
json::ReadResult<std::vector<std::string>> as_text_list(const json::Node& node,
                                                        std::string_view what);

OrderedJson optional_text_json(const std::optional<std::string>& text);

}  // namespace vantrope::policy
