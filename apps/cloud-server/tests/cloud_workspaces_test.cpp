// Workspaces: a registration without a token makes one with its admin; enrolment tokens join
// devices to it with their role and their limits; revoked tokens and devices are refused from
// the next request on; and what one workspace holds stays out of another's sight.
#include "cloud_fixture.hpp"

namespace vantrope::cloud::testing {
namespace {

// Gives back the whole reply, since callers read organization_id from it as well as the token. A
// refusal is recorded with EXPECT, because ASSERT works only in functions that return void; the
// test then goes on with whatever the reply held.
json created_token(const Client& client, const Device& admin, const std::string& role,
                   std::uint32_t max_uses) {
  const Reply reply = client.post(admin, "/v1/organization-enrollments",
                                  {{"expires_hours", 24}, {"max_uses", max_uses}, {"role", role}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.value();
}

// Two registrations without a token are made, so that the checks on the first device's answers can
// also show that the second one's workspace is missing from them.
TEST(CloudWorkspaces, ARegistrationWithoutTokenMakesAWorkspaceWithItsAdmin) {
  CloudServer server;
  const Client client = server.client();
  const Device first = client.register_device("first-pc");
  const Device second = client.register_device("second-pc");
  EXPECT_EQ(first.role, "admin");
  EXPECT_EQ(second.role, "admin");
  EXPECT_TRUE(first.workspace.starts_with("org_")) << first.workspace;
  EXPECT_NE(first.workspace, second.workspace);

  const Reply list = client.get(first, "/v1/workspaces");
  ASSERT_EQ(list.status, 200u) << list.body;
  // Comparing the whole array fixes the number of entries and their exact fields: a second
  // workspace or an added key would fail here.
  EXPECT_EQ(list.value()["workspaces"],
            json::parse(R"([{"current":true,"name":"first-pc의 워크스페이스","organization_id":")" +
                        first.workspace + R"(","role":"admin"}])"));
  const json org = client.get(first, "/v1/org").value();
  EXPECT_EQ(org["organization"]["organization_id"], first.workspace);
  EXPECT_EQ(org["organization"]["kind"], "workspace");
  ASSERT_EQ(org["devices"].size(), 1u) << "the other workspace's device is not shown";
  EXPECT_EQ(org["devices"][0]["device_id"], first.id);
}

// One token of two uses carries the test: the registration of member-pc takes the first, the join
// of outsider-pc the second, and late-pc comes third and is refused.
TEST(CloudWorkspaces, EnrolmentTokensJoinWithTheirRoleAndLimits) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const json member_token = created_token(client, admin, "member", 2);
  const std::string token = member_token["enrollment_token"];
  EXPECT_TRUE(token.starts_with("vxe_")) << token;
  EXPECT_EQ(member_token["organization_id"], admin.workspace);

  // Registration with the token, then a join of a device from another workspace.
  const Device member = client.register_device("member-pc", "  " + token + "\n");
  // The token was passed with spaces before it and a newline after it, as a paste may leave them,
  // and still had to work.
  EXPECT_EQ(member.workspace, admin.workspace);
  EXPECT_EQ(member.role, "member");
  Device outsider = client.register_device("outsider-pc");
  const Reply joined = client.post(outsider, "/v1/workspaces/join", {{"enrollment_token", token}});
  ASSERT_EQ(joined.status, 200u) << joined.body;
  EXPECT_EQ(joined.value()["workspace"]["organization_id"], admin.workspace);
  // The two are the workspace made at the outsider's own registration and the one just joined:
  // joining adds a membership and keeps the old one.
  EXPECT_EQ(client.get(outsider, "/v1/workspaces").value()["workspaces"].size(), 2u);

