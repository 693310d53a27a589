/*
 * Exercises policy requests from the caller's side down to the bytes on the wire. Some tests send
 * signed requests to an embedded policy server as a registered device; others use scripted, silent
 * or closed peers to record what was sent or to force a transport failure; the last feeds statuses
 * and bodies straight to read_policy_answer. Requests go out through a BrokerState holding the
 * base URL, device credentials and a shared HttpClient, and that base URL decides which headers
 * are added and which text is signed. Expected signatures come from the reference digests, so a
 * mistake in the client's signing cannot hide in both sides of a comparison.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "policy_client/request_signing.hpp"
#include "policy_fixture.hpp"
#include "reference_digests.hpp"

namespace vantrope::desktop {
namespace {

using testing::closed_port;
using testing::EmbeddedServer;
using testing::ReceivedRequest;
using testing::register_device;
using testing::RegisteredDevice;
using testing::ScriptedServer;
using testing::SilentListener;
using testing::state_for;
using Json = nlohmann::json;

// Put before the detail when no answer was obtained, which includes a request refused before
// sending.
constexpr std::string_view kConnectPrefix = "정책 서버 연결 실패: ";
// Put before the detail when an answer came but could not be read as JSON, whatever its status.
constexpr std::string_view kParsePrefix = "응답 파싱 실패: ";

// Wants at least `more` bytes after the prefix, so with the default of 1 an error that is the bare
// prefix, with no detail behind it, fails the check. Sizes are in bytes, not characters, which
// matters for the Korean prefixes.
bool starts_with(const std::string& text, std::string_view prefix, std::size_t more = 1) {
  return text.size() >= prefix.size() + more && text.starts_with(prefix);
}

// Only the document id varies, so sending the same id twice is a plain duplicate. The label is
// read back by a later GET, and the digest has the 64 characters of a SHA-256 in hex.
Json registration_body(std::string_view document_id) {
  return {{"document_id", document_id},
          {"label", "분기 보고서"},
          {"sealed_document_digest", std::string(64, 'a')},
          {"k_policy_b64", "AAECAwQFBgcICQoLDA0ODw=="},
          {"groups", {1, 2}},
          {"policy",
           {{"human_view_allowed", true},
            {"ai_allowed", false},
            {"post_ai_state", "LOCKED"},
            {"lease_seconds", 300},
            {"progressive_disclosure", false}}}};
}

// These overloads take no state and look for the installed one. The test relies on nothing in the
// process having installed a state before it; the other tests here pass theirs explicitly.
TEST(PolicyRequests, BeforeTheBrokerStateIsInstalledNothingIsSent) {
  const std::string not_ready = "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";
  EXPECT_EQ(policy_get("/v1/org").error(), not_ready);
  EXPECT_EQ(policy_post("/v1/documents/register", Json::object()).error(), not_ready);
}

// Members are initialised in declaration order and each builds on those above: registering the
// device needs the server and client, and the state needs all three. Reordering them would use
// objects that are not yet constructed. GoogleTest makes a new fixture for each test.
class EmbeddedServerRequests : public ::testing::Test {
 protected:
  EmbeddedServer server_;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  RegisteredDevice device_ = register_device(*client_, server_.base_url(), "PC-1");
  std::unique_ptr<BrokerState> state_ = state_for(server_.base_url(), device_, client_);
};

TEST_F(EmbeddedServerRequests, ASignedRequestIsAcceptedAndItsAnswerGivenAsIs) {
  // Registration comes first because the requests below ask for doc_a.
  const auto registered =
      policy_post(*state_, "/v1/documents/register", registration_body("doc_a"));
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(*registered, (Json{{"ok", true}, {"state", "LOCKED"}}));

  const auto document = policy_get(*state_, "/v1/documents/doc_a");
  // ASSERT stops the test here, since the next line dereferences the answer.
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ((*document)["label"], "분기 보고서");

  // The server checks the signature over the path without its query.
  const auto audit = policy_get(*state_, "/v1/audit?document_id=doc_a");
  ASSERT_TRUE(audit.ok()) << audit.error();
}

TEST_F(EmbeddedServerRequests, ARefusalAnswersTheServersErrorText) {
  // The first registration has to succeed, or the refusal below would not be about a duplicate.
  ASSERT_TRUE(policy_post(*state_, "/v1/documents/register", registration_body("doc_b")).ok());
  EXPECT_EQ(policy_post(*state_, "/v1/documents/register", registration_body("doc_b")).error(),
            "이미 등록된 문서입니다");
  EXPECT_EQ(policy_get(*state_, "/v1/documents/doc_unknown").error(), "문서 없음");

  // The copy keeps the registered device id and changes only the secret, so the request fails on
  // its signature and not on an unknown device.
  RegisteredDevice wrong = device_;
  wrong.secret = std::string(64, '0');
  EXPECT_EQ(policy_get(*state_for(server_.base_url(), wrong, client_), "/v1/org").error(),
            "요청 서명 검증 실패");
}

TEST_F(EmbeddedServerRequests, AnAnswerThatIsNotJsonIsAParseFailureWhateverItsStatus) {
  // A body the route cannot read is refused in plain text; an unknown route with no body at all.
  const auto plain = policy_post(*state_, "/v1/documents/register", Json{{"document_id", 5}});
  // Only the prefix is compared, because the detail after it varies with the status and size of
  // the body.
  EXPECT_TRUE(starts_with(plain.error(), kParsePrefix)) << plain.error();
  const auto empty = policy_get(*state_, "/v1/no-such-route");
  EXPECT_TRUE(starts_with(empty.error(), kParsePrefix)) << empty.error();
}

TEST(PolicyTransport, AClosedPortIsAConnectionFailure) {
  auto client = std::make_shared<HttpClient>();
  // The credentials are made up: no server is there to check them.
  const auto state =
      state_for("http://127.0.0.1:" + std::to_string(closed_port()), {"dev", "secret", ""}, client);
  const auto answer = policy_get(*state, "/v1/org");
  EXPECT_TRUE(starts_with(answer.error(), kConnectPrefix)) << answer.error();
}

TEST(PolicyTransport, AServerThatNeverAnswersEndsInATimeOutNotAHang) {
  // Pins the default limits, which would be too slow to wait out here; the request below runs with
  // shorter ones.
  EXPECT_EQ(HttpClient().timeouts().connect, std::chrono::seconds(5));
  EXPECT_EQ(HttpClient().timeouts().whole_request, std::chrono::seconds(30));

  SilentListener silent;
  auto client = std::make_shared<HttpClient>(
      HttpTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
  const auto state = state_for(silent.base_url(), {"dev", "secret", ""}, client);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = policy_post(*state, "/v1/documents/register", Json::object());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(starts_with(answer.error(), kConnectPrefix)) << answer.error();
  // The bounds show which limit ended the call. The whole-request limit is 1000 ms, so 900 ms
  // leaves a little slack, while a call cut off by the 500 ms connect limit would end too early
  // and fail.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

using testing::reference_hmac;
using testing::reference_sha256;

// The headers this client adds, without those the HTTP client adds of its own.
std::vector<std::string> own_header_names(const ReceivedRequest& request) {
  // The order given by header_names() is kept and callers compare whole vectors, so a header
  // added, dropped or moved makes them fail.
  std::vector<std::string> names;
  for (const std::string& name : request.header_names())
    if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name);
  return names;
}

TEST(PolicyWire, TowardTheEmbeddedServerTheSecretIsSentLastAndNoWorkspaceOrNonce) {
  ScriptedServer peer(200, "application/json", R"({"ok":true})");
  const auto state =
      state_for(peer.base_url(), {"dev_1", "s3cret", ""}, std::make_shared<HttpClient>());
  // Keys are inserted out of order on purpose. Json objects keep their keys sorted, so the body
  // goes out with "a" before "b" and "c" before "d", and the Korean text is written as UTF-8, not
  // as an escape.
  Json body;
  body["b"] = "한";
  body["a"] = Json{{"d", {true, nullptr}}, {"c", 1}};
  ASSERT_TRUE(policy_post(*state, "/v1/x/../y/./z?q=a%20b", body).ok());
  ASSERT_TRUE(policy_get(*state, "/v1/org?x=1").ok());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const ReceivedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/v1/x/../y/./z?q=a%20b") << "the path is sent exactly as given";
  EXPECT_EQ(own_header_names(post),
            (std::vector<std::string>{"x-device-id", "x-device-ts", "x-device-sig", "content-type",
                                      "x-device-secret"}));
  EXPECT_EQ(post.body, R"({"a":{"c":1,"d":[true,null]},"b":"한"})");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("x-device-id"), "dev_1");
  EXPECT_EQ(post.header("x-device-secret"), "s3cret");
  // The timestamp is taken from the received header, as the test cannot predict it. The signed
  // path loses its query but keeps its dot segments: "/v1/x/../y/./z?q=a%20b" is signed as
  // "/v1/x/../y/./z".
  EXPECT_EQ(post.header("x-device-sig"),
            reference_hmac("s3cret", post.header("x-device-ts") + "|POST|/v1/x/../y/./z"));

  const ReceivedRequest& get = requests[1];
  EXPECT_EQ(get.method, "GET");
  // A GET has no body and so carries no content-type; the other headers keep their order.
  EXPECT_EQ(own_header_names(get), (std::vector<std::string>{"x-device-id", "x-device-ts",
                                                             "x-device-sig", "x-device-secret"}));
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(peer.connections(), 1) << "the one client keeps its connection for the next request";
}

TEST(PolicyWire, TowardTheCloudServerTheWorkspaceAndNonceFollowAndTheBodyDigestIsSigned) {
  // Any base URL but the two loopback prefixes is the cloud server's.
  ScriptedServer peer(200, "application/json", R"({"ok":true})", "127.0.0.2");
  auto client = std::make_shared<HttpClient>();
  const auto state = state_for(peer.base_url(), {"dev_1", "s3cret", ""}, client, "org_9");
  ASSERT_TRUE(
      policy_post(*state, "/v1/workspaces/join?x=1", Json{{"enrollment_token", "tok"}}).ok());
  ASSERT_TRUE(policy_get(*state, "/v1/workspaces").ok());
  // Same device, client and server as above, with only the workspace id emptied.
  const auto unnamed = state_for(peer.base_url(), {"dev_1", "s3cret", ""}, client, "");
  ASSERT_TRUE(policy_get(*unnamed, "/v1/workspaces").ok());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string label = "vantrope-request-v1";
  const ReceivedRequest& post = requests[0];
  EXPECT_EQ(own_header_names(post),
            (std::vector<std::string>{"x-device-id", "x-device-ts", "x-device-sig", "content-type",
                                      "x-organization-id", "x-request-nonce"}));
  EXPECT_EQ(post.body, R"({"enrollment_token":"tok"})");
  EXPECT_EQ(post.header("x-organization-id"), "org_9");
  // The nonce differs from request to request, so it is read from the request and put into the
  // expected text.
  const std::string nonce = post.header("x-request-nonce");
  EXPECT_EQ(nonce.size(), 32u);
  // Seven lines are signed: label, timestamp, nonce, workspace, method, path and body digest.
  // Unlike the embedded server's form, the query "?x=1" stays in the path.
  EXPECT_EQ(post.header("x-device-sig"),
            reference_hmac("s3cret", label + "\n" + post.header("x-device-ts") + "\n" + nonce +
                                         "\norg_9\nPOST\n/v1/workspaces/join?x=1\n" +
                                         reference_sha256(post.body)));

  const ReceivedRequest& get = requests[1];
  EXPECT_EQ(own_header_names(get),
            (std::vector<std::string>{"x-device-id", "x-device-ts", "x-device-sig",
                                      "x-organization-id", "x-request-nonce"}));
  EXPECT_NE(get.header("x-request-nonce"), nonce);
  // Without a body the digest line is still there, holding the SHA-256 of no bytes.
  EXPECT_EQ(get.header("x-device-sig"),
            reference_hmac("s3cret", label + "\n" + get.header("x-device-ts") + "\n" +
                                         get.header("x-request-nonce") + "\norg_9\nGET\n" +
                                         "/v1/workspaces\n" + reference_sha256("")));

  // An empty workspace id is still sent, as an empty header.
  EXPECT_EQ(own_header_names(requests[2]), own_header_names(get));
  EXPECT_EQ(requests[2].header("x-organization-id"), "");
}

TEST(PolicyWire, AnAnswerIsReadTheSameWayOverTheWire) {
  ScriptedServer peer(500, "text/html", "<html><body>Internal Server Error</body></html>");
  const auto state = state_for(peer.base_url(), {"dev", "s", ""}, std::make_shared<HttpClient>());
  const auto answer = policy_get(*state, "/v1/org");
  EXPECT_TRUE(starts_with(answer.error(), kParsePrefix)) << answer.error();
}

TEST(PolicyWire, ABodyOrHeaderThatCannotBeSentIsRefusedBeforeAnythingGoesOut) {
  ScriptedServer peer(200, "application/json", "{}");
  // The line break in this device id would end its header line and start another header, so the
  // request has to fail before it is sent.
  const auto state =
      state_for(peer.base_url(), {"dev\r\nx-injected: 1", "s", ""}, std::make_shared<HttpClient>());
  const auto header = policy_get(*state, "/v1/org");
  EXPECT_TRUE(starts_with(header.error(), kConnectPrefix)) << header.error();

  const auto good = state_for(peer.base_url(), {"dev", "s", ""}, std::make_shared<HttpClient>());
  // The byte 0xff cannot occur in UTF-8, so the body cannot be serialised. This failure has its
  // own text, as it arises before the transport is involved.
  const auto body = policy_post(*good, "/v1/x", Json{{"label", "\xff"}});
  EXPECT_TRUE(starts_with(body.error(), "요청 본문을 JSON으로 만들 수 없습니다: ")) << body.error();
  // Checked after both attempts, so it covers the bad header and the bad body alike.
  EXPECT_TRUE(peer.requests().empty());
}

// The rows fix the order of decisions: an empty or unparsable body fails first, then a 2xx status
// gives the value, and other statuses give the "error" text if it is a string or a general message
// if not. 199 and 300 sit just outside the 2xx range. An empty "error" string is passed on as it
// is, and "{} {}" fails because text follows the first value, though blanks around a value are
// accepted.
TEST(ReadPolicyAnswer, StatusAndBodyDecideTheResult) {
  struct Case {
    long status;
    std::string body;
    std::optional<Json> value;  // the answer, or
    std::string error;          // the exact error text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {200, R"({"a":1})", Json{{"a", 1}}, ""},
      {201, "[1,2]", Json{1, 2}, ""},
      {299, " true ", Json(true), ""},
      {200, R"({"error":"x"})", Json{{"error", "x"}}, ""},  // a 2xx is never read for "error"
      {404, R"({"error":"문서 없음"})", std::nullopt, "문서 없음"},
      {409, R"({"error":""})", std::nullopt, ""},
      {403, R"({"error":5})", std::nullopt, "정책 서버 오류"},
      {400, R"({"message":"x"})", std::nullopt, "정책 서버 오류"},
      {401, R"(["error"])", std::nullopt, "정책 서버 오류"},
      {302, "{}", std::nullopt, "정책 서버 오류"},
      {199, R"({"error":"early"})", std::nullopt, "early"},
      {300, "null", std::nullopt, "정책 서버 오류"},
      {500, "<html>oops</html>", std::nullopt,
       "응답 파싱 실패: the answer (HTTP 500, 17 bytes) is not JSON"},
      {200, "not json", std::nullopt, "응답 파싱 실패: the answer (HTTP 200, 8 bytes) is not JSON"},
      {204, "", std::nullopt, "응답 파싱 실패: empty answer (HTTP 204)"},
      {404, "", std::nullopt, "응답 파싱 실패: empty answer (HTTP 404)"},
      {200, "{} {}", std::nullopt, "응답 파싱 실패: the answer (HTTP 200, 5 bytes) is not JSON"},
      {200, "\"\xff\"", std::nullopt, std::string(kParsePrefix)},
  };
  for (const Case& c : cases) {
    const auto answer = read_policy_answer(HttpResponse{c.status, c.body});
    // Names the row in failure output, since all rows share the same assertions.
    const std::string label = std::to_string(c.status) + " " + c.body;
    if (c.value) {
      ASSERT_TRUE(answer.ok()) << label << ": " << answer.error();
      EXPECT_EQ(*answer, *c.value) << label;
    } else if (c.error == kParsePrefix) {
      // A row whose error is the bare prefix leaves the detail open, but starts_with still demands
      // that some detail follows.
      ASSERT_FALSE(answer.ok()) << label;
      EXPECT_TRUE(starts_with(answer.error(), kParsePrefix)) << label << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer.ok()) << label;
      EXPECT_EQ(answer.error(), c.error) << label;
    }
  }
  // The flag picks the prefix: false reads as a failed connection, true as a failed answer. The
  // detail is appended unchanged.
  EXPECT_EQ(read_policy_answer(err(HttpFailure{false, "Could not connect"})).error(),
            "정책 서버 연결 실패: Could not connect");
  EXPECT_EQ(read_policy_answer(err(HttpFailure{true, "transfer closed"})).error(),
            "응답 파싱 실패: transfer closed");
}

}  // namespace
}  // namespace vantrope::desktop
