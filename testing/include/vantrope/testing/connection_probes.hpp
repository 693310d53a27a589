// What a client sees of a server's connections, through plain sockets on the loopback
// interface: requests sent whole and their answers read to the end, the connection cap held by
// requests whose body has not come yet while fresh connections evict each other, and the answers
// of requests in flight when the server program is stopped.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrope::testing {

// A connected socket, closed with the object.
class LoopbackSocket {
 public:
  // Connects to 127.0.0.1:`port`; ok() tells whether it could.
  explicit LoopbackSocket(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  bool ok() const { return fd_ >= 0; }

  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what comes until `whole` says the text read so far is complete; false when the
  // connection ends, fails or stays silent for `limit` first.
  template <class Whole>
  bool read_until(std::string& text, Whole whole, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!whole(text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the server closes the connection within `limit` (its next read finds the end).
  bool closed_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An answer read whole: its status and its body.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Reads one answer whose body has a Content-Length; nothing when the connection ends, resets or
// stays silent for `limit` before the answer is whole.
inline std::optional<HttpAnswer> read_answer(const LoopbackSocket& socket,
                                             std::chrono::milliseconds limit) {
  std::string text;
  std::size_t header_end = std::string::npos, length = 0;
  const auto whole = [&](const std::string& t) {
    if (header_end == std::string::npos) {
      header_end = t.find("\r\n\r\n");
      if (header_end == std::string::npos) return false;
      header_end += 4;
      std::string header = t.substr(0, header_end);
      for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t at = header.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(header.substr(at + 17));
    }
    return t.size() >= header_end + length;
  };
  if (!socket.read_until(text, whole, limit) || text.compare(0, 9, "HTTP/1.1 ") != 0)
    return std::nullopt;
  return HttpAnswer{static_cast<unsigned>(std::stoul(text.substr(9, 3))),
                    text.substr(header_end, length)};
}

inline std::string post_header(std::string_view path, std::size_t length, bool expect_continue) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") +
         "Connection: close\r\n\r\n";
}

// Holds every one of the server's `cap` connections with a POST of `body` to `path` whose header
// the server has read (it asks for the body with "100 Continue") and whose body is not sent yet;
// then opens fresh connections, `bursts` times 100 at once. The server takes them one at a time,
// as the one before starts waiting for its request, and each must make it close that one, the
// one idle longest. The newest is then served, and so is each held request once its body is
// sent. Returns what went wrong, empty when nothing did.
inline std::string hold_the_cap_while_fresh_connections_evict(std::uint16_t port, int cap,
                                                              std::string_view path,
                                                              const std::string& body, int bursts) {
  constexpr std::chrono::seconds kLimit(20);
  std::vector<std::unique_ptr<LoopbackSocket>> busy;
  for (int i = 0; i < cap; ++i) {
    auto socket = std::make_unique<LoopbackSocket>(port);
    std::string interim;
    const auto header_end = [](const std::string& t) {
      return t.find("\r\n\r\n") != std::string::npos;
    };
    if (!socket->ok() || !socket->send_all(post_header(path, body.size(), true)) ||
        !socket->read_until(interim, header_end, kLimit) ||
        interim.rfind("HTTP/1.1 100 Continue\r\n", 0) != 0)
      return "held request " + std::to_string(i) + " was not asked for its body: " + interim;
    busy.push_back(std::move(socket));
  }

  // The newest of a burst is closed once the next burst comes; each burst's sockets are closed
  // before the next, so that the client's descriptors stay few.
  constexpr int kBurst = 100;
  std::unique_ptr<LoopbackSocket> newest;
  for (int burst = 0; burst < bursts; ++burst) {
    std::vector<std::unique_ptr<LoopbackSocket>> opened;
    for (int i = 0; i < kBurst; ++i) {
      opened.push_back(std::make_unique<LoopbackSocket>(port));
      if (!opened.back()->ok()) return "a fresh connection was refused";
    }
    if (newest && !newest->closed_within(kLimit))
      return "the newest fresh connection of burst " + std::to_string(burst - 1) +
             " stayed open past the cap";
    for (int i = 0; i + 1 < kBurst; ++i)
      if (!opened[static_cast<std::size_t>(i)]->closed_within(kLimit))
        return "fresh connection " + std::to_string(i) + " of burst " + std::to_string(burst) +
               " stayed open past the cap";
    newest = std::move(opened.back());
  }
  if (newest) {
    if (!newest->send_all(
            "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      return "the newest fresh connection was closed";
    const auto answer = read_answer(*newest, kLimit);
    if (!answer || answer->status != 200) return "the newest fresh connection was not served";
  }

  for (int i = 0; i < cap; ++i) {
    const auto& socket = *busy[static_cast<std::size_t>(i)];
    if (!socket.send_all(body)) return "held request " + std::to_string(i) + " was closed";
    const auto answer = read_answer(socket, kLimit);
    if (!answer || answer->status < 200 || answer->status > 299)
      return "held request " + std::to_string(i) + " was answered " +
             (answer ? std::to_string(answer->status) + " " + answer->body : "nothing");
  }
  return "";
}

// What became of each request sent while a server program was stopped: by the name its body
// carried, whether its sender saw a 2xx answer whole.
struct RequestsThroughAStop {
  std::map<std::string, bool> answered;
  std::size_t answered_2xx() const {
    std::size_t n = 0;
    for (const auto& [name, ok] : answered) n += ok;
    return n;
  }
  // Given the names whose change the server kept: each request kept but not answered, and each
  // answered but not kept.
  std::vector<std::string> faults(const std::set<std::string>& kept) const {
    std::vector<std::string> found;
    for (const auto& [name, ok] : answered) {
      if (ok && !kept.contains(name)) found.push_back(name + " was answered and lost");
      if (!ok && kept.contains(name)) found.push_back(name + " was kept unanswered");
    }
    return found;
  }
};

// `senders` threads each send POSTs of `body(name)` to `path`, every one on a connection of its
// own under a name of its own, until the server refuses connections. Once `before_stop` of them
// have been answered 2xx, `stop()` is called (a signal to the server's process, say). The
// threads end once a connection cannot be made, or after a minute.
inline RequestsThroughAStop send_through_a_stop(
    std::uint16_t port, std::string_view path,
    const std::function<std::string(const std::string& name)>& body, int senders,
    std::size_t before_stop, const std::function<void()>& stop) {
  RequestsThroughAStop outcome;
  std::mutex mutex;
  std::atomic<std::size_t> answered_2xx{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        LoopbackSocket socket(port);
        if (!socket.ok()) return;
        const std::string name = "sender-" + std::to_string(s) + "-" + std::to_string(i);
        const std::string text = body(name);
        bool ok = false;
        if (socket.send_all(post_header(path, text.size(), false) + text)) {
          const auto answer = read_answer(socket, std::chrono::seconds(30));
          ok = answer && answer->status >= 200 && answer->status <= 299;
        }
        answered_2xx += ok;
        std::lock_guard lock(mutex);
        outcome.answered[name] = ok;
      }
    });
  }
  while (answered_2xx < before_stop && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop();
  for (auto& thread : threads) thread.join();
  return outcome;
}

}  // namespace vantrope::testing
