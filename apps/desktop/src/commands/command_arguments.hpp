// Reading a command's arguments from the page's JSON object by key, with the command layer's
// argument error text for the first one that is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// "invalid args `key` for command `command`: " + cause.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view cause);

class CommandArguments {
 public:
  CommandArguments(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  // A JSON string; any other kind is refused.
  Result<std::string> text(std::string_view key) const;
  // A JSON number written as a whole number from 0 to 4294967295: no sign, fraction or
  // exponent (5.0 is refused), never a string or null.
  Result<std::uint32_t> u32(std::string_view key) const;

 private:
  Result<const nlohmann::json*> member(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace vantrope::desktop
