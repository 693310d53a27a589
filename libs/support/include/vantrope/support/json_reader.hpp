// The strict JSON record reader shared by every file and request format.
//
// `read_strict` reads one JSON text by a `Rule`: every value is checked by its rule as soon as
// the parser has read it, a repeated field the moment its key is read, a missing one at its
// record's closing brace, so that the fault reported is the first one met in reading order.
// It keeps what the record rules need and nlohmann's own DOM loses: how each number was
// written and where in the text every value stood. Members that name no field are skipped
// without being kept. Record readers then walk the checked tree with `read_record` and the
// `as_*` converters. `parse_strict` reads a text without rules: the whole tree, repeated keys
// kept in their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::json {

enum class Fault {
  Malformed,      // not JSON
  UnexpectedEnd,  // the text ended inside a value
  WrongType,      // a value of another JSON type
  OutOfRange,     // a number outside its width, or written with a sign, fraction or exponent
  MissingKey,     // a required field is absent
  RepeatedKey,    // a field given twice in one object
  WrongLength,    // an array form with too few values
  Trailing,       // something after the value, or an array form with too many values
  InvalidValue,   // a value of the right type that its form refuses (a time text, ...)
  TooDeep,        // nesting beyond the reader's limit
};

struct ReadError {
  Fault fault = Fault::Malformed;
  std::string message;  // names the key or record concerned
  std::size_t line = 1;
  std::size_t column = 1;

  // "<message> at line L column C"
  std::string describe() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

struct Node;
struct Member;

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;    // Unsigned
  std::int64_t negative_value = 0;     // Negative: written with a minus sign ("-0" included)
  std::string text;                    // String: decoded; Float: the number as written
  std::vector<Node> items;             // Array
  std::vector<std::uint32_t> numbers;  // Array read as a list of u32: its elements, not `items`
  std::vector<Member> members;         // Object, in text order, repeated keys kept
  std::size_t line = 1;                // where the value ended in the text
  std::size_t column = 1;

  bool is_null() const { return type == Type::Null; }
};

struct Member {
  std::string key;
  Node value;
  std::size_t line = 1;
  std::size_t column = 1;
};

// How a field behaves when it is not given.
enum class Presence {
  Required,  // absence is an error
  Default,   // absence takes the reader's default; null is still refused by the converters
  Optional,  // null or absence hold nothing
};

struct RecordShape;

// What a value must be.
enum class Kind : std::uint8_t {
  Any,     // any well-formed value, kept whole; its reader checks it
  Text,    // a string
  Bool,    // true or false
  U32,     // an integer without sign, fraction or exponent, within 32 bits
  U64,     // the same within 64 bits
  I64,     // an integer without fraction or exponent, within 64 bits with a sign
  Time,    // a string holding an RFC 3339 time
  Record,  // `record`, in object or array form
  List,    // an array of `element`
  Map,     // an object whose members are each an `element`, keyed by any text
};

struct Rule {
  Kind kind = Kind::Any;
  const RecordShape* record = nullptr;  // Record
  const Rule* element = nullptr;        // List, Map
  std::string_view name = {};           // names a list or map read as the whole text
};

namespace rules {
inline constexpr Rule any{};
inline constexpr Rule text{Kind::Text};
inline constexpr Rule boolean{Kind::Bool};
inline constexpr Rule u32{Kind::U32};
inline constexpr Rule u64{Kind::U64};
inline constexpr Rule i64{Kind::I64};
inline constexpr Rule time{Kind::Time};
constexpr Rule record(const RecordShape& shape) { return Rule{Kind::Record, &shape}; }
constexpr Rule list(const Rule& element, std::string_view name = {}) {
  return Rule{Kind::List, nullptr, &element, name};
}
constexpr Rule map(const Rule& element) { return Rule{Kind::Map, nullptr, &element}; }
}  // namespace rules

// Null is accepted only for an Optional field (and inside Any).
struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
  Rule rule = {};
};

