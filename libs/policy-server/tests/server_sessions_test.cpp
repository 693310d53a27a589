// Viewing sessions: opening under a lease, recorded searches, the close, and their refusals.
#include <gtest/gtest.h>

#include "test_client.hpp"

namespace vantrope::policy::testing {
namespace {

// Each test gets its own server, two registered devices and one document, doc_1, whose leases last
// 300 seconds. The helpers send requests as a chosen device, while doc_state and last_detail read
// the server's store and audit file directly, so a test can compare the answer with what was
// really kept.
struct Sessions : ::testing::Test {
  // The client comes from the server, so `server` must stay declared before `client`: members are
  // built in declaration order. The viewer must be registered before register_doc, which sends its
  // request as that device.
  Sessions() : client(server.client()) {
    viewer = client.register_device("viewer");
    other = client.register_device("other");
    register_doc("doc_1", 300);
  }
  // Replaces the lease length in the standard body, so a test can get leases that are over at once
  // (0) or before they begin (-5). A failed ASSERT here leaves only this helper; the calling test
  // goes on.
  void register_doc(const std::string& id, std::int64_t lease_seconds) {
    auto body = document_body(id);
    body["policy"]["lease_seconds"] = lease_seconds;
    ASSERT_EQ(client.post("/v1/documents/register", body.dump(), &viewer).status, 200u);
  }
  std::string lease(const std::string& doc, const Device& as) {
    // The check below is an EXPECT because gtest's ASSERT macros work only in functions that
    // return void.
    const Reply reply =
        client.post("/v1/documents/" + doc + "/leases", R"({"purpose":"human_view"})", &as);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json()["lease"]["lease_id"];
  }
  // The caller picks the session id, which travels in the path, while the lease id and purpose
  // travel in the body. Tests can therefore reuse an id with another lease, or pair a lease with
  // the wrong device or purpose.
  Reply open(const std::string& session, const std::string& lease_id, const Device& as,
             std::string purpose = "human_view") {
    const nlohmann::json body = {
        {"lease_id", lease_id}, {"purpose", purpose}, {"endpoint_controls", {{"x", 1}}}};
    return client.post("/v1/sessions/" + session + "/open", body.dump(), &as);
  }
  Reply close(const std::string& session, const Device& as) {
    return client.post("/v1/sessions/" + session + "/close", R"({"pages_viewed":3})", &as);
  }
  Reply search(const std::string& session, const std::string& body) {
    return client.post("/v1/sessions/" + session + "/search", body, &viewer);
  }
  // The lock is held for this call only. Don't call it from a block that already holds a StoreLock
  // on the same state.
  std::string doc_state(const std::string& id) {
    StoreLock lock(server.state());
    return lock->documents.at(id).state;
  }
  // Reads the newest audit line, so call it right after the request under test, before another one
  // adds a line.
  std::string last_detail() { return audit_lines(server.folder()).back()["detail"]; }

  TestServer server;
  Client client;
  Device viewer;
  Device other;
};

TEST_F(Sessions, OpenThenCloseMovesTheDocumentAndRecordsTheSession) {
  const std::string lease_id = lease("doc_1", viewer);
  const Reply opened = open("sess_1", lease_id, viewer);
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(opened.body, R"({"ok":true,"state":"OPEN_HUMAN"})");
  EXPECT_EQ(doc_state("doc_1"), "OPEN_HUMAN");
  {
    StoreLock lock(server.state());
    // Opening is what spends the lease: the count goes from 0 to 1 here, and a later open with the
    // same lease is refused.
    EXPECT_EQ(lock->leases.at(lease_id).used_sessions, 1u);
    const SessionRec& session = lock->sessions.at("sess_1");
    EXPECT_EQ(session.document_id, "doc_1");
    EXPECT_EQ(session.lease_id, lease_id);
    EXPECT_EQ(session.purpose, "human_view");
    EXPECT_EQ(session.status, "open");
    EXPECT_TRUE(session.checkpoints.empty());
    EXPECT_FALSE(session.closed_at.has_value());
  }
  auto line = audit_lines(server.folder()).back();
  EXPECT_EQ(line["event"], "human_view_opened");
  EXPECT_EQ(line["document_id"], "doc_1");
  EXPECT_EQ(line["detail"], "session=sess_1");

  // Any authenticated device may close it.
  const Reply closed = close("sess_1", other);
  ASSERT_EQ(closed.status, 200u);
  EXPECT_EQ(closed.body, R"({"ok":true,"state":"LOCKED"})");
  EXPECT_EQ(doc_state("doc_1"), "LOCKED");
  line = audit_lines(server.folder()).back();
  EXPECT_EQ(line["event"], "human_view_closed");
  // The line names the device that closed the session, not the one that opened it.
  EXPECT_EQ(line["device_id"], other.id);
  {
    StoreLock lock(server.state());
    EXPECT_EQ(lock->sessions.at("sess_1").status, "closed");
    EXPECT_TRUE(lock->sessions.at("sess_1").closed_at.has_value());
  }
  // The line count is taken after the successful close, so the comparison below shows that a
  // refused second close records nothing.
  const std::size_t lines = audit_lines(server.folder()).size();
  const Reply again = close("sess_1", viewer);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), "이미 닫힌 세션");
  EXPECT_EQ(audit_lines(server.folder()).size(), lines);
  EXPECT_EQ(close("sess_none", viewer).error(), "알 수 없는 세션");
}

