// Connections on the loopback interface. A connection reads one request header, lets the
// router decide what happens before the body, receives the body only for routes that read
// one, and writes the answer; the body of a request answered before it was received is
// drained or the connection closed.
//
// What a client can hold is bounded: the number of open connections (the one idle longest
// makes room for a new one), the time a connection may stay silent, and the memory that the
// bodies in flight take together (a body waits for room before it is received).
//
// Everything of a connection runs on its own strand. A stop accepts no more, closes the idle
// connections at once, and lets the requests in hand end and their answers be written, within
// a bound, before the threads end.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vantrope/policy-server/http.hpp"
#include "vantrope/support/cores.hpp"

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
// A stop gives the requests in hand this long to be answered, and then the handlers still
// running at that point this long again for their answers to be written.
constexpr auto kStopTimeout = std::chrono::seconds(3);

class Connection;

// The open connections, and among them those waiting for a request, longest first.
class ConnectionTable {
 public:
  ConnectionTable(std::size_t cap, std::function<void()> resume) : cap_(cap), resume_(resume) {}

  // Counts a connection just accepted; past the cap the one idle longest is closed. Returns
  // whether to accept the next one now: not while the server is at its cap with nothing idle
  // to close. Accepting then resumes once a connection closes or waits for a request.
  bool add();
  void remove();
  // The connection waits for a request from now on; the key ends the wait. Zero once the
  // server stops: the connection closes instead.
  std::uint64_t idle(std::weak_ptr<Connection> connection) {
    std::uint64_t key;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return 0;
      idle_.emplace(key = ++last_key_, std::move(connection));
      if (!resume_now()) return key;
    }
    resume_();
    return key;
  }
  void busy(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    idle_.erase(key);
  }
  // A request went to its handler: its answer is due until it is written or the connection
  // ends.
  void answer_due() {
    std::lock_guard lock(mutex_);
    ++answers_due_;
  }
  void answer_settled() {
    std::lock_guard lock(mutex_);
    if (--answers_due_ == 0) changed_.notify_all();
  }
  // Resumes no accept and closes the connections idle now; the others close once their request
  // is answered.
  void stop();
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Until every connection has closed, or every answer due has been settled, or `deadline`.
  void wait_closed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return open_ == 0; });
  }
  void wait_answered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return answers_due_ == 0; });
  }

 private:
  bool room() const { return open_ < cap_ || !idle_.empty(); }
  // Whether a paused accept should go on; called with the mutex held.
  bool resume_now() {
    if (!paused_ || stopped_ || !room()) return false;
    paused_ = false;
    return true;
  }

  const std::size_t cap_;
  const std::function<void()> resume_;
  std::mutex mutex_;
  std::condition_variable changed_;  // the last connection closed or the last answer settled
  std::size_t open_ = 0;
  std::size_t answers_due_ = 0;
  bool paused_ = false;
  bool stopped_ = false;
  std::uint64_t last_key_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> idle_;  // by key: longest idle first
};

// The memory that request bodies may take together, handed out first come, first served.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : free_(limit) {}

  // Takes `bytes` when they are free and nobody waits before; otherwise queues the request
  // and calls `granted` once they have been taken for it, on the thread that gave them back.
  bool take(std::size_t bytes, std::uint64_t ticket, std::function<void()> granted) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && bytes <= free_) {
      free_ -= bytes;
      return true;
    }
    queue_.push_back({ticket, bytes, std::move(granted)});
    return false;
  }
  // Leaves the queue; false when the bytes were granted meanwhile.
  bool withdraw(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }
  void give_back(std::size_t bytes) {
    std::vector<std::function<void()>> granted;
    {
      std::lock_guard lock(mutex_);
      free_ += bytes;
      while (!stopped_ && !queue_.empty() && queue_.front().bytes <= free_) {
        free_ -= queue_.front().bytes;
        granted.push_back(std::move(queue_.front().granted));
        queue_.pop_front();
      }
    }
    for (auto& grant : granted) grant();
  }
  std::uint64_t next_ticket() { return ++tickets_; }
  // Grants nothing more; the waiters are dropped here, while their connections can still
  // close.
  void stop() {
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
    }
  }

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::size_t bytes;
    std::function<void()> granted;
  };
  std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter> queue_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> tickets_{0};
};

// The threads that run the handlers. A handler may wait a while (for its change to be on
// disk, say), so it runs here, off the threads that serve the connections: those never wait,
// and a request wakes one thread of each pool rather than every idle one of a shared pool.
class HandlerPool {
 public:
  explicit HandlerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~HandlerPool() { stop(); }

