// AI processing sessions against the real server, over sessions that a store file brings:
// checkpoints, the progressive-disclosure check, signed receipts and their listing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "server2_fixture.hpp"
#include "vantrope/policy-server/messages.hpp"

namespace vantrope::policy::testing {
namespace {

// Each test starts the server over a fresh folder whose store file already holds sessions in every
// state needed, so nothing has to be opened over HTTP first. Requests go out as the member device,
// and the outcome is read from the reply, from the store file on disk and from the audit events.
// Lease ids are derived from session ids by one shared pattern, which is what lets a test send a
// wrong lease on purpose. Order matters within a test: checkpoints pile up in a session, a
// completion is judged against them, and a successful completion ends the session.
const DeviceRec kAdmin = device_rec("device_a000000000000001", "admin");
const DeviceRec kMember = device_rec("device_b000000000000002", "member");

// The lease is derived from the id, so "sess-main" gets "lease-sess-main". checkpoint() and
// complete_body() build the same string, so the pattern must change in all three places together.
SessionRec session_rec(std::string id, std::string document_id, std::string_view purpose,
                       std::string_view status) {
  SessionRec session;
  session.session_id = id;
  session.document_id = std::move(document_id);
  session.lease_id = "lease-" + id;
  session.purpose = std::string(purpose);
  session.status = std::string(status);
  session.opened_at = kSeededAt;
  // The comparison is exact, so the "OPEN" of sess-upper counts as not open here and gets a
  // closing time as well.
  if (status != session_status::kOpen) session.closed_at = kSeededAt;
  return session;
}

// Whether `signature_b64` is the Ed25519 signature of `message` under `public_key_b64`.
bool verifies(std::string_view public_key_b64, std::string_view message,
              std::string_view signature_b64) {
  const auto key = base64_decode(public_key_b64);
  const auto signature = base64_decode(signature_b64);
  if (!key.ok() || !signature.ok()) return false;
  // OpenSSL gives null for a key of the wrong length, so a malformed key ends as false in the
  // check below and is never used.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The null checks must come first, since the calls after them use both pointers. Ed25519 takes
  // no separate digest and works on the whole message at once, hence the null digest and the
  // one-shot EVP_DigestVerify. Comparing with 1 matters because OpenSSL can report errors as
  // negative numbers, which would count as true.
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The model identity carries quotes, a slash, a line feed and a Korean syllable so that the
// receipt's JSON escaping is put to the test. Passing another session's id yields a body with that
// session's lease.
nlohmann::json complete_body(std::string_view session_id, std::vector<std::uint32_t> groups) {
  return {{"lease_id", "lease-" + std::string(session_id)},
          {"connector_id", "connector-demo"},
          {"model_identity", "model \"demo\"/1.0\n한"},
          {"atom_groups_delivered", groups},
          {"input_commitment", "in-demo-1"},
          {"output_commitment", "out-demo-1"},
          {"fingerprint", "fp-demo-1"}};
}

// The rows of the disclosure check, each on an open session of its own.
struct DisclosureRow {
  std::string session;
  // Picks the document in SetUp: doc-pd when true, doc-free when false.
  bool progressive;
  // Sent one request at a time in this order before the completion.
  std::vector<std::uint32_t> checkpoints;
  std::vector<std::uint32_t> claimed;
  std::string violation;  // empty when the completion passes
};

// Gives the full expected error text, with the recorded groups before the claimed ones. The lists
// are passed already rendered, with a comma and a space between numbers, and "[]" when empty.
std::string violation(std::string_view recorded, std::string_view delivered) {
  return std::string(msg::kDisclosurePrefix) + std::string(recorded) +
         std::string(msg::kDisclosureMiddle) + std::string(delivered);
}

// SetUp seeds one session per row and the row test walks the same list, so a new row needs only a
// session id of its own. The rows show that the order of the claim is free but that of the
// checkpoints is not: recorded 1, 2, 3 passes against a claim of 3, 1, 2, while recorded 1, 3, 2
// fails against 1, 2, 3. A repeated group fails even when both sides agree. On doc-free neither
// repeats nor a mismatch matter.
const std::vector<DisclosureRow>& disclosure_rows() {
  static const std::vector<DisclosureRow> rows = {
      {"sess-sorted-claim", true, {1, 2, 3}, {3, 1, 2}, ""},
      {"sess-out-of-order", true, {1, 3, 2}, {1, 2, 3}, violation("[1, 3, 2]", "[1, 2, 3]")},
      {"sess-repeated", true, {1, 1}, {1, 1}, violation("[1, 1]", "[1, 1]")},
      {"sess-none-none", true, {}, {}, ""},
      {"sess-none-one", true, {}, {1}, violation("[]", "[1]")},
      {"sess-missing-one", true, {1, 2}, {1, 2, 3}, violation("[1, 2]", "[1, 2, 3]")},
      {"sess-free", false, {}, {7, 7, 2}, ""},
      {"sess-free-checked", false, {2, 1}, {1}, ""},
  };
  return rows;
}

// Holds two devices, two documents and the seeded sessions. Everything is rebuilt for each test,
// so a session completed in one is open again in the next.
class AiSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    Store store;
    add(store, kAdmin);
    add(store, kMember);
    DocRec disclosed = doc_rec("doc-pd", "OPEN_AI", kAdmin.device_id);
    disclosed.policy.progressive_disclosure = true;
    // The start-up reset makes both LOCKED whatever they were registered with.
    disclosed.policy.post_ai_state = "CONSUMED";
    add(store, disclosed);
    // Still TAMPERED once the server is up, which gives the post-AI state test a state that
    // completion visibly changes.
    add(store, doc_rec("doc-free", "TAMPERED", kAdmin.device_id));

    // The sessions on doc-pd from here to sess-upper differ in purpose or status only, so a
    // refusal can be put down to that one field.
    add(store, session_rec("sess-main", "doc-pd", kPurposeAiProcess, session_status::kOpen));
    add(store, session_rec("sess-second", "doc-pd", kPurposeAiProcess, session_status::kOpen));
    add(store, session_rec("sess-human", "doc-pd", kPurposeHumanView, session_status::kOpen));
    add(store, session_rec("sess-closed", "doc-pd", kPurposeAiProcess, session_status::kClosed));
    add(store, session_rec("sess-aborted", "doc-pd", kPurposeAiProcess, session_status::kAborted));
    add(store,
        session_rec("sess-completed", "doc-pd", kPurposeAiProcess, session_status::kCompleted));
    add(store, session_rec("sess-upper", "doc-pd", kPurposeAiProcess, "OPEN"));
    // Open, for AI and under a matching lease, so it gets past the session checks and fails only
    // on its missing document.
    add(store, session_rec("sess-orphan", "doc-gone", kPurposeAiProcess, session_status::kOpen));
    for (const DisclosureRow& row : disclosure_rows())
      add(store, session_rec(row.session, row.progressive ? "doc-pd" : "doc-free",
                             kPurposeAiProcess, session_status::kOpen));
    // The store has to be on disk before the server is built, because the sessions and the
    // start-up reset both come from it.
    seed(folder_, store);
    server_ = std::make_unique<TestServer>(folder_);
  }

