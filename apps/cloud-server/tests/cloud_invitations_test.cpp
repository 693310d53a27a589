// Document invitations: a code enrols a recipient's device for one document, a claim gives the
// document to a device that has a record already, and every limit of the code and of the
// access it gave is enforced with the server's text.
#include "cloud_fixture.hpp"
#include "vantrope/policy-server/messages.hpp"

namespace vantrope::cloud::testing {
namespace {

// A sender with a registered document, and the server around them.
struct Shared {
  // Members are initialised in the order declared: the client is made from the running server, and
  // the sender is registered through that client. Moving one of them up would use a member before
  // it exists.
  CloudServer server;
  Client client = server.client();
  Device sender = client.register_device("sender-pc");

  // Throws instead of using ASSERT_EQ, which needs a function that returns void and does not
  // compile in a constructor. The exception ends the test before any invitation is asked for a
  // document that was not registered.
  Shared() {
    const Reply doc = client.post(sender, "/v1/documents/register", document_body("doc_1"));
    if (doc.status != 200) throw std::runtime_error(doc.body);
  }

  // Zero for max_views or access_hours sets no limit of that kind, while max_uses has to be at
  // least 1. The failed status is only an EXPECT because the method returns a value, so a refused
  // invitation still hands its error body to the caller.
  json invite(std::uint32_t max_uses, std::uint32_t max_views, std::uint32_t access_hours = 0) {
    const Reply reply = client.post(sender, "/v1/device-invitations",
                                    invitation_body("doc_1", max_uses, max_views, access_hours));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.value();
  }

