// Destruction of the server key share by approval, against the real server: the quorum from
// config.json, approvals counted once per device, the share gone from store.json before the
// answer says so, and what the document refuses afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "server2_fixture.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/messages.hpp"

namespace vantrope::policy::testing {
namespace {

// Posts approvals for destroying a document's key share and follows them from the pending entry to
// the point where the share is gone. Each test calls start() with its own configuration, which
// seeds the folder and launches the server, then sends approvals through destroy(). Until the
// quorum is met, the approvals wait in pending_destroys and the document keeps its share, state
// and version; the approval that meets it removes the entry and raises the version by one.
// expect_destroyed() holds the checks common to a completed destruction, and the write-fault tests
// look at what stays on disk when a step fails.
const DeviceRec kFirstAdmin = device_rec("device_a000000000000001", "admin");
const DeviceRec kSecondAdmin = device_rec("device_a000000000000002", "admin");
const DeviceRec kMember = device_rec("device_c000000000000003", "member");
// Must equal the share that doc_rec() gives to each document not seeded as destroyed. doc-1 and
// doc-2 both hold this text, which lets a test count the copies left on disk.
constexpr std::string_view kShare = "AAECAwQFBgcICQoLDA0ODw==";

// Built as JSON rather than by joining strings, so that a phrase containing a newline is escaped
// and reaches the server as a readable body.
std::string destroy_body(std::string_view confirmation) {
  return nlohmann::json{{"confirmation", confirmation}}.dump();
}

std::string confirmation_refusal() {
  return std::string(msg::kConfirmPrefix) + std::string(msg::kDestroyPhrase) +
         std::string(msg::kConfirmSuffix);
}

// There is no SetUp here because the configuration has to be on disk before the server starts and
// differs between tests. server_ stays null until start() has run.
class KeyDestruction : public ::testing::Test {
 protected:
  // Seeds two administrators, a member and the documents, then starts with `config`.
  void start(std::optional<std::string_view> config, Store store = {}) {
    // The store arrives by value and may already hold records, such as a pending destruction. The
    // common devices and documents are added to it.
    add(store, kFirstAdmin);
    add(store, kSecondAdmin);
    add(store, kMember);
    // The owner "x" is not one of the seeded devices, so no approval here can succeed because its
    // caller owns the document.
    for (const char* id : {"doc-1", "doc-2"}) add(store, doc_rec(id, doc_state::kLocked, "x"));
    seed(folder_, store, config);
    server_ = std::make_unique<TestServer>(folder_);
  }

  Reply destroy(std::string_view id, const Device& as, std::string_view phrase = "영구 폐기") {
    return server_->client().post("/v1/documents/" + std::string(id) + "/destroy-key",
                                  destroy_body(phrase), &as);
  }

  // What a destroyed document shows: in the answers, on disk and to lock and lease.
  void expect_destroyed(std::string_view id, std::uint64_t version) {
    // `version` is the one expected after the destruction: 2 for a seeded document destroyed once.
    // The lock and the lease sent below are both refused and leave the document as it is, so a
    // test can go on counting versions afterwards.
    const Client client = server_->client();
    const auto detail = document(client, admin_, id);
    EXPECT_EQ(detail["state"], doc_state::kDestroyedKey);
    EXPECT_EQ(detail["key_share_present"], false);
    EXPECT_EQ(detail["policy_version"], version);

    const auto on_disk = stored(folder_);
    EXPECT_TRUE(on_disk["documents"][std::string(id)]["k_policy_b64"].is_null());
    EXPECT_FALSE(on_disk["pending_destroys"].contains(std::string(id)));
    // Searches the raw file instead of using stored(), so a destruction recorded in the journal
    // alone would fail here. The space after the colon belongs to the pretty-printed form of
    // store.json.
    EXPECT_NE(read_text(folder_ / kStoreFile).find(R"("k_policy_b64": null)"), std::string::npos)
        << "the destruction is in store.json itself";

    const Reply lock = client.post("/v1/documents/" + std::string(id) + "/lock", "", &admin_);
    EXPECT_EQ(lock.status, 409u);
    EXPECT_EQ(lock.error(), msg::kKeyAlreadyDestroyed);
    const Reply lease = client.post("/v1/documents/" + std::string(id) + "/leases",
                                    R"({"purpose":"human_view"})", &member_);
    EXPECT_EQ(lease.status, 403u);
    EXPECT_EQ(lease.error(), msg::kDestroyedKey);
  }