  void add(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
    }
    added_.notify_one();
  }
  // Lets the jobs under way end, drops the others.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    added_.notify_all();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      added_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

struct Limits {
  const ServeOptions& options;
  ConnectionTable& connections;
  BodyBudget& bodies;
  HandlerPool& handlers;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The router and the limits are the server's, kept by reference for the connection's life:
  // never temporaries.
  Connection(tcp::socket socket, const Router&& router, const Limits& limits) = delete;
  Connection(tcp::socket socket, const Router& router, const Limits&& limits) = delete;
  Connection(tcp::socket socket, const Router& router, const Limits& limits)
      : stream_(std::move(socket)),
        router_(router),
        limits_(limits),
        wait_timer_(stream_.get_executor()) {}
  ~Connection() {
    settle_answer();
    release_body();
    if (!closed_) limits_.connections.remove();
  }

  void run() { read_header(); }

  // Closes the connection when it still waits for the request it waited for under `key`.
  void close_if_idle(std::uint64_t key) {
    if (idle_key_ == key) close();
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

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
    stream_.expires_after(served_ ? limits_.options.keep_alive_timeout
                                  : limits_.options.idle_timeout);
    idle_key_ = limits_.connections.idle(weak_from_this());
    if (idle_key_ == 0) return close();  // the server stops
    http::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    // Closed while the header came in (evicted, or the server stops): its request is not served,
    // for no answer could reach the client.
    if (closed_) return;
    limits_.connections.busy(std::exchange(idle_key_, 0));
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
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
    if (!start.body) return run_handler(!header_parser_->is_done());
    const auto length = header_parser_->content_length();
    if (length && *length > kBodyLimit)
      return respond(rejection_answer(body_too_large()), !header_parser_->is_done());

    body_parser_.emplace(std::move(*header_parser_));
    body_parser_->body_limit(kBodyLimit);
    // A body of unknown length may take up to the limit.
    reserve_body(length ? static_cast<std::size_t>(*length) : kBodyLimit);
  }

  // Room for the body in the budget, at once or after a wait.
  void reserve_body(std::size_t bytes) {
    if (bytes <= kSmallBody) return receive_body();
    ticket_ = limits_.bodies.next_ticket();
    auto granted = [self = shared_from_this(), bytes] {
      asio::post(self->executor(), [self, bytes] { self->on_body_granted(bytes); });
    };
    if (limits_.bodies.take(bytes, ticket_, granted)) {
      body_reserved_ = bytes;
      return receive_body();
    }
    wait_timer_.expires_after(kBodyWaitTimeout);
    wait_timer_.async_wait(
        [self = shared_from_this()](beast::error_code ec) { self->on_body_wait_over(ec); });
  }

  void on_body_granted(std::size_t bytes) {
    wait_timer_.cancel();
    body_reserved_ = bytes;
    receive_body();
  }

  void on_body_wait_over(beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // Granted meanwhile: on_body_granted is on its way.
    if (!limits_.bodies.withdraw(ticket_)) return;
    respond(api_error(503, msg::kBusy), true);
  }

  void receive_body() {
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
    run_handler(false);
  }

  // The route's handler, on the handlers' threads; the connection waits for its answer, and
  // nothing else of it runs until then.
  void run_handler(bool body_unread) {
    limits_.connections.answer_due();
    answer_due_ = true;
    limits_.handlers.add([self = shared_from_this(), body_unread] {
      auto answer = std::make_shared<Response>(self->router_.finish(*self->route_, self->request_));
      asio::post(self->executor(),
                 [self, answer, body_unread] { self->respond(std::move(*answer), body_unread); });
    });
  }

  void settle_answer() {
    if (std::exchange(answer_due_, false)) limits_.connections.answer_settled();
  }

  // The body's memory goes back to the budget once the request is answered.
  void release_body() {
    body_parser_.reset();
    std::string().swap(request_.body);
    if (body_reserved_ > 0) limits_.bodies.give_back(std::exchange(body_reserved_, 0));
  }

  void respond(Response answer, bool body_unread) {
    release_body();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(answer.status);
    if (!answer.content_type.empty()) message->set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) message->set(name, value);
    message->body() = std::move(answer.body);
    message->keep_alive(keep_alive_ && !body_unread && !limits_.connections.stopping());
    message->prepare_payload();
    if (head_) message->body().clear();  // the length of the GET answer stays announced

