// What a JSON reader built on nlohmann's SAX interface needs to say where each value stood:
// the text fed to the parser byte by byte while a cursor counts lines and columns, and the
// scalar events turned into `Node`s placed at that point.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// The cursor after the first `offset` bytes of `text`.
inline Cursor cursor_at(std::string_view text, std::size_t offset) {
  Cursor c;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) c.step(text[i]);
  return c;
}

// Whether `s` is a JSON number (RFC 8259) beyond the largest finite double.
inline bool overflows_double(std::string_view s) {
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  const std::size_t int_begin = i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (digit(i)) ++i;
    if (i == frac_begin) return false;
    frac_end = i;
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t exp_begin = i;
    for (; digit(i); ++i) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == exp_begin) return false;
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  // The power of ten of the first digit that is not zero.
  long long lead = 0;
  bool found = false;
  for (std::size_t k = int_begin; k < int_end && !found; ++k) {
    if (s[k] != '0') lead = static_cast<long long>(int_end - 1 - k), found = true;
  }
  for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
    if (s[k] != '0') lead = -static_cast<long long>(k - frac_begin + 1), found = true;
  }
  if (!found) return false;  // zero, whatever its exponent
  const long long magnitude = lead + exponent;
  if (magnitude != 308) return magnitude > 308;
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc::result_out_of_range || std::isinf(value);
}

// The text as the parser reads it, with the cursor moving as it does. nlohmann's parser
// refuses a number beyond the range of a double as a syntax error, where the record rules
// skip it under an unknown key and refuse it as out of range in a number field; so such a
// number is shown to the parser as a zero of the same length ("0e000..."), and the reader
// takes the number as written from `take_stand_in`. The parser reads one byte past a number
// before it reports it, and the next number may begin right after that byte, so two stand-ins
// can be pending at once.
class TextFeed {
 public:
  explicit TextFeed(std::string_view text) : text_(text) { arrive(0); }

  std::string_view text() const { return text_; }
  const Cursor& cursor() const { return cursor_; }

  char shown(std::size_t at) const {
    for (const auto& [begin, end] : stand_ins_) {
      if (at >= begin && at < end) return at == begin + 1 ? 'e' : '0';
    }
    return text_[at];
  }

  // The parser has taken the byte at `at`.
  void advance(std::size_t at) {
    const char c = text_[at];
    cursor_.step(c);
    taken_ = at + 1;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        last_ = c;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      last_ = c;
    }
    arrive(at + 1);
  }

  // The number as written, when the number the parser has just read was shown as a stand-in.
  // The parser reads one byte past a number before it reports it.
  std::optional<std::string_view> take_stand_in() {
    while (!stand_ins_.empty() && stand_ins_.front().second + 1 < taken_) {
      stand_ins_.erase(stand_ins_.begin());  // a number the parser never reported
    }
    if (stand_ins_.empty() || taken_ < stand_ins_.front().second) return std::nullopt;
    const auto [begin, end] = stand_ins_.front();
    stand_ins_.erase(stand_ins_.begin());
    return text_.substr(begin, end - begin);
  }

 private:
  // A number can begin only where a value can: first, or after "[", "," or ":".
  void arrive(std::size_t at) {
    if (in_string_ || at >= text_.size()) return;
    const char c = text_[at];
    if (c != '-' && (c < '0' || c > '9')) return;
    if (last_ != '\0' && last_ != '[' && last_ != ',' && last_ != ':') return;
    std::size_t end = at;
    while (end < text_.size() && is_number_byte(text_[end])) ++end;
    if (overflows_double(text_.substr(at, end - at))) stand_ins_.emplace_back(at, end);
  }

  static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  }

  std::string_view text_;
  Cursor cursor_;
  std::size_t taken_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  char last_ = '\0';  // the last byte outside strings that is not white space
  std::vector<std::pair<std::size_t, std::size_t>> stand_ins_;  // in text order
};

// Feeds the parser from a `TextFeed`.
class FeedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FeedIterator(TextFeed* feed, std::size_t at) : feed_(feed), at_(at) {}
  char operator*() const { return feed_->shown(at_); }
  FeedIterator& operator++() {
    feed_->advance(at_);
    ++at_;
    return *this;
  }
  FeedIterator operator++(int) {
    FeedIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const FeedIterator& o) const { return at_ == o.at_; }
  bool operator!=(const FeedIterator& o) const { return at_ != o.at_; }

 private:
  TextFeed* feed_;
  std::size_t at_;
};

// Runs nlohmann's SAX parser over the feed's text; exceptions of the parser pass through.
// Strict refuses anything after the first value; otherwise the parser stops reading there.
template <class Sax>
bool sax_parse_counted(TextFeed& feed, Sax& sax, bool strict) {
  FeedIterator first(&feed, 0);
  FeedIterator last(&feed, feed.text().size());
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

  explicit NodeScalars(TextFeed* feed) : feed_(feed) {}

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
    if (const auto written = feed_->take_stand_in()) {
      n.text = std::string(*written);
    } else {
      n.text = raw;
    }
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
    n.line = feed_->cursor().line;
    n.column = feed_->cursor().column;
    return n;
  }

  const Cursor& cursor() const { return feed_->cursor(); }

  TextFeed* feed_;

 private:
  bool take(Node n) { return static_cast<Derived*>(this)->scalar(std::move(n)); }
};

}  // namespace vantrope::json
