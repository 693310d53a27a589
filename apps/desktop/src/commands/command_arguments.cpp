/*
 * Turns the members of a command's JSON arguments into typed values, or into one refusal text. The
 * typed readers fetch their value through member, where an absent key is an error, or through
 * optional_member, where an absent key and null both mean no value. Strings and counts are then
 * checked here by JSON kind, while records are rebuilt as json::Node trees and handed to their own
 * readers. The pointers passed around point into the caller's JSON, so that value must stay alive
 * and unchanged while they are in use.
 */
#include "commands/command_arguments.hpp"

#include <limits>

namespace vantrope::desktop {

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// Copies the value recursively, so the depth of the calls follows the nesting of the JSON.
json::Node json_node(const nlohmann::json& value) {
  json::Node node;
  using Type = json::Node::Type;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      node.type = Type::Bool;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.type = Type::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      // A signed number is not always below zero: a plain int 5 set in code has this kind too. It
      // becomes Unsigned like a parsed 5, and only a value such as -3 becomes Negative.
      node.type = n < 0 ? Type::Negative : Type::Unsigned;
      if (n < 0)
        node.negative_value = n;
      else
        node.unsigned_value = static_cast<std::uint64_t>(n);
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.type = Type::Float;
      // The text is written anew from the stored double, not copied from the page's spelling: 1.50
      // becomes 1.5, while 5.0 keeps its fraction and so still differs from the whole number 5.
      node.text = value.dump();
      break;
    case nlohmann::json::value_t::string:
      node.type = Type::String;
      node.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      node.type = Type::Array;
      for (const auto& item : value) node.items.push_back(json_node(item));
      break;
    case nlohmann::json::value_t::object:
      node.type = Type::Object;
      // An nlohmann object holds each key once, in sorted order, so the record reader sees neither
      // the page's member order nor a repeated key.
      for (const auto& [key, member] : value.items())
        node.members.push_back(json::Member{key, json_node(member)});
      break;
    default:  // null, and the binary and discarded values a parsed text never holds
      break;
  }
  return node;
}

std::string CommandArguments::bytes_cause(std::string_view key) const {
  return "command " + std::string(command_) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// A key that is present with a null value counts as found; the null is refused later by the reader
// that checks the kind. The byte payload test has to come first, because args_ is null in that
// case.
Result<const nlohmann::json*> CommandArguments::member(std::string_view key) const {
  if (!args_) return err(invalid_argument_text(command_, key, bytes_cause(key)));
  const auto missing = [&] {
    return err(invalid_argument_text(
        command_, key,
        "command " + std::string(command_) + " missing required key " + std::string(key)));
  };
  // Arguments that are an array, a string or another non-object hold no keys, so they get the same
  // text as an absent key.
  if (!args_->is_object()) return missing();
  const auto it = args_->find(key);
  if (it == args_->end()) return missing();
  return &*it;
}

// A byte payload is an error even for an optional argument, whereas arguments that are not an
// object simply count as having no value.
Result<const nlohmann::json*> CommandArguments::optional_member(std::string_view key) const {
  if (!args_) return err(invalid_argument_text(command_, key, bytes_cause(key)));
  if (!args_->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  const auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

// Checks only for a byte payload: the result may be any JSON kind, so the caller must test it
// before reading keys.
Result<const nlohmann::json*> CommandArguments::object(std::string_view first_key) const {
  if (!args_) return err(invalid_argument_text(command_, first_key, bytes_cause(first_key)));
  return args_;
}

Result<std::string> CommandArguments::text(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  if (!value->is_string())
    return err(invalid_argument_text(
        command_, key, std::string("invalid type: ") + value->type_name() + ", expected a string"));
  return value->get<std::string>();
}

// Has three outcomes: no value, a string (which may be empty), or an error for any other kind such
// as a number.
Result<std::optional<std::string>> CommandArguments::optional_text(std::string_view key) const {
  VX_TRY_ASSIGN(value, optional_member(key));
  if (!value) return std::optional<std::string>();
  if (!value->is_string())
    return err(invalid_argument_text(
        command_, key, std::string("invalid type: ") + value->type_name() + ", expected a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint32_t> CommandArguments::u32(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  // A number with a fraction or an exponent reads as a float, 5.0 included: never a count. A
  // whole number is kept unsigned, or signed when it has a minus sign or was made in code.
  if (value->is_number_integer()) {
    // The sign is tested before the unsigned read below, since -1 read as unsigned would turn into
    // 18446744073709551615.
    const bool negative = !value->is_number_unsigned() && value->get<std::int64_t>() < 0;
    const auto n = negative ? 0 : value->get<std::uint64_t>();
    // Compared at 64 bits before narrowing: 4294967295 passes, while 4294967296 is refused instead
    // of being cut to 0.
    if (!negative && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
    return err(invalid_argument_text(
        command_, key, "invalid value: integer `" + value->dump() + "`, expected u32"));
  }
  return err(invalid_argument_text(
      command_, key, std::string("invalid type: ") + value->type_name() + ", expected u32"));
}

// T is named by each caller because it can't be deduced from the arguments. The reader's own
// message becomes the cause, under the key of the whole argument.
template <class T, class Read>
Result<T> CommandArguments::record(std::string_view key, const nlohmann::json& value,
                                   Read read) const {
  auto read_value = read(json_node(value));
  if (!read_value.ok())
    return err(invalid_argument_text(command_, key, read_value.error().message));
  return std::move(read_value).value();
}

Result<AppSettings> CommandArguments::settings(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  return record<AppSettings>(key, *value, settings_from_node);
}

Result<PolicyReq> CommandArguments::policy(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  return record<PolicyReq>(key, *value, policy_from_node);
}

// The first item that fails ends the read, and no partial list is returned. The error names the
// argument's key, not the item's position. An empty array gives an empty list.
Result<std::vector<Selection>> CommandArguments::selections(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  if (!value->is_array())
    return err(invalid_argument_text(
        command_, key,
        std::string("invalid type: ") + value->type_name() + ", expected a sequence"));
  std::vector<Selection> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    VX_TRY_ASSIGN(selection, record<Selection>(key, item, selection_from_node));
    out.push_back(std::move(selection));
  }
  return out;
}

Result<std::optional<ShareReq>> CommandArguments::optional_share(std::string_view key) const {
  VX_TRY_ASSIGN(value, optional_member(key));
  if (!value) return std::optional<ShareReq>();
  VX_TRY_ASSIGN(share, record<ShareReq>(key, *value, share_from_node));
  return std::optional<ShareReq>(share);
}

}  // namespace vantrope::desktop
