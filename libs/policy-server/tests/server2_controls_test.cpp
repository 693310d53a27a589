// Lock, unlock, revoke and report-tamper against the real server: every reachable state under
// every control, the callers each control admits, and what a refused or unsaved control
// leaves behind.
#include <gtest/gtest.h>

#include "server2_fixture.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/messages.hpp"

namespace vantrope::policy::testing {
namespace {

// Sends controls over HTTP to a server started on a prepared folder, then checks each result
// through the answer, the document's detail route, the saved store and the audit events. Most of
// the expectations sit in one table: the fixture seeds a document for each row, and the table test
// sends that row's control and compares what follows. The remaining tests cover sequences, the
// order of checks, sessions and failed saves, using doc-plain or documents seeded for the table.
// Each test gets its own folder and server, while rows of the table share one server and are kept
// apart by their document ids.
const DeviceRec kAdmin = device_rec("device_a000000000000001", "admin");
const DeviceRec kMember = device_rec("device_b000000000000002", "member");

enum class Control { Lock, Unlock, Revoke, Tamper };

// For example, Tamper with "doc-plain" gives "/v1/documents/doc-plain/report-tamper". The final
// return is reached only by a value outside the enumeration and names no control.
std::string route(Control control, std::string_view id) {
  const std::string base = "/v1/documents/" + std::string(id);
  switch (control) {
    case Control::Lock:
      return base + "/lock";
    case Control::Unlock:
      return base + "/unlock";
    case Control::Revoke:
      return base + "/revoke";
    case Control::Tamper:
      return base + "/report-tamper";
  }
  return base;
}

// These texts go into document ids, not into routes: Tamper is "tamper" here but "report-tamper"
// in the path. Some tests spell out ids such as "doc-LOCKED-tamper" by hand, so a text changed
// here must be changed there too.
std::string_view name(Control control) {
  switch (control) {
    case Control::Lock:
      return "lock";
    case Control::Unlock:
      return "unlock";
    case Control::Revoke:
      return "revoke";
    case Control::Tamper:
      return "tamper";
  }
  return "";
}

// Lock, unlock and revoke are the administrator's; any registered device reports tampering.
Reply send(const Client& client, Control control, std::string_view id) {
  const Device admin = as_device(kAdmin);
  const Device member = as_device(kMember);
  // The raw string keeps its backslashes, so the request carries JSON escapes and the server
  // decodes a detail with real quotation marks and a final newline. The audit detail test compares
  // against that decoded form.
  if (control == Control::Tamper)
    return client.post(route(control, id), R"({"detail":"digest mismatch \"local\"\n"})", &member);
  return client.post(route(control, id), "", &admin);
}

// The pair of `from` and `control` also makes the document id, so it must be unique in the table:
// two rows with the same pair would share one document, and the second would start from the state
// the first one left.
struct Row {
  std::string_view from;  // "OPEN_HUMAN" is reached through a lease and an opened session
  Control control;
  unsigned status;
  std::string_view error;       // the refusal text, empty for 200
  std::string_view to;          // the state afterwards
  std::uint64_t version_after;  // every seeded document starts at version 1
  std::string_view event;       // the audit event written, empty for none
};

const std::string_view kNone = "";

// Six starting states under four controls make 24 rows. A successful lock or revoke takes the
// version from 1 to 2 even when the document already is in the target state. A tamper report
// changes the state and writes an event but leaves the version at 1. Unlock is refused from every
// state, and lock is refused only for DESTROYED_KEY.
const Row kRows[] = {
    {"LOCKED", Control::Lock, 200, kNone, "LOCKED", 2, audit_event::kFuseLocked},
    {"LOCKED", Control::Unlock, 403, msg::kUnlockRefused, "LOCKED", 1, kNone},
    {"LOCKED", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"LOCKED", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},

    {"OPEN_HUMAN", Control::Lock, 200, kNone, "LOCKED", 2, audit_event::kFuseLocked},
    {"OPEN_HUMAN", Control::Unlock, 403, msg::kUnlockRefused, "OPEN_HUMAN", 1, kNone},
    {"OPEN_HUMAN", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"OPEN_HUMAN", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},

    {"TAMPERED", Control::Lock, 200, kNone, "LOCKED", 2, audit_event::kFuseLocked},
    {"TAMPERED", Control::Unlock, 403, msg::kUnlockRefused, "TAMPERED", 1, kNone},
    {"TAMPERED", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"TAMPERED", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},

    {"REVOKED", Control::Lock, 200, kNone, "LOCKED", 2, audit_event::kFuseLocked},
    {"REVOKED", Control::Unlock, 403, msg::kUnlockRefused, "REVOKED", 1, kNone},
    {"REVOKED", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"REVOKED", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},

    {"DESTROYED_KEY", Control::Lock, 409, msg::kKeyAlreadyDestroyed, "DESTROYED_KEY", 1, kNone},
    {"DESTROYED_KEY", Control::Unlock, 403, msg::kUnlockRefused, "DESTROYED_KEY", 1, kNone},
    {"DESTROYED_KEY", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"DESTROYED_KEY", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},

    // A state text that is none of the eight is overwritten like any other.
    {"locked", Control::Lock, 200, kNone, "LOCKED", 2, audit_event::kFuseLocked},
    {"locked", Control::Unlock, 403, msg::kUnlockRefused, "locked", 1, kNone},
    {"locked", Control::Revoke, 200, kNone, "REVOKED", 2, audit_event::kRevoked},
    {"locked", Control::Tamper, 200, kNone, "TAMPERED", 1, audit_event::kTamperReported},
};

// The state goes in unchanged, so the row for "locked" under lock gets "doc-locked-lock", which
// differs from "doc-LOCKED-lock" in letter case alone.
std::string row_document(const Row& row) {
  return "doc-" + std::string(row.from) + "-" + std::string(name(row.control));
}

class StateControls : public ::testing::Test {
 protected:
  // The whole store is built and written before the server is constructed, because the server has
  // to find it in the folder when it starts.
  void SetUp() override {
    Store store;
    add(store, kAdmin);
    add(store, kMember);
    for (const Row& row : kRows) {
      // OPEN_HUMAN needs a lease and a session behind it, so these rows are seeded as LOCKED and
      // the table test opens the view through the API. Writing the state text alone would give an
      // open document without a session.
      const bool via_api = row.from == doc_state::kOpenHuman;
      add(store,
          doc_rec(row_document(row), via_api ? doc_state::kLocked : row.from, kAdmin.device_id));
    }
    // Belongs to no row, so the tests that use it can count on LOCKED, version 1 and no events at
    // their start.
    add(store, doc_rec("doc-plain", doc_state::kLocked, kAdmin.device_id));
    seed(folder_, store);
    server_ = std::make_unique<TestServer>(folder_);
  }

