/*
 * Sends one blocking request per call through a curl handle borrowed from a shared pool. send
 * builds the header list first, so a bad header is refused before a handle is taken, then sets the
 * options, runs the transfer while append_body collects the answer, and gives the handle back
 * whether or not the transfer worked. The pool's mutex covers the idle list and not the transfer,
 * so threads send side by side on separate handles.
 */
#include "policy_client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

namespace vantrope::desktop {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Idle handles kept beyond this many are closed with their connections.
constexpr std::size_t kMaxIdleHandles = 16;

// The first caller runs the initialisation and others wait for it; the result is kept, so a failed
// start makes every later send fail with the same text.
CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

HttpFailure not_sent(std::string description) { return HttpFailure{false, std::move(description)}; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds case: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40) becomes 0x60 and
  // stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values may hold visible bytes, blanks and tabs; a line break would start a header of its
// own.
bool is_field_value(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted; as signed chars they
  // would be negative and fall below 0x20.
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<HeaderList, HttpFailure> header_list(const HttpHeaders& headers) {
  HeaderList list;
  const auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    // Appending to a non-empty list returns the same head, so ownership is dropped first; reset
    // alone would free the list it was just given.
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        }))
      return err(not_sent("invalid header name: " + name));
    if (!is_field_value(value)) return err(not_sent("invalid header value for " + name));
    // "name:" with nothing after it would remove the header; "name;" sends it empty.
    if (!add(value.empty() ? name + ";" : name + ": " + value))
      return err(not_sent("out of memory"));
  }
  // No waiting for "100 Continue" before a larger body.
  if (!add("Expect:")) return err(not_sent("out of memory"));
  return list;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  // An exception must not unwind through curl's C code.
  try {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // ends the transfer with a write error
  }
}

}  // namespace

struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<EasyHandle> idle;

  EasyHandle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(handle.get());  // keeps its connections
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // When 16 are idle already, the surplus handle is closed as the parameter goes away, after the
  // lock is released.
  void give_back(EasyHandle handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }
};

HttpClient::HttpClient(HttpTimeouts timeouts)
    : timeouts_(timeouts), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  if (const CURLcode init = global_init_result(); init != CURLE_OK)
    return err(not_sent(curl_easy_strerror(init)));
  VX_TRY_ASSIGN(headers, header_list(request.headers));
  EasyHandle handle = pool_->take();
  if (!handle) return err(not_sent("cannot create a transfer"));
  CURL* h = handle.get();

  char error_text[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  // curl takes zero here as no limit at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.whole_request.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body hold NUL bytes; curl does not copy the data, so request.body
    // has to stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when no status line came, which is how the failure below tells answered from
  // unanswered.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The handle outlives this call in the pool: it must not keep pointers into it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(std::move(handle));

  if (code != CURLE_OK) {
    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return err(HttpFailure{response.status != 0, std::move(description)});
  }
  // An HTTP error status is no failure here: a 404 is returned as a response, and a redirect is
  // not followed.
  return response;
}

}  // namespace vantrope::desktop
