/*
 * Command-line and process set-up for a server, and its run until SIGINT or SIGTERM. Call
 * prepare_server_process before any thread starts: threads inherit the signal mask, and sigwait in
 * serve_until_signal needs those signals blocked everywhere.
 */
#include "vantrope/policy-server/server_program.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <string_view>

#include "vantrope/policy-server/messages.hpp"

namespace vantrope::policy {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

std::optional<std::map<std::string, std::string>> read_named_arguments(
    int argc, char** argv, const std::set<std::string>& names) {
  std::map<std::string, std::string> values;
  // Arguments come in name and value pairs. An unknown name or a name without a value gives
  // nullopt, no arguments give an empty map, and a repeated name keeps its last value.
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc || !names.contains(name)) return std::nullopt;
    values[name] = argv[i + 1];
  }
  return values;
}

void prepare_server_process() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int serve_until_signal(Router router, const ServeOptions& options) {
  auto server = PolicyServer::start(std::move(router), options);
  if (!server.ok()) {
    std::cerr << msg::kServeFailed << server.error() << "\n";
    return 1;
  }
  // Written with std::endl so that a parent process reading a pipe gets the port at once.
  std::cout << (*server)->port() << std::endl;
  const sigset_t signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}

}  // namespace vantrope::policy
