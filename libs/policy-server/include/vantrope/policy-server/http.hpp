// The HTTP service on the loopback interface: connections, request parsing, time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vantrope/policy-server/router.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::policy {

struct ServeOptions {
  std::string address = "127.0.0.1";  // loopback only
  std::uint16_t port = kDefaultPort;  // 0 lets the system choose
  unsigned threads = 0;               // 0: a pool sized from the machine
  std::chrono::seconds idle_timeout{60};
};

// A running server. It serves on its own threads until stop() or destruction.
class PolicyServer {
 public:
  // Binds and starts serving; fails with the system's reason when the address is taken.
  static Result<std::unique_ptr<PolicyServer>> start(Router router, ServeOptions options = {});
  ~PolicyServer();

  std::uint16_t port() const;
  void stop();

  struct Impl;

 private:
  explicit PolicyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrope::policy
