// Reading a request body by a record's rules in one pass, and the rejections of bodies that
// cannot be read.
#include "vantrope/policy-server/body_reader.hpp"

#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {
namespace {

constexpr std::string_view kPrefixBuffer = "Failed to buffer the request body: ";
constexpr std::string_view kLengthLimit = "length limit exceeded";
constexpr std::string_view kPrefixSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kPrefixShape =
    "Failed to deserialize the JSON body into the target type: ";

// Deep enough for any body record with skipped members beside it, shallow enough that a
// hostile body costs nothing: a deliberate guard, answered 400.
constexpr std::size_t kMaxBodyDepth = 128;

Rejection syntax_rejection(std::string_view description) {
  return Rejection{400, std::string(kPrefixSyntax) + std::string(description)};
}

// Text that is not JSON is answered 400, JSON of the wrong shape 422.
Rejection rejection(const json::ReadError& e) {
  switch (e.fault) {
    case json::Fault::Malformed:
    case json::Fault::UnexpectedEnd:
    case json::Fault::Trailing:
    case json::Fault::TooDeep:
      return syntax_rejection(e.describe());
    default:
      return shape_rejection(e.describe());
  }
}

json::ReadError too_long(const json::Node& node, std::string_view what, std::size_t bound,
                         std::string_view unit) {
  return json::error_at(node, json::Fault::InvalidValue,
                        "invalid length for `" + std::string(what) + "`: more than " +
                            std::to_string(bound) + " " + std::string(unit));
}

}  // namespace

Rejection body_too_large() {
  return Rejection{413, std::string(kPrefixBuffer) + std::string(kLengthLimit)};
}

Rejection body_not_received(std::string_view cause) {
  return Rejection{400, std::string(kPrefixBuffer) + std::string(cause)};
}

Rejection shape_rejection(std::string_view description) {
  return Rejection{422, std::string(kPrefixShape) + std::string(description)};
}

BodyResult<json::Node> read_body_tree(const json::RecordShape& shape, std::string_view body,
                                      json::ElementSink* sink) {
  if (body.size() > kBodyLimit) return err(body_too_large());
  const json::Rule rule = json::rules::record(shape);
  // Once the record's closing brace or bracket is read, the rest is not examined.
  json::ParseOptions options;
  options.max_depth = kMaxBodyDepth;
  options.stop_after_value = true;
  options.sink = sink;
  auto tree = json::read_strict(body, rule, options);
  if (!tree) return err(rejection(tree.error()));
  return std::move(tree).value();
}

json::ReadResult<std::string> as_bounded_text(const json::Node& node, std::string_view what,
                                              std::size_t max_chars) {
  VX_TRY_ASSIGN(text, json::as_text(node, what));
  // A character takes at least one byte: only a text longer in bytes needs counting.
  if (text.size() > max_chars && utf8::scalar_count(text) > max_chars)
    return err(too_long(node, what, max_chars, "characters"));
  return text;
}

json::ReadResult<std::vector<std::uint32_t>> as_bounded_u32_list(const json::Node& node,
                                                                 std::string_view what,
                                                                 std::size_t max_entries) {
  VX_TRY_ASSIGN(list, json::as_u32_list(node, what));
  if (list.size() > max_entries) return err(too_long(node, what, max_entries, "entries"));
  return list;
}

}  // namespace vantrope::policy
