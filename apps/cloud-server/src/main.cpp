// vantrope-cloud-server --folder DIR [--listen ADDR:PORT] [--threads N]: the cloud policy
// server on its own, listening by default at the host and port of the built-in cloud URL, with
// N threads that run handlers (by default a few more than the CPUs it may use). Prints the bound
// port on a line of its own once it serves, then serves until SIGINT or SIGTERM.
#include <charconv>
#include <iostream>
#include <optional>
#include <string>

#include "cloud_messages.hpp"
#include "cloud_routes.hpp"
#include "listen_address.hpp"
#include "vantrope/policy-server/server_program.hpp"

namespace {

int usage() {
  std::cerr << vantrope::cloud::msg::kUsage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrope;
  const auto args = policy::read_named_arguments(argc, argv, {"--folder", "--listen", "--threads"});
  if (!args || !args->contains("--folder") || args->at("--folder").empty()) return usage();
  policy::ServeOptions options;
  if (const auto it = args->find("--threads"); it != args->end()) {
    const std::string& value = it->second;
    const auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), options.threads);
    if (ec != std::errc() || end != value.data() + value.size() || options.threads == 0)
      return usage();
  }
  std::optional<cloud::ListenAddress> listen;
  if (const auto it = args->find("--listen"); it != args->end()) {
    listen = cloud::parse_listen(it->second);
    if (!listen) {
      std::cerr << cloud::msg::kBadListen << "\n";
      return 2;
    }
  } else {
    listen = cloud::listen_of_url(VANTROPE_CLOUD_URL);
    if (!listen) {
      std::cerr << cloud::msg::kNoDefaultListen << "\n";
      return 2;
    }
  }

  policy::prepare_server_process();
  auto state = cloud::load_cloud_state(args->at("--folder"));
  if (!state.ok()) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  options.address = listen->address;
  options.port = listen->port;
  return policy::serve_until_signal(cloud::build_cloud_router(std::move(state).value()), options);
}
