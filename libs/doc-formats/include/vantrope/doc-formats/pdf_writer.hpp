// A small PDF object writer for documents made from nothing in memory.
//
// Objects are numbered exactly as they are reserved or added (generation 0), dictionaries keep
// their keys in the order given, and the file is written in object-number order with a classic
// cross-reference table whose offsets are the exact byte positions of the objects. Nothing that
// varies between runs (dates, producer, file identifier) is written, so the same calls always
// give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::formats::pdf {

struct Name {
  std::string value;  // without the leading "/"
};

struct Ref {
  std::uint32_t number = 0;
};

// A literal string operand: the bytes as they are, escaped on output.
struct LiteralString {
  std::string bytes;
};

class Value;
using Array = std::vector<Value>;
using Dict = std::vector<std::pair<std::string, Value>>;  // keys in output order

class Value {
 public:
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : v_(v) {}
  Value(std::uint32_t v) : v_(static_cast<std::int64_t>(v)) {}
  Value(Name v) : v_(std::move(v)) {}
  Value(Ref v) : v_(v) {}
  Value(LiteralString v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Dict v) : v_(std::move(v)) {}

  void write(std::string& out) const;

 private:
  std::variant<std::int64_t, Name, Ref, LiteralString, Array, Dict> v_;
};

inline Name name(std::string_view n) { return Name{std::string(n)}; }
inline Ref ref(std::uint32_t number) { return Ref{number}; }

// "(" + bytes + ")" with "(", ")" and "\" escaped, and CR written as "\r" so that a reader
// does not turn it into a line feed.
std::string literal_string(std::string_view bytes);

// Appends "/" and the name, writing delimiters, white space and bytes outside "!".."~" as #xx.
void append_name(std::string& out, std::string_view name);

class Writer {
 public:
  // `version` is the header's version, such as "1.5".
  explicit Writer(std::string_view version);

  // Takes the next object number; its value is given later with `set`.
  std::uint32_t reserve();
  void set(std::uint32_t number, const Value& value);

  std::uint32_t add(const Value& value);

  // A stream object: `dict` followed by /Length, then the data unfiltered.
  std::uint32_t add_stream(Dict dict, ByteView data);

  // A stream compressed with Flate at `level` and marked /Filter /FlateDecode, unless the
  // compressed form is not at least 20 bytes shorter, in which case the data stays as it is.
  // Fails with zlib's description.
  Result<std::uint32_t> add_flate_stream(Dict dict, ByteView data, int level = 9);

  void set_root(Ref catalog) { root_ = catalog; }

  // The whole file. Fails when an object was reserved but never set, or no root was named.
  // The writer's objects are released as they are copied out.
  Result<Bytes> finish();

 private:
  std::uint32_t add_body(std::string body);

  std::string version_;
  std::vector<std::optional<std::string>> bodies_;  // index = object number - 1
  std::optional<Ref> root_;
};

}  // namespace vantrope::formats::pdf
