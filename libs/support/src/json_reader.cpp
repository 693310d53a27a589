/*
 * Reads JSON text into a tree of nodes while checking it against a rule, so a mistyped, missing or
 * repeated field ends the reading at the token that shows it. read_strict drives nlohmann's SAX
 * parser, whose events reach RuleReader; this keeps a stack of open containers, files a finished
 * value with its parent and stops the parser by returning false. read_record and the as_ functions
 * make such checks on a finished node, and RuleReader uses the scalar ones itself, so both ways
 * give the same messages. split_members builds no tree: it cuts the text of one object into keys
 * and raw value texts.
 */
#include "vantrope/support/json_reader.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "vantrope/support/json_cursor.hpp"

namespace vantrope::json {
namespace {

std::string backticked(std::string_view what) { return "`" + std::string(what) + "`"; }

ReadError type_error(const Node& node, std::string_view what, std::string_view expected) {
  return error_at(node, Fault::WrongType,
                  "invalid type for " + backticked(what) + ": expected " + std::string(expected));
}

std::string sized_name(const RecordShape& shape) {
  return std::string(shape.name) + " with " + std::to_string(shape.fields.size()) + " elements";
}

// Checks the text against its rules as the parser reports each token and builds the tree of
// what the rules keep.
class RuleReader : public NodeScalars<RuleReader> {
 public:
  RuleReader(TextFeed* feed, const Rule& root, std::size_t max_depth, ElementSink* sink)
      : NodeScalars(feed), root_(root), max_depth_(max_depth), sink_(sink) {}
  // The rules are kept by reference for the whole reading: never a temporary.
  RuleReader(TextFeed* feed, const Rule&& root, std::size_t max_depth, ElementSink* sink) = delete;

  // The SAX interface demands this handler, though JSON text has no binary values.
  bool binary(nl::binary_t&) { return fail(Fault::Malformed, "binary value"); }
  // The size argument is ignored: for JSON text the parser does not know it in advance.
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Inside a skipped value the top frame belongs to a container further out, whose key and field
    // must stay as they are.
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    f.key_line = cursor().line;
    f.key_column = cursor().column;
    // Maps and unchecked objects take any key, repeated ones included; only records compare keys.
    if (f.rule->kind != Kind::Record) {
      f.key = std::move(k);
      return true;
    }
    const auto fields = f.rule->record->fields;
    // A key that the record does not name leaves kSkip here, so next_slot drops its value,
    // whatever its type or nesting.
    f.field = kSkip;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (k != fields[i].name) continue;
      // Judged at the key, before its value is read, so the error points at the second key.
      if (f.seen[i])
        return fail(Fault::RepeatedKey, "duplicate field " + backticked(k) + " in " +
                                            std::string(f.rule->record->name));
      f.seen[i] = true;
      f.field = static_cast<int>(i);
      f.key = std::move(k);
      break;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The first error wins: one already stored by fail is not overwritten.
    if (error_) return false;
    const std::string what = ex.what();
    Fault fault = Fault::Malformed;
    // This test must come first, because "unexpected end of input" also contains "expected end of
    // input". Cut-off text says the former; text after a complete value says the latter.
    if (what.find("unexpected end of input") != std::string::npos)
      fault = Fault::UnexpectedEnd;
    else if (what.find("expected end of input") != std::string::npos)
      fault = Fault::Trailing;
    // The parser's position counts from one, so position 5 means text[4]; 0 is kept from wrapping
    // round. The cursor is worked out from the text, so it does not depend on the feed being
    // followed.
    const Cursor c = cursor_at(feed_->text(), position > 0 ? position - 1 : 0);
    error_ = ReadError{fault, parse_error_text(ex), c.line, c.column};
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  std::optional<Node>& root() { return root_node_; }

 private:
  friend class NodeScalars<RuleReader>;
  static constexpr int kSkip = -1;

  // A record, list, map or unchecked container being read.
  struct Frame {
    const Rule* rule = nullptr;
    std::string_view what;   // the field the value stands for, in messages
    Node node;               // its type tells the object form from the array form
    std::vector<bool> seen;  // records as objects: the fields given so far
    std::size_t next = 0;    // records as arrays: the next field
    int field = kSkip;       // records as objects: the field of the coming value
    bool streamed = false;   // lists and maps: the elements go to the sink
    std::string key;         // objects: the key of the coming value
    // Noted when the key is read, since the cursor has moved on by the time the value is finished.
    std::size_t key_line = 1, key_column = 1;
  };