  // The order of these members matters: folder_ is computed from temp_, and since members are
  // destroyed in reverse, the server ends before the temporary folder's owner does.
  TempDir temp_;
  fs::path folder_ = temp_.path() / "policy-server";
  std::unique_ptr<TestServer> server_;
  const Device admin_ = as_device(kAdmin);
  const Device member_ = as_device(kMember);
};

TEST_F(StateControls, EveryStateUnderEveryControl) {
  const Client client = server_->client();
  for (const Row& row : kRows) {
    const std::string id = row_document(row);
    SCOPED_TRACE(id);
    // A fatal assertion inside this helper leaves only the helper, not the test. The state check
    // that follows stops the test if the view was not opened.
    if (row.from == doc_state::kOpenHuman) open_human_view(client, admin_, id, "sess-" + id);
    ASSERT_EQ(document(client, admin_, id)["state"], row.from);
    // Read per row rather than assumed, because documents seeded as DESTROYED_KEY have no share
    // while the others do.
    const bool share_before = document(client, admin_, id)["key_share_present"];
    // Counted after the view has been opened, so that lines written for the lease and the session
    // are not taken for the control's own.
    const std::size_t events_before = document_events(client, admin_, id).size();

    const Reply reply = send(client, row.control, id);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // A success is compared as exact text, key order and spacing included: a lock must answer
    // {"ok":true,"state":"LOCKED"}. A refusal is compared by its error text.
    if (row.error.empty())
      EXPECT_EQ(reply.body, R"({"ok":true,"state":")" + std::string(row.to) + R"("})");
    else
      EXPECT_EQ(reply.error(), row.error);

    const auto detail = document(client, admin_, id);
    EXPECT_EQ(detail["state"], row.to);
    EXPECT_EQ(detail["policy_version"], row.version_after);
    EXPECT_EQ(detail["key_share_present"], share_before) << "no control touches the share";
    EXPECT_EQ(stored(folder_)["documents"][id]["state"], row.to) << "on disk as answered";

    const auto events = document_events(client, admin_, id);
    if (row.event.empty()) {
      EXPECT_EQ(events.size(), events_before) << "a refusal writes no audit line";
    } else {
      // Fatal, because the lines below call back(), which is undefined on an empty vector.
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_EQ(events.back()["event"], row.event);
      // Mirrors the choice of caller in send(): the event must name the device that made the
      // request, not the document's owner.
      const Device& caller = row.control == Control::Tamper ? member_ : admin_;
      EXPECT_EQ(events.back()["device_id"], caller.id);
    }
  }
}

TEST_F(StateControls, AuditDetailsAreTheFixedTextsAndTheReportAsSent) {
  const Client client = server_->client();
  const auto tamper = document_events(client, admin_, "doc-LOCKED-tamper");
  const auto lock = document_events(client, admin_, "doc-LOCKED-lock");
  ASSERT_EQ(send(client, Control::Tamper, "doc-LOCKED-tamper").status, 200u);
  ASSERT_EQ(send(client, Control::Lock, "doc-LOCKED-lock").status, 200u);
  ASSERT_EQ(send(client, Control::Revoke, "doc-LOCKED-revoke").status, 200u);
  // The expected text ends in a real newline. Since the log keeps one JSON object per line, the
  // newline has to be escaped again when it is written, or the event would be split in two.
  EXPECT_EQ(document_events(client, admin_, "doc-LOCKED-tamper").back()["detail"],
            "digest mismatch \"local\"\n");
  EXPECT_EQ(document_events(client, admin_, "doc-LOCKED-lock").back()["detail"], kDetailFuseLocked);
  EXPECT_EQ(document_events(client, admin_, "doc-LOCKED-revoke").back()["detail"], kDetailRevoked);
}

// The same missing document tells the order of the checks: a member gets 403 and an administrator
// 404. For revoke, a member gets the same 403 whether the document exists or not.
TEST_F(StateControls, CallerChecksComeBeforeTheDocumentIsLookedUp) {
  const Client client = server_->client();
  struct Case {
    std::string target;
    std::string body;
    const Device* as;
    unsigned status;
    std::string_view error;
  };
  // The tamper case needs a body with its field present, though empty, to get past the body reader
  // and reach the look-up that answers 404.
  const Case cases[] = {
      {"/v1/documents/no-such/lock", "", &member_, 403, msg::kAdminRequired},
      {"/v1/documents/no-such/unlock", "", &member_, 403, msg::kAdminRequired},
      {"/v1/documents/no-such/revoke", "", &member_, 403, msg::kAdminRequired},
      {"/v1/documents/doc-plain/revoke", "", &member_, 403, msg::kAdminRequired},
      {"/v1/documents/no-such/lock", "", &admin_, 404, msg::kNoDocument},
      {"/v1/documents/no-such/unlock", "", &admin_, 404, msg::kNoDocument},
      {"/v1/documents/no-such/revoke", "", &admin_, 404, msg::kNoDocument},
      {"/v1/documents/no-such/report-tamper", R"({"detail":""})", &member_, 404, msg::kNoDocument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = client.post(c.target, c.body, c.as);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.error(), c.error);
  }

  // A member with a wrong secret (and a valid signature) fails authentication before the role.
  Call wrong_secret{"POST", "/v1/documents/doc-plain/lock", "", "application/json",
                    signed_headers(member_, "POST", "/v1/documents/doc-plain/lock")};
  // The secret is swapped after the headers were signed, and the new value keeps the 64 characters
  // of a seeded one.
  for (auto& [header, value] : wrong_secret.headers)
    if (header == "x-device-secret") value = std::string(64, '0');
  const Reply unauthenticated = client.send(wrong_secret);
  EXPECT_EQ(unauthenticated.status, 401u);
  EXPECT_EQ(unauthenticated.error(), msg::kAuthFailed);

  // A report whose body lacks its field is refused by the body reader, before any caller check.
  const Reply unreadable =
      client.post("/v1/documents/doc-plain/report-tamper", R"({"Detail":"x"})");
  // "Detail" does not count as "detail": field names are case-sensitive. This refusal is plain
  // text rather than a JSON error object, so its content type is checked instead of an error text.
  EXPECT_EQ(unreadable.status, 422u);
  EXPECT_EQ(unreadable.header("content-type"), kPlainTextContentType);

  // Three of the refused requests above named doc-plain: a revoke, a lock and a tamper report. Had
  // any of them taken effect, the state, the version or the events would show it.
  EXPECT_EQ(document(client, admin_, "doc-plain")["state"], doc_state::kLocked);
  EXPECT_EQ(document(client, admin_, "doc-plain")["policy_version"], 1);
  EXPECT_TRUE(document_events(client, admin_, "doc-plain").empty());
  EXPECT_TRUE(stored(folder_)["pending_destroys"].empty());
}

TEST_F(StateControls, UnlockLeavesStoreAndLogUntouched) {
  const Client client = server_->client();
  // Locking first puts a line into the log, so the comparison below is not between two empty
  // texts.
  ASSERT_EQ(send(client, Control::Lock, "doc-plain").status, 200u);
  const std::string store_before = saved_text(folder_);
  const std::string log_before = read_text(folder_ / kAuditFile);
  const Reply reply = send(client, Control::Unlock, "doc-plain");
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.error(), msg::kUnlockRefused);
  EXPECT_EQ(saved_text(folder_), store_before);
  EXPECT_EQ(read_text(folder_ / kAuditFile), log_before);
}

