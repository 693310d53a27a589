// What the server benchmarks share: a burst of requests over keep-alive connections to a server
// on loopback, from our own load generator, and the figures of a benchmark's bursts. All
// connections run on one event loop, as wrk's do, so that the load generator's own thread
// switches stay out of the server's figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantrope::bench {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One keep-alive connection to 127.0.0.1:port sending its requests one after another. An
// answer other than 200 ends the program with "<refusal>: <why>" on stderr.
class LoopbackConnection {
 public:
  LoopbackConnection(boost::asio::io_context& io, std::uint16_t port,
                     std::vector<HttpRequest> requests, const char* refusal)
      : stream_(io), requests_(std::move(requests)), refusal_(refusal) {
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    // An answer is read whole at once, as wrk reads, rather than 512 bytes a call.
    buffer_.reserve(kReadSize);
  }

  // Sends every request; the latency of each, in microseconds, goes to `times`.
  void run(std::vector<double>& times) {
    times_ = &times;
    send();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReadSize = 16u << 10;

  void send() {
    namespace http = boost::beast::http;
    start_ = Clock::now();
    http::async_write(stream_, requests_[next_], [this](boost::beast::error_code ec, std::size_t) {
      if (ec) fail(ec.message());
      response_ = {};
      http::async_read(
          stream_, buffer_, response_, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) fail(ec.message());
            if (response_.result_int() != 200)
              fail(std::to_string(response_.result_int()) + " " + response_.body());
            times_->push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start_).count());
            if (++next_ < requests_.size()) send();
          });
    });
  }

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", refusal_, what.c_str());
    std::abort();
  }

  boost::beast::tcp_stream stream_;
  std::vector<HttpRequest> requests_;
  const char* refusal_;
  std::size_t next_ = 0;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  Clock::time_point start_;
  std::vector<double>* times_ = nullptr;
};

struct Burst {
  double seconds = 0;                // wall time of the event loop
  std::vector<double> latencies_us;  // one per request
};

// Opens one connection per list of `requests`, then sends every list on its own connection at
// once and times the event loop until the last answer. The connections are closed on return.
inline Burst run_burst(std::uint16_t port, std::vector<std::vector<HttpRequest>> requests,
                       const char* refusal) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<LoopbackConnection>> pool;
  for (auto& list : requests)
    pool.push_back(std::make_unique<LoopbackConnection>(io, port, std::move(list), refusal));
  std::vector<std::vector<double>> times(pool.size());
  for (std::size_t c = 0; c < pool.size(); ++c) pool[c]->run(times[c]);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  Burst burst;
  burst.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& t : times)
    burst.latencies_us.insert(burst.latencies_us.end(), t.begin(), t.end());
  return burst;
}

struct BurstFigures {
  std::size_t requests = 0;
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double us_per_request = 0;  // burst wall time / requests
};

// A benchmark's bursts added up.
class BurstTotals {
 public:
  void add(const Burst& burst) {
    seconds_ += burst.seconds;
    latencies_us_.insert(latencies_us_.end(), burst.latencies_us.begin(), burst.latencies_us.end());
  }

  // At least one burst has been added.
  BurstFigures figures() const {
    std::vector<double> sorted = latencies_us_;
    std::sort(sorted.begin(), sorted.end());
    BurstFigures figures;
    figures.requests = sorted.size();
    const auto requests = static_cast<double>(figures.requests);
    figures.requests_per_second = requests / seconds_;
    figures.p50_us = sorted[sorted.size() / 2];
    figures.p99_us = sorted[sorted.size() * 99 / 100];
    figures.us_per_request = 1e6 * seconds_ / requests;
    return figures;
  }

 private:
  double seconds_ = 0;
  std::vector<double> latencies_us_;
};

}  // namespace vantrope::bench