  // How the coming value is read.
  struct Slot {
    // Keep reads the value under the rule, Skip drops it unchecked, and TooMany makes the caller
    // fail through too_many.
    enum Action { Keep, Skip, TooMany } action = Keep;
    const Rule* rule = nullptr;
    // A null is taken in place of whatever the rule asks for.
    bool nullable = false;
    std::string_view what;
  };
  static Slot only(Slot::Action action) {
    Slot s;
    s.action = action;
    return s;
  }

  // Tells how the value about to come is to be read. In a record given as an array this also uses
  // up a field, so scalar and open must call it just once for a value.
  Slot next_slot() {
    if (skip_depth_ > 0) return only(Slot::Skip);
    // The root is not nullable: a null there has to pass its rule.
    if (frames_.empty()) return {Slot::Keep, &root_, false, root_name()};
    Frame& f = frames_.back();
    switch (f.rule->kind) {
      case Kind::Record: {
        const auto fields = f.rule->record->fields;
        std::size_t i;
        // A record may come in either form. As an object it takes the field that key() found; as
        // an array it goes by position, so with fields a and b, [1, 2] gives 1 to a and 2 to b.
        if (f.node.type == Node::Type::Object) {
          if (f.field == kSkip) return only(Slot::Skip);
          i = static_cast<std::size_t>(f.field);
        } else {
          if (f.next >= fields.size()) return only(Slot::TooMany);
          i = f.next++;
        }
        // Only Optional lets null through. A Default field may be left out, but a null given for
        // it is checked against its rule.
        return {Slot::Keep, &fields[i].rule, fields[i].presence == Presence::Optional,
                fields[i].name};
      }
      case Kind::List:
      case Kind::Map:
        // Elements carry the name of their container, so a bad element is reported under the name
        // of the list or map.
        return {Slot::Keep, f.rule->element, false, f.what};
      default:
        // Only unchecked containers get here, as open makes no frame for a scalar rule. All that
        // they hold is unchecked too, nulls included.
        return {Slot::Keep, &rules::any, true, f.what};
    }
  }

  std::string_view root_name() const {
    if (!root_.name.empty()) return root_.name;
    if (root_.kind == Kind::Record) return root_.record->name;
    return "value";
  }

  // Reports at the place the reading has reached; the other overload keeps the position the error
  // already has. Both return false, which stops the parser.
  bool fail(Fault fault, std::string message) {
    error_ = ReadError{fault, std::move(message), cursor().line, cursor().column};
    return false;
  }
  bool fail(ReadError e) {
    error_ = std::move(e);
    return false;
  }

  bool too_many() {
    // Needs a record on top of the stack, which holds because next_slot answers TooMany only for
    // one.
    const RecordShape& shape = *frames_.back().rule->record;
    return fail(Fault::Trailing, "trailing characters: more values than " + sized_name(shape));
  }

  static std::string expected(const Rule& rule) {
    switch (rule.kind) {
      case Kind::Text:
        return "a string";
      case Kind::Bool:
        return "a boolean";
      case Kind::U32:
        return "u32";
      case Kind::U64:
        return "u64";
      case Kind::I64:
        return "i64";
      case Kind::Time:
        return "a time text";
      case Kind::Record:
        return std::string(rule.record->name);
      case Kind::List:
        return "an array";
      case Kind::Map:
        return "an object";
      case Kind::Any:
        break;
    }
    return "a value";
  }

  // Runs the as_ conversions just for their verdict and drops the converted value; the node is
  // stored as it was read. A record, list or map rule falls through to the type error, since only
  // scalars are checked here.
  static ReadResult<bool> check(const Node& n, const Rule& rule, std::string_view what) {
    // Brings results of different value types down to one type, keeping the error.
    const auto passed = [](const auto& r) -> ReadResult<bool> {
      if (!r) return err(r.error());
      return true;
    };
    switch (rule.kind) {
      case Kind::Any:
        return true;
      case Kind::Text:
        return passed(as_text(n, what));
      case Kind::Bool:
        return passed(as_bool(n, what));
      case Kind::U32:
        return passed(as_u32(n, what));
      case Kind::U64:
        return passed(as_u64(n, what));
      case Kind::I64:
        return passed(as_i64(n, what));
      case Kind::Time:
        return passed(as_time(n, what));
      case Kind::Record:
      case Kind::List:
      case Kind::Map:
        break;
    }
    return err(type_error(n, what, expected(rule)));
  }