  TempDir temp_;
  fs::path folder_ = temp_.path() / "policy-server";
  std::unique_ptr<TestServer> server_;
  const Device admin_ = as_device(kFirstAdmin);
  const Device second_admin_ = as_device(kSecondAdmin);
  const Device member_ = as_device(kMember);
};

TEST_F(KeyDestruction, QuorumOfOneDestroysAtTheFirstApproval) {
  // A missing file, 0 and 1 must all give a quorum of one: 0 does not mean that no approval is
  // needed.
  const std::optional<std::string_view> configs[] = {
      std::nullopt, R"({"destroy_approvals_required":0})", R"({"destroy_approvals_required":1})"};
  for (const auto& config : configs) {
    SCOPED_TRACE(config.value_or("no config.json"));
    // The server has to end before its folder is removed. Starting from an empty folder keeps the
    // log and journal of the previous round out of this one.
    server_.reset();
    fs::remove_all(folder_);
    start(config);
    const Reply reply = destroy("doc-1", admin_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body,
              R"({"approvals":1,"ok":true,"pending":false,"required":1,"state":"DESTROYED_KEY"})");
    expect_destroyed("doc-1", 2);
    const std::string text = disk_text(folder_);
    EXPECT_NE(text.find(kShare), std::string::npos);
    // find and rfind meet at one position only if the text occurs exactly once. Two copies were
    // seeded, so one has gone and the other remains.
    EXPECT_EQ(text.find(kShare), text.rfind(kShare)) << "only doc-2 still holds a share";

    const auto events = document_events(server_->client(), admin_, "doc-1");
    ASSERT_FALSE(events.empty());
    // expect_destroyed() has already sent a refused lock and a refused lease, so finding the
    // destruction as the last event also shows that neither of them wrote a line.
    EXPECT_EQ(events.back()["event"], audit_event::kKeyDestroyed);
    EXPECT_EQ(events.back()["detail"], kDetailKeyDestroyed);
    EXPECT_EQ(events.back()["device_id"], admin_.id);
  }
}

TEST_F(KeyDestruction, QuorumOfTwoCountsEachAdministratorOnce) {
  start(R"({"destroy_approvals_required":2})");
  const Client client = server_->client();
  const std::string pending_answer =
      R"({"approvals":1,"ok":true,"pending":true,"required":2,"state":"LOCKED"})";
  // The same administrator approves twice. The second answer is identical to the first, and the
  // list still holds one id, so repeating an approval cannot complete the quorum.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Reply reply = destroy("doc-1", admin_);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, pending_answer);
    const auto pending = stored(folder_)["pending_destroys"]["doc-1"];
    EXPECT_EQ(pending["approvals"], nlohmann::json::array({admin_.id}));
    EXPECT_EQ(pending["requested_by"], admin_.id);
    EXPECT_EQ(pending["required"], 2);
    EXPECT_EQ(document(client, admin_, "doc-1")["key_share_present"], true);
  }
  const auto approvals = document_events(client, admin_, "doc-1");
  // A repeated approval is logged although it is not counted: two events, both showing progress
  // 1/2.
  ASSERT_EQ(approvals.size(), 2u);
  for (const auto& event : approvals) {
    EXPECT_EQ(event["event"], audit_event::kKeyDestroyApproval);
    EXPECT_EQ(event["detail"], "다중 승인 진행 1/2");
  }