  // Both uses are spent; a member makes no tokens; a role must be one of the two.
  const Device late = client.register_device("late-pc");
  const Reply spent = client.post(late, "/v1/workspaces/join", {{"enrollment_token", token}});
  EXPECT_EQ(spent.status, 403u);
  EXPECT_EQ(spent.error(), "등록 토큰의 사용 횟수를 모두 썼습니다");
  // The body is a valid one, so the refusal can only come from the caller's role.
  const Reply by_member = client.post(member, "/v1/organization-enrollments",
                                      {{"expires_hours", 1}, {"max_uses", 1}, {"role", "admin"}});
  EXPECT_EQ(by_member.status, 403u);
  EXPECT_EQ(by_member.error(), "관리자 권한이 필요한 동작입니다");
  // Each row breaks one rule and keeps the other values acceptable, so that its message can be
  // tied to that rule. 4294967295 is the largest 32-bit unsigned value: it is read as a number of
  // hours, but an expiry some 490,000 years ahead cannot be represented.
  const struct {
    json body;
    std::string error;
  } refused[] = {
      {{{"expires_hours", 1}, {"max_uses", 1}, {"role", "owner"}},
       "역할(role)은 admin 또는 member여야 합니다"},
      {{{"expires_hours", 1}, {"max_uses", 0}, {"role", "member"}},
       "max_uses는 1 이상이어야 합니다"},
      {{{"expires_hours", 0}, {"max_uses", 1}, {"role", "member"}},
       "유효 기간(시간)은 1 이상이어야 합니다"},
      {{{"expires_hours", 4294967295u}, {"max_uses", 1}, {"role", "member"}},
       "유효 기간이 표현할 수 있는 범위를 벗어났습니다"},
  };
  // The admin sends these, so the role check seen above passes and the body itself is judged: 400
  // here, against 403 for the member.
  for (const auto& c : refused) {
    const Reply reply = client.post(admin, "/v1/organization-enrollments", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.error(), c.error) << c.body;
  }
}

// Both tokens have five uses and none is spent, so a refusal cannot come from the use count.
TEST(CloudWorkspaces, RevokedAndExpiredTokensAreRefused) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const std::string revoked = created_token(client, admin, "member", 5)["enrollment_token"];
  const std::string expired = created_token(client, admin, "member", 5)["enrollment_token"];
  const Reply revoke =
      client.post(admin, "/v1/organization-enrollments/revoke", {{"enrollment_token", revoked}});
  ASSERT_EQ(revoke.status, 200u) << revoke.body;
  // The route takes no lifetime below one hour, so the expiry is moved into the past in the store
  // itself. Enrolments are keyed there by the token's digest, hence the lookup through
  // token_digest.
  server.change_store([&](policy::Store& store) {
    store.enrollments.at(token_digest(expired)).expires_at = an_hour_ago();
  });

  const struct {
    std::string token;
    std::string error;
  } cases[] = {
      {revoked, "철회된 등록 토큰입니다"},
      {expired, "만료된 등록 토큰입니다"},
      {"vxe_00000000000000000000000000000000", "유효하지 않은 등록 토큰 또는 초대 코드입니다"}};
  for (const auto& c : cases) {
    const Reply reply = client.unsigned_post(
        "/v1/devices/register", {{"device_name", "pc"}, {"enrollment_token", c.token}});
    EXPECT_EQ(reply.status, 403u) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Revoking a token that the server does not know is a 404, whereas registering with an unknown
  // one is a 403 like the other refused tokens.
  const Reply unknown = client.post(admin, "/v1/organization-enrollments/revoke",
                                    {{"enrollment_token", "vxe_nothing"}});
  EXPECT_EQ(unknown.status, 404u);
}

// The two targets differ in what they have left: member-pc registered with the token and belongs
// to this workspace alone, while guest-pc first made its own and then joined. Together they spend
// both uses of the token.
TEST(CloudWorkspaces, ARevokedDeviceIsRefusedFromItsNextRequestOn) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const std::string token = created_token(client, admin, "member", 2)["enrollment_token"];
  const Device member = client.register_device("member-pc", token);
  Device guest = client.register_device("guest-pc");
  ASSERT_EQ(client.post(guest, "/v1/workspaces/join", {{"enrollment_token", token}}).status, 200u);
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_a")).status, 200u);
  // The join changes the server's records, not this Device value, which still names the guest's
  // own workspace. It is set by hand so that the next requests are made in the admin's.
  guest.workspace = admin.workspace;
  // Shows that the guest could read the document before the revocation; without this the 403
  // further down would prove little.
  ASSERT_EQ(client.get(guest, "/v1/documents/doc_a").status, 200u);

