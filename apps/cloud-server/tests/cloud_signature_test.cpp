// Requests signed in the cloud form: accepted as the desktop signs them, refused in every
// other form with the server's text.
#include "cloud_fixture.hpp"

namespace vantrope::cloud::testing {
namespace {

TEST(CloudSignature, TheDesktopsFormIsAcceptedOnGetAndPost) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const Reply list = client.get(admin, "/v1/workspaces");
  ASSERT_EQ(list.status, 200u) << list.body;
  const Reply doc = client.post(admin, "/v1/documents/register", document_body("doc_1"));
  EXPECT_EQ(doc.status, 200u) << doc.body;
  // The query is signed with the path, and the body of a POST that the route does not read.
  EXPECT_EQ(client.get(admin, "/v1/audit?document_id=doc_1").status, 200u);
  EXPECT_EQ(client.post(admin, "/v1/documents/doc_1/lock", json::object()).status, 200u);
}

TEST(CloudSignature, EveryOtherFormIsRefused) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  // The id was never registered but the workspace is real, so the refusal must be about the
  // device.
  const Device stranger{"device_unknown", "secret", admin.workspace, "admin"};
  // Each case departs from a good request in one point and names the text that must come back, so
  // a refusal for some other reason fails the test.
  const struct {
    const char* what;
    Device device;
    Tamper tamper;
    std::string error;
    std::optional<std::int64_t> ts_from_now = std::nullopt;  // set as the request is sent
  } cases[] = {
      {"no signature", admin, {.no_signature = true}, "요청 서명이 필요합니다"},
      {"another key", admin, {.secret = "not the secret"}, "요청 서명 검증 실패"},
      {"body changed", admin, {.sent_body = R"({"organization_id":"x"})"}, "요청 서명 검증 실패"},
      {"workspace changed", admin, {.sent_workspace = "org_other"}, "요청 서명 검증 실패"},
      {"unknown device", stranger, {}, "알 수 없는 장치"},
      {"old timestamp", admin, {}, "요청 타임스탬프가 유효 창을 벗어났습니다", -301},
      {"future timestamp", admin, {}, "요청 타임스탬프가 유효 창을 벗어났습니다", 301},
      {"no nonce", admin, {.nonce = ""}, "요청 nonce가 없거나 형식이 잘못되었습니다"},
  };
  for (const auto& c : cases) {
    Tamper tamper = c.tamper;
    // The time is worked out just before sending. If it were fixed when the table was built, the
    // future one would draw nearer to now as the cases ran and could slip back inside the window.
    if (c.ts_from_now) tamper.ts = UtcTime::now().seconds + *c.ts_from_now;
    // The token is a dummy. The 401 and its text show that the signature check answers before the
    // route looks at the body.
    const Reply reply =
        client.post(c.device, "/v1/workspaces/join", {{"enrollment_token", "x"}}, tamper);
    EXPECT_EQ(reply.status, 401u) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
  }
}

TEST(CloudSignature, ANonceServesOnceAndTheEmbeddedFormIsNotEnough) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  // Both requests carry this nonce. The first must pass, which shows that the nonce is well
  // formed, so the second is refused for the repeat alone.
  const Tamper same{.nonce = "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(client.get(admin, "/v1/workspaces", same).status, 200u);
  const Reply replay = client.get(admin, "/v1/workspaces", same);
  EXPECT_EQ(replay.status, 401u);
  EXPECT_EQ(replay.error(), "이미 사용된 요청 nonce입니다");

  // The embedded server's headers: the secret itself and the loopback signing text.
  const std::string ts = std::to_string(UtcTime::now().seconds);
  // The secret is the right one and the signature is made with it, but there is no nonce header,
  // and the refusal names that.
  const Reply local = client.send(
      http::verb::get, "/v1/workspaces",
      {{"x-device-id", admin.id},
       {"x-device-ts", ts},
       {"x-device-sig",
        policy::sign_text(admin.secret, policy::local_signing_text(ts, "GET", "/v1/workspaces"))},
       {"x-device-secret", admin.secret}},
      "");
  EXPECT_EQ(local.status, 401u);
  EXPECT_EQ(local.error(), "요청 nonce가 없거나 형식이 잘못되었습니다");
}

TEST(CloudSignature, HealthAndRegistrationNeedNone) {
  CloudServer server;
  const Client client = server.client();
  // Sent with no headers at all, so the 200 shows that this route asks for no signature.
  const Reply health = client.send(http::verb::get, "/v1/health", {}, "");
  ASSERT_EQ(health.status, 200u);
  const Reply registered = client.unsigned_post("/v1/devices/register", {{"device_name", "pc"}});
  ASSERT_EQ(registered.status, 200u) << registered.body;
  // Registration hands out the same public key that the health route shows, so a new device can
  // compare the two.
  EXPECT_EQ(registered.value()["server_pubkey_b64"], health.value()["server_pubkey_b64"]);
  // Unknown routes stay behind the signature check.
  EXPECT_EQ(client.send(http::verb::get, "/v1/nothing", {}, "").status, 401u);
}

}  // namespace
}  // namespace vantrope::cloud::testing