  // A member cannot approve and leaves no trace.
  const Reply member = destroy("doc-1", member_);
  EXPECT_EQ(member.status, 403u);
  EXPECT_EQ(member.error(), msg::kAdminRequired);
  EXPECT_EQ(stored(folder_)["pending_destroys"]["doc-1"]["approvals"].size(), 1u);

  const Reply second = destroy("doc-1", second_admin_);
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body,
            R"({"approvals":2,"ok":true,"pending":false,"required":2,"state":"DESTROYED_KEY"})");
  // Version 2, not 4: the two pending approvals raised nothing, only the completed destruction
  // did.
  expect_destroyed("doc-1", 2);
  EXPECT_EQ(document(client, admin_, "doc-2")["key_share_present"], true);

  // A destroyed document can be destroyed again: a new round of approvals, another version.
  EXPECT_EQ(destroy("doc-1", second_admin_).body,
            R"({"approvals":1,"ok":true,"pending":true,"required":2,"state":"DESTROYED_KEY"})");
  EXPECT_EQ(destroy("doc-1", admin_).body,
            R"({"approvals":2,"ok":true,"pending":false,"required":2,"state":"DESTROYED_KEY"})");
  // Completion had removed the pending entry, so the second round began again at 1 of 2, and its
  // end takes the version from 2 to 3.
  EXPECT_EQ(document(client, admin_, "doc-1")["policy_version"], 3);
}

TEST_F(KeyDestruction, ConcurrentApprovalsAreCountedOneAfterTheOther) {
  start(R"({"destroy_approvals_required":2})");
  for (const char* id : {"doc-1", "doc-2"}) {
    SCOPED_TRACE(id);
    Reply first, second;
    // Each thread writes to its own reply, and both are joined before either is read or asserted
    // on. Leaving the scope with a thread still joinable would end the process.
    std::thread a([&] { first = destroy(id, admin_); });
    std::thread b([&] { second = destroy(id, second_admin_); });
    a.join();
    b.join();
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(second.status, 200u);
    const bool first_pending = first.json()["pending"];
    const bool second_pending = second.json()["pending"];
    // If both requests read the approvals before either stored its own, each would count 1 of 2
    // and both would answer pending.
    EXPECT_NE(first_pending, second_pending) << "exactly one request completes the quorum";
    expect_destroyed(id, 2);
  }
}

TEST_F(KeyDestruction, TheQuorumInForceDecidesNotTheStoredOne) {
  // An approval gathered under a quorum of 3, then the server restarted with 0 (read as 1).
  Store store;
  PendingDestroy pending;
  pending.document_id = "doc-1";
  pending.requested_by = kFirstAdmin.device_id;
  pending.approvals = {kFirstAdmin.device_id};
  // With this stored value the single approval would stay pending at 1 of 3. The configured quorum
  // makes it 1 of 1, and the repeated approval below completes it without adding a second id.
  pending.required = 3;
  pending.requested_at = kSeededAt;
  store.pending_destroys["doc-1"] = pending;
  start(R"({"destroy_approvals_required":0})", store);

  const Reply reply = destroy("doc-1", admin_);
  EXPECT_EQ(reply.body,
            R"({"approvals":1,"ok":true,"pending":false,"required":1,"state":"DESTROYED_KEY"})");
  expect_destroyed("doc-1", 2);
}

