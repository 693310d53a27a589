// What a caller can have the server keep: every text that store.json or an audit line holds, and
// every list of groups, is refused past its bound with the field and the bound named, leaving no
// trace, and kept at the bound; tamper reports of the largest body then cannot grow the log, and
// the audit answer, which holds the whole log here, stays small.
#include <gtest/gtest.h>

#include <functional>

#include "test_client.hpp"
#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/text_bounds.hpp"

namespace vantrope::policy::testing {
namespace {

using nlohmann::json;

// n characters of three bytes each: the bounds count characters, not bytes.
std::string wide(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "한";
  return out;
}

// Each byte is encoded, plain letters too, so 한 becomes %ED%95%9C. Reading the bytes as unsigned
// char keeps the shift from giving a negative index into kHex.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The completion rows use sessions 1 to 6 and the checkpoint row uses session 0, so this must stay
// above 6.
constexpr int kAiSessions = 8;

class TextBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    // The administrator must be registered first, because a fresh server gives that role to its
    // first device.
    admin_ = client().register_device("admin");
    member_ = client().register_device("member");
    // Separate documents keep the leases, sessions and tamper reports of one row from changing
    // what another row meets.
    for (const char* id : {"doc_1", "doc_lease", "doc_open", "doc_tamper"})
      ASSERT_EQ(post("/v1/documents/register", document_body(id), admin_).status, 200u);
    // Open AI sessions, as a store file from an earlier run brings them: one per completion.
    edit_store(server_.state(), [](Store& store) {
      // Session records alone are put in; no lease record is added for lease-ai. Requests on these
      // sessions have to name the same lease id.
      for (int n = 0; n < kAiSessions; ++n) {
        SessionRec session;
        session.session_id = "sess-ai-" + std::to_string(n);
        session.document_id = "doc_1";
        session.lease_id = "lease-ai";
        session.purpose = std::string(kPurposeAiProcess);
        session.status = std::string(session_status::kOpen);
        session.opened_at = UtcTime::now();
        store.sessions.emplace(session.session_id, session);
      }
    });
  }

  Client client() const { return server_.client(); }
  Reply post(const std::string& target, const json& body, const Device& as) const {
    return client().post(target, body.dump(), &as);
  }
  // The file is read anew at each call, so two calls around a request show what that request
  // wrote.
  std::string log() const { return read_text(server_.folder() / kAuditFile); }
  // Every text that the server keeps on disk.
  std::string kept() const { return log() + saved_text(server_.folder()); }

  // The body is valid in all its fields before one is replaced, so a refusal can be put down to
  // the field under test. The braces around 1 make a JSON array with one entry, not a number.
  Reply complete(int session, const std::string& field, const json& value) const {
    json body = {{"lease_id", "lease-ai"},    {"connector_id", "connector"},
                 {"model_identity", "model"}, {"atom_groups_delivered", {1}},
                 {"input_commitment", "in"},  {"output_commitment", "out"},
                 {"fingerprint", "fp"}};
    body[field] = value;
    return post("/v1/sessions/sess-ai-" + std::to_string(session) + "/complete", body, member_);
  }

  TestServer server_;
  Device admin_;
  Device member_;
};

