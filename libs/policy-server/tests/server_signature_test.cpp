// Request signatures, the timestamp window and the caller checks.
#include <functional>

#include <gtest/gtest.h>

#include "test_client.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy::testing {
namespace {

// A server whose config.json is written before it starts.
struct Configured {
  // The configuration file is written in the constructor body, before the server object is made. A
  // server held as a plain member would be constructed before this body runs and would start
  // without the file.
  explicit Configured(std::string_view config) {
    write_text(temp.path() / "policy-server" / kConfigFile, config);
    server = std::make_unique<TestServer>(temp.path() / "policy-server");
    device = server->client().register_device("pc");
  }
  // Members are destroyed in reverse order of declaration, so the server goes before the folder it
  // works in. Keep temp above server.
  TempDir temp;
  std::unique_ptr<TestServer> server;
  Device device;
};

// The list is taken by value, so the caller's copy stays whole. Names are compared exactly, letter
// case included, and a name that does not occur leaves the list as it was.
Headers without(Headers headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return headers;
}

// The old value is removed first, so the request carries one header of this name and not two with
// different values. The new one goes to the end of the list.
Headers with(Headers headers, std::string_view name, std::string value) {
  headers = without(std::move(headers), name);
  headers.emplace_back(std::string(name), std::move(value));
  return headers;
}

// One table runs against two servers that differ in require_signature. Most refusals share status
// 401, so the error text is what shows which check answered.
TEST(ServerSignature, EveryRefusalOfTheMiddlewareAndTheCallerChecks) {
  Configured open("{}");
  Configured strict(R"({"require_signature": true})");
  const Device& d = open.device;
  const Device& s = strict.device;
  const Device stranger{"device_0000000000000000", std::string(64, '0'), "admin"};
  const std::string ts = std::to_string(unix_now());
  // The signed message is timestamp, method and path joined by bars. This is the right digest in
  // capital letters, and its refusal shows that the signature is compared as text. The cast to
  // unsigned char is needed because std::toupper is undefined for negative values.
  const std::string upper_sig = [&] {
    std::string sig = hmac_hex(d.secret, ts + "|GET|/v1/org");
    for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sig;
  }();
  // Here the secret's hex text is decoded to raw bytes before it is used as the key. The server
  // must refuse the result, since the HMAC key is the hex text itself.
  const std::string key_bytes_sig = [&] {
    const Bytes raw = hex_decode(d.secret).value();
    return hmac_hex(as_text(raw), ts + "|GET|/v1/org");
  }();

  // A row that expects 200 has an empty error, so the same two comparisons serve passes and
  // refusals.
  struct Case {
    std::string name;
    Configured* server;
    std::string target;
    Headers headers;
    unsigned status;
    std::string error;
  };
  // Neighbouring rows differ in one thing, which pins the order of checks. A signature without a
  // device id is refused on /v1/documents but ignored on /v1/health, while an unknown device id is
  // refused even on health. A good signature does not make up for a wrong secret. In strict mode
  // an unknown path answers 401 and not 404, so the signature is demanded before the route is
  // looked up.
  const std::vector<Case> cases{
      {"no headers at all", &open, "/v1/documents", {}, 401, "장치 인증 실패"},
      {"signature without device id", &open, "/v1/documents",
       without(signed_headers(d, "GET", "/v1/documents"), "x-device-id"), 401,
       "요청 서명이 필요합니다"},
      {"signature without device id on health", &open, "/v1/health",
       without(signed_headers(d, "GET", "/v1/health"), "x-device-id"), 200, ""},
      {"unknown device on health", &open, "/v1/health",
       signed_headers(stranger, "GET", "/v1/health"), 401, "알 수 없는 장치"},
      {"upper-case signature", &open, "/v1/org",
       with(signed_headers(d, "GET", "/v1/org"), "x-device-sig", upper_sig), 401,
       "요청 서명 검증 실패"},
      {"signature over the query", &open, "/v1/org?x=1",
       with(signed_headers(d, "GET", "/v1/org"), "x-device-sig",
            hmac_hex(d.secret, ts + "|GET|/v1/org?x=1")),
       401, "요청 서명 검증 실패"},
      {"signature over the path passes with a query", &open, "/v1/org?x=1",
       signed_headers(d, "GET", "/v1/org"), 200, ""},
      {"keyed with the secret's bytes", &open, "/v1/org",
       with(signed_headers(d, "GET", "/v1/org"), "x-device-sig", key_bytes_sig), 401,
       "요청 서명 검증 실패"},
      {"signed for another method", &open, "/v1/org", signed_headers(d, "POST", "/v1/org"), 401,
       "요청 서명 검증 실패"},
      {"signed without timestamp", &open, "/v1/org",
       signed_headers(d, "GET", "/v1/org", std::nullopt), 200, ""},
      {"wrong secret but good signature", &open, "/v1/org",
       with(signed_headers(d, "GET", "/v1/org"), "x-device-secret", std::string(64, 'f')), 401,
       "장치 인증 실패"},
      {"unsigned with a good secret",
       &open,
       "/v1/org",
       {{"x-device-id", d.id}, {"x-device-secret", d.secret}},
       200,
       ""},
      // A value with a byte beyond ASCII counts as absent: no time check, signed over "".
      {"timestamp beyond ASCII",
       &open,
       "/v1/org",
       {{"x-device-id", d.id},
        {"x-device-secret", d.secret},
        {"x-device-ts", "1\xc3\xa9"},
        {"x-device-sig", hmac_hex(d.secret, "|GET|/v1/org")}},
       200,
       ""},
      {"strict: unsigned org",
       &strict,
       "/v1/org",
       {{"x-device-id", s.id}, {"x-device-secret", s.secret}},
       401,
       "요청 서명이 필요합니다"},
      {"strict: unsigned health", &strict, "/v1/health", {}, 200, ""},
      {"strict: signed org", &strict, "/v1/org", signed_headers(s, "GET", "/v1/org"), 200, ""},
      {"strict: unsigned unknown path", &strict, "/v1/nothing", {}, 401, "요청 서명이 필요합니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row goes out as GET, which is why the row for another method signs POST instead of
    // sending it.
    const Reply reply =
        c.server->server->client().send({"GET", c.target, std::nullopt, std::nullopt, c.headers});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error(), c.error);
  }

  // Strict mode still lets a device register without any header.
  EXPECT_EQ(strict.server->client().post("/v1/devices/register", R"({"device_name":"x"})").status,
            200u);
}

// Requests here carry the right secret and a signature made over the very timestamp text they
// send, so a refusal can come from the timestamp alone.
TEST(ServerSignature, TimestampWindowIsThreeHundredSecondsEitherWay) {
  TestServer server;
  const Client client = server.client();
  const Device d = client.register_device("pc");
  struct Case {
    std::function<std::string()> ts;  // made as the request is sent
    bool passes;
  };
  // The inner lambda copies seconds and prefix, because both are gone once from_now returns. The
  // clock is read when the row is sent, so slow earlier rows do not age the later ones.
  const auto from_now = [](std::int64_t seconds, std::string prefix = "") {
    return [=] { return prefix + std::to_string(unix_now() + seconds); };
  };
  const auto text = [](std::string ts) { return [=] { return ts; }; };
  // A window edge a second wide absorbs the clock moving on while the request travels.
  const std::vector<Case> cases{
      {from_now(-299), true},
      {from_now(299), true},
      {from_now(-302), false},
      {from_now(302), false},
      {from_now(0, "+"), true},
      {text("abc"), false},
      {text(""), false},
      {text("99999999999999999999"), false},
      {[&] { return std::to_string(unix_now()) + ".0"; }, false},
  };
  // With -299, a request judged one second late is 300 seconds old and still passes. With +302,
  // the same delay leaves it 301 seconds ahead and still refused. The twenty-digit text does not
  // fit in 64 bits. An empty timestamp is refused too, though a request without the header passes
  // in the test above.
  for (const Case& c : cases) {
    // Called once per row: the header and the signature must hold the same text even if the second
    // turns over.
    const std::string ts = c.ts();
    SCOPED_TRACE("ts '" + ts + "'");
    Headers headers{{"x-device-id", d.id},
                    {"x-device-secret", d.secret},
                    {"x-device-ts", ts},
                    {"x-device-sig", hmac_hex(d.secret, ts + "|GET|/v1/org")}};
    const Reply reply = client.send({"GET", "/v1/org", std::nullopt, std::nullopt, headers});
    EXPECT_EQ(reply.status, c.passes ? 200u : 401u);
    if (!c.passes) {
      EXPECT_EQ(reply.error(), "요청 타임스탬프가 유효 창을 벗어났습니다");
    }
  }
  // The timestamp is judged before the device: an unknown device with a stale time.
  const Reply stale = client.send({"GET",
                                   "/v1/org",
                                   std::nullopt,
                                   std::nullopt,
                                   {{"x-device-id", "nobody"}, {"x-device-ts", "0"}}});
  // The request has neither secret nor signature, so this text can come first only if the time
  // check runs ahead of the other checks.
  EXPECT_EQ(stale.error(), "요청 타임스탬프가 유효 창을 벗어났습니다");
}

TEST(ServerSignature, ExactWindowEdgesPass) {
  TestServer server;
  const Client client = server.client();
  const Device d = client.register_device("pc");
  // Retried when the second turns over between building and judging the request.
  for (const int offset : {-300, 300}) {
    unsigned status = 0;
    // Starting from status 0 lets the loop run at least once, and five attempts keep it from going
    // on without end.
    for (int attempt = 0; attempt < 5 && status != 200; ++attempt) {
      const std::int64_t before = unix_now();
      status = client
                   .send({"GET", "/v1/org", std::nullopt, std::nullopt,
                          signed_headers(d, "GET", "/v1/org", before + offset)})
                   .status;
      // For -300, a clock that moves on one second makes the request 301 seconds old, which is a
      // fair refusal and worth a retry. If the clock still shows the same second, the server
      // refused the exact edge, and trying again would hide that.
      if (status != 200 && unix_now() == before) break;
    }
    EXPECT_EQ(status, 200u) << offset;
  }
}

// The check is called directly on the server's state, without HTTP, so the middleware plays no
// part in these answers.
TEST(ServerSignature, RequireAdminRefusesMembersAfterTheirCredentials) {
  TestServer server;
  const Client client = server.client();
  // The order of registration matters: the first device of a fresh server becomes the
  // administrator and the next one a member.
  const Device admin = client.register_device("admin");
  const Device member = client.register_device("member");
  const auto as = [](const Device& device, std::string secret) {
    Request request;
    request.method = "POST";
    request.path = "/v1/documents/x/revoke";
    request.headers.insert("x-device-id", device.id);
    request.headers.insert("x-device-secret", secret);
    return request;
  };
  auto ok = require_admin(server.state(), as(admin, admin.secret));
  // This must be a fatal check, since the next line reads the value out of the result.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, admin.id);
  auto refused = require_admin(server.state(), as(member, member.secret));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 403u);
  EXPECT_NE(refused.error().body.find("관리자 권한이 필요한 동작입니다"), std::string::npos);
  // The member's id with the administrator's secret gives 401 and not 403: credentials are judged
  // before the role.
  auto wrong = require_admin(server.state(), as(member, admin.secret));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().status, 401u);
  EXPECT_NE(wrong.error().body.find("장치 인증 실패"), std::string::npos);
}

}  // namespace
}  // namespace vantrope::policy::testing
