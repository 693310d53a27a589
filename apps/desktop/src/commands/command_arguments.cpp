#include "commands/command_arguments.hpp"

#include <limits>

namespace vantrope::desktop {

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

Result<const nlohmann::json*> CommandArguments::member(std::string_view key) const {
  const auto missing = [&] {
    return err(invalid_argument_text(
        command_, key,
        "command " + std::string(command_) + " missing required key " + std::string(key)));
  };
  if (!args_.is_object()) return missing();
  const auto it = args_.find(key);
  if (it == args_.end()) return missing();
  return &*it;
}

Result<std::string> CommandArguments::text(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  if (!value->is_string())
    return err(invalid_argument_text(
        command_, key, std::string("invalid type: ") + value->type_name() + ", expected a string"));
  return value->get<std::string>();
}

Result<std::uint32_t> CommandArguments::u32(std::string_view key) const {
  VX_TRY_ASSIGN(value, member(key));
  // A number with a fraction or an exponent reads as a float, 5.0 included: never a count. A
  // whole number is kept unsigned, or signed when it has a minus sign or was made in code.
  if (value->is_number_integer()) {
    const bool negative = !value->is_number_unsigned() && value->get<std::int64_t>() < 0;
    const auto n = negative ? 0 : value->get<std::uint64_t>();
    if (!negative && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
    return err(invalid_argument_text(
        command_, key, "invalid value: integer `" + value->dump() + "`, expected u32"));
  }
  return err(invalid_argument_text(
      command_, key, std::string("invalid type: ") + value->type_name() + ", expected u32"));
}

}  // namespace vantrope::desktop