  bool scalar(Node n) {
    const Slot slot = next_slot();
    if (slot.action == Slot::Skip) return true;
    if (slot.action == Slot::TooMany) return too_many();
    // A null for an optional field goes past the check and is attached as a null node, so it can
    // still be told from a field left out.
    if (!(slot.nullable && n.is_null())) {
      if (auto checked = check(n, *slot.rule, slot.what); !checked) return fail(checked.error());
    }
    return attach(std::move(n));
  }

  bool open(Node::Type type) {
    // Skipped nesting counts as well, so unknown fields cannot go deeper than known ones. With a
    // limit of 2, [[1]] is read and a third opening bracket fails.
    if (frames_.size() + skip_depth_ >= max_depth_) {
      return fail(Fault::TooDeep, "nesting too deep");
    }
    const Slot slot = next_slot();
    if (slot.action == Slot::Skip) {
      // A skipped container gets no frame, only a count, so nothing of it is stored.
      ++skip_depth_;
      return true;
    }
    if (slot.action == Slot::TooMany) return too_many();
    const Rule& rule = *slot.rule;
    // Records fit both forms, while lists need an array and maps an object.
    const bool fits = rule.kind == Kind::Any || rule.kind == Kind::Record ||
                      (rule.kind == Kind::List && type == Node::Type::Array) ||
                      (rule.kind == Kind::Map && type == Node::Type::Object);
    Frame f;
    // Made before the test below, because the type error takes its position from this node.
    f.node = make(type);
    if (!fits) return fail(type_error(f.node, slot.what, expected(rule)));
    f.rule = &rule;
    f.what = slot.what;
    if (rule.kind == Kind::Record) {
      // A record keeps at most one value for each field: it is never moved as it grows.
      const std::size_t fields = rule.record->fields.size();
      if (type == Node::Type::Object) {
        f.seen.assign(fields, false);
        f.node.members.reserve(fields);
      } else {
        f.node.items.reserve(fields);
      }
    }
    // The sink is asked once, when the container opens. The elements of a streamed container go to
    // the sink, so its own node is attached empty.
    f.streamed = sink_ != nullptr && (rule.kind == Kind::List || rule.kind == Kind::Map) &&
                 sink_->takes(rule);
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    // The count falls back to 0 at the end of the value that started the skipping: {"x": [1]} as a
    // skipped value goes 1, 2, 1, 0.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // The frame must be off the stack before attach runs, since attach files the node with
    // whatever frame is on top.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.rule->kind == Kind::Record) {
      const RecordShape& shape = *f.rule->record;
      if (f.node.type == Node::Type::Object) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
          // Only Required fields must appear in the object form; Optional and Default ones may
          // both be absent.
          if (!f.seen[i] && shape.fields[i].presence == Presence::Required)
            return fail(Fault::MissingKey, "missing field " + backticked(shape.fields[i].name) +
                                               " in " + std::string(shape.name));
        }
      } else {
        // Here f.next is the number of values given, so the fields from there on were left off.
        // With three fields and [1], fields 1 and 2 must both be omissible, or the error says
        // "invalid length 1".
        for (std::size_t i = f.next; i < shape.fields.size(); ++i) {
          const Presence p = shape.fields[i].presence;
          const bool may_omit =
              p == Presence::Default || (p == Presence::Optional && shape.array_may_omit_optional);
          if (!may_omit)
            return fail(Fault::WrongLength, "invalid length " + std::to_string(f.next) +
                                                ", expected " + sized_name(shape));
        }
      }
    }
    return attach(std::move(f.node));
  }

  // Files a finished value with its parent, or as the root.
  bool attach(Node n) {
    // No open container means that the outermost value has just ended.
    if (frames_.empty()) {
      root_node_ = std::move(n);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.streamed) {
      // The sink receives the finished element; for a list the key is empty.
      sink_->take(*parent.rule, std::move(parent.key), std::move(n));
      // A moved-from string has no known content, so it is cleared before the next use.
      parent.key.clear();
    } else if (parent.rule->kind == Kind::List && parent.rule->element->kind == Kind::U32) {
      // A list of numbers keeps them four bytes each rather than as nodes.
      parent.node.numbers.push_back(static_cast<std::uint32_t>(n.unsigned_value));
    } else if (parent.node.type == Node::Type::Array) {
      parent.node.items.push_back(std::move(n));
    } else {
      parent.node.members.push_back(
          Member{std::move(parent.key), std::move(n), parent.key_line, parent.key_column});
      parent.key.clear();
      // The field is used up; the next key sets it again.
      parent.field = kSkip;
    }
    return true;
  }

  const Rule& root_;
  std::size_t max_depth_;
  // May be null, in which case all elements stay in the tree.
  ElementSink* sink_;
  std::vector<Frame> frames_;
  // Containers open inside a skipped value. Above zero, keys and scalars are ignored.
  std::size_t skip_depth_ = 0;
  // Empty until the outermost value is complete.
  std::optional<Node> root_node_;
  std::optional<ReadError> error_;
};

}  // namespace

