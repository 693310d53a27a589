// The one entry of the page's commands: a call names a command and carries its arguments; a
// known name starts a task on the command pool that reads the arguments, runs the body and
// answers the call exactly once, with one JSON value or one error text.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "platform/capture_exclusion.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vantrope::desktop {

// One call from the page, as the shell (or the test-only invoke server) hands it over.
struct Invocation {
  std::string name;
  // The argument object; a raw byte payload when the call carried one.
  std::variant<nlohmann::json, Bytes> payload = nlohmann::json::object();
  // The window that made the call; none outside the shell.
  std::shared_ptr<const CallingWindow> window;
  // Called exactly once, on a pool thread, with the answer or the error text.
  std::function<void(Result<nlohmann::json>)> answer;
};

// "Command " + name + " not found": what the caller answers when dispatch_command declines.
std::string command_not_found_text(std::string_view name);

// Takes the call when its name is one of the commands, byte for byte, and starts its task on
// command_pool(); returns false and leaves `call` untouched otherwise.
bool dispatch_command(Invocation& call);

// The process's pool that every command task runs on.
boost::asio::thread_pool& command_pool();

class CommandTable;

// dispatch_command over another table (tests); the task keeps the table alive until it answers.
bool dispatch_command(const std::shared_ptr<const CommandTable>& table, Invocation& call);

}  // namespace vantrope::desktop