TEST_F(KeyDestruction, TheConfirmationMustBeThePhraseExactly) {
  start(std::nullopt);
  // Neither trimming nor normalising is allowed: a leading or trailing space, a missing space, a
  // final newline and a full-width space in the middle each make a different phrase.
  const std::string_view wrong[] = {" 영구 폐기", "영구 폐기 ",  "영구폐기",
                                    "",           "영구 폐기\n", "영구　폐기"};
  for (const std::string_view phrase : wrong) {
    SCOPED_TRACE(phrase);
    // An existing and a missing document get the same 400, so the phrase is checked before the
    // document is looked up.
    for (const char* id : {"doc-1", "no-such-document"}) {
      const Reply reply = destroy(id, admin_, phrase);
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(reply.error(), confirmation_refusal());
    }
  }
  const Reply unknown = destroy("no-such-document", admin_);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.error(), msg::kNoDocument);

  // With the right phrase, the caller's role comes next: the missing document that gave an
  // administrator 404 gives a member 403.
  const Reply member_unknown = destroy("no-such-document", member_);
  EXPECT_EQ(member_unknown.status, 403u);
  EXPECT_EQ(member_unknown.error(), msg::kAdminRequired);

  // An unreadable body is answered by the body reader even for a caller without credentials.
  const Reply unreadable =
      server_->client().post("/v1/documents/doc-1/destroy-key", R"({"confirmation":1})");
  EXPECT_EQ(unreadable.status, 422u);

  EXPECT_TRUE(stored(folder_)["pending_destroys"].empty());
  EXPECT_EQ(document(server_->client(), admin_, "doc-1")["key_share_present"], true);
  // Reads the log for all documents. The devices were seeded rather than registered through the
  // API, so the log starts empty and must still be empty after these refusals.
  EXPECT_TRUE(audit_events(server_->client(), admin_).empty());
}

TEST_F(KeyDestruction, AShareThatStaysOnDiskIsNeverReportedDestroyed) {
  start(std::nullopt);
  vantrope::testing::set_write_fault(fails_store_writes);
  const Reply reply = destroy("doc-1", admin_);
  vantrope::testing::set_write_fault(nullptr);

  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.error(), msg::kSaveFailed);
  const auto on_disk = stored(folder_);
  EXPECT_EQ(on_disk["documents"]["doc-1"]["k_policy_b64"], kShare);
  EXPECT_TRUE(on_disk["pending_destroys"].empty());
  const auto detail = document(server_->client(), admin_, "doc-1");
  EXPECT_EQ(detail["state"], doc_state::kLocked) << "the change is undone in memory too";
  EXPECT_EQ(detail["key_share_present"], true);
  EXPECT_TRUE(document_events(server_->client(), admin_, "doc-1").empty());

  // Once the disk takes writes again the destruction goes through.
  EXPECT_EQ(destroy("doc-1", admin_).status, 200u);
  // Still version 2: the failed attempt used up no version and left no approval behind.
  expect_destroyed("doc-1", 2);
}

// The share of a document registered since the last checkpoint lives in a journal line. Its
// destruction writes store.json whole; when the new journal cannot be started after it, the
// older journal no longer follows store.json but would still hold the share: it goes too.
TEST_F(KeyDestruction, ADestructionLeavesNoOlderJournalWithTheShare) {
  start(std::nullopt);
  // Differs from kShare, so a match in any file can come only from doc-3 and not from the seeded
  // documents.
  const std::string share = "c2hhcmUgb2YgZG9jLTMgb25seQ==";
  ASSERT_EQ(server_->client()
                .post("/v1/documents/register", document_body("doc-3", share).dump(), &admin_)
                .status,
            200u);
  // Makes sure the share really is in the journal beforehand. Without that, the search after the
  // destruction would prove nothing about the old journal.
  ASSERT_NE(read_text(folder_ / kJournalFile).find(share), std::string::npos);
  // Fails just the renaming of a file to the journal's name. store.json can still be written and
  // put in place, which is why the destruction below answers 200 and not 500.
  vantrope::testing::set_write_fault([](vantrope::testing::WriteStep step, const fs::path& p) {
    return step == vantrope::testing::WriteStep::Rename && p.filename() == kJournalFile;
  });
  const Reply reply = destroy("doc-3", admin_);
  vantrope::testing::set_write_fault(nullptr);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_EQ(read_text(entry.path()).find(share), std::string::npos) << entry.path();
  expect_destroyed("doc-3", 2);
  // The next change starts a journal again.
  EXPECT_EQ(server_->client().post("/v1/documents/doc-1/lock", "", &admin_).status, 200u);
  EXPECT_TRUE(fs::exists(folder_ / kJournalFile));
}

}  // namespace
}  // namespace vantrope::policy::testing