  // Without a lease argument the session's own derived lease is sent; passing one is how a test
  // reaches the lease mismatch.
  Reply checkpoint(std::string_view session, std::uint32_t group, std::string_view text,
                   std::optional<std::string> lease = std::nullopt) {
    const nlohmann::json body = {{"lease_id", lease.value_or("lease-" + std::string(session))},
                                 {"group", group},
                                 {"checkpoint", text}};
    return server_->client().post("/v1/sessions/" + std::string(session) + "/checkpoints",
                                  body.dump(), &member_);
  }

  // The session is named in the path and the lease in the body, so the two can be made to
  // disagree.
  Reply complete(std::string_view session, const nlohmann::json& body) {
    return server_->client().post("/v1/sessions/" + std::string(session) + "/complete", body.dump(),
                                  &member_);
  }

  // Returns a copy, which is a snapshot: call it again after a further request.
  nlohmann::ordered_json stored_session(std::string_view id) {
    return stored(folder_)["sessions"][std::string(id)];
  }

  // Declaration order counts. The folder path is built from this directory, and members are
  // destroyed in reverse, so the server goes before the directory it works in.
  TempDir temp_;
  fs::path folder_ = temp_.path() / "policy-server";
  std::unique_ptr<TestServer> server_;
  const Device admin_ = as_device(kAdmin);
  const Device member_ = as_device(kMember);
};

TEST_F(AiSessions, CheckpointsOnlyForAnOpenAiSessionUnderItsLease) {
  struct Case {
    std::string session;
    std::optional<std::string> lease;
    unsigned status;
    std::string_view error;
  };
  // The last row is the only one with an open AI session; its lease belongs to another session,
  // which gives 403 where the others give 404 or 409.
  const Case cases[] = {
      {"sess-unknown", std::nullopt, 404, msg::kUnknownSession},
      {"sess-human", std::nullopt, 409, msg::kNotOpenAiSession},
      {"sess-closed", std::nullopt, 409, msg::kNotOpenAiSession},
      {"sess-aborted", std::nullopt, 409, msg::kNotOpenAiSession},
      {"sess-completed", std::nullopt, 409, msg::kNotOpenAiSession},
      {"sess-upper", std::nullopt, 409, msg::kNotOpenAiSession},
      {"sess-main", "lease-sess-second", 403, msg::kSessionLeaseMismatch},
  };
  const std::string store_before = saved_text(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const Reply reply = checkpoint(c.session, 1, "chunk-1 released", c.lease);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.error(), c.error);
    // The completion must be refused just as the checkpoint was. For the row with a foreign lease
    // the body is built from sess-second, which puts the same wrong lease into it.
    const Reply completion =
        complete(c.session, complete_body(c.lease ? "sess-second" : c.session, {}));
    EXPECT_EQ(completion.status, c.status) << completion.body;
    EXPECT_EQ(completion.error(), c.error);
  }
  EXPECT_EQ(saved_text(folder_), store_before) << "refusals record nothing";
  // An empty log also shows that start-up wrote no event of its own.
  EXPECT_TRUE(audit_events(server_->client(), member_).empty());