TEST_F(TextBounds, EveryKeptFieldIsRefusedPastItsBoundAndKeptAtIt) {
  // The counter gives each registration a new id, so the request at the bound cannot clash with a
  // document registered earlier.
  int documents = 0;
  const auto new_document = [&] { return "doc_new_" + std::to_string(++documents); };
  const auto document_with = [&](const char* field, const json& value) {
    json body = document_body(new_document());
    body[field] = value;
    return post("/v1/documents/register", body, member_);
  };
  // The list repeats group 1 n times, so what is counted is entries and not distinct groups.
  const auto groups = [](std::size_t n) { return json(std::vector<std::uint32_t>(n, 1)); };
  // The session that the path names opens under a lease issued beforehand.
  const Reply lease = post("/v1/documents/doc_open/leases", {{"purpose", "human_view"}}, admin_);
  // Fatal, because the lease id for open_body is read from this answer.
  ASSERT_EQ(lease.status, 200u) << lease.body;
  const json open_body = {{"lease_id", lease.json()["lease"]["lease_id"]},
                          {"purpose", "human_view"}};
  struct Row {
    const char* field;
    std::size_t bound;
    bool list;                               // a list of groups: its bound counts entries
    std::function<Reply(std::size_t)> send;  // with a value of that many characters or entries
    // A bad body field answers 422. The session id comes from the path, and its row sets 400
    // instead.
    unsigned refused = 422;
  };
  // The lambdas capture by reference, which is sound because the rows are used within this test.
  // connector_id appears twice since two requests take it: the issue of a lease and the completion
  // of a session.
  const std::vector<Row> rows = {
      {"device_name", bounds::kDeviceNameChars, false,
       [&](std::size_t n) {
         return client().post("/v1/devices/register", json({{"device_name", wide(n)}}).dump());
       }},
      {"document_id", bounds::kDocumentIdChars, false,
       [&](std::size_t n) {
         return post("/v1/documents/register", document_body(wide(n)), member_);
       }},
      {"label", bounds::kLabelChars, false,
       [&](std::size_t n) { return document_with("label", wide(n)); }},
      {"sealed_document_digest", bounds::kDigestChars, false,
       [&](std::size_t n) { return document_with("sealed_document_digest", wide(n)); }},
      {"k_policy_b64", bounds::kKeyShareChars, false,
       [&](std::size_t n) { return document_with("k_policy_b64", wide(n)); }},
      {"groups", bounds::kGroupEntries, true,
       [&](std::size_t n) { return document_with("groups", groups(n)); }},
      {"connector_id", bounds::kConnectorIdChars, false,
       [&](std::size_t n) {
         return post("/v1/documents/doc_lease/leases",
                     {{"purpose", "human_view"}, {"connector_id", wide(n)}}, admin_);
       }},
      {"id", bounds::kSessionIdChars, false,
       [&](std::size_t n) {
         // The id is part of the path, so its characters beyond ASCII have to be percent-encoded;
         // the bound applies to the decoded characters.
         return post("/v1/sessions/" + percent_encoded(wide(n)) + "/open", open_body, admin_);
       },
       400},
      {"checkpoint", bounds::kCheckpointChars, false,
       [&](std::size_t n) {
         // Session 0 is left out of the completion rows, so it is still open to take a checkpoint.
         return post("/v1/sessions/sess-ai-0/checkpoints",
                     {{"lease_id", "lease-ai"}, {"group", 1}, {"checkpoint", wide(n)}}, member_);
       }},
      {"connector_id", bounds::kConnectorIdChars, false,
       [&](std::size_t n) { return complete(1, "connector_id", wide(n)); }},
      {"model_identity", bounds::kModelIdentityChars, false,
       [&](std::size_t n) { return complete(2, "model_identity", wide(n)); }},
      {"atom_groups_delivered", bounds::kGroupEntries, true,
       [&](std::size_t n) { return complete(3, "atom_groups_delivered", groups(n)); }},
      {"input_commitment", bounds::kCommitmentChars, false,
       [&](std::size_t n) { return complete(4, "input_commitment", wide(n)); }},
      {"output_commitment", bounds::kCommitmentChars, false,
       [&](std::size_t n) { return complete(5, "output_commitment", wide(n)); }},
      {"fingerprint", bounds::kCommitmentChars, false,
       [&](std::size_t n) { return complete(6, "fingerprint", wide(n)); }},
      {"detail", bounds::kTamperDetailChars, false,
       [&](std::size_t n) {
         return post("/v1/documents/doc_tamper/report-tamper", {{"detail", wide(n)}}, member_);
       }},
  };
  // The value past the bound goes first. Its refusal must leave the session open and the document
  // usable, since the accepted request then uses the same session or document in several rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // Taken anew for each row, because the accepted request of the row before has changed the log
    // and the store.
    const std::string before = kept();
    const Reply over = row.send(row.bound + 1);
    EXPECT_EQ(over.status, row.refused) << over.body;
    EXPECT_EQ(over.header("content-type"), kPlainTextContentType);
    EXPECT_NE(over.body.find("`" + std::string(row.field) + "`"), std::string::npos) << over.body;
    // The message must give the bound itself, not the length that was sent, and must name the unit
    // that was counted.
    EXPECT_NE(over.body.find("more than " + std::to_string(row.bound) +
                             (row.list ? " entries" : " characters")),
              std::string::npos)
        << over.body;
    EXPECT_EQ(kept(), before) << "a refusal keeps nothing";

    const Reply at = row.send(row.bound);
    // A failure message shows at most 300 bytes of the answer, which could otherwise be very long.
    EXPECT_EQ(at.status, 200u) << at.body.substr(0, 300);
    // A list of groups is not kept as one run of text, so for those rows the status alone is
    // checked.
    if (!row.list) {
      EXPECT_NE(kept().find(wide(row.bound)), std::string::npos);
    }
  }
}

