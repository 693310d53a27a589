// What a local client can take from the server: connections that never send anything, kept-
// alive connections that stay silent, the cap held by requests waiting for their bodies, and
// many large bodies at once. The real server process
// is measured where it matters (its own descriptors and resident size).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/testing/connection_probes.hpp"
#include "vantrope/testing/process_status.hpp"

namespace vantrope::policy::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using vantrope::testing::kInstrumented;
using vantrope::testing::status_bytes;

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit
// does not allow it.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A TCP connection to the server that sends nothing.
int connect_silently(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (the next read finds its end).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(ServerLimits, ThousandsOfIdleConnectionsDoNotKeepANewClientWaiting) {
  constexpr int kIdle = 3000;
  if (!allow_descriptors(kIdle + 256)) GTEST_SKIP() << "the descriptor limit is below " << kIdle;
  TempDir temp;
  ServerProcess process(temp.path() / "policy-server", 0);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value()) << process.error_output();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_silently(*port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  const auto start = Clock::now();
  const Reply reply = Client(*port).get("/v1/health");
  const auto waited = Clock::now() - start;
  EXPECT_EQ(reply.status, 200u);
  // It must not wait for the idle connections to time out. How soon it is answered is a speed
  // figure, which a busy machine stretches past a second.
  EXPECT_LT(waited, kFirstRequestTimeout / 2);

  // The server stays within its cap by closing the connections idle longest.
  const std::size_t over_cap = kIdle - kMaxConnections;
  std::size_t closed = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(5);
       closed < over_cap && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    closed = 0;
    for (const int fd : idle) closed += closed_by_server(fd);
  }
  EXPECT_GE(closed, over_cap);
  EXPECT_FALSE(closed_by_server(idle.back())) << "the newest idle connection stays open";
  for (const int fd : idle) ::close(fd);
}

// A kept-alive connection is closed after a short silence, much sooner than a new connection
// that has not sent its first request yet.
TEST(ServerLimits, AKeptAliveConnectionIsClosedAfterAShortSilence) {
  TestServer server;
  ServeOptions options;
  options.port = 0;
  options.idle_timeout = std::chrono::seconds(30);
  options.keep_alive_timeout = std::chrono::seconds(1);
  auto short_server = PolicyServer::start(
      build_router(std::shared_ptr<AppState>(&server.state(), [](AppState*) {})), options);
  ASSERT_TRUE(short_server.ok());
  const std::uint16_t port = (*short_server)->port();

  asio::io_context io;
  beast::tcp_stream kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::tcp_stream fresh(io);
  fresh.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{http::verb::get, "/v1/health", 11};
  http::write(kept, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(kept, buffer, response);
  ASSERT_TRUE(response.keep_alive());

  const auto start = Clock::now();
  kept.expires_after(std::chrono::seconds(20));
  char byte;
  beast::error_code ec;
  kept.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(closed_by_server(fresh.socket().native_handle()))
      << "a connection that has sent nothing yet has longer";
}

// At the cap with every connection busy, each fresh connection makes room by closing the one
// that came before it, while that one may just be starting to wait for its request: the one
// closed leaves the table and its socket together, and the busy ones are served on. Under
// ThreadSanitizer this is where a connection started off its own strand was seen.
TEST(ServerLimits, FreshConnectionsEvictEachOtherWhileBusyOnesHoldTheCap) {
  TestServer server;
  ServeOptions options;
  options.port = 0;
  options.max_connections = 8;
  auto capped = PolicyServer::start(
      build_router(std::shared_ptr<AppState>(&server.state(), [](AppState*) {})), options);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(vantrope::testing::hold_the_cap_while_fresh_connections_evict(
                (*capped)->port(), 8, "/v1/devices/register", R"({"device_name":"busy"})", 20),
            "");
}

// One upload of a whole body at most kBodyLimit bytes long, with its answer.
class Upload {
 public:
  // The body is sent from where it is, so it cannot be a temporary.
  Upload(asio::io_context& io, std::uint16_t port, const std::string&& body, Reply& reply) = delete;
  Upload(asio::io_context& io, std::uint16_t port, const std::string& body, Reply& reply)
      : socket_(io), body_(body), reply_(reply) {
    header_ =
        "POST /v1/documents/doc_1/destroy-key HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, [this](
                                                                           beast::error_code ec) {
      if (ec) return;
      // The answer is read while the body is sent: it may come before the body is taken.
      const std::array<asio::const_buffer, 2> request{asio::buffer(header_), asio::buffer(body_)};
      asio::async_write(socket_, request, [](beast::error_code, std::size_t) {});
      http::async_read(socket_, buffer_, response_, [this](beast::error_code ec, std::size_t) {
        if (ec) return;
        reply_.status = response_.result_int();
        reply_.body = response_.body();
        reply_.headers = static_cast<const http::fields&>(response_);
        beast::error_code ignored;
        socket_.close(ignored);
      });
    });
  }

 private:
  asio::ip::tcp::socket socket_;
  const std::string& body_;
  Reply& reply_;
  std::string header_;
  beast::flat_buffer buffer_;
  http::response<http::string_body> response_;
};