  const Reply orphan = complete("sess-orphan", complete_body("sess-orphan", {}));
  EXPECT_EQ(orphan.status, 404u);
  EXPECT_EQ(orphan.error(), msg::kNoDocument);
}

TEST_F(AiSessions, CheckpointTextIsStoredWholeAndCutInTheAuditDetail) {
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  struct Case {
    std::uint32_t group;
    std::string text;
    std::string in_detail;
  };
  // The first group is the largest 32-bit unsigned value and must come through the request, the
  // store and the audit text unchanged. The detail keeps at most 16 bytes and never splits a
  // character: the 18 bytes of the Korean text are cut to 15, which is five whole syllables.
  const Case cases[] = {
      {4294967295u, forty, forty.substr(0, 16)},
      {2, "short", "short"},
      // Six syllables of three bytes: the sixteenth byte falls inside the sixth.
      {3, "가나다라마바", "가나다라마"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Reply reply = checkpoint("sess-main", c.group, c.text);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // All cases use one session, and new checkpoints are appended, so the last entry is the one
    // just sent.
    const auto recorded = stored_session("sess-main")["checkpoints"].back();
    EXPECT_EQ(recorded["group"], c.group);
    EXPECT_EQ(recorded["checkpoint"], c.text);
    const auto event = document_events(server_->client(), member_, "doc-pd").back();
    EXPECT_EQ(event["event"], "ai_checkpoint");
    EXPECT_EQ(event["device_id"], member_.id);
    EXPECT_EQ(event["detail"],
              "session=sess-main group=" + std::to_string(c.group) + " checkpoint=" + c.in_detail);
  }
  EXPECT_EQ(stored_session("sess-main")["status"], "open");
}

TEST_F(AiSessions, DisclosureCheckRowByRow) {
  for (const DisclosureRow& row : disclosure_rows()) {
    SCOPED_TRACE(row.session);
    // Repeated and out-of-order groups are accepted here with 200; they are judged only when the
    // session is completed.
    for (const std::uint32_t group : row.checkpoints)
      ASSERT_EQ(checkpoint(row.session, group, "c").status, 200u);
    // The rows share one server and earlier ones have left receipts, so only the difference tells
    // what this row did.
    const std::size_t receipts_before = stored(folder_)["receipts"].size();
    const Reply reply = complete(row.session, complete_body(row.session, row.claimed));
    if (row.violation.empty()) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
      EXPECT_EQ(reply.json()["receipt"]["receipt"]["atom_groups_delivered"],
                nlohmann::json(row.claimed))
          << "the receipt keeps the claim as sent";
      EXPECT_EQ(stored_session(row.session)["status"], "completed");
      EXPECT_EQ(stored(folder_)["receipts"].size(), receipts_before + 1);
    } else {
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.error(), row.violation);
      // A failed disclosure check does not use the session up.
      EXPECT_EQ(stored_session(row.session)["status"], "open");
      EXPECT_EQ(stored(folder_)["receipts"].size(), receipts_before);
    }
  }
}