  // Returns the reply whether granted or refused, so tests can read the error text. A granted
  // lease already counts as one view for a device whose access has a view limit, even if no
  // session is opened with it.
  Reply lease(const Device& device) {
    return client.post(device, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
  }
};

TEST(CloudInvitations, ACodeEnrolsTheRecipientForTheDocumentAlone) {
  Shared s;
  const json invitation = s.invite(1, 0);
  const std::string code = invitation["enrollment_token"];
  // Four groups of four characters and three dashes: 4 * 4 + 3 = 19.
  EXPECT_EQ(code.size(), 19u) << code;
  EXPECT_EQ(invitation["organization_id"], s.sender.workspace);
  EXPECT_TRUE(invitation["expires_at"].is_string());

  // Typed in lower case without its dashes, the code still matches.
  std::string typed;
  // The cast to unsigned char comes first because std::tolower is undefined for a negative char.
  // What remains of the 19 characters is 16, in lower case.
  for (const char c : code)
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Device recipient = s.client.register_device("recipient-pc", typed);
  EXPECT_EQ(recipient.role, "recipient");
  EXPECT_EQ(recipient.workspace, s.sender.workspace);

  const Reply doc = s.client.get(recipient, "/v1/documents/doc_1");
  ASSERT_EQ(doc.status, 200u) << doc.body;
  // Compared as a whole object, so a missing or an additional field fails too. The check has to
  // come before the lease below; expires_at is null because the invitation was made with 0 access
  // hours.
  EXPECT_EQ(doc.value()["current_access"],
            json::parse(R"({"allowed":true,"error":null,"expires_at":null,"max_views":0,)"
                        R"("owner":false,"views_used":0})"));
  EXPECT_EQ(s.client.get(s.sender, "/v1/documents/doc_1").value()["current_access"]["owner"], true);
  EXPECT_EQ(s.lease(recipient).status, 200u);

  // The recipient sees nothing else of the workspace and acts for none of it.
  ASSERT_EQ(s.client.post(s.sender, "/v1/documents/register", document_body("doc_2")).status, 200u);
  EXPECT_EQ(s.client.get(recipient, "/v1/documents/doc_2").error(),
            "이 기기에 허용되지 않은 문서입니다");
  // The workspace holds doc_1 and doc_2 by now, so a list of one shows that the recipient's answer
  // is filtered.
  EXPECT_EQ(s.client.get(recipient, "/v1/documents").value()["documents"].size(), 1u);
  EXPECT_EQ(
      s.client.post(recipient, "/v1/device-invitations", invitation_body("doc_1", 1, 0)).error(),
      "워크스페이스 구성원만 할 수 있는 동작입니다");
  EXPECT_EQ(s.client.post(recipient, "/v1/documents/register", document_body("doc_3")).error(),
            "워크스페이스 구성원만 할 수 있는 동작입니다");
}

TEST(CloudInvitations, AClaimGivesTheDocumentToADeviceOfAnotherWorkspace) {
  Shared s;
  // Two uses are what the counting below needs: the first claim takes one, the repeated claim
  // takes none, and third-pc takes the last. Were the repeat counted, third-pc would find the code
  // used up.
  const std::string code = s.invite(2, 0)["enrollment_token"];
  Device other = s.client.register_device("other-pc");
  // Refused before the claim, so that the 200 after it can only come from the claim.
  EXPECT_EQ(s.client.get(other, "/v1/documents/doc_1").error(),
            "이 기기에 허용되지 않은 문서입니다");
  EXPECT_EQ(s.client.get(other, "/v1/documents/doc_1/context").error(),
            "이 기기에 허용되지 않은 문서입니다");

  const Reply claim =
      s.client.post(other, "/v1/documents/doc_1/claim", {{"invitation_code", code}});
  ASSERT_EQ(claim.status, 200u) << claim.body;
  EXPECT_EQ(claim.value()["organization_id"], s.sender.workspace);
  // Reached both with its own workspace and with the document's.
  EXPECT_EQ(s.client.get(other, "/v1/documents/doc_1").status, 200u);
  // Changes only the test's copy of the device; its id stays the same, and so does what the claim
  // gave it.
  other.workspace = s.sender.workspace;
  EXPECT_EQ(s.client.get(other, "/v1/documents/doc_1/context").value()["organization_id"],
            s.sender.workspace);
  // A second claim by the same device uses nothing: the code still serves one more device.
  EXPECT_EQ(s.client.post(other, "/v1/documents/doc_1/claim", {{"invitation_code", code}}).status,
            200u);
  EXPECT_NO_THROW(s.client.register_device("third-pc", code));
}

TEST(CloudInvitations, EveryLimitIsRefusedWithItsText) {
  Shared s;
  // One use, which first-pc spends below. The other codes have five, so their refusals cannot come
  // from a use count that ran out.
  const std::string used_up = s.invite(1, 0)["enrollment_token"];
  const std::string expired = s.invite(5, 0)["enrollment_token"];
  const std::string revoked = s.invite(5, 0)["enrollment_token"];
  ASSERT_EQ(s.client.post(s.sender, "/v1/documents/register", document_body("doc_2")).status, 200u);
  const std::string other_doc =
      s.client.post(s.sender, "/v1/device-invitations", invitation_body("doc_2", 5, 0))
          .value()["enrollment_token"];
  (void)s.client.register_device("first-pc", used_up);
  // The store keys invitations by the digest of the code, not by the code itself. Setting the
  // expiry back an hour makes the code expire without waiting.
  s.server.change_store([&](policy::Store& store) {
    store.invitations.at(token_digest(expired)).expires_at = an_hour_ago();
  });
  ASSERT_EQ(
      s.client
          .post(s.sender, "/v1/organization-enrollments/revoke", {{"enrollment_token", revoked}})
          .status,
      200u);

  const Device claimer = s.client.register_device("claimer-pc");
  // The code for doc_2 is still valid, but is tried against doc_1. The last code has the right
  // shape and was not issued by this server.
  const struct {
    std::string code;
    std::string error;
  } cases[] = {{used_up, "초대 코드의 사용 횟수를 모두 썼습니다"},
               {expired, "만료된 초대 코드입니다"},
               {revoked, "철회된 초대 코드입니다"},
               {other_doc, "이 문서의 초대 코드가 아닙니다"},
               {"AAAA-BBBB-CCCC-DDDD", "유효하지 않은 초대 코드입니다"}};
  for (const auto& c : cases) {
    const Reply claim =
        s.client.post(claimer, "/v1/documents/doc_1/claim", {{"invitation_code", c.code}});
    EXPECT_EQ(claim.status, 403u) << c.error;
    EXPECT_EQ(claim.error(), c.error);
  }
  // The same limits hold for a registration with the code.
  const Reply registration = s.client.unsigned_post(
      "/v1/devices/register", {{"device_name", "pc"}, {"enrollment_token", expired}});
  EXPECT_EQ(registration.error(), "만료된 초대 코드입니다");

  // The fourth argument is the hours of access and the fifth the hours the code itself is valid.
  // 4294967295 is the largest 32-bit count, about 490,000 years in hours, and has to be refused
  // instead of wrapping into a short or past date.
  for (const auto& [body, error] : std::vector<std::pair<json, std::string>>{
           {invitation_body("doc_1", 0, 0), "max_uses는 1 이상이어야 합니다"},
           {invitation_body("doc_1", 1, 0, 0, 0), "유효 기간(시간)은 1 이상이어야 합니다"},
           {invitation_body("doc_1", 1, 0, 4294967295u),
            "유효 기간이 표현할 수 있는 범위를 벗어났습니다"},
           {invitation_body("doc_none", 1, 0), "문서 없음"}}) {
    const Reply reply = s.client.post(s.sender, "/v1/device-invitations", body);
    // The status may differ between these cases, so only the text pins down which rule refused.
    EXPECT_GE(reply.status, 400u) << body;
    EXPECT_EQ(reply.error(), error) << body;
  }
}

TEST(CloudInvitations, ViewsAndTheAccessWindowBoundTheLeases) {
  Shared s;
  // One limit for each device: the viewer gets two views and no end, the other one hour and no
  // view limit. A refusal below can then come from just one of them.
  const Device viewer = s.client.register_device("viewer-pc", s.invite(1, 2)["enrollment_token"]);
  const Device late = s.client.register_device("late-pc", s.invite(1, 0, 1)["enrollment_token"]);

  for (int view = 0; view < 2; ++view) {
    const Reply lease = s.lease(viewer);
    ASSERT_EQ(lease.status, 200u) << lease.body;
  }
  const Reply third = s.lease(viewer);
  EXPECT_EQ(third.status, 403u);
  EXPECT_EQ(third.error(), "열람 횟수를 모두 썼습니다");
  // The document itself still answers after the last view; the refusal is told inside
  // current_access, with the same text as the lease.
  const json access = s.client.get(viewer, "/v1/documents/doc_1").value()["current_access"];
  EXPECT_EQ(access["allowed"], false);
  EXPECT_EQ(access["error"], "열람 횟수를 모두 썼습니다");
  EXPECT_EQ(access["views_used"], 2);
  EXPECT_EQ(access["max_views"], 2);

  ASSERT_TRUE(s.client.get(late, "/v1/documents/doc_1")
                  .value()["current_access"]["expires_at"]
                  .is_string());
  // Moves the end of the access, kept in the grant for this document and device. The invitation's
  // own expiry is a separate field and stays as it was.
  s.server.change_store([&](policy::Store& store) {
    store.grants.at(policy::grant_key("doc_1", late.id)).access_until = an_hour_ago();
  });
  EXPECT_EQ(s.lease(late).error(), "열람 기간이 끝났습니다");
  // The sender's own views are not counted.
  for (int view = 0; view < 3; ++view) EXPECT_EQ(s.lease(s.sender).status, 200u);
}

TEST(CloudInvitations, ARevokedRecipientIsRefusedFromItsNextRequestOn) {
  Shared s;
  const Device recipient =
      s.client.register_device("recipient-pc", s.invite(1, 0)["enrollment_token"]);
  const Reply lease = s.lease(recipient);
  ASSERT_EQ(lease.status, 200u) << lease.body;
  const std::string lease_id = lease.value()["lease"]["lease_id"];
  ASSERT_EQ(
      s.client.post(s.sender, "/v1/devices/" + recipient.id + "/revoke", json::object()).status,
      200u);
  // Its lease, issued before, opens nothing.
  const Reply open = s.client.post(recipient, "/v1/sessions/sess_1/open",
                                   {{"lease_id", lease_id}, {"purpose", "human_view"}});
  // 401, not the 403 of a spent view limit: the device itself is refused, before its lease
  // matters.
  EXPECT_EQ(open.status, 401u);
  EXPECT_EQ(open.error(), "철회된 장치입니다");
  EXPECT_EQ(s.lease(recipient).error(), "철회된 장치입니다");
}

TEST(CloudInvitations, TheViewerMayCloseItsSessionAndNobodyElse) {
  Shared s;
  const Device recipient =
      s.client.register_device("recipient-pc", s.invite(1, 0)["enrollment_token"]);
  const Device stranger = s.client.register_device("stranger-pc");
  const std::string lease_id = s.lease(recipient).value()["lease"]["lease_id"];
  ASSERT_EQ(s.client
                .post(recipient, "/v1/sessions/sess_1/open",
                      {{"lease_id", lease_id}, {"purpose", "human_view"}})
                .status,
            200u);
  // The stranger has to try while the session is still open; after the recipient's close, a
  // refusal would show less.
  EXPECT_EQ(s.client.post(stranger, "/v1/sessions/sess_1/close", json::object()).error(),
            "이 기기에 허용되지 않은 문서입니다");
  EXPECT_EQ(s.client.post(recipient, "/v1/sessions/sess_1/close", json::object()).value()["state"],
            "LOCKED");
}

// No code is made for a document that nothing can open again, and nothing is recorded of the
// refusal; a code made before stays as it was.
TEST(CloudInvitations, ADocumentWhoseAccessStoppedOrWhoseKeyIsGoneGetsNoCode) {
  const struct {
    const char* name;
    const char* path;  // the control that stops it
    json body;
    std::string_view error;
  } cases[] = {
      {"access stopped", "revoke", json::object(), policy::msg::kRevoked},
      {"key share destroyed",
       "destroy-key",
       {{"confirmation", policy::msg::kDestroyPhrase}},
       policy::msg::kDestroyedKey},
  };
  // Each case gets a server of its own, since the control of the first would leave doc_1 stopped
  // for the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared s;
    // Made before the control runs, as no code can be made afterwards. It is also the one creation
    // event that the audit count below expects.
    const std::string earlier = s.invite(1, 0)["enrollment_token"];
    ASSERT_EQ(s.client.post(s.sender, std::string("/v1/documents/doc_1/") + c.path, c.body).status,
              200u);
    // The store handle lives only within the call, so none is held while the next request is
    // served.
    const auto invitations = [&] {
      policy::SavedStore store(s.server.state());
      return store->invitations.size();
    };
    const std::size_t before = invitations();
    const Reply refused =
        s.client.post(s.sender, "/v1/device-invitations", invitation_body("doc_1", 1, 0));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(invitations(), before);
    const json events = s.client.get(s.sender, "/v1/audit?document_id=doc_1").value()["events"];
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [](const json& e) { return e["event"] == audit_event::kInvitationCreated; }),
        1);
    // The earlier code enrols still; what it gives is refused at the lease, as before.
    const Device recipient = s.client.register_device("recipient-pc", earlier);
    // Registration with the earlier code succeeded just above, so the error here comes from the
    // document's state, not from the code.
    EXPECT_EQ(s.lease(recipient).error(), c.error);
  }
}

}  // namespace
}  // namespace vantrope::cloud::testing