std::string ReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Uses the node's own position, so it also serves checks made after the reading is over.
ReadError error_at(const Node& node, Fault fault, std::string message) {
  return ReadError{fault, std::move(message), node.line, node.column};
}

ReadResult<Node> read_strict(std::string_view text, const Rule& rule, ParseOptions options) {
  // Without strict the parser stops after the first complete value and leaves the rest unjudged,
  // zero bytes included.
  const bool strict = !options.stop_after_value;
  // nlohmann's lexer would pass over the mark silently, so it is refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF"))
    return err(ReadError{Fault::Malformed, "byte-order mark before the value", 1, 1});
  // nlohmann's lexer takes a zero byte for the end of the input, which would let anything
  // after it pass unread; no JSON text holds one, so it is judged here: a fault in the text
  // before it comes first, else the zero byte is the fault.
  if (const std::size_t zero = strict ? text.find('\0') : std::string_view::npos;
      zero != std::string_view::npos) {
    // Goes one level deep at most, because the text before the first zero byte holds none. A sink
    // may already have been given elements from it when the error comes back.
    auto before = read_strict(text.substr(0, zero), rule, options);
    // An unexpected end is no fault of the text before, as the cut itself can cause it: {"a":1
    // followed by a zero byte is reported as an invalid character, and a bare 1 followed by one as
    // trailing characters.
    if (!before.ok() && before.error().fault != Fault::UnexpectedEnd) return before;
    const Cursor at = cursor_at(text, zero);
    const bool complete = before.ok();
    return err(ReadError{complete ? Fault::Trailing : Fault::Malformed,
                         complete ? "trailing characters: a zero byte after the value"
                                  : "invalid character: a zero byte",
                         at.line, at.column});
  }
  TextFeed feed(text);
  RuleReader reader(&feed, rule, options.max_depth, options.sink);
  bool ok = false;
  // Turns a std::exception, such as a failed allocation or one thrown by the sink, into an error
  // result instead of letting it out.
  try {
    // Unfollowed, the feed stays at its start: its cursor says 1:1 and it shows no stand-in.
    ok = options.positions
             ? sax_parse_counted(feed, reader, strict)
             : nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                         nlohmann::json::input_format_t::json, strict,
                                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return err(ReadError{Fault::Malformed, e.what(), feed.cursor().line, feed.cursor().column});
  }
  // The reader's own error goes first, as it has the exact fault and position; the test after it
  // covers a parse that ended without an error or a root.
  if (reader.error()) return err(std::move(*reader.error()));
  if (!ok || !reader.root()) {
    return err(
        ReadError{Fault::Malformed, "not a JSON value", feed.cursor().line, feed.cursor().column});
  }
  return std::move(*reader.root());
}