TEST_F(AiSessions, CompletionSignsAReceiptOnce) {
  for (const std::uint32_t group : {1u, 2u, 3u})
    ASSERT_EQ(checkpoint("sess-main", group, "c").status, 200u);
  ASSERT_EQ(document(server_->client(), admin_, "doc-pd")["state"], "LOCKED");
  const Reply reply = complete("sess-main", complete_body("sess-main", {3, 1, 2}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["state"], "LOCKED");
  const auto& signed_receipt = answer["receipt"];
  const auto& receipt = signed_receipt["receipt"];
  // The receipt in the answer starts with its alphabetically first key, while the signed bytes
  // start with receipt_id. A signature can therefore be checked only against receipt_bytes_b64,
  // not against this object written out again.
  EXPECT_EQ(receipt.begin().key(), "atom_groups_delivered");
  EXPECT_EQ(receipt["document_id"], "doc-pd");
  EXPECT_EQ(receipt["sealed_digest"], std::string(64, 'd'));
  EXPECT_EQ(receipt["session_id"], "sess-main");
  EXPECT_EQ(receipt["purpose"], "ai_process");
  // The start is the opening time that session_rec gave the session, not the time of the first
  // checkpoint.
  EXPECT_EQ(receipt["started_at"], "2026-03-02T09:15:04.250Z");
  EXPECT_EQ(receipt["resulting_state"], "LOCKED");
  EXPECT_TRUE(receipt["receipt_id"].get<std::string>().starts_with("rcpt_"));
  // Five characters of prefix and sixteen after it.
  EXPECT_EQ(receipt["receipt_id"].get<std::string>().size(), 21u);

  // The signed bytes are the compact receipt in declared order; the answer object holds the
  // same values.
  const auto bytes = base64_decode(signed_receipt["receipt_bytes_b64"].get<std::string>());
  ASSERT_TRUE(bytes.ok());
  const std::string text(as_text(*bytes));
  EXPECT_TRUE(text.starts_with(R"({"receipt_id":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"resulting_state":"LOCKED"})")) << text;
  // In this raw string the backslashes are literal: the quotes and the line feed are escaped in
  // the signed text, while the slash and the syllable stand as they are.
  EXPECT_NE(text.find(R"("model_identity":"model \"demo\"/1.0\n한")"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text), receipt);

  const std::string public_key = server_->client().get("/v1/health").json()["server_pubkey_b64"];
  const std::string signature = signed_receipt["signature_b64"];
  // A 64-byte signature takes 22 base64 groups of four characters, padding included.
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(verifies(public_key, text, signature));
  std::string altered = text;
  // Turns LOCKED into COCKED, a change of one byte at equal length, which must be enough to break
  // the signature.
  altered[altered.find("LOCKED")] = 'C';
  EXPECT_FALSE(verifies(public_key, altered, signature));

  // Stored as answered; the session is completed after the receipt's own time.
  const auto on_disk = stored(folder_);
  ASSERT_EQ(on_disk["receipts"].size(), 1u);
  EXPECT_EQ(on_disk["receipts"][0]["receipt_bytes_b64"], signed_receipt["receipt_bytes_b64"]);
  const auto session = on_disk["sessions"]["sess-main"];
  EXPECT_EQ(session["status"], "completed");
  ASSERT_TRUE(session["closed_at"].is_string());
  // Equal times are allowed, since both may fall on the same clock reading.
  EXPECT_GE(parse_rfc3339(session["closed_at"].get<std::string>()).value(),
            parse_rfc3339(receipt["completed_at"].get<std::string>()).value());
  EXPECT_EQ(session["checkpoints"].size(), 3u);
  EXPECT_EQ(on_disk["documents"]["doc-pd"]["policy_version"], 1);

  // The groups in the detail keep the order of the claim, 3, 1, 2, and are not sorted.
  const auto event = document_events(server_->client(), member_, "doc-pd").back();
  EXPECT_EQ(event["event"], "ai_completed");
  EXPECT_EQ(event["detail"],
            "session=sess-main connector=connector-demo groups=[3, 1, 2] → LOCKED");

  // Once completed the session takes nothing more.
  const Reply again = complete("sess-main", complete_body("sess-main", {1, 2, 3}));
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), msg::kNotOpenAiSession);
  EXPECT_EQ(checkpoint("sess-main", 4, "late").status, 409u);
  EXPECT_EQ(stored(folder_)["receipts"].size(), 1u);
}

