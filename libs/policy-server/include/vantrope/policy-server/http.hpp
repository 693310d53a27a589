// The HTTP service on the loopback interface: connections, request parsing, time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vantrope/policy-server/router.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::policy {

// Connections open at once. At the cap the connection idle longest (waiting for a request) is
// closed to make room; when none is idle, new connections wait in the listen queue (one that
// arrives as the last room goes may be served beyond it). The cap also stays clear of the
// process's descriptor limit.
inline constexpr std::size_t kMaxConnections = 512;
// Descriptors kept free for the server's files when the cap follows the descriptor limit.
inline constexpr std::size_t kReservedDescriptors = 64;
// How long a new connection may take to send its first request's header, and how long a
// kept-alive connection may stay silent between requests.
inline constexpr std::chrono::seconds kFirstRequestTimeout{30};
inline constexpr std::chrono::seconds kKeepAliveTimeout{5};
// What the bodies of the requests in flight may hold together. A request whose body does not
// fit waits its turn, at most kBodyWaitTimeout, and is then answered 503. Bodies of at most
// kSmallBody bytes (every request of the desktop) are not counted and never wait: the
// connection cap bounds what they hold (512 x 64 KiB).
inline constexpr std::size_t kBodyMemoryLimit = 32u << 20;
inline constexpr std::chrono::seconds kBodyWaitTimeout{30};
inline constexpr std::size_t kSmallBody = 64u << 10;

struct ServeOptions {
  std::string address = "127.0.0.1";  // loopback only
  std::uint16_t port = kDefaultPort;  // 0 lets the system choose
  unsigned threads = 0;               // that run handlers; 0: a pool sized from the machine
  std::chrono::seconds idle_timeout = kFirstRequestTimeout;
  std::chrono::seconds keep_alive_timeout = kKeepAliveTimeout;
  std::size_t max_connections = kMaxConnections;
  std::size_t body_memory = kBodyMemoryLimit;
};

// A running server. It serves on its own threads until stop() or destruction.
class PolicyServer {
 public:
  // Binds and starts serving; fails with the system's reason when the address is taken.
  static Result<std::unique_ptr<PolicyServer>> start(Router router, ServeOptions options = {});
  ~PolicyServer();

  std::uint16_t port() const;
  // Accepts no more and closes the idle connections at once; lets the requests in hand end and
  // writes their answers, within a few seconds, then ends its threads. A request not yet handed
  // to its handler by then is dropped with its connection, unanswered and with nothing changed.
  void stop();

  struct Impl;

 private:
  explicit PolicyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrope::policy
