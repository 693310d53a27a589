// What a JSON reader built on nlohmann's SAX interface needs to say where each value stood:
// an input iterator that counts lines and columns as the parser reads, and the scalar events
// turned into `Node`s placed at that point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "vantrope/support/json_reader.hpp"

namespace vantrope::json {

// The line and column of the last byte read, both counted from 1.
struct Cursor {
  std::size_t line = 1;
  std::size_t column = 1;

  void step(char c) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
};

// Feeds the parser byte by byte while moving a cursor, so that the SAX handler can read where
// the parser stands at each event.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    cursor_->step(*p_);
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  Cursor* cursor_;
};

// The cursor after the first `offset` bytes of `text`.
inline Cursor cursor_at(std::string_view text, std::size_t offset) {
  Cursor c;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) c.step(text[i]);
  return c;
}

// Runs nlohmann's SAX parser over `text`, moving `cursor` as it reads; exceptions of the
// parser pass through. Strict refuses anything after the first value; otherwise the parser
// stops reading there.
template <class Sax>
bool sax_parse_counted(std::string_view text, Cursor& cursor, Sax& sax, bool strict) {
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  return nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, strict,
                                   /*ignore_comments=*/false);
}

// nlohmann's parse message without its "[json.exception.parse_error.101] " prefix.
inline std::string parse_error_text(const std::exception& e) {
  std::string what = e.what();
  if (const auto bracket = what.find("] "); bracket != std::string::npos)
    what.erase(0, bracket + 2);
  return what;
}

// The scalar events of the SAX interface as `Node`s standing where the cursor is. `Derived`
// takes each one in `scalar(Node)` and handles the structural events itself.
template <class Derived>
class NodeScalars {
 public:
  using nl = nlohmann::json;

  explicit NodeScalars(const Cursor* cursor) : cursor_(cursor) {}

  bool null() { return take(make(Node::Type::Null)); }
  bool boolean(bool v) {
    Node n = make(Node::Type::Bool);
    n.boolean = v;
    return take(std::move(n));
  }
  bool number_integer(nl::number_integer_t v) {
    // The parser calls this only for numbers written with a minus sign.
    Node n = make(Node::Type::Negative);
    n.negative_value = v;
    return take(std::move(n));
  }
  bool number_unsigned(nl::number_unsigned_t v) {
    Node n = make(Node::Type::Unsigned);
    n.unsigned_value = v;
    return take(std::move(n));
  }
  bool number_float(nl::number_float_t, const std::string& raw) {
    Node n = make(Node::Type::Float);
    n.text = raw;
    return take(std::move(n));
  }
  bool string(std::string& v) {
    Node n = make(Node::Type::String);
    n.text = std::move(v);
    return take(std::move(n));
  }

 protected:
  Node make(Node::Type t) const {
    Node n;
    n.type = t;
    n.line = cursor_->line;
    n.column = cursor_->column;
    return n;
  }

  const Cursor* cursor_;

 private:
  bool take(Node n) { return static_cast<Derived*>(this)->scalar(std::move(n)); }
};

}  // namespace vantrope::json