TEST_F(Sessions, OpeningRefusalsComeInTheirOrder) {
  // The session opened with this lease is closed again, because doc_1 must be LOCKED before the
  // next lease on it can be issued.
  const std::string used = lease("doc_1", viewer);
  ASSERT_EQ(open("s_used", used, viewer).status, 200u);
  ASSERT_EQ(close("s_used", viewer).status, 200u);
  const std::string mine = lease("doc_1", viewer);
  register_doc("doc_zero", 0);
  const std::string zero = lease("doc_zero", viewer);
  // A negative length is accepted at registration and the lease is still issued; the refusal comes
  // only when a session is opened with it.
  register_doc("doc_past", -5);
  const std::string past = lease("doc_past", viewer);

  struct Case {
    std::string name;
    std::string lease_id;
    const Device* as;
    std::string purpose;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"unknown lease", "lease_0000000000000000", &viewer, "human_view", 403, "알 수 없는 허가증"},
      {"another device's lease", mine, &other, "human_view", 403,
       "허가증이 이 문서·장치에 발급되지 않았습니다"},
      {"other purpose", mine, &viewer, "ai_process", 403, "허가증 목적이 일치하지 않습니다"},
      {"lease of zero seconds, later", zero, &viewer, "human_view", 403,
       "허가증이 만료되었거나 아직 유효하지 않습니다"},
      {"lease ending before it starts", past, &viewer, "human_view", 403,
       "허가증이 만료되었거나 아직 유효하지 않습니다"},
      // The use test comes before the state test.
      {"lease already used", used, &viewer, "human_view", 403,
       "허가증이 이미 사용되었습니다(재생 공격 방지)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new session id, s_1 to s_6, so none of them can be refused for an id
    // already in use.
    const Reply reply = open("s_" + std::to_string(++n), c.lease_id, *c.as, c.purpose);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(doc_state("doc_1"), "LOCKED");
  StoreLock lock(server.state());
  // The one session is s_used from the setup. The refused opens left no session behind, and the
  // wrong device and wrong purpose cases did not spend `mine`.
  EXPECT_EQ(lock->sessions.size(), 1u);
  EXPECT_EQ(lock->leases.at(mine).used_sessions, 0u);
}

TEST_F(Sessions, SecondLeaseWaitsForTheFirstSessionToClose) {
  // Both leases are issued while the document is LOCKED. Holding a lease reserves nothing; it is
  // the open session that shuts others out.
  const std::string first = lease("doc_1", viewer);
  const std::string second = lease("doc_1", other);
  ASSERT_EQ(open("s1", first, viewer).status, 200u);

  const Reply busy = open("s2", second, other);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.error(), "상태 OPEN_HUMAN에서 세션을 열 수 없습니다");
  {
    StoreLock lock(server.state());
    // A refusal for the document's state must leave the lease unspent, or the last open of this
    // test could not succeed with it.
    EXPECT_EQ(lock->leases.at(second).used_sessions, 0u);
  }
  // While a session is open, new leases are refused too, even to the device that holds the
  // session.
  const Reply third =
      client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &viewer);
  EXPECT_EQ(third.status, 409u);
  EXPECT_EQ(third.error(), "다른 세션이 열려 있습니다.");

  ASSERT_EQ(close("s1", viewer).status, 200u);
  EXPECT_EQ(open("s2", second, other).status, 200u);
}

