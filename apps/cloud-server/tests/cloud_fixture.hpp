// What the cloud server's tests share: the real server on a loopback port that the system
// chooses (in this process, or as its own executable), a client that signs its requests in
// the cloud form the way a desktop does, and devices registered through it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "cloud_routes.hpp"
#include "cloud_tokens.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/request_signing.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/time.hpp"
#include "vantrope/testing/server_process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::cloud::testing {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;

struct Reply {
  unsigned status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
  // The error text of a refusal, or the whole body when it is none.
  std::string error() const {
    const json v = value();
    return v.is_object() && v.contains("error") && v["error"].is_string()
               ? v["error"].get<std::string>()
               : body;
  }
};

// A device as the desktop keeps it: its id, its secret and its current workspace.
struct Device {
  std::string id;
  std::string secret;
  std::string workspace;
  std::string role;
};

// How a test spoils a signed request, to see it refused.
struct Tamper {
  std::optional<std::string> secret = {};     // sign with this key instead
  std::optional<std::string> sent_body = {};  // send this body instead of the signed one
  std::optional<std::string> sent_workspace = {};
  std::optional<std::string> nonce = {};
  std::optional<std::int64_t> ts = {};
  bool no_signature = false;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  Reply send(http::verb method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& body) const {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (method == http::verb::post) request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return Reply{response.result_int(), response.body()};
  }

  Reply unsigned_post(const std::string& path, const json& body) const {
    return send(http::verb::post, path, {{"content-type", "application/json"}}, body.dump());
  }

  // A request signed as the desktop signs toward the cloud server.
  Reply signed_request(const Device& device, http::verb method, const std::string& path,
                       const std::string& body, const Tamper& tamper = {}) const {
    const std::string method_text(http::to_string(method));
    const std::string ts = std::to_string(tamper.ts.value_or(UtcTime::now().seconds));
    const std::string nonce = tamper.nonce.value_or(core::random_hex(16));
    const std::string text =
        policy::remote_signing_text(device.workspace, method_text, path, ts, nonce, as_bytes(body));
    const std::string signature = policy::sign_text(tamper.secret.value_or(device.secret), text);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tamper.no_signature) {
      headers.emplace_back("x-device-id", device.id);
      headers.emplace_back("x-device-ts", ts);
      headers.emplace_back("x-device-sig", signature);
    }
    if (method == http::verb::post) headers.emplace_back("content-type", "application/json");
    headers.emplace_back("x-organization-id", tamper.sent_workspace.value_or(device.workspace));
    headers.emplace_back("x-request-nonce", nonce);
    return send(method, path, headers, tamper.sent_body.value_or(body));
  }

  Reply get(const Device& device, const std::string& path, const Tamper& tamper = {}) const {
    return signed_request(device, http::verb::get, path, "", tamper);
  }
  Reply post(const Device& device, const std::string& path, const json& body,
             const Tamper& tamper = {}) const {
    return signed_request(device, http::verb::post, path, body.dump(), tamper);
  }

  // Registers a device with the token (empty: a new workspace); fails the test otherwise.
  Device register_device(const std::string& name, const std::string& token = "") const {
    const Reply reply =
        unsigned_post("/v1/devices/register", {{"device_name", name}, {"enrollment_token", token}});
    if (reply.status != 200) throw std::runtime_error("registration refused: " + reply.body);
    const json v = reply.value();
    return Device{v["device_id"], v["device_secret"], v["organization_id"], v["role"]};
  }

 private:
  std::uint16_t port_;
};

// An hour ago: a time that every limit has passed.
inline UtcTime an_hour_ago() { return UtcTime::from_unix(UtcTime::now().seconds - 3600); }

// The registration body of a sealed document, as the desktop sends it.
inline json document_body(const std::string& id) {
  return {{"document_id", id},
          {"groups", json::array()},
          {"k_policy_b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
          {"label", "label of " + id},
          {"policy",
           {{"ai_allowed", false},
            {"capture_guard", true},
            {"human_view_allowed", true},
            {"lease_seconds", 300},
            {"native_edit_allowed", false},
            {"post_ai_state", "LOCKED"},
            {"progressive_disclosure", true}}},
          {"sealed_document_digest", std::string(64, 'a')}};
}

inline json invitation_body(const std::string& document_id, std::uint32_t max_uses,
                            std::uint32_t max_views, std::uint32_t access_hours = 0,
                            std::uint32_t code_hours = 24) {
  return {{"access_duration_hours", access_hours},
          {"code_expires_hours", code_hours},
          {"document_id", document_id},
          {"max_uses", max_uses},
          {"max_views", max_views}};
}

// The cloud server in this process, on a folder of its own.
class CloudServer {
 public:
  CloudServer() : CloudServer(std::make_shared<vantrope::testing::TempDir>("vx-cloud")) {}
  explicit CloudServer(std::shared_ptr<vantrope::testing::TempDir> folder)
      : folder_(std::move(folder)) {
    auto state = load_cloud_state(folder_->path() / "cloud-server");
    if (!state.ok()) throw std::runtime_error(state.error());
    state_ = std::move(state).value();
    policy::ServeOptions options;
    options.port = 0;
    auto server = policy::PolicyServer::start(build_cloud_router(state_), options);
    if (!server.ok()) throw std::runtime_error(server.error());
    server_ = std::move(server).value();
  }

  Client client() const { return Client(server_->port()); }
  policy::AppState& state() { return *state_; }

  // Moves the store's clock for one record, as hours passing would: `change` edits the store
  // under its lock, and the change is saved as any handler's.
  template <class Change>
  void change_store(Change change) {
    policy::StoreLock lock(*state_);
    change(*lock);
    if (!lock.save()) throw std::runtime_error("the store change was not saved");
  }
  fs::path folder() const { return folder_->path() / "cloud-server"; }

 private:
  std::shared_ptr<vantrope::testing::TempDir> folder_;
  std::shared_ptr<policy::AppState> state_;
  std::unique_ptr<policy::PolicyServer> server_;
};

// The cloud server's executable as a child process, listening on a port that the system
// chooses.
class ServerProcess : public vantrope::testing::ServerProcess {
 public:
  // `more` follows the folder and the address on the command line (--threads N, say).
  explicit ServerProcess(const fs::path& folder, const std::vector<std::string>& more = {})
      : vantrope::testing::ServerProcess(
            std::string(VX_BINARY_DIR) + "/apps/cloud-server/vantrope-cloud-server",
            arguments(folder, more)) {}

 private:
  static std::vector<std::string> arguments(const fs::path& folder,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> args{"--folder", folder.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

}  // namespace vantrope::cloud::testing