// Without a bound each upload in flight held its body (and more while it was read), so 500 of
// them took about 1.5 GB. With the bound the server's peak stays below this, whatever the
// number of uploads.
constexpr std::size_t kResidentBound = 192u << 20;

TEST(ServerLimits, FiveHundredConcurrentUploadsStayWithinTheMemoryBound) {
  constexpr int kUploads = 500;
  if (!allow_descriptors(kUploads + 256)) GTEST_SKIP() << "the descriptor limit is too low";
  TempDir temp;
  ServerProcess process(temp.path() / "policy-server", 0);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value()) << process.error_output();
  const std::size_t before = status_bytes(process.pid(), "VmHWM");

  // Every body is received whole. Most are no JSON and are refused at once; every tenth is
  // read through and then refused for want of a caller. Nothing is stored.
  const std::string prefix = R"({"confirmation":")", suffix = R"("})";
  const std::string valid =
      prefix + std::string(kBodyLimit - prefix.size() - suffix.size(), 'x') + suffix;
  const std::string invalid(kBodyLimit, 'x');
  std::vector<Reply> replies(kUploads);
  {
    asio::io_context io;
    std::vector<std::unique_ptr<Upload>> uploads;
    for (int i = 0; i < kUploads; ++i)
      uploads.push_back(
          std::make_unique<Upload>(io, *port, i % 10 == 0 ? valid : invalid, replies[i]));
    io.run_for(std::chrono::seconds(120));
  }

  int refused_as_busy = 0;
  for (int i = 0; i < kUploads; ++i) {
    const Reply& reply = replies[i];
    if (reply.status == 503) {
      ++refused_as_busy;
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.error(), msg::kBusy);
    } else if (i % 10 == 0) {
      ASSERT_EQ(reply.status, 401u) << reply.body;
      EXPECT_EQ(reply.error(), msg::kAuthFailed);
    } else {
      ASSERT_EQ(reply.status, 400u) << reply.body;
    }
  }
  // How many wait out their time depends on how fast bodies are read: not judged instrumented.
  if (!kInstrumented) {
    EXPECT_LT(refused_as_busy, kUploads / 2) << "most uploads wait their turn";
  }
  const std::size_t peak = status_bytes(process.pid(), "VmHWM");
  RecordProperty("peak_resident_mib", static_cast<int>(peak >> 20));
  RecordProperty("answered_503", refused_as_busy);
  if (!kInstrumented) {
    EXPECT_LT(peak, kResidentBound)
        << "peak " << (peak >> 20) << " MiB, at start " << (before >> 20) << " MiB, "
        << refused_as_busy << " answered 503";
  }
}

}  // namespace
}  // namespace vantrope::policy::testing
