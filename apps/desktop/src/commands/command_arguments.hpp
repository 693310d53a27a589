// Reading a command's arguments from the page's JSON object by key, with the command layer's
// argument error text for the first one that is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sealing/seal_arguments.hpp"
#include "settings/app_settings.hpp"
#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// "invalid args `key` for command `command`: " + cause.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view cause);

// The value as the strict record reader sees it: numbers keep their kind (unsigned, negative,
// or written with a fraction or an exponent), objects their members.
json::Node json_node(const nlohmann::json& value);

class CommandArguments {
 public:
  // Reads `args` in place: it must outlive this reader, so a temporary is refused.
  CommandArguments(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(&args) {}
  CommandArguments(std::string_view command, const nlohmann::json&& args) = delete;
  // A call that carried a raw byte payload: every argument is refused with the bytes cause.
  struct BytesPayload {};
  CommandArguments(std::string_view command, BytesPayload) : command_(command) {}

  std::string_view command() const { return command_; }

  // A JSON string; any other kind is refused.
  Result<std::string> text(std::string_view key) const;
  // A JSON string, or none when the key is absent or null.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // A JSON number written as a whole number from 0 to 4294967295: no sign, fraction or
  // exponent (5.0 is refused), never a string or null.
  Result<std::uint32_t> u32(std::string_view key) const;

  // Records, read by their own readers; the cause is the reader's description.
  Result<AppSettings> settings(std::string_view key) const;
  Result<PolicyReq> policy(std::string_view key) const;
  Result<std::vector<Selection>> selections(std::string_view key) const;
  // None when the key is absent or null.
  Result<std::optional<ShareReq>> optional_share(std::string_view key) const;

  // The whole argument object, for bodies that read it themselves; with a byte payload the
  // bytes cause for `first_key`, the first argument such a body reads.
  Result<const nlohmann::json*> object(std::string_view first_key) const;

 private:
  Result<const nlohmann::json*> member(std::string_view key) const;
  // The member, or nullptr when it is absent or null.
  Result<const nlohmann::json*> optional_member(std::string_view key) const;
  std::string bytes_cause(std::string_view key) const;
  template <class T, class Read>
  Result<T> record(std::string_view key, const nlohmann::json& value, Read read) const;

  std::string_view command_;
  const nlohmann::json* args_ = nullptr;  // nullptr: a byte payload
};

}  // namespace vantrope::desktop