namespace {

// Just the four characters JSON allows between tokens; std::isspace would take more and depend on
// the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// From the byte after an opening quote: the byte after the closing one, or npos. A quote
// closes the string unless an odd run of backslashes stands before it.
std::size_t string_end(std::string_view text, std::size_t at) {
  // The count of backslashes stops here, so bytes before the string are not taken for escapes.
  const std::size_t begin = at;
  for (;;) {
    const std::size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return quote;
    std::size_t backslashes = 0;
    while (quote - backslashes > begin && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
}

// The bytes that the scan of a value stops at: strings and nesting, and its end.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> is{};
  // The cast is needed because char may be signed, and a negative value is no index.
  for (const char c : std::string_view("\"{}[],")) is[static_cast<unsigned char>(c)] = true;
  return is;
}();

}  // namespace

// Gives the keys and values in the order of the text, repeated keys included. Values are only cut
// out, not checked as JSON. nullopt means that the text could not be split this way, which
// includes valid objects with keys it does not handle.
std::optional<std::vector<MemberText>> split_members(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  std::vector<MemberText> members;
  // The empty object is dealt with here because the loop below demands a key. That also refuses a
  // comma before the closing brace.
  if (at < text.size() && text[at] == '}') {
    if (skip_space(text, at + 1) != text.size()) return std::nullopt;
    return members;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t key_begin = at + 1;
    std::size_t key_end = key_begin;
    while (key_end < text.size() && text[key_end] != '"') {
      const auto c = static_cast<unsigned char>(text[key_end]);
      // A key with an escape, a control byte or a non-ASCII byte is given up, so the raw slice is
      // the key itself and needs no decoding.
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++key_end;
    }
    if (key_end >= text.size()) return std::nullopt;
    at = skip_space(text, key_end + 1);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t value_begin = skip_space(text, at + 1);
    // The value ends at the first comma or closing brace outside strings and nesting.
    std::size_t depth = 0;
    // In {"a": [1,2] , "b": 3} the first comma is passed at depth 1 and the second ends the value
    // at depth 0; trimming then leaves [1,2].
    at = value_begin;
    while (at < text.size()) {
      const char c = text[at];
      if (!kStructural[static_cast<unsigned char>(c)]) {
        ++at;
        continue;
      }
      if (c == '"') {
        // Strings are jumped over whole, so brackets and commas inside them do not count.
        at = string_end(text, at + 1);
        if (at == std::string_view::npos) return std::nullopt;
        continue;
      }
      // Tested before depth changes: a closing brace at depth 0 ends the object and must not be
      // counted as nesting.
      if (depth == 0 && (c == ',' || c == '}')) break;
      if (c == '{' || c == '[') ++depth;
      // Compares the depth before lowering it, so a ] with nothing open is refused.
      if ((c == '}' || c == ']') && depth-- == 0) return std::nullopt;
      ++at;
    }
    // The text ran out before a comma or the closing brace.
    if (at >= text.size()) return std::nullopt;
    std::size_t value_end = at;
    while (value_end > value_begin && is_space(text[value_end - 1])) --value_end;
    members.push_back({text.substr(key_begin, key_end - key_begin),
                       text.substr(value_begin, value_end - value_begin)});
    if (text[at] == '}') break;
    at = skip_space(text, at + 1);
  }
  // Only whitespace may follow the closing brace.
  if (skip_space(text, at + 1) != text.size()) return std::nullopt;
  return members;
}

ReadResult<Node> parse_strict(std::string_view text, ParseOptions options) {
  // Uses the rule that unchecked containers give their content, so the shape is left for
  // read_record and the as_ functions to judge.
  return read_strict(text, rules::any, options);
}

// Lines the values up with the fields of the shape, whichever form the record has. The result
// points into node, which must outlive it; a field left out is nullptr, while a written null is a
// node.
ReadResult<RecordFields> read_record(const Node& node, const RecordShape& shape) {
  RecordFields out;
  out.values.assign(shape.fields.size(), nullptr);
  const std::string name(shape.name);
  if (node.type == Node::Type::Object) {
    for (const Member& m : node.members) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // A key that matches no field falls out of the loop and is ignored, as in RuleReader.
        if (m.key != shape.fields[i].name) continue;
        if (out.values[i] != nullptr)
          return err(ReadError{Fault::RepeatedKey,
                               "duplicate field " + backticked(m.key) + " in " + name, m.line,
                               m.column});
        out.values[i] = &m.value;
        break;
      }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (out.values[i] == nullptr && shape.fields[i].presence == Presence::Required)
        return err(error_at(node, Fault::MissingKey,
                            "missing field " + backticked(shape.fields[i].name) + " in " + name));
    }
    return out;
  }
  if (node.type == Node::Type::Array) {
    const std::size_t count = shape.fields.size();
    const std::string sized = name + " with " + std::to_string(count) + " elements";
    // The error points at the first surplus value.
    if (node.items.size() > count)
      return err(error_at(node.items[count], Fault::Trailing,
                          "trailing characters: more values than " + sized));
    for (std::size_t i = 0; i < node.items.size(); ++i) out.values[i] = &node.items[i];
    // Fields past the given values must be omissible, by the same test that close applies.
    for (std::size_t i = node.items.size(); i < count; ++i) {
      const Presence p = shape.fields[i].presence;
      const bool may_omit =
          p == Presence::Default || (p == Presence::Optional && shape.array_may_omit_optional);
      if (!may_omit)
        return err(error_at(
            node, Fault::WrongLength,
            "invalid length " + std::to_string(node.items.size()) + ", expected " + sized));
    }
    return out;
  }
  return err(type_error(node, shape.name, name));
}

