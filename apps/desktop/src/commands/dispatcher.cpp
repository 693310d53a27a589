#include "commands/dispatcher.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <thread>

#include "commands/command_table.hpp"
#include "vantrope/support/cores.hpp"

namespace vantrope::desktop {
namespace {

// Command bodies block on the network and on file dialogs, so the pool is wider than the
// processor count: a few waiting calls never hold up the others.
constexpr unsigned kMinPoolThreads = 16;

// Whatever a body lets escape still ends the call with one answer.
constexpr std::string_view kBodyFailed = "명령 실행 중 오류가 발생했습니다: ";

void run_call(const CommandBody& body, Invocation& call) {
  Result<nlohmann::json> answer = err(std::string());
  try {
    const auto* object = std::get_if<nlohmann::json>(&call.payload);
    const CommandArguments args =
        object ? CommandArguments(call.name, *object)
               : CommandArguments(call.name, CommandArguments::BytesPayload{});
    answer = body(args, call.window.get());
  } catch (const std::exception& e) {
    answer = err(std::string(kBodyFailed) + e.what());
  } catch (...) {
    answer = err(std::string(kBodyFailed) + "unknown");
  }
  if (call.answer) call.answer(std::move(answer));
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Never destroyed: the process ends with its tasks still running, unanswered, rather than
// waiting at exit for a dialog or a request to finish.
boost::asio::thread_pool& command_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(kMinPoolThreads, 2 * usable_cores()));
  return *pool;
}

bool dispatch_command(const std::shared_ptr<const CommandTable>& table, Invocation& call) {
  const CommandBody* body = table->find(call.name);
  if (!body) return false;
  // The task holds the table, and with it the body, until it has answered.
  boost::asio::post(command_pool(),
                    [table, body, call = std::move(call)]() mutable { run_call(*body, call); });
  return true;
}

bool dispatch_command(Invocation& call) { return dispatch_command(process_command_table(), call); }

}  // namespace vantrope::desktop