    const bool keep_alive = message->keep_alive();
    served_ = true;
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message, keep_alive, body_unread](
                          beast::error_code ec, std::size_t) {
                        self->settle_answer();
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
    if (closed_) return;
    closed_ = true;
    limits_.connections.busy(std::exchange(idle_key_, 0));
    release_body();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    limits_.connections.remove();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Router& router_;
  const Limits& limits_;
  asio::steady_timer wait_timer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  Request request_;
  const Route* route_ = nullptr;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool served_ = false;  // a request has been answered: the next one is kept-alive
  bool closed_ = false;
  bool answer_due_ = false;     // from the handoff to the handler until the answer is written
  std::uint64_t idle_key_ = 0;  // nonzero while waiting for a request
  std::uint64_t ticket_ = 0;
  std::size_t body_reserved_ = 0;
  std::size_t drained_ = 0;
  std::array<char, 16 * 1024> scratch_{};
};

bool ConnectionTable::add() {
  std::shared_ptr<Connection> evicted;
  std::uint64_t key = 0;
  bool more;
  {
    std::lock_guard lock(mutex_);
    ++open_;
    while (open_ > cap_ && !idle_.empty() && !evicted) {
      key = idle_.begin()->first;
      evicted = idle_.begin()->second.lock();
      idle_.erase(idle_.begin());
    }
    // The one closed still counts until it is closed: room is judged as if it were.
    more = open_ - (evicted ? 1 : 0) < cap_ || !idle_.empty();
    paused_ = !more;
  }
  if (evicted) asio::post(evicted->executor(), [evicted, key] { evicted->close_if_idle(key); });
  return more;
}

void ConnectionTable::remove() {
  {
    std::lock_guard lock(mutex_);
    if (--open_ == 0) changed_.notify_all();
    if (!resume_now()) return;
  }
  resume_();
}

void ConnectionTable::stop() {
  std::map<std::uint64_t, std::weak_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    idle.swap(idle_);
  }
  for (auto& [key, entry] : idle)
    if (auto connection = entry.lock())
      asio::post(connection->executor(),
                 [connection, key = key] { connection->close_if_idle(key); });
}

// The connection cap, kept clear of the process's descriptor limit.
std::size_t connection_cap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t room =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

// The threads that serve the connections: they only read, write and parse.
constexpr unsigned kConnectionThreads = 2;

// Handlers block while their change is written, so a few more threads than cores keep the
// other requests served; many more only cost switches between them, and the memory that each
// thread's allocations keep.
unsigned handler_threads(const ServeOptions& options) {
  if (options.threads != 0) return options.threads;
  return std::max(4u, usable_cores() + 2);
}

}  // namespace

struct PolicyServer::Impl {
  Impl(Router r, ServeOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        connections(connection_cap(options.max_connections),
                    [this] { asio::post(accepting, [this] { accept(); }); }),
        bodies(std::max(options.body_memory, kBodyLimit)),
        handlers(handler_threads(options)),
        limits{options, connections, bodies, handlers} {}

  void accept() {
    if (!acceptor.is_open()) return;
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket), router, limits);
      const bool more = connections.add();
      // On its strand like the rest of it: the next accept may evict it as soon as it waits.
      asio::post(connection->executor(), [connection] { connection->run(); });
      if (more) accept();
    });
  }

  // Destroyed in reverse order: the connections that the io_context still holds go first,
  // and they reach the table and the budget on their way out.
  Router router;
  ServeOptions options;
  ConnectionTable connections;
  BodyBudget bodies;
  HandlerPool handlers;
  Limits limits;
  asio::io_context io;
  // The acceptor's strand: accepting, resuming and the stop's closing take turns on it.
  asio::strand<asio::io_context::executor_type> accepting = asio::make_strand(io);
  tcp::acceptor acceptor{accepting};
  asio::steady_timer retry{accepting};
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

  impl->accept();
  for (unsigned i = 0; i < kConnectionThreads; ++i)
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<PolicyServer>(new PolicyServer(std::move(impl)));
}

// The I/O threads run on until the requests in hand are answered: every connection has closed,
// or the time is up. Handlers not begun by then are dropped, their connections closed with
// nothing changed; the answers of those still running are written before the threads end.
void PolicyServer::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl& impl = *impl_;
  // Without the acceptor's operation, the I/O threads would end as soon as every connection
  // left is in its handler, before their answers are written.
  const auto working = asio::make_work_guard(impl.io);
  asio::post(impl.accepting, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
  });
  impl.connections.stop();
  impl.connections.wait_closed(std::chrono::steady_clock::now() + kStopTimeout);
  impl.handlers.stop();
  impl.connections.wait_answered(std::chrono::steady_clock::now() + kStopTimeout);
  impl.io.stop();
  for (auto& thread : impl.threads)
    if (thread.joinable()) thread.join();
  impl.bodies.stop();
  beast::error_code ignored;
  impl.acceptor.close(ignored);
}

}  // namespace vantrope::policy