  for (const Device* target : std::vector<const Device*>{&member, &guest}) {
    const Reply revoked =
        client.post(admin, "/v1/devices/" + target->id + "/revoke", json::object());
    ASSERT_EQ(revoked.status, 200u) << revoked.body;
  }
  // The member had this workspace alone: nothing it signs passes any more.
  const Reply member_next = client.get(member, "/v1/workspaces");
  EXPECT_EQ(member_next.status, 401u);
  EXPECT_EQ(member_next.error(), "철회된 장치입니다");
  // The guest keeps its own workspace, but nothing of this one.
  const Reply guest_doc = client.get(guest, "/v1/documents/doc_a");
  EXPECT_EQ(guest_doc.status, 403u);
  EXPECT_EQ(guest_doc.error(), "이 워크스페이스에서 철회된 장치입니다");
  EXPECT_EQ(client.get(guest, "/v1/workspaces").value()["workspaces"].size(), 1u);
  // The token is used up by now, yet the answer names the revocation and not the spent uses, so
  // the device's standing is what decides the message.
  const Reply rejoin = client.post(guest, "/v1/workspaces/join", {{"enrollment_token", token}});
  EXPECT_EQ(rejoin.error(), "이 워크스페이스에서 철회된 장치입니다");

  const json org = client.get(admin, "/v1/org").value();
  // Revoked devices stay in the workspace's list and are only flagged: the count is the member and
  // the guest, with the admin not among them.
  std::size_t revoked = 0;
  for (const json& device : org["devices"]) revoked += device["revoked"].get<bool>() ? 1 : 0;
  EXPECT_EQ(revoked, 2u);
  EXPECT_EQ(client.post(admin, "/v1/devices/" + admin.id + "/revoke", json::object()).error(),
            "자기 장치는 철회할 수 없습니다");
  EXPECT_EQ(client.post(admin, "/v1/devices/device_nowhere/revoke", json::object()).status, 404u);
}

// Each device is the admin of its own workspace, so b is refused for being outside a's workspace
// and not for a lesser role.
TEST(CloudWorkspaces, DocumentsStayInTheirWorkspace) {
  CloudServer server;
  const Client client = server.client();
  const Device a = client.register_device("a-pc");
  const Device b = client.register_device("b-pc");
  ASSERT_EQ(client.post(a, "/v1/documents/register", document_body("doc_a")).status, 200u);
  // Leaves an event on the document for certain, so that b's empty audit answer below means
  // filtering and not an empty log.
  ASSERT_EQ(client.post(a, "/v1/documents/doc_a/report-tamper", {{"detail", "x"}}).status, 200u);

  // Lists and the audit answer leave out the foreign document without an error; the routes that
  // name it in their path refuse with 403 instead.
  EXPECT_EQ(client.get(b, "/v1/documents").value()["documents"], json::array());
  EXPECT_EQ(client.get(b, "/v1/audit?document_id=doc_a").value()["events"], json::array());
  EXPECT_FALSE(client.get(a, "/v1/audit?document_id=doc_a").value()["events"].empty());
  const struct {
    http::verb method;
    std::string path;
  } routes[] = {{http::verb::get, "/v1/documents/doc_a"},
                {http::verb::get, "/v1/documents/doc_a/receipts"},
                {http::verb::get, "/v1/documents/doc_a/context"},
                {http::verb::post, "/v1/documents/doc_a/leases"},
                {http::verb::post, "/v1/documents/doc_a/report-tamper"}};
  for (const auto& r : routes) {
    // One body serves both POST routes: the lease route has its purpose in it and the tamper
    // report its detail, so neither is refused for a missing field.
    const std::string body = r.method == http::verb::post
                                 ? json{{"purpose", "human_view"}, {"detail", "x"}}.dump()
                                 : std::string();
    const Reply reply = client.signed_request(b, r.method, r.path, body);
    EXPECT_EQ(reply.status, 403u) << r.path;
    EXPECT_EQ(reply.error(), "이 기기에 허용되지 않은 문서입니다") << r.path;
  }
  // Controls need an admin of the document's workspace.
  EXPECT_EQ(client.post(b, "/v1/documents/doc_a/revoke", json::object()).error(),
            "관리자 권한이 필요한 동작입니다");
  // A document is registered in a workspace that the device belongs to.
  Device wrong = a;
  // The copy keeps a's id and secret, so its signature still holds and only the workspace it names
  // is foreign. The document id is a new one, which rules out a refusal as a duplicate.
  wrong.workspace = b.workspace;
  EXPECT_EQ(client.post(wrong, "/v1/documents/register", document_body("doc_x")).error(),
            "이 기기가 참여한 워크스페이스가 아닙니다");
}

}  // namespace
}  // namespace vantrope::cloud::testing
