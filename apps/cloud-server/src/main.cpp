// vantrope-cloud-server --folder DIR [--listen ADDR:PORT]: the cloud policy server on its own,
// listening by default at the host and port of the built-in cloud URL. Prints the bound port
// on a line of its own once it serves, then serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "cloud_messages.hpp"
#include "cloud_routes.hpp"
#include "listen_address.hpp"
#include "vantrope/policy-server/http.hpp"

namespace {

int usage() {
  std::cerr << vantrope::cloud::msg::kUsage << "\n";
  return 2;
}

// Every connection takes a descriptor: the soft limit goes up to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrope;
  std::string folder;
  std::optional<cloud::ListenAddress> listen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--folder") {
      folder = value;
    } else if (arg == "--listen") {
      listen = cloud::parse_listen(value);
      if (!listen) {
        std::cerr << cloud::msg::kBadListen << "\n";
        return 2;
      }
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();
  if (!listen) listen = cloud::listen_of_url(VANTROPE_CLOUD_URL);
  if (!listen) {
    std::cerr << cloud::msg::kNoDefaultListen << "\n";
    return 2;
  }

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto state = cloud::load_cloud_state(folder);
  if (!state.ok()) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  policy::ServeOptions options;
  options.address = listen->address;
  options.port = listen->port;
  auto server =
      policy::PolicyServer::start(cloud::build_cloud_router(std::move(state).value()), options);
  if (!server.ok()) {
    std::cerr << policy::msg::kServeFailed << server.error() << "\n";
    return 1;
  }
  std::cout << (*server)->port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