TEST_F(StateControls, RepeatedControlsKeepRaisingTheVersion) {
  const Client client = server_->client();
  ASSERT_EQ(send(client, Control::Revoke, "doc-plain").status, 200u);
  ASSERT_EQ(send(client, Control::Revoke, "doc-plain").status, 200u);
  ASSERT_EQ(send(client, Control::Lock, "doc-plain").status, 200u);
  ASSERT_EQ(send(client, Control::Lock, "doc-plain").status, 200u);
  ASSERT_EQ(send(client, Control::Tamper, "doc-plain").status, 200u);
  // Two revokes and two locks raise the version from 1 to 5, and the tamper report adds nothing.
  // The event count is also 5, but for another reason: all five controls write a line, starting
  // from none.
  EXPECT_EQ(document(client, admin_, "doc-plain")["policy_version"], 5);
  EXPECT_EQ(document_events(client, admin_, "doc-plain").size(), 5u);
}

TEST_F(StateControls, LockBringsBackLeasesWhereTheShareAllows) {
  const Client client = server_->client();
  const std::string lease_body = R"({"purpose":"human_view"})";
  // Revoked or tampered: no lease until an administrator locks the document again.
  const struct {
    std::string id;
    std::string_view refusal;
  } at_rest_again[] = {{"doc-REVOKED-lock", msg::kRevoked}, {"doc-TAMPERED-lock", msg::kTampered}};
  for (const auto& [id, refusal] : at_rest_again) {
    SCOPED_TRACE(id);
    const std::string leases = "/v1/documents/" + id + "/leases";
    const Reply refused = client.post(leases, lease_body, &member_);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.error(), refusal);
    ASSERT_EQ(send(client, Control::Lock, id).status, 200u);
    // The same caller and the same body were refused just before, so it is the lock that makes the
    // difference.
    EXPECT_EQ(client.post(leases, lease_body, &member_).status, 200u);
  }
  // A destroyed share stays destroyed through revoke and lock.
  const std::string destroyed = "doc-DESTROYED_KEY-revoke";
  // The detour through revoke is needed because lock answers 409 while the state is DESTROYED_KEY.
  // The state goes to REVOKED and then LOCKED, yet no share comes back.
  ASSERT_EQ(send(client, Control::Revoke, destroyed).status, 200u);
  ASSERT_EQ(send(client, Control::Lock, destroyed).status, 200u);
  EXPECT_EQ(document(client, admin_, destroyed)["state"], doc_state::kLocked);
  EXPECT_EQ(document(client, admin_, destroyed)["key_share_present"], false);
  // The state is now an ordinary LOCKED and no longer gives a reason to refuse. The missing share
  // does, which is why the text differs from the one for a destroyed document.
  const Reply lease = client.post("/v1/documents/" + destroyed + "/leases", lease_body, &member_);
  EXPECT_EQ(lease.status, 403u);
  EXPECT_EQ(lease.error(), msg::kNoKeyShare);
}