// This server has no timer: a session whose lease has ended holds its document until it is
// closed, locked or the server starts again.
TEST_F(Sessions, ALapsedLeaseStillHoldsItsDocumentOpen) {
  ASSERT_EQ(open("s1", lease("doc_1", viewer), viewer).status, 200u);
  // Moves the end of the lease back to the moment the session opened, so the lease has lapsed
  // without the test having to wait 300 seconds.
  edit_store(server.state(), [](Store& store) {
    const SessionRec& session = store.sessions.at("s1");
    store.leases.at(session.lease_id).lease.expires_at = session.opened_at;
  });
  const Reply refused =
      client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &other);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.error(), "다른 세션이 열려 있습니다.");
  EXPECT_EQ(client.get("/v1/documents/doc_1", &other).json()["state"], "OPEN_HUMAN");
  StoreLock lock(server.state());
  EXPECT_EQ(lock->sessions.at("s1").status, "open");
}

TEST_F(Sessions, RevokedDocumentNeitherOpensNorUnlocksOnClose) {
  const std::string before = lease("doc_1", viewer);
  // The state is set straight in the store, so the lease issued before stays as it was and only
  // the document's state can cause the refusal.
  edit_store(server.state(), [](Store& store) { store.documents.at("doc_1").state = "REVOKED"; });
  const Reply refused = open("s1", before, viewer);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.error(), "상태 REVOKED에서 세션을 열 수 없습니다");

  edit_store(server.state(), [](Store& store) { store.documents.at("doc_1").state = "LOCKED"; });
  // The same lease works now, which shows that the refused open did not spend it.
  ASSERT_EQ(open("s1", before, viewer).status, 200u);
  edit_store(server.state(), [](Store& store) { store.documents.at("doc_1").state = "REVOKED"; });
  const Reply closed = close("s1", viewer);
  EXPECT_EQ(closed.status, 200u);
  // The close answers LOCKED although the stored document stays REVOKED. The answer is not a
  // reading of the document's state; the next line checks the stored one.
  EXPECT_EQ(closed.json()["state"], "LOCKED");
  EXPECT_EQ(doc_state("doc_1"), "REVOKED");
}

// A closed session keeps its id for good: reusing it would overwrite the earlier record. The
// refusal also leaves the fresh lease unspent and the document LOCKED.
TEST_F(Sessions, SessionIdInUseIsRefusedAndTheEarlierSessionKept) {
  ASSERT_EQ(open("s1", lease("doc_1", viewer), viewer).status, 200u);
  ASSERT_EQ(close("s1", viewer).status, 200u);
  const std::string fresh = lease("doc_1", viewer);
  const Reply reused = open("s1", fresh, viewer);
  EXPECT_EQ(reused.status, 409u);
  EXPECT_EQ(reused.error(), "이미 사용 중인 세션 ID입니다");
  StoreLock lock(server.state());
  EXPECT_EQ(lock->sessions.at("s1").status, "closed");
  EXPECT_EQ(lock->leases.at(fresh).used_sessions, 0u);
  EXPECT_EQ(lock->documents.at("doc_1").state, "LOCKED");
}