struct RecordShape {
  std::string_view name;  // used in messages: "struct VaultFile"
  std::span<const FieldSpec> fields;
  // Whether an array form may end before an Optional field (sidecar rules) or not (server rules).
  bool array_may_omit_optional = false;
};

// Takes the elements of chosen lists and maps as the reader finishes each one, checked by
// their rules, instead of the tree keeping them: a large text becomes records without its
// whole tree in memory. The reading goes on to the end of the text whatever the sink does
// with an element, so that a fault further on is still the one reported; when the reading
// fails, what the sink took means nothing.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // Whether the elements of the list or map read by `container` (a rule of the reading's
  // rules, by address) come here.
  virtual bool takes(const Rule& container) const = 0;
  // One element; `key` is its member name in a map, empty in a list.
  virtual void take(const Rule& container, std::string key, Node element) = 0;
};

struct ParseOptions {
  std::size_t max_depth = 128;
  // Stop once the value is complete and leave the rest of the text unread (request bodies).
  bool stop_after_value = false;
  // Where the elements that it takes go; the tree holds those lists and maps empty.
  ElementSink* sink = nullptr;
  // False reads without following where each value stands, about a third faster on a large
  // text: every Node and ReadError then says line 1 column 1, and a number beyond the range
  // of a double is refused as malformed. For a reader that reads again, with positions, when
  // anything fails (the store at start-up).
  bool positions = true;
};

// One JSON value by RFC 8259 with only space, tab, LF and CR around it, read by `rule`. A
// byte-order mark, invalid UTF-8, raw control characters and escaped lone surrogates are
// refused. A number beyond the range of a double is read like any other number: skipped
// where the rules skip its value, refused as out of range by a number field.
ReadResult<Node> read_strict(std::string_view text, const Rule& rule, ParseOptions options = {});

// One member of a JSON object: its key and the text of its value.
struct MemberText {
  std::string_view key;
  std::string_view value;
};

// The members of a text that is one JSON object, found by a scan that follows only strings
// and nesting, many times faster than reading it, so that a reader can read the values apart
// (on several threads). Nothing is judged but where each value ends: each value's text is
// for `read_strict`, and the whole text is sound JSON when every one of them is, then a
// tree one level deeper. Empty when the text is no object with only white space around it,
// or a key holds anything but printable ASCII without escapes.
std::optional<std::vector<MemberText>> split_members(std::string_view text);

// `read_strict` without rules: the whole tree.
ReadResult<Node> parse_strict(std::string_view text, ParseOptions options = {});

// The fields of one record in declared order; nullptr where a field was not given.
struct RecordFields {
  std::vector<const Node*> values;
  const Node* operator[](std::size_t i) const { return values[i]; }
};

// Reads a record in object or array form: unknown keys skipped, a repeated known key refused,
// the first missing required field reported.
ReadResult<RecordFields> read_record(const Node& node, const RecordShape& shape);

ReadError error_at(const Node& node, Fault fault, std::string message);

// Converters; `what` names the field in messages. Null is a wrong type for each of them.
ReadResult<std::string> as_text(const Node& node, std::string_view what);
ReadResult<bool> as_bool(const Node& node, std::string_view what);
ReadResult<std::uint32_t> as_u32(const Node& node, std::string_view what);
ReadResult<std::uint64_t> as_u64(const Node& node, std::string_view what);
ReadResult<std::int64_t> as_i64(const Node& node, std::string_view what);
ReadResult<UtcTime> as_time(const Node& node, std::string_view what);
// Checks the type only; the caller walks items or members.
ReadResult<const Node*> as_array(const Node& node, std::string_view what);
ReadResult<const Node*> as_object(const Node& node, std::string_view what);
// A list of u32, read by its rule (`numbers`) or not (`items`).
ReadResult<std::vector<std::uint32_t>> as_u32_list(const Node& node, std::string_view what);

}  // namespace vantrope::json
