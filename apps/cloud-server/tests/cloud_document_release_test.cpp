// What frees a shared document from its views on the cloud server: a session whose lease has
// ended is ended the next time the document is reached, and an administrator of the
// document's workspace restores it to LOCKED, while a member is refused.
#include <functional>

#include "cloud_fixture.hpp"

namespace vantrope::cloud::testing {
namespace {

// A workspace of an admin and two members; the first member registered doc_1.
struct Desk {
  // Members are built in declaration order, and the order matters: the client needs the running
  // server's port, and both joined() calls use client and admin, so those must come first.
  CloudServer server;
  Client client = server.client();
  Device admin = client.register_device("admin-pc");
  Device sender = joined("sender-pc");
  Device colleague = joined("colleague-pc");

  // Runs once all three devices exist. A failed setup throws here and in joined(), because a fatal
  // gtest assertion needs a function that returns void.
  Desk() {
    const Reply doc = client.post(sender, "/v1/documents/register", document_body("doc_1"));
    if (doc.status != 200) throw std::runtime_error(doc.body);
  }

  // The admin issues a fresh member token with max_uses 1 on each call, so every joined device
  // lands in the admin's workspace as a member and no token is shared.
  Device joined(const std::string& name) {
    const Reply token = client.post(admin, "/v1/organization-enrollments",
                                    {{"expires_hours", 24}, {"max_uses", 1}, {"role", "member"}});
    if (token.status != 200) throw std::runtime_error(token.body);
    return client.register_device(name, token.value()["enrollment_token"]);
  }

