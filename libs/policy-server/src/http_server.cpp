// Connections on the loopback interface. A connection reads one request header, lets the
// router decide what happens before the body, receives the body only for routes that read
// one, and writes the answer; the body of a request answered before it was received is
// drained or the connection closed.
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vantrope/policy-server/http.hpp"

namespace vantrope::policy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A connection closed with an unread body waits this long for the client to finish sending,
// so that the answer is not lost to a reset.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 4 * kBodyLimit;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Router& router, std::chrono::seconds idle_timeout)
      : stream_(std::move(socket)), router_(router), idle_timeout_(idle_timeout) {}

  void run() { read_header(); }

 private:
  void read_header() {
    header_parser_.emplace();
    header_parser_->header_limit(kHeaderLimit);
    // Judged per route once the header is known.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_parser_.reset();
    request_ = Request{};
    route_ = nullptr;
    head_ = false;
    stream_.expires_after(idle_timeout_);
    http::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted) {
        return close();
      }
      // Not HTTP that can be answered in kind.
      Response bad;
      bad.status = 400;
      version_ = 11;
      keep_alive_ = false;
      return respond(std::move(bad), true);
    }

    auto& header = header_parser_->get();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    head_ = header.method() == http::verb::head;
    request_.method = std::string(header.method_string());
    const std::string_view target(header.target().data(), header.target().size());
    const std::size_t question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request_.query = std::string(target.substr(question + 1));
    request_.headers = std::move(static_cast<http::fields&>(header));

    Router::Start start = router_.begin(request_);
    if (start.answer) return respond(std::move(*start.answer), !header_parser_->is_done());

    route_ = start.route;
    const auto length = header_parser_->content_length();
    if (length && *length > kBodyLimit)
      return respond(rejection_answer(body_too_large()), !header_parser_->is_done());

    body_parser_.emplace(std::move(*header_parser_));
    body_parser_->body_limit(kBodyLimit);
    const auto expect = request_.headers.find(http::field::expect);
    if (expect != request_.headers.end() && beast::iequals(expect->value(), "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      stream_.expires_after(kWriteTimeout);
      return http::async_write(
          stream_, *interim,
          [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_body();
          });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(kBodyTimeout);
    http::async_read(
        stream_, buffer_, *body_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return respond(rejection_answer(body_too_large()), true);
    if (ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      return close();
    if (ec) return respond(rejection_answer(body_not_received(ec.message())), true);
    request_.body = std::move(body_parser_->get().body());
    respond(router_.finish(*route_, request_), false);
  }

  void respond(Response answer, bool body_unread) {
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(answer.status);
    if (!answer.content_type.empty()) message->set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) message->set(name, value);
    message->body() = std::move(answer.body);
    message->keep_alive(keep_alive_ && !body_unread);
    message->prepare_payload();
    if (head_) message->body().clear();  // the length of the GET answer stays announced

    const bool keep_alive = message->keep_alive();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, keep_alive, body_unread](
                          beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (keep_alive) return self->read_header();
                        if (body_unread) return self->linger();
                        self->close();
                      });
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerLimit) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Router& router_;
  std::chrono::seconds idle_timeout_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  Request request_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::size_t drained_ = 0;
  std::array<char, 16 * 1024> scratch_{};
};

}  // namespace

struct PolicyServer::Impl {
  Impl(Router r, ServeOptions o) : router(std::move(r)), options(std::move(o)), acceptor(io) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) {
          if (acceptor.is_open()) accept();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), router, options.idle_timeout)->run();
      accept();
    });
  }

  Router router;
  ServeOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry{io};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

PolicyServer::PolicyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PolicyServer::~PolicyServer() { stop(); }

std::uint16_t PolicyServer::port() const { return impl_->port; }

Result<std::unique_ptr<PolicyServer>> PolicyServer::start(Router router, ServeOptions options) {
  auto impl = std::make_unique<Impl>(std::move(router), options);
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return err("invalid address " + options.address);
  if (!address.is_loopback()) return err("the policy server listens on loopback addresses only");
  const tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(ec.message());
  impl->port = impl->acceptor.local_endpoint().port();

  unsigned threads = options.threads;
  // Handlers block while their change is written, so a few more threads than cores keep the
  // other connections served; many more only cost switches between them.
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency() + 2);
  impl->accept();
  for (unsigned i = 0; i < threads; ++i)
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<PolicyServer>(new PolicyServer(std::move(impl)));
}

void PolicyServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->io.stop();
  for (auto& thread : impl_->threads)
    if (thread.joinable()) thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace vantrope::policy