// A member sends tamper reports of the largest body, then of the longest detail, made of the
// characters that the log's escaping makes six bytes each. The log holds the second only, the
// audit answer every event, the administrator's among them, in a few hundred KiB.
TEST_F(TextBounds, TamperReportsOfTheLargestBodyLeaveTheLogAndItsAnswerSmall) {
  std::vector<std::string> leases;
  // These leases leave twenty events by the administrator in the log before the reports arrive.
  // The end of the test looks for all of them.
  for (int n = 0; n < 20; ++n) {
    const Reply lease =
        post("/v1/documents/doc_tamper/leases", {{"purpose", "human_view"}}, admin_);
    ASSERT_EQ(lease.status, 200u) << lease.body;
    leases.push_back(lease.json()["lease"]["lease_id"]);
  }
  // Measured after the leases are issued, so later growth comes from the tamper reports alone.
  const std::uintmax_t log_before = fs::file_size(server_.folder() / kAuditFile);

  const std::string head = R"({"detail":")", tail = R"("})";
  // head is 11 bytes and tail 2, so the filler is kBodyLimit less 13 and the body is exactly as
  // long as the limit. It must get past the size check and be refused for the length of detail.
  const std::string hostile =
      head + std::string(kBodyLimit - head.size() - tail.size(), 'x') + tail;
  for (int n = 0; n < 40; ++n) {
    const Reply reply = client().post("/v1/documents/doc_tamper/report-tamper", hostile, &member_);
    ASSERT_EQ(reply.status, 422u);
    // The field name in the answer shows that the bound on detail refused the request, and not the
    // limit on the body.
    ASSERT_NE(reply.body.find("`detail`"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(fs::file_size(server_.folder() / kAuditFile), log_before);

  const std::string longest(bounds::kTamperDetailChars, '\x01');
  for (int n = 0; n < 40; ++n)
    ASSERT_EQ(post("/v1/documents/doc_tamper/report-tamper", {{"detail", longest}}, member_).status,
              200u);
  const std::uintmax_t grown = fs::file_size(server_.folder() / kAuditFile) - log_before;
  // Each of the 40 lines may take six bytes per character of detail, and 256 more for its other
  // fields and their punctuation.
  EXPECT_LE(grown, 40 * (6 * bounds::kTamperDetailChars + 256));
  RecordProperty("log_growth_bytes", static_cast<int>(grown));

  // The whole log and the log filtered by document have to give the same events for doc_tamper.
  for (const std::string query : {"", "?document_id=doc_tamper"}) {
    SCOPED_TRACE(query);
    const Reply answer = client().get("/v1/audit" + query, &admin_);
    ASSERT_EQ(answer.status, 200u);
    // The shift gives 2 MiB, or 2097152 bytes.
    EXPECT_LE(answer.body.size(), std::size_t{2} << 20);
    RecordProperty("answer_bytes", static_cast<int>(answer.body.size()));
    std::vector<std::string> admins;
    std::size_t reports = 0;
    // The events are copied into a value of their own, so they do not depend on the temporary that
    // answer.json() may return.
    const json events = answer.json()["events"];
    for (const json& event : events) {
      // The unfiltered answer also holds events about other documents, which are passed over here.
      if (event["document_id"] != "doc_tamper") continue;
      if (event["event"] == "lease_issued_human" && event["device_id"] == admin_.id)
        admins.push_back(event["detail"]);
      if (event["event"] == "tamper_reported") {
        ++reports;
        EXPECT_EQ(event["detail"], longest);
      }
    }
    // Fatal, because the loop below indexes admins by the positions of leases.
    ASSERT_EQ(admins.size(), leases.size());
    // rfind with position 0 tests for a prefix. The space after the id keeps a longer id that
    // begins the same way from matching, and equal indexes check that the events come in the order
    // the leases were issued.
    for (std::size_t i = 0; i < leases.size(); ++i)
      EXPECT_EQ(admins[i].rfind("lease=" + leases[i] + " ", 0), 0u) << admins[i];
    // Forty and not eighty: the refused reports must have left no event.
    EXPECT_EQ(reports, 40u);
  }
}

}  // namespace
}  // namespace vantrope::policy::testing