TEST_F(Sessions, SearchWritesOnlyAFingerprintOfTheQuery) {
  ASSERT_EQ(open("s1", lease("doc_1", viewer), viewer).status, 200u);
  const std::string forty(40, 'f');
  // Each of these 40 characters takes three bytes in UTF-8. A cut at 32 characters keeps 96 of the
  // 120 bytes, whereas a cut at 32 bytes would split the eleventh character.
  std::string korean;
  for (int i = 0; i < 40; ++i) korean += "가";
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string detail;
  };
  // Page numbers run from 0 to 1999: of 2000, 0, 1999, 65534, 4294967295, 0 only [0, 1999] is
  // left, and the hit count is not adjusted to match. A blank fingerprint counts as absent, so the
  // query is trimmed and the first 16 hex digits of its SHA-256 are recorded. The largest hit
  // count must come through as an exact unsigned 64-bit number.
  const std::vector<Case> cases{
      {"nothing given", nlohmann::json::object(), "session=s1 query_fp=none hits=0 pages=[]"},
      // Each page once, in the order sent, and only pages that a view can have.
      {"fingerprint given",
       {{"query_fp", "abc"}, {"hits", 3}, {"pages", {5, 2, 5, 2}}},
       "session=s1 query_fp=abc hits=3 pages=[5, 2]"},
      {"pages no view has",
       {{"hits", 1}, {"pages", {2000, 0, 1999, 65534, 4294967295u, 0}}},
       "session=s1 query_fp=none hits=1 pages=[0, 1999]"},
      // SHA-256 of "Hello": 185f8db32271fe25f561a6fc938b2e26...
      {"blank fingerprint, query trimmed",
       {{"query_fp", " \t "}, {"query", " Hello "}},
       "session=s1 query_fp=185f8db32271fe25 hits=0 pages=[]"},
      {"long fingerprint cut",
       {{"query_fp", forty}},
       "session=s1 query_fp=" + std::string(32, 'f') + " hits=0 pages=[]"},
      {"leading blank kept", {{"query_fp", " ab"}}, "session=s1 query_fp= ab hits=0 pages=[]"},
      {"cut by characters, not bytes",
       {{"query_fp", korean}},
       "session=s1 query_fp=" + korean.substr(0, 32 * 3) + " hits=0 pages=[]"},
      {"largest hit count",
       {{"hits", std::numeric_limits<std::uint64_t>::max()}},
       "session=s1 query_fp=none hits=18446744073709551615 pages=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = search("s1", c.body.dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    const auto line = audit_lines(server.folder()).back();
    EXPECT_EQ(line["event"], "viewer_search");
    EXPECT_EQ(line["document_id"], "doc_1");
    EXPECT_EQ(line["detail"], c.detail);
  }
  // Looks through the whole audit file, not just the last line, so the query text may not appear
  // in any other entry either.
  EXPECT_EQ(read_text(server.folder() / kAuditFile).find("Hello"), std::string::npos);

  EXPECT_EQ(search("none", "{}").error(), "알 수 없는 세션");
  ASSERT_EQ(close("s1", viewer).status, 200u);
  const Reply closed = search("s1", "{}");
  EXPECT_EQ(closed.status, 409u);
  EXPECT_EQ(closed.error(), "열려 있는 세션이 아닙니다");
  // The session is closed by now and a well-formed search just got 409, so a 422 here shows that
  // the body is checked before the session's state.
  EXPECT_EQ(search("s1", R"({"hits":null})").status, 422u);
}

// The texts that a viewer sends and its session's lines repeat have a bound: a longer one is
// refused with the field and its bound named, and changes nothing.
TEST_F(Sessions, ASessionIdOrAFingerprintPastItsBoundIsRefusedWithTheFieldNamed) {
  // Exactly at the bound. One character more makes 129 and is refused with 400, without spending
  // the lease, which then opens the session under the 128-character id.
  const std::string longest_id(128, 's');
  const std::string lease_id = lease("doc_1", viewer);
  const Reply too_long = open(longest_id + "s", lease_id, viewer);
  EXPECT_EQ(too_long.status, 400u);
  EXPECT_NE(too_long.body.find("a session id of more than 128 characters"), std::string::npos)
      << too_long.body;
  EXPECT_EQ(doc_state("doc_1"), "LOCKED");
  ASSERT_EQ(open(longest_id, lease_id, viewer).status, 200u);

  const std::size_t lines = audit_lines(server.folder()).size();
  // Two limits apply to a fingerprint: past 256 characters the request is refused with 422 and
  // writes no audit line, while one of 33 to 256 characters is accepted and recorded cut to its
  // first 32.
  const Reply long_fp =
      search(longest_id, nlohmann::json{{"query_fp", std::string(257, 'f')}}.dump());
  EXPECT_EQ(long_fp.status, 422u);
  EXPECT_NE(long_fp.body.find("`query_fp`: more than 256 characters"), std::string::npos)
      << long_fp.body;
  EXPECT_EQ(audit_lines(server.folder()).size(), lines);
  ASSERT_EQ(search(longest_id, nlohmann::json{{"query_fp", std::string(256, 'f')}}.dump()).status,
            200u);
  EXPECT_EQ(last_detail(),
            "session=" + longest_id + " query_fp=" + std::string(32, 'f') + " hits=0 pages=[]");
}

}  // namespace
}  // namespace vantrope::policy::testing
