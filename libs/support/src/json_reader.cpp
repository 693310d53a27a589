#include "vantrope/support/json_reader.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "vantrope/support/json_cursor.hpp"

namespace vantrope::json {
namespace {

class TreeBuilder : public NodeScalars<TreeBuilder> {
 public:
  TreeBuilder(std::string_view text, const Cursor* cursor, std::size_t max_depth)
      : NodeScalars(cursor), text_(text), max_depth_(max_depth) {}

  bool binary(nl::binary_t&) { return fail(Fault::Malformed, "binary value"); }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool key(std::string& k) {
    keys_.push_back({std::move(k), cursor_->line, cursor_->column});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (error_) return false;
    const std::string what = ex.what();
    Fault fault = Fault::Malformed;
    if (what.find("unexpected end of input") != std::string::npos)
      fault = Fault::UnexpectedEnd;
    else if (what.find("expected end of input") != std::string::npos)
      fault = Fault::Trailing;
    const Cursor c = cursor_at(text_, position > 0 ? position - 1 : 0);
    error_ = ReadError{fault, parse_error_text(ex), c.line, c.column};
    return false;
  }

  std::optional<ReadError>& error() { return error_; }
  std::optional<Node>& root() { return root_; }

 private:
  struct PendingKey {
    std::string key;
    std::size_t line, column;
  };

  friend class NodeScalars<TreeBuilder>;
  bool scalar(Node n) { return add(std::move(n)); }

  bool fail(Fault fault, std::string message) {
    error_ = ReadError{fault, std::move(message), cursor_->line, cursor_->column};
    return false;
  }

  bool open(Node::Type t) {
    if (stack_.size() >= max_depth_) return fail(Fault::TooDeep, "nesting too deep");
    stack_.push_back(make(t));
    return true;
  }

  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(n));
  }

  bool add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.type == Node::Type::Array) {
      parent.items.push_back(std::move(n));
    } else {
      PendingKey k = std::move(keys_.back());
      keys_.pop_back();
      parent.members.push_back(Member{std::move(k.key), std::move(n), k.line, k.column});
    }
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::vector<Node> stack_;
  std::vector<PendingKey> keys_;
  std::optional<Node> root_;
  std::optional<ReadError> error_;
};

std::string backticked(std::string_view what) { return "`" + std::string(what) + "`"; }

ReadError type_error(const Node& node, std::string_view what, std::string_view expected) {
  return error_at(node, Fault::WrongType,
                  "invalid type for " + backticked(what) + ": expected " + std::string(expected));
}

}  // namespace

std::string ReadError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError error_at(const Node& node, Fault fault, std::string message) {
  return ReadError{fault, std::move(message), node.line, node.column};
}

ReadResult<Node> parse_strict(std::string_view text, ParseOptions options) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return err(ReadError{Fault::Malformed, "byte-order mark before the value", 1, 1});
  // nlohmann's lexer takes a zero byte for the end of the input, which would let anything
  // after it pass unread; no JSON text holds one, so it is judged here.
  if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos) {
    const Cursor at = cursor_at(text, zero);
    const bool complete = parse_strict(text.substr(0, zero), options).ok();
    return err(ReadError{complete ? Fault::Trailing : Fault::Malformed,
                         complete ? "trailing characters: a zero byte after the value"
                                  : "invalid character: a zero byte",
                         at.line, at.column});
  }
  Cursor cursor;
  TreeBuilder builder(text, &cursor, options.max_depth);
  bool ok = false;
  try {
    ok = sax_parse_counted(text, cursor, builder, /*strict=*/true);
  } catch (const std::exception& e) {
    return err(ReadError{Fault::Malformed, e.what(), cursor.line, cursor.column});
  }
  if (!ok || !builder.root()) {
    if (builder.error()) return err(std::move(*builder.error()));
    return err(ReadError{Fault::Malformed, "not a JSON value", cursor.line, cursor.column});
  }
  return std::move(*builder.root());
}

ReadResult<RecordFields> read_record(const Node& node, const RecordShape& shape) {
  RecordFields out;
  out.values.assign(shape.fields.size(), nullptr);
  const std::string name(shape.name);
  if (node.type == Node::Type::Object) {
    for (const Member& m : node.members) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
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
    if (node.items.size() > count)
      return err(error_at(node.items[count], Fault::Trailing,
                          "trailing characters: more values than " + sized));
    for (std::size_t i = 0; i < node.items.size(); ++i) out.values[i] = &node.items[i];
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
  return static_cast<std::uint32_t>(v);
}

ReadResult<std::uint64_t> as_u64(const Node& node, std::string_view what) {
  return as_unsigned(node, what, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::int64_t> as_i64(const Node& node, std::string_view what) {
  if (node.type == Node::Type::Negative) return node.negative_value;
  VX_TRY_ASSIGN(v, as_unsigned(node, what, std::numeric_limits<std::int64_t>::max(), "i64"));
  return static_cast<std::int64_t>(v);
}

ReadResult<UtcTime> as_time(const Node& node, std::string_view what) {
  if (node.type != Node::Type::String) return err(type_error(node, what, "a time text"));
  auto t = parse_rfc3339(node.text);
  if (!t)
    return err(error_at(node, Fault::InvalidValue,
                        "invalid time for " + backticked(what) + ": " + t.error()));
  return t.value();
}

ReadResult<const Node*> as_array(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Array) return err(type_error(node, what, "an array"));
  return &node;
}

ReadResult<const Node*> as_object(const Node& node, std::string_view what) {
  if (node.type != Node::Type::Object) return err(type_error(node, what, "an object"));
  return &node;
}

}  // namespace vantrope::json
