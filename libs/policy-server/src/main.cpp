// vantrope-policy-server --folder DIR [--port N]: the embedded policy server on its own.
// Prints the bound port on a line of its own once it serves, then serves until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "vantrope/policy-server/http.hpp"

namespace {

int usage() {
  std::cerr << "usage: vantrope-policy-server --folder DIR [--port N]\n";
  return 2;
}

// Every connection takes a descriptor: the soft limit (often 1024) goes up to the hard one, and
// the server's connection cap follows what it then is.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrope::policy;
  std::string folder;
  std::uint16_t port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--folder") {
      folder = value;
    } else if (arg == "--port") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size()) return usage();
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto state = load_state(folder);
  if (!state.ok()) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  ServeOptions options;
  options.port = port;
  auto server = PolicyServer::start(build_router(std::move(state).value()), options);
  if (!server.ok()) {
    std::cerr << msg::kServeFailed << server.error() << "\n";
    return 1;
  }
  std::cout << (*server)->port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
