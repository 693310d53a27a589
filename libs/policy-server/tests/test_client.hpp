// What the policy server's tests share: a temporary folder, the real server started in
// process on a port that the system chooses, and a small client that signs its requests the
// way a desktop does (HMAC-SHA256 over "<ts>|<method>|<path>", keyed with the secret's text).
#pragma once

#include <openssl/hmac.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/time.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::policy::testing {

namespace fs = std::filesystem;

using vantrope::testing::TempDir;

inline std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text.ok() ? *text : std::string();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  if (!write_file_atomic(path, text).ok()) throw std::runtime_error("cannot write fixture");
}

// The store that the folder keeps on disk (store.json and its journal), as the store.json text
// of that store; empty when it cannot be read.
inline std::string saved_text(const fs::path& folder) {
  auto store = read_saved_store(folder);
  return store.ok() ? store_to_pretty_json(*store) : std::string();
}

// Every byte the folder's store files hold, for tests of what must not stay on disk.
inline std::string disk_text(const fs::path& folder) {
  return read_text(folder / kStoreFile) + read_text(folder / kJournalFile);
}

// A write-fault hook under which no change of the store reaches the disk: neither a journal
// line nor a new store.json.
inline bool fails_store_writes(vantrope::testing::WriteStep step, const fs::path& path) {
  using vantrope::testing::WriteStep;
  return (step == WriteStep::Write && path.filename() == kJournalFile) ||
         (step == WriteStep::Rename && path.filename() == kStoreFile);
}

inline std::vector<nlohmann::json> audit_lines(const fs::path& folder) {
  std::vector<nlohmann::json> lines;
  const std::string text = read_text(folder / kAuditFile);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A registered device as the registration answer gave it.
struct Device {
  std::string id;
  std::string secret;
  std::string role;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  boost::beast::http::fields headers;

  std::string header(std::string_view name) const {
    const auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const {
    return headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end();
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The message of an {"error": ...} answer, or the empty text.
  std::string error() const {
    const auto value = json();
    return value.is_object() && value.contains("error") && value["error"].is_string()
               ? value["error"].get<std::string>()
               : std::string();
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int length = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return hex_encode(ByteView(out, length));
}

inline std::int64_t unix_now() { return UtcTime::now().seconds; }

// The four headers of a signed request; the signature covers the path without its query.
inline Headers signed_headers(const Device& device, std::string_view method,
                              std::string_view target,
                              std::optional<std::int64_t> timestamp = unix_now()) {
  const std::string path(target.substr(0, target.find('?')));
  const std::string ts = timestamp ? std::to_string(*timestamp) : std::string();
  Headers headers{{"x-device-id", device.id}, {"x-device-secret", device.secret}};
  if (timestamp) headers.emplace_back("x-device-ts", ts);
  headers.emplace_back("x-device-sig",
                       hmac_hex(device.secret, ts + "|" + std::string(method) + "|" + path));
  return headers;
}

struct Call {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> body;
  std::optional<std::string> content_type = "application/json";  // nullopt: none sent
  Headers headers;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  // One request on a connection of its own.
  Reply send(const Call& call) const {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> request;
    request.version(11);
    request.method_string(call.method);
    request.target(call.target);
    request.set(http::field::host, "127.0.0.1");
    if (call.body) {
      if (call.content_type) request.set(http::field::content_type, *call.content_type);
      request.body() = *call.body;
      request.prepare_payload();
    }
    for (const auto& [name, value] : call.headers) request.insert(name, value);
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (call.method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    Reply reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.headers = static_cast<const http::fields&>(parser.get());
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    return reply;
  }

  Reply get(std::string target, const Device* as = nullptr) const {
    Call call{"GET", target, std::nullopt, std::nullopt, {}};
    if (as) call.headers = signed_headers(*as, "GET", target);
    return send(call);
  }

  Reply post(std::string target, std::string body, const Device* as = nullptr) const {
    Call call{"POST", target, std::move(body), "application/json", {}};
    if (as) call.headers = signed_headers(*as, "POST", target);
    return send(call);
  }

  Device register_device(std::string name) const {
    nlohmann::json body = {{"device_name", name}};
    const Reply reply = post("/v1/devices/register", body.dump());
    if (reply.status != 200) throw std::runtime_error("registration failed: " + reply.body);
    const auto answer = reply.json();
    return {answer["device_id"], answer["device_secret"], answer["role"]};
  }

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// A registration body with the values a desktop sends; the policy can be varied.
inline nlohmann::json document_body(std::string_view document_id,
                                    std::string_view k_policy_b64 = "AAECAwQFBgcICQoLDA0ODw==") {
  return {{"document_id", document_id},
          {"label", "Quarterly report"},
          {"sealed_document_digest", std::string(64, 'a')},
          {"k_policy_b64", k_policy_b64},
          {"groups", {1, 2}},
          {"policy",
           {{"human_view_allowed", true},
            {"ai_allowed", false},
            {"post_ai_state", "LOCKED"},
            {"lease_seconds", 300},
            {"progressive_disclosure", false}}}};
}

// Changes records of a running server directly, as a store file from an earlier run would
// have them; the change is saved like a handler's.
template <class Change>
void edit_store(AppState& state, Change&& change) {
  StoreLock lock(state);
  change(*lock);
  if (!lock.save()) throw std::runtime_error("cannot save the edited store");
}

// The real server on 127.0.0.1 and a port that the system chooses, in this process.
class TestServer {
 public:
  // Starts on `folder` (a fresh temporary one when empty).
  explicit TestServer(fs::path folder = {}) {
    if (folder.empty()) {
      own_ = std::make_unique<TempDir>();
      folder = own_->path() / "policy-server";
    }
    folder_ = folder;
    start();
  }

  void start() {
    auto state = load_state(folder_);
    if (!state.ok()) throw std::runtime_error("load_state: " + state.error());
    state_ = std::move(state).value();
    ServeOptions options;
    options.port = 0;
    auto server = PolicyServer::start(build_router(state_), options);
    if (!server.ok()) throw std::runtime_error("start: " + server.error());
    server_ = std::move(server).value();
  }

  void stop() {
    server_.reset();
    state_.reset();
  }

  void restart() {
    stop();
    start();
  }

  Client client() const { return Client(server_->port()); }
  std::uint16_t port() const { return server_->port(); }
  AppState& state() const { return *state_; }
  const fs::path& folder() const { return folder_; }

 private:
  std::unique_ptr<TempDir> own_;
  fs::path folder_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<PolicyServer> server_;
};

}  // namespace vantrope::policy::testing