TEST_F(StateControls, LockOfAnOpenDocumentKeepsItsSessionOpen) {
  const Client client = server_->client();
  open_human_view(client, admin_, "doc-plain", "sess-first");
  ASSERT_EQ(send(client, Control::Lock, "doc-plain").status, 200u);
  // A document's state and its sessions are separate records: the document is LOCKED while this
  // session still counts as open.
  EXPECT_EQ(stored(folder_)["sessions"]["sess-first"]["status"], "open");
  // The document is at rest again, so a second viewing can start.
  open_human_view(client, admin_, "doc-plain", "sess-second");
  EXPECT_EQ(document(client, admin_, "doc-plain")["state"], doc_state::kOpenHuman);
}

TEST_F(StateControls, AControlThatCannotBeSavedFailsAndChangesNothing) {
  const Client client = server_->client();
  const std::string store_before = saved_text(folder_);
  // The hook applies to the whole process. It is removed right after the request, with no
  // assertion in between that could leave the test early and keep it in place for later tests.
  vantrope::testing::set_write_fault(fails_store_writes);
  const Reply reply = send(client, Control::Revoke, "doc-plain");
  vantrope::testing::set_write_fault(nullptr);

  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.error(), msg::kSaveFailed);
  EXPECT_EQ(saved_text(folder_), store_before);
  // The saved text above covers the disk. Asking the running server covers its memory, where the
  // revoke must have been undone as well.
  EXPECT_EQ(document(client, admin_, "doc-plain")["state"], doc_state::kLocked);
  EXPECT_EQ(document(client, admin_, "doc-plain")["policy_version"], 1);
  EXPECT_TRUE(document_events(client, admin_, "doc-plain").empty());
}

}  // namespace
}  // namespace vantrope::policy::testing
