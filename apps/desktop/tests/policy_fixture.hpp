// What the policy client's tests share: the real embedded policy server in this process on a
// port that the system chooses, devices registered with it as the start-up task does, and the
// peers that make the failures: a port nothing listens on, a listener that never answers and a
// scripted server that records what it was sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "broker/broker_state.hpp"
#include "policy_client/http_client.hpp"
#include "policy_client/policy_requests.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/router.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop::testing {

// Gives policy client tests a live server, a registered device and peers that misbehave in a known
// way. A test starts an EmbeddedServer, hands its base_url to register_device with an HttpClient,
// and passes the credentials that come back through state_for into a BrokerState using a client of
// its choice. For failures, that base_url is built on closed_port, SilentListener or
// ScriptedServer instead. Setup that fails throws std::runtime_error, because constructors and
// functions that return a value cannot use gtest's fatal assertions.
class EmbeddedServer {
 public:
  EmbeddedServer() {
    auto state = policy::load_state(dir_ / "policy-server");
    if (!state.ok()) throw std::runtime_error("load_state: " + state.error());
    state_ = std::move(state).value();
    policy::ServeOptions options;
    options.port = 0;
    auto server = policy::PolicyServer::start(policy::build_router(state_), options);
    if (!server.ok()) throw std::runtime_error("start: " + server.error());
    server_ = std::move(server).value();
  }

  // Asks the running server for its port, since the options passed to start held only 0.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  policy::AppState& state() const { return *state_; }

 private:
  // The order matters: members are destroyed in reverse, so the server goes first, then this
  // reference to the state, and last the folder the state was loaded from.
  vantrope::testing::TempDir dir_{"vx-desktop-server"};
  std::shared_ptr<policy::AppState> state_;
  std::unique_ptr<policy::PolicyServer> server_;
};

struct RegisteredDevice {
  std::string id;
  std::string secret;
  std::string server_pubkey_b64;
};

// An unsigned registration with nothing but the JSON content type, as the start-up task sends.
inline RegisteredDevice register_device(const HttpClient& client, const std::string& base_url,
                                        const std::string& name) {
  // The inner pair makes nlohmann build an object: the name "pc" gives the body
  // {"device_name":"pc"}.
  HttpRequest request{"POST",
                      base_url + "/v1/devices/register",
                      {{"content-type", "application/json"}},
                      nlohmann::json{{"device_name", name}}.dump()};
  const auto answer = read_policy_answer(client.send(request));
  if (!answer.ok()) throw std::runtime_error("registration failed: " + answer.error());
  // Filled by position. All three fields are strings, so reordering RegisteredDevice without this
  // line would still compile and mix up the credentials.
  return {(*answer)["device_id"], (*answer)["device_secret"], (*answer)["server_pubkey_b64"]};
}

// The device is copied, not consumed, so one registration can serve several states.
inline std::unique_ptr<BrokerState> state_for(std::string base_url, const RegisteredDevice& device,
                                              std::shared_ptr<HttpClient> client,
                                              std::string workspace = "local-org") {
  auto state = std::make_unique<BrokerState>();
  state->base_url = std::move(base_url);
  state->device_id = device.id;
  state->device_secret = device.secret;
  state->server_pubkey_b64 = device.server_pubkey_b64;
  state->http_client = std::move(client);
  if (!state->workspace_id.replace(std::move(workspace)).ok())
    throw std::runtime_error("workspace");
  return state;
}

// A loopback socket bound and closed again: nothing listens on its port.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed sin_port makes bind pick a free port; getsockname then writes that port back into
  // address, so it has to come last.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot bind a loopback socket");
  ::close(fd);
  // The port is stored in network byte order: 8080 read raw on a little-endian machine would be
  // 36895.
  return ntohs(address.sin_port);
}

// Listens on loopback and never accepts: the kernel completes each connection and takes the
// request, and no answer ever comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Listening is enough for the kernel to complete handshakes. Connections are never taken off
    // the queue, so the backlog of 16 roughly bounds how many clients can connect to one listener.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One request as the scripted server received it: header names and values in the order sent.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) names.push_back(name);
    return names;
  }
  // Returns the first match, comparing case exactly: a header sent as "Content-Type" is not found
  // under "content-type". A missing header and an empty one both give an empty string;
  // header_names tells them apart.
  std::string header(std::string_view name) const {
    for (const auto& [n, value] : headers)
      if (n == name) return value;
    return {};
  }
};

// Answers every request with one scripted answer, keeps connections open, and records each
// request and how many connections it accepted.
class ScriptedServer {
 public:
  ScriptedServer(unsigned status, std::string content_type, std::string body,
                 std::string address = "127.0.0.1")
      : status_(status),
        content_type_(std::move(content_type)),
        body_(std::move(body)),
        address_(std::move(address)) {
    namespace net = boost::asio;
    // Uses the member because the parameter has already been moved from.
    const net::ip::tcp::endpoint endpoint(net::ip::make_address(address_), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: run returns at once when the io_context has no work
    // pending.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    // Makes run return without waiting for open connections; the join then ensures no handler is
    // using the members when they are destroyed.
    io_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  // Returns a copy, so a test can go through it while the server thread goes on recording.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Compared with requests().size(), this shows reuse: two requests over one connection mean the
  // client kept it open.
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // The pending read or write refers to these members, so its handler holds a shared_ptr to the
  // session. The buffer lasts across requests because a read may take in bytes of the next one.
  struct Session {
    explicit Session(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      read(std::make_shared<Session>(std::move(s)));
      // Each accept takes one connection, so the next must be asked for here.
      accept();
    });
  }

  void read(std::shared_ptr<Session> session) {
    // Beast needs an empty message to read into; fields of the previous request could otherwise
    // remain.
    session->request = {};
    boost::beast::http::async_read(
        session->stream, session->buffer, session->request,
        [this, session](boost::system::error_code ec, std::size_t) {
          // Also reached when the client closes the connection: no new operation starts, and the
          // session is freed with its last handler.
          if (ec) return;
          ReceivedRequest received;
          received.method = std::string(session->request.method_string());
          received.target = std::string(session->request.target());
          for (const auto& field : session->request)
            received.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
          received.body = session->request.body();
          {
            // Recorded before the answer is written, so a client that has its answer can rely on
            // finding its request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(received));
          }
          auto& response = session->response;
          response = {};
          response.version(11);
          response.result(status_);
          // An empty content type sends no such header at all, rather than an empty one.
          if (!content_type_.empty())
            response.set(boost::beast::http::field::content_type, content_type_);
          // Set before prepare_payload, which takes Content-Length from it: "hello" gives 5. The
          // client needs that length because the connection stays open.
          response.body() = body_;
          response.keep_alive(true);
          response.prepare_payload();
          boost::beast::http::async_write(
              session->stream, response,
              [this, session](boost::system::error_code write_ec, std::size_t) {
                // Waits for the next request only after the answer is out, so a session has one
                // operation in flight at a time.
                if (!write_ec) read(session);
              });
        });
  }

  unsigned status_;
  std::string content_type_;
  std::string body_;
  std::string address_;
  // Declared before the acceptor, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards requests_ and connections_, which the server thread writes and tests read. The scripted
  // answer and port_ are set before the thread starts and need no lock.
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
};

}  // namespace vantrope::desktop::testing
