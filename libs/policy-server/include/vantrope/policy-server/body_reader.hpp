// How a request body, a query or a path parameter that cannot be read is refused, and the
// reader that checks a JSON body against a record's rules, for every route of a server built
// on this library.
//
// A body is read in one pass and the first fault decides the answer: 415 for a content type
// that is not JSON (decided before the body is read), 413 past the size limit, 400 for text
// that is not JSON, 422 for JSON of the wrong shape. Rejections carry a plain-text message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::policy {

inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// A request refused before its handler runs: the status and the plain-text answer body.
struct Rejection {
  unsigned status = 400;
  std::string message;

  bool operator==(const Rejection&) const = default;
};

template <class T>
using BodyResult = Result<T, Rejection>;

// Whether a Content-Type value names a JSON media type (application/json, application/*+json,
// parameters allowed, letter case ignored).
bool is_json_content_type(std::string_view value);

// The 415 rejection for a missing (nullopt) or non-JSON content type; nothing when it is JSON.
// Call it before receiving the body.
std::optional<Rejection> check_json_content_type(std::optional<std::string_view> content_type);

// The 413 rejection of a body past kBodyLimit, for a caller that enforces the limit while
// receiving.
Rejection body_too_large();
// The 400 rejection of a body that could not be received for another reason.
Rejection body_not_received(std::string_view cause);
// The 422 rejection of JSON whose shape the record refuses.
Rejection shape_rejection(std::string_view description);

// The body checked against a record's rules as the parser reads it, so that the first fault in
// the text decides the rejection; members that name no field are skipped. The fields are then
// taken with json::read_record and the json::as_* converters. The elements of the lists that
// `sink` takes go there as they are read, and the tree holds those lists empty.
BodyResult<json::Node> read_body_tree(const json::RecordShape& shape, std::string_view body,
                                      json::ElementSink* sink = nullptr);

// Converters for the fields that a server stores or logs (text_bounds.hpp): json::as_text and
// json::as_u32_list, and a value longer than its bound, in characters or in elements, is of the
// wrong shape (422); the message names the field and the bound.
json::ReadResult<std::string> as_bounded_text(const json::Node& node, std::string_view what,
                                              std::size_t max_chars);
json::ReadResult<std::vector<std::uint32_t>> as_bounded_u32_list(const json::Node& node,
                                                                 std::string_view what,
                                                                 std::size_t max_entries);

}  // namespace vantrope::policy
