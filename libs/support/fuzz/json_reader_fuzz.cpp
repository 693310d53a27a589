// Every file and request body the system reads goes through the strict JSON reader. Feeds
// arbitrary text to it, without rules and by a rule of each kind. The first byte picks the rule
// (its low three bits) and whether reading stops after the value (bit 3); the rest is the text.
// The reader may not crash, hang or run out of memory, and:
// - what it reads by a rule it also reads without one, and what it refuses without rules it
//   refuses by any rule;
// - a tree read without rules, written back, reads as the same tree, and its strings are UTF-8;
// - a record that the rule accepted is taken by read_record and by the converter of each field,
//   as the record readers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/testing/json_tree.hpp"

namespace {

namespace json = vantrope::json;
using json::FieldSpec;
using json::Kind;
using json::Node;
using json::Presence;
namespace rules = json::rules;

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr FieldSpec kInnerFields[] = {
    {"name", Presence::Required, rules::text},
    {"note", Presence::Optional, rules::text},
};
constexpr json::RecordShape kInner{"struct Inner", kInnerFields, true};
constexpr json::Rule kInnerRule = rules::record(kInner);
constexpr json::Rule kNumbers = rules::list(rules::u32);
constexpr json::Rule kTexts = rules::map(rules::text);

// A field of every kind and every presence.
constexpr FieldSpec kFields[] = {
    {"text", Presence::Required, rules::text},  {"flag", Presence::Default, rules::boolean},
    {"small", Presence::Optional, rules::u32},  {"big", Presence::Default, rules::u64},
    {"signed", Presence::Optional, rules::i64}, {"at", Presence::Optional, rules::time},
    {"numbers", Presence::Default, kNumbers},   {"names", Presence::Optional, kTexts},
    {"inner", Presence::Optional, kInnerRule},  {"anything", Presence::Optional, rules::any},
};
constexpr json::RecordShape kRecord{"struct Fuzzed", kFields};
constexpr json::Rule kRecordRule = rules::record(kRecord);
constexpr json::Rule kRecords = rules::list(kRecordRule, "records");
constexpr json::Rule kRecordMap = rules::map(kInnerRule);

constexpr json::Rule kRules[] = {rules::any, kRecordRule, kRecords,    kRecordMap,
                                 kNumbers,   kTexts,      rules::time, rules::i64};

// The tree as JSON text again; strings through nlohmann, which refuses text that is not UTF-8.
std::string write(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return n.boolean ? "true" : "false";
    case Node::Type::Unsigned:
      return std::to_string(n.unsigned_value);
    case Node::Type::Negative:
      return n.negative_value == 0 ? "-0" : std::to_string(n.negative_value);
    case Node::Type::Float:
      return n.text;
    case Node::Type::String:
      return nlohmann::json(n.text).dump();
    case Node::Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < n.items.size(); ++i) out += (i ? "," : "") + write(n.items[i]);
      return out + "]";
    }
    case Node::Type::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        out += (i ? "," : "") + nlohmann::json(n.members[i].key).dump() + ":" +
               write(n.members[i].value);
      }
      return out + "}";
    }
  }
  return {};
}

using vantrope::testing::same_tree;

void check_value(const Node& node, const json::Rule& rule);

void check_record(const Node& node, const json::RecordShape& shape) {
  auto fields = json::read_record(node, shape);
  check(fields.ok());
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const Node* value = (*fields)[i];
    if (value == nullptr) {
      check(shape.fields[i].presence != Presence::Required);
      continue;
    }
    if (value->is_null()) {
      check(shape.fields[i].presence == Presence::Optional ||
            shape.fields[i].rule.kind == Kind::Any);
      continue;
    }
    check_value(*value, shape.fields[i].rule);
  }
}

// Whatever the rule let through, its converter takes.
void check_value(const Node& node, const json::Rule& rule) {
  switch (rule.kind) {
    case Kind::Any:
      return;
    case Kind::Text:
      check(json::as_text(node, "v").ok());
      return;
    case Kind::Bool:
      check(json::as_bool(node, "v").ok());
      return;
    case Kind::U32:
      check(json::as_u32(node, "v").ok());
      return;
    case Kind::U64:
      check(json::as_u64(node, "v").ok());
      return;
    case Kind::I64:
      check(json::as_i64(node, "v").ok());
      return;
    case Kind::Time:
      check(json::as_time(node, "v").ok());
      return;
    case Kind::Record:
      check_record(node, *rule.record);
      return;
    case Kind::List:
      check(json::as_array(node, "v").ok());
      if (rule.element->kind == Kind::U32) {
        check(json::as_u32_list(node, "v").ok());
        return;
      }
      for (const Node& item : node.items) check_value(item, *rule.element);
      return;
    case Kind::Map:
      check(json::as_object(node, "v").ok());
      for (const json::Member& m : node.members) check_value(m.value, *rule.element);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const json::Rule& rule = kRules[data[0] & 7];
  json::ParseOptions options;
  options.stop_after_value = (data[0] & 8) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto tree = json::parse_strict(text, options);
  const auto ruled = json::read_strict(text, rule, options);
  check(!ruled.ok() || tree.ok());
  if (!ruled.ok()) check(ruled.error().line >= 1 && ruled.error().column >= 1);
  if (ruled.ok()) check_value(*ruled, rule);
  // Read without positions, a text gives the same tree; it may fail only where a number
  // overflows a double, which the reader with positions shows to the parser as a zero.
  json::ParseOptions unfollowed = options;
  unfollowed.positions = false;
  const auto quick = json::read_strict(text, rule, unfollowed);
  if (quick.ok())
    check(ruled.ok() && same_tree(*quick, *ruled));
  else if (ruled.ok())
    check(quick.error().message.find("number overflow") != std::string::npos);
  if (!tree.ok()) return 0;

  // The members found by the quick scan read as the tree's, a level deeper.
  if (const auto members = json::split_members(text); members && !options.stop_after_value) {
    json::ParseOptions deeper;
    deeper.max_depth -= 1;
    bool all_read = true;
    for (const json::MemberText& m : *members)
      all_read = all_read && parse_strict(m.value, deeper).ok();
    if (all_read) {
      check(tree.ok() && tree->type == Node::Type::Object &&
            tree->members.size() == members->size());
      for (std::size_t i = 0; i < members->size(); ++i) {
        check(tree->members[i].key == (*members)[i].key);
        check(same_tree(*parse_strict((*members)[i].value, deeper), tree->members[i].value));
      }
    }
  }

  std::string again;
  try {
    again = write(*tree);
  } catch (const std::exception&) {
    std::abort();  // a string that is not UTF-8
  }
  const auto reread = json::parse_strict(again);
  check(reread.ok() && same_tree(*reread, *tree));
  return 0;
}
