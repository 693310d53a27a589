// Health, device registration, the organisation view and the route table's own answers.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "test_client.hpp"

namespace vantrope::policy::testing {
namespace {

// Talks to a running policy server and checks what a first start leaves on disk and what clients
// get for health, registration, the organisation view and requests the route table refuses. Most
// tests start a TestServer, send calls through its Client and compare status, headers and body
// with fixed expectations. Tests about the connection itself open a Boost.Beast stream to the port
// instead. Two tests hand the TestServer's state to a second PolicyServer, which borrows it, so
// the TestServer has to outlive the other.
mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that stat cannot read gives mode 0, which fails the comparisons with
  // 0700 and 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // st_mode also carries the file type: a private folder's 040700 becomes 0700 here.
  return st.st_mode & 0777;
}

// Neither "data" nor the folder in it is made by the test, so the start has to create both levels.
TEST(ServerBasics, FirstStartMakesPrivateFolderKeyAndEmptyStoreOnly) {
  TempDir temp;
  const fs::path folder = temp.path() / "data" / "policy-server";
  TestServer server(folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(fs::file_size(folder / kSigningKeyFile), 32u);
  EXPECT_EQ(mode_of(folder / kSigningKeyFile), 0600u);
  EXPECT_EQ(mode_of(folder / kStoreFile), 0600u);
  EXPECT_EQ(mode_of(folder / kJournalFile), 0600u);
  // The whole text is compared, so the order of the members, the indent and the absence of a final
  // newline all count.
  EXPECT_EQ(read_text(folder / kStoreFile),
            "{\n  \"devices\": {},\n  \"documents\": {},\n  \"leases\": {},\n  \"sessions\": {},\n"
            "  \"receipts\": [],\n  \"pending_destroys\": {}\n}");
  EXPECT_FALSE(fs::exists(folder / kConfigFile));
  EXPECT_FALSE(fs::exists(folder / kAuditFile));
}

TEST(ServerBasics, HealthAnswersKeyAndTimeWithoutCredentials) {
  TestServer server;
  const Reply reply = server.client().get("/v1/health");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto body = reply.json();
  EXPECT_EQ(body["ok"], true);
  const std::string key = body["server_pubkey_b64"];
  // Padded Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups,
  // thus 44.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(base64_decode(key).ok());
  const std::string time = body["time"];
  EXPECT_TRUE(parse_rfc3339(time).ok());
  // Checked apart from the parse, since RFC 3339 also allows a numeric offset such as +00:00.
  EXPECT_EQ(time.back(), 'Z');
  // Keys in ascending order, no white space.
  EXPECT_EQ(reply.body.rfind("{\"ok\":true,\"server_pubkey_b64\":\"", 0), 0u);
}

TEST(ServerBasics, FirstRegistrationIsAdminLaterOnesMembers) {
  TestServer server;
  const Client client = server.client();
  const std::string key = client.get("/v1/health").json()["server_pubkey_b64"];

  const Reply first = client.post("/v1/devices/register", R"({"device_name":"lab PC"})");
  // An empty name is accepted, and the audit line further down shows it kept as it is.
  const Reply second = client.post("/v1/devices/register", R"({"device_name":""})");
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  const auto a = first.json();
  const auto b = second.json();
  EXPECT_EQ(a["role"], "admin");
  EXPECT_EQ(b["role"], "member");
  EXPECT_EQ(a["server_pubkey_b64"], key);
  EXPECT_EQ(b["server_pubkey_b64"], key);
  // regex_match has to cover the whole string, so a longer id or an upper-case digit fails.
  const std::regex id("device_[0-9a-f]{16}");
  const std::regex secret("[0-9a-f]{64}");
  for (const auto& answer : {a, b}) {
    EXPECT_TRUE(std::regex_match(answer["device_id"].get<std::string>(), id));
    EXPECT_TRUE(std::regex_match(answer["device_secret"].get<std::string>(), secret));
  }
  EXPECT_NE(a["device_id"], b["device_id"]);
  EXPECT_NE(a["device_secret"], b["device_secret"]);

  const auto lines = audit_lines(server.folder());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "device_registered");
  EXPECT_TRUE(lines[0]["document_id"].is_null());
  EXPECT_EQ(lines[0]["device_id"], a["device_id"]);
  EXPECT_EQ(lines[0]["detail"], "lab PC");
  EXPECT_EQ(lines[1]["detail"], "");
}

TEST(ServerBasics, OrgListsDevicesWithoutSecretsToAnyDevice) {
  TestServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin PC");
  const Device member = client.register_device("member PC");

  const Reply unsigned_reply = client.get("/v1/org");
  EXPECT_EQ(unsigned_reply.status, 401u);
  EXPECT_EQ(unsigned_reply.error(), "장치 인증 실패");

  const Reply reply = client.get("/v1/org", &member);
  ASSERT_EQ(reply.status, 200u);
  // The raw text is searched rather than named members, so a secret would be found wherever it
  // stood in the answer.
  EXPECT_EQ(reply.body.find(admin.secret), std::string::npos);
  EXPECT_EQ(reply.body.find(member.secret), std::string::npos);
  const auto body = reply.json();
  EXPECT_EQ(body["config"],
            nlohmann::json({{"destroy_approvals_required", 1}, {"require_signature", false}}));
  EXPECT_EQ(body["pending_destroys"], nlohmann::json::array());
  ASSERT_EQ(body["devices"].size(), 2u);
  for (const auto& device : body["devices"]) {
    // The id and the three members compared below make four; one more would fail here.
    EXPECT_EQ(device.size(), 4u);
    // The order of the list is not relied on: the id decides which name and role to expect.
    const bool is_admin = device["device_id"] == admin.id;
    EXPECT_EQ(device["device_name"], is_admin ? "admin PC" : "member PC");
    EXPECT_EQ(device["role"], is_admin ? "admin" : "member");
    EXPECT_TRUE(parse_rfc3339(device["registered_at"].get<std::string>()).ok());
  }
}

TEST(ServerBasics, RouteTableAnswersUnknownPathsAndMethodsWithEmptyBodies) {
  TestServer server;
  const Client client = server.client();
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string allow;
  };
  const std::vector<Case> cases{
      {"GET", "/v1/nothing", 404, ""},
      {"GET", "/v1/health/", 404, ""},  // a trailing "/" makes another path
      {"GET", "/v1/documents/", 404, ""},
      {"GET", "/V1/health", 404, ""},
      {"DELETE", "/v1/health", 405, "GET, HEAD"},
      {"POST", "/v1/health", 405, "GET, HEAD"},
      {"GET", "/v1/devices/register", 405, "POST"},
      // The literal segment wins over ":id".
      {"GET", "/v1/documents/register", 405, "POST"},
      {"PUT", "/v1/sessions/s1/close", 405, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The call has no body, content type or device headers, so these answers must come before a
    // device check could give 401.
    const Reply reply = client.send({c.method, c.target, std::nullopt, std::nullopt, {}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("allow"), c.allow);
  }
}

TEST(ServerBasics, HeadRunsTheGetHandlerWithoutBody) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  // Nothing is registered between the two calls, so the length of this body is what HEAD has to
  // announce.
  const Reply get = client.get("/v1/org", &device);
  Call head{"HEAD", "/v1/org", std::nullopt, std::nullopt,
            signed_headers(device, "HEAD", "/v1/org")};
  const Reply reply = client.send(head);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("content-length"), std::to_string(get.body.size()));
  // HEAD is signed as HEAD: a signature made for GET does not pass.
  head.headers = signed_headers(device, "GET", "/v1/org");
  EXPECT_EQ(client.send(head).status, 401u);
}

