// The one HTTP client through which the desktop reaches its policy server. It keeps finished
// transfers' handles, and with them their open connections, for the next request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// A server that accepts a connection and never answers must not hold a command for ever.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

struct HttpTimeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds whole_request = kRequestTimeout;  // connecting included
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;   // "GET" or "POST"
  std::string url;      // sent as given: no dot segments removed, nothing re-encoded
  HttpHeaders headers;  // sent in this order after the client's own Host and Accept
  std::string body;     // POST only
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  // Whether a status line came back before the failure: the answer's body then could not be
  // read to its end; otherwise the request was not sent or nothing was answered.
  bool answered = false;
  std::string description;
};

class HttpClient {
 public:
  explicit HttpClient(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its whole answer. Any number of threads may send at once.
  // A header value holding a control character is refused before anything is sent.
  Result<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

  const HttpTimeouts& timeouts() const { return timeouts_; }

  struct Pool;

 private:
  HttpTimeouts timeouts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vantrope::desktop