TEST_F(AiSessions, CompletionPutsTheDocumentInItsPostAiStateWhateverItWas) {
  ASSERT_EQ(document(server_->client(), admin_, "doc-free")["state"], "TAMPERED");
  // The document has no progressive disclosure, so an empty claim without checkpoints completes.
  const Reply reply = complete("sess-free", complete_body("sess-free", {}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["state"], "LOCKED");
  EXPECT_EQ(document(server_->client(), admin_, "doc-free")["state"], "LOCKED");
}

TEST_F(AiSessions, ReceiptsAreListedPerDocumentInOrderOfCompletion) {
  const Client client = server_->client();
  // The completion for doc-free is placed between the two for doc-pd, so the list has to filter by
  // document as well as keep the order. sess-second passes with nothing recorded and nothing
  // claimed.
  for (const char* session : {"sess-second", "sess-free"}) {
    ASSERT_EQ(complete(session, complete_body(session, {})).status, 200u);
  }
  // sess-main claims groups 1 and 2, so both must be recorded first.
  for (const std::uint32_t group : {1u, 2u})
    ASSERT_EQ(checkpoint("sess-main", group, "c").status, 200u);
  ASSERT_EQ(complete("sess-main", complete_body("sess-main", {1, 2})).status, 200u);

  const auto listed = client.get("/v1/documents/doc-pd/receipts", &member_).json()["receipts"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["receipt"]["session_id"], "sess-second");
  EXPECT_EQ(listed[1]["receipt"]["session_id"], "sess-main");
  const auto on_disk = stored(folder_)["receipts"];
  // The store keeps receipts of all documents in one list: sess-second is at 0, sess-free at 1 and
  // sess-main at 2, although sess-main is at 1 in the filtered answer.
  EXPECT_EQ(listed[1]["signature_b64"], on_disk[2]["signature_b64"]);

  EXPECT_EQ(client.get("/v1/documents/doc-free/receipts", &member_).json()["receipts"].size(), 1u);
  // A document that was never registered gives an empty list, not a 404.
  const Reply unknown = client.get("/v1/documents/never-registered/receipts", &member_);
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, R"({"receipts":[]})");
  EXPECT_EQ(client.get("/v1/documents/doc-pd/receipts").status, 401u);
}

}  // namespace
}  // namespace vantrope::policy::testing