ReadResult<std::string> as_text(const Node& node, std::string_view what) {
  if (node.type != Node::Type::String) return err(type_error(node, what, "a string"));
  return node.text;
}

ReadResult<bool> as_bool(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Bool) return err(type_error(node, what, "a boolean"));
  return node.boolean;
}

namespace {
// Separates two faults: something that is no number has the wrong type, while a number that does
// not fit is out of range. For u32, "5" is the first; 4294967296, -1 and 1.0 are the second.
ReadResult<std::uint64_t> as_unsigned(const Node& node, std::string_view what, std::uint64_t max,
                                      std::string_view form) {
  switch (node.type) {
    case Node::Type::Unsigned:
      if (node.unsigned_value > max) break;
      return node.unsigned_value;
    case Node::Type::Negative:
    case Node::Type::Float:
      break;
    default:
      return err(type_error(node, what, form));
  }
  return err(error_at(node, Fault::OutOfRange,
                      "invalid value for " + backticked(what) + ": expected " + std::string(form)));
}
}  // namespace

ReadResult<std::uint32_t> as_u32(const Node& node, std::string_view what) {
  VX_TRY_ASSIGN(v, as_unsigned(node, what, std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast is exact, as as_unsigned has refused anything above the u32 maximum.
  return static_cast<std::uint32_t>(v);
}

ReadResult<std::uint64_t> as_u64(const Node& node, std::string_view what) {
  return as_unsigned(node, what, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::int64_t> as_i64(const Node& node, std::string_view what) {
  // Negative numbers have a node type of their own. The rest arrive as unsigned and need only the
  // upper bound: 9223372036854775808 is out of range.
  if (node.type == Node::Type::Negative) return node.negative_value;
  VX_TRY_ASSIGN(v, as_unsigned(node, what, std::numeric_limits<std::int64_t>::max(), "i64"));
  return static_cast<std::int64_t>(v);
}

ReadResult<UtcTime> as_time(const Node& node, std::string_view what) {
  if (node.type != Node::Type::String) return err(type_error(node, what, "a time text"));
  auto t = parse_rfc3339(node.text);
  // The parser's reason is added to the message, and the position is that of the node.
  if (!t)
    return err(error_at(node, Fault::InvalidValue,
                        "invalid time for " + backticked(what) + ": " + t.error()));
  return t.value();
}

// Hands back the same node, not a copy, so the pointer lasts as long as the node does.
ReadResult<const Node*> as_array(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Array) return err(type_error(node, what, "an array"));
  return &node;
}

ReadResult<const Node*> as_object(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Object) return err(type_error(node, what, "an object"));
  return &node;
}

ReadResult<std::vector<std::uint32_t>> as_u32_list(const Node& node, std::string_view what) {
  VX_TRY_ASSIGN(array, as_array(node, what));
  // A list read under a u32 rule has its values in numbers and no items, while one read unchecked
  // has items to convert. An empty array gives an empty list either way.
  if (array->items.empty()) return array->numbers;
  std::vector<std::uint32_t> out;
  out.reserve(array->items.size());
  for (const Node& item : array->items) {
    VX_TRY_ASSIGN(n, as_u32(item, what));
    out.push_back(n);
  }
  return out;
}

}  // namespace vantrope::json
