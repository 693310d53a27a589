// vantrope-policy-server --folder DIR [--port N]: the embedded policy server on its own.
// Prints the bound port on a line of its own once it serves, then serves until SIGINT or
// SIGTERM.
#include <charconv>
#include <iostream>
#include <string>

#include "vantrope/policy-server/server_program.hpp"

namespace {

int usage() {
  std::cerr << "usage: vantrope-policy-server --folder DIR [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrope::policy;
  const auto args = read_named_arguments(argc, argv, {"--folder", "--port"});
  if (!args || !args->contains("--folder") || args->at("--folder").empty()) return usage();
  ServeOptions options;
  options.port = kDefaultPort;
  if (const auto it = args->find("--port"); it != args->end()) {
    const std::string& value = it->second;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
    if (ec != std::errc() || end != value.data() + value.size()) return usage();
  }

  prepare_server_process();
  auto state = load_state(args->at("--folder"));
  if (!state.ok()) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  return serve_until_signal(build_router(std::move(state).value()), options);
}