TEST(ServerBasics, KeepAliveConnectionServesSeveralRequests) {
  TestServer server;
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Shared by all three reads: http::read may take in bytes beyond one message, and the next read
  // needs them.
  beast::flat_buffer buffer;
  // The rounds expect 200, 404 and 200: an unknown path in the middle must not end the connection.
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> request{http::verb::get, i == 1 ? "/v1/none" : "/v1/health",
                                             11};
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), i == 1 ? 404u : 200u);
    EXPECT_TRUE(response.keep_alive());
  }
}

TEST(ServerBasics, IdleConnectionIsClosed) {
  TestServer server;
  ServeOptions options;
  options.port = 0;
  options.idle_timeout = std::chrono::seconds(1);
  // The deleter does nothing because the TestServer owns the state. The second server is declared
  // later and so destroyed first.
  auto idle_server = PolicyServer::start(
      build_router(std::shared_ptr<AppState>(&server.state(), [](AppState*) {})), options);
  ASSERT_TRUE(idle_server.ok());
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), (*idle_server)->port()});
  stream.expires_after(std::chrono::seconds(20));  // far beyond the server's time-out
  char byte;
  beast::error_code ec;
  // The client sends nothing. An orderly close by the server ends the read with eof, while a reset
  // would give another error.
  stream.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(ServerBasics, ListensOnLoopbackOnly) {
  TestServer server;
  auto other = PolicyServer::start(
      build_router(std::shared_ptr<AppState>(&server.state(), [](AppState*) {})),
      ServeOptions{"0.0.0.0", 0, 1, std::chrono::seconds(5)});
  EXPECT_FALSE(other.ok());
}

}  // namespace
}  // namespace vantrope::policy::testing