  Reply lease(const Device& device) {
    return client.post(device, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
  }
  // Takes a new lease on every call, so it works only while the document can be leased. Tests that
  // expect a refusal call lease() and read the reply instead.
  std::string lease_id(const Device& device) {
    const Reply reply = lease(device);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.value()["lease"]["lease_id"];
  }
  Reply open(const Device& device, const std::string& session, const std::string& lease_id) {
    return client.post(device, "/v1/sessions/" + session + "/open",
                       {{"lease_id", lease_id}, {"purpose", "human_view"}});
  }
  Reply unlock(const Device& device) {
    return client.post(device, "/v1/documents/doc_1/unlock", json::object());
  }

  // The session's lease ends, as its time passing would: at the moment the view opened.
  void lapse(const std::string& session_id) {
    // The session leads to its lease, and both are touched inside one change_store call, under one
    // lock. The session must already be open, as at() throws on an unknown id. Setting the expiry
    // to opened_at also gives the tests an exact closing time to compare with.
    server.change_store([&](policy::Store& store) {
      const policy::SessionRec& session = store.sessions.at(session_id);
      store.leases.at(session.lease_id).lease.expires_at = session.opened_at;
    });
  }

  // The records as saved, read without reaching the document through a route.
  std::string state() {
    policy::SavedStore store(server.state());
    return store->documents.at("doc_1").state;
  }
  policy::SessionRec session(const std::string& id) {
    policy::SavedStore store(server.state());
    return store->sessions.at(id);
  }
  std::vector<json> audit(const std::string& event) {
    // The route narrows the lines to doc_1, and the loop keeps those of one event. The admin asks,
    // whichever device caused the event.
    const json events = client.get(admin, "/v1/audit?document_id=doc_1").value()["events"];
    std::vector<json> found;
    for (const json& line : events)
      if (line["event"] == event) found.push_back(line);
    return found;
  }
};

TEST(CloudDocumentRelease, ASessionWhoseLeaseEndedIsEndedWhenItsDocumentIsNextReached) {
  // Each row reaches the document by a different route after the lease has lapsed. A row that only
  // reads or leases leaves LOCKED, while the one that opens a session leaves OPEN_HUMAN, now held
  // by sess_2.
  const struct {
    const char* route;
    std::function<void(Desk&, const std::string& spare)> reach;
    const char* state_after;
  } cases[] = {
      {"a lease", [](Desk& d, const std::string&) { EXPECT_EQ(d.lease(d.colleague).status, 200u); },
       "LOCKED"},
      {"a session's opening",
       [](Desk& d, const std::string& spare) {
         // Succeeds only if sess_1 is ended before the new opening is judged, since an open
         // session holds the document.
         EXPECT_EQ(d.open(d.colleague, "sess_2", spare).value()["state"], "OPEN_HUMAN");
       },
       "OPEN_HUMAN"},
      {"the document's read",
       [](Desk& d, const std::string&) {
         EXPECT_EQ(d.client.get(d.colleague, "/v1/documents/doc_1").value()["state"], "LOCKED");
       },
       "LOCKED"},
      {"the document list",
       [](Desk& d, const std::string&) {
         const json list = d.client.get(d.colleague, "/v1/documents").value()["documents"];
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0]["state"], "LOCKED");
       },
       "LOCKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Desk d;
    // Must come before sess_1 opens: from then on a lease for the colleague is refused with 409,
    // and the opening case would have nothing to open with.
    const std::string spare = d.lease_id(d.colleague);  // issued while the document is at rest
    ASSERT_EQ(d.open(d.sender, "sess_1", d.lease_id(d.sender)).status, 200u);
    const Reply held = d.lease(d.colleague);
    EXPECT_EQ(held.status, 409u);
    EXPECT_EQ(held.error(), "다른 세션이 열려 있습니다.");

    d.lapse("sess_1");
    // state() reads the store directly, so it shows that the expired lease alone changes nothing
    // until c.reach runs.
    EXPECT_EQ(d.state(), "OPEN_HUMAN") << "nothing ends before the document is reached";
    c.reach(d, spare);
    EXPECT_EQ(d.state(), c.state_after);

    const policy::SessionRec ended = d.session("sess_1");
    EXPECT_EQ(ended.status, "closed");
    ASSERT_TRUE(ended.closed_at.has_value());
    // The closing time is the lease's expiry, which lapse() set to opened_at, and not the later
    // moment when the colleague reached the document.
    EXPECT_EQ(*ended.closed_at, ended.opened_at) << "the view ended when its lease did";
    const std::vector<json> lines = d.audit("human_view_expired");
    ASSERT_EQ(lines.size(), 1u);
    // The line names the sender, whose view ended, although the colleague's request triggered it.
    EXPECT_EQ(lines[0]["device_id"], d.sender.id);
    EXPECT_EQ(lines[0]["detail"], "session=sess_1");
    const Reply closed = d.client.post(d.sender, "/v1/sessions/sess_1/close", json::object());
    EXPECT_EQ(closed.status, 409u);
    EXPECT_EQ(closed.error(), "이미 닫힌 세션");
  }
}

TEST(CloudDocumentRelease, ADocumentStaysHeldWhileAnotherViewOfItRuns) {
  Desk d;
  ASSERT_EQ(d.open(d.sender, "sess_1", d.lease_id(d.sender)).status, 200u);
  // A lock leaves the view open and lets a second one open beside it.
  ASSERT_EQ(d.client.post(d.admin, "/v1/documents/doc_1/lock", json::object()).status, 200u);
  // Both leases are now in use at once, which lets the test end the two views one at a time.
  ASSERT_EQ(d.open(d.colleague, "sess_2", d.lease_id(d.colleague)).status, 200u);

  d.lapse("sess_1");
  // This one request both ends sess_1 and is refused because sess_2 still runs, so the ending is
  // kept even when the request that caused it fails.
  EXPECT_EQ(d.lease(d.admin).error(), "다른 세션이 열려 있습니다.");
  EXPECT_EQ(d.session("sess_1").status, "closed");
  EXPECT_EQ(d.session("sess_2").status, "open");
  EXPECT_EQ(d.state(), "OPEN_HUMAN");

  d.lapse("sess_2");
  EXPECT_EQ(d.lease(d.admin).status, 200u);
  EXPECT_EQ(d.state(), "LOCKED");
  // One line for each ended view: the refused lease wrote the first, the granted one the second.
  EXPECT_EQ(d.audit("human_view_expired").size(), 2u);
}

TEST(CloudDocumentRelease, AnAdministratorRestoresAHeldDocumentAndAMemberIsRefused) {
  // Builds a step that writes the state straight into the store, with no session or audit line
  // behind it. The pointer is captured by value and refers to a string literal, so it outlives
  // this call.
  const auto set_state = [](const char* state) {
    return [state](Desk& d) {
      d.server.change_store([&](policy::Store& s) { s.documents.at("doc_1").state = state; });
    };
  };
  const struct {
    const char* state;
    std::function<void(Desk&)> reach;
    // The audit detail holds the state before the restore, and adds the session ids only in the
    // case where a view was open.
    const char* detail;
  } cases[] = {
      {"LOCKED", [](Desk&) {}, "from=LOCKED"},
      {"CONSUMED", set_state("CONSUMED"), "from=CONSUMED"},
      {"OPEN_AI", set_state("OPEN_AI"), "from=OPEN_AI"},
      {"TAMPERED",
       [](Desk& d) {
         ASSERT_EQ(d.client
                       .post(d.colleague, "/v1/documents/doc_1/report-tamper",
                             {{"detail", "digest differs"}})
                       .status,
                   200u);
       },
       "from=TAMPERED"},
      {"OPEN_HUMAN",
       [](Desk& d) { ASSERT_EQ(d.open(d.sender, "sess_1", d.lease_id(d.sender)).status, 200u); },
       "from=OPEN_HUMAN sessions=sess_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Desk d;
    c.reach(d);
    // Needed because a fatal assertion inside a reach lambda leaves only that lambda, and the case
    // would otherwise run on from the wrong state.
    ASSERT_EQ(d.state(), c.state);

    // The member tries first, on the same held document, so the single audit line checked below
    // can come only from the admin's restore.
    const Reply refused = d.unlock(d.colleague);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.error(), "관리자 권한이 필요한 동작입니다");
    EXPECT_EQ(d.state(), c.state);

    const Reply restored = d.unlock(d.admin);
    ASSERT_EQ(restored.status, 200u) << restored.body;
    EXPECT_EQ(restored.body, R"({"ok":true,"state":"LOCKED"})");
    EXPECT_EQ(d.state(), "LOCKED");
    const std::vector<json> lines = d.audit("document_restored");
    ASSERT_EQ(lines.size(), 1u) << "the member's refusal writes none";
    EXPECT_EQ(lines[0]["device_id"], d.admin.id);
    EXPECT_EQ(lines[0]["detail"], c.detail);
    // It opens again.
    EXPECT_EQ(d.open(d.colleague, "sess_2", d.lease_id(d.colleague)).status, 200u);
  }
}

TEST(CloudDocumentRelease, ARestoreEndsTheOpenViewsOfTheDocument) {
  Desk d;
  ASSERT_EQ(d.open(d.sender, "sess_1", d.lease_id(d.sender)).status, 200u);
  ASSERT_EQ(d.unlock(d.admin).status, 200u);
  const policy::SessionRec ended = d.session("sess_1");
  EXPECT_EQ(ended.status, "closed");
  EXPECT_TRUE(ended.closed_at.has_value());
  // The sender's own close comes too late and gets the same refusal as for a view that expired.
  EXPECT_EQ(d.client.post(d.sender, "/v1/sessions/sess_1/close", json::object()).error(),
            "이미 닫힌 세션");
  EXPECT_TRUE(d.audit("human_view_closed").empty()) << "the restore's line names the view";
}

TEST(CloudDocumentRelease, ARevokedDocumentOrAnErasedKeyShareIsNotRestored) {
  Desk d;
  ASSERT_EQ(d.client.post(d.admin, "/v1/documents/doc_1/revoke", json::object()).status, 200u);
  const Reply revoked = d.unlock(d.admin);
  EXPECT_EQ(revoked.status, 409u);
  EXPECT_EQ(revoked.error(), "관리자가 철회한 문서입니다(REVOKED).");
  EXPECT_EQ(d.state(), "REVOKED");

  // Replaces REVOKED directly in the store, so the second refusal is tested on the same document
  // without the route that destroys keys.
  d.server.change_store([](policy::Store& s) { s.documents.at("doc_1").state = "DESTROYED_KEY"; });
  const Reply destroyed = d.unlock(d.admin);
  EXPECT_EQ(destroyed.status, 409u);
  EXPECT_EQ(destroyed.error(),
            "서버 키 조각이 영구 폐기되었습니다(DESTROYED_KEY). 복원이 불가능합니다.");
  EXPECT_EQ(d.state(), "DESTROYED_KEY");
  // Covers both attempts: neither refusal may leave a restore line.
  EXPECT_TRUE(d.audit("document_restored").empty());
}

}  // namespace
}  // namespace vantrope::cloud::testing
