// The lease and receipt forms: the signed bytes byte for byte, the answer values, the store
// form, and the bytes surviving a trip through the store.
#include <gtest/gtest.h>

#include "vantrope/policy-server/records_leases.hpp"
#include "vantrope/policy-server/records_sessions.hpp"

namespace vantrope::policy {
namespace {

// Compares the JSON forms of leases, receipts and sessions with literal texts and checks that the
// readers restore what the writers produced. Leases and receipts go to three kinds of writer:
// compact bytes for signing, store JSON in a fixed field order, and answer values with sorted
// keys; sessions use the store form. Written text is then parsed strictly into a node, and a
// record reader turns the node back into a record. That parse is itself expected to succeed, so a
// case that wants a refusal tests the record reader, not JSON syntax.
UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or(UtcTime{});
}

// A parse failure is recorded without stopping the test, and the reader then runs on a default
// node. When two failures show up together, the first one is the cause.
json::Node tree(std::string_view text) {
  auto node = json::parse_strict(text);
  EXPECT_TRUE(node.ok()) << (node.ok() ? "" : node.error().describe());
  return node.ok() ? node.value() : json::Node{};
}

Lease example_lease() {
  Lease l;
  l.lease_id = "lease_0a1b2c3d4e5f6a7b";
  l.document_id = "doc_9f8e7d6c5b4a3928";
  l.device_id = "device_1122334455667788";
  l.purpose = "human_view";
  l.allowed_groups = {1, 2};
  l.not_before = at("2026-03-02T09:15:04.1234567Z");
  // Adding 300 seconds moves 09:15:04 to 09:20:04 and leaves the fraction alone, so both times end
  // in .123456700Z in the expected texts.
  l.expires_at = add_seconds(l.not_before, 300).value();
  l.max_sessions = 1;
  l.policy_version = 1;
  l.nonce = "00112233445566778899aabbccddeeff";
  return l;
}

// Field order, spacing and time width all count here, since a signature made over these bytes
// would not match a reordered or respaced text. An unset connector is written as null, not left
// out, and seven fraction digits are padded to nine.
constexpr std::string_view kLeaseBytes =
    R"({"lease_id":"lease_0a1b2c3d4e5f6a7b","document_id":"doc_9f8e7d6c5b4a3928",)"
    R"("device_id":"device_1122334455667788","purpose":"human_view","ai_connector_id":null,)"
    R"("allowed_groups":[1,2],"not_before":"2026-03-02T09:15:04.123456700Z",)"
    R"("expires_at":"2026-03-02T09:20:04.123456700Z","max_sessions":1,"policy_version":1,)"
    R"("nonce":"00112233445566778899aabbccddeeff"})";

constexpr std::string_view kLeaseStoreEntry = R"({
  "lease_0a1b2c3d4e5f6a7b": {
    "lease": {
      "lease_id": "lease_0a1b2c3d4e5f6a7b",
      "document_id": "doc_9f8e7d6c5b4a3928",
      "device_id": "device_1122334455667788",
      "purpose": "human_view",
      "ai_connector_id": null,
      "allowed_groups": [
        1,
        2
      ],
      "not_before": "2026-03-02T09:15:04.123456700Z",
      "expires_at": "2026-03-02T09:20:04.123456700Z",
      "max_sessions": 1,
      "policy_version": 1,
      "nonce": "00112233445566778899aabbccddeeff"
    },
    "used_sessions": 1,
    "issued_at": "2026-03-02T09:15:04.123456700Z"
  }
})";

TEST(LeaseForms, SignedBytesMatchTheWorkedExample) {
  const std::string bytes = lease_to_json_bytes(example_lease());
  EXPECT_EQ(bytes, kLeaseBytes);
  EXPECT_EQ(bytes.size(), 352u);
}

TEST(LeaseForms, StoreEntryMatchesTheWorkedExample) {
  const LeaseRec rec{example_lease(), 1, example_lease().not_before};
  // The ordered object keeps insertion order. A sorting one would move ai_connector_id ahead of
  // lease_id and no longer match the stored text.
  OrderedJson map = OrderedJson::object();
  map[rec.lease.lease_id] = lease_rec_to_json(rec);
  EXPECT_EQ(to_pretty(map), kLeaseStoreEntry);
}

// Json sorts object keys, so the answer starts with ai_connector_id although the signed bytes
// start with lease_id. The last check compares parsed values, where key order plays no part;
// dumping the answer would not give the signed bytes.
TEST(LeaseForms, AnswerValueHoldsTheSameValuesWithKeysInByteOrder) {
  Lease l = example_lease();
  const Json value = lease_to_value(l);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ai_connector_id", "allowed_groups", "device_id",
                                            "document_id", "expires_at", "lease_id", "max_sessions",
                                            "nonce", "not_before", "policy_version", "purpose"}));
  EXPECT_TRUE(value["ai_connector_id"].is_null());
  // The decoded signed bytes and the answer object carry the same eleven values.
  EXPECT_EQ(Json::parse(lease_to_json_bytes(l)), value);
}

TEST(LeaseForms, ConnectorGroupsFractionsAndEscapesInTheSignedBytes) {
  struct Case {
    const char* name;
    void (*change)(Lease&);
    std::string_view expected_piece;
  };
  // Fractions take the shortest of zero, three, six or nine digits that loses nothing: 250'000'000
  // ns gives .250, 123'456'000 ns gives .123456, and zero drops the point too. Years outside 0000
  // to 9999 carry a sign. Each piece ends with a comma, so a value with extra digits does not
  // match. In the "before 0" case the expiry lies long before the start and the lease still reads
  // back, so the reader does not compare the two times.
  const Case cases[] = {
      {"connector", [](Lease& l) { l.ai_connector_id = "abc"; },
       R"("purpose":"human_view","ai_connector_id":"abc","allowed_groups":[1,2],)"},
      {"no groups", [](Lease& l) { l.allowed_groups.clear(); }, R"("allowed_groups":[],)"},
      {"whole seconds", [](Lease& l) { l.not_before.nanos = 0; },
       R"("not_before":"2026-03-02T09:15:04Z",)"},
      {"milliseconds", [](Lease& l) { l.not_before.nanos = 250'000'000; },
       R"("not_before":"2026-03-02T09:15:04.250Z",)"},
      {"microseconds", [](Lease& l) { l.not_before.nanos = 123'456'000; },
       R"("not_before":"2026-03-02T09:15:04.123456Z",)"},
      {"after 9999", [](Lease& l) { l.expires_at = at("+12026-03-02T09:15:04.1234567Z"); },
       R"("expires_at":"+12026-03-02T09:15:04.123456700Z",)"},
      {"before 0", [](Lease& l) { l.expires_at = at("-0192-03-02T09:15:04.1234567Z"); },
       R"("expires_at":"-0192-03-02T09:15:04.123456700Z",)"},
      {"escapes", [](Lease& l) { l.document_id = "a\"b\nc"; }, R"("document_id":"a\"b\nc",)"},
  };
  for (const Case& c : cases) {
    Lease l = example_lease();
    c.change(l);
    const std::string bytes = lease_to_json_bytes(l);
    EXPECT_NE(bytes.find(c.expected_piece), std::string::npos) << c.name << ": " << bytes;
    // The escapes case puts a real newline into document_id. It must come out as a backslash and
    // an n, keeping the signed form on one line.
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << c.name;
    // Every form reads back to the same lease, and so to the same bytes.
    auto back = read_lease(tree(to_pretty(lease_to_json(l))));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().describe();
    EXPECT_EQ(back.value(), l) << c.name;
    EXPECT_EQ(lease_to_json_bytes(back.value()), bytes) << c.name;
  }
}

// Each case changes one piece of a valid record. A missing ai_connector_id and an unknown key are
// accepted; a missing used_sessions, a repeated nonce and an unreadable time are refused.
// used_sessions must fit 32 unsigned bits: 4294967296 is 2^32, one past the largest value.
TEST(LeaseForms, ReaderRules) {
  const std::string full =
      to_compact(lease_rec_to_json({example_lease(), 0, example_lease().not_before}));
  struct Case {
    std::string text;
    bool valid;
  };
  // Edits the first match in a copy. If the piece is no longer there, say after a field was
  // renamed, the expectation reports it and replace() throws out_of_range, so a case cannot
  // quietly test the unchanged text.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    const auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
  };
  const Case cases[] = {
      {full, true},
      {replace(R"("ai_connector_id":null,)", ""), true},
      {replace(R"("used_sessions":0,)", ""), false},
      {replace(R"("used_sessions":0)", R"("used_sessions":-1)"), false},
      {replace(R"("used_sessions":0)", R"("used_sessions":4294967296)"), false},
      {replace(R"("policy_version":1)", R"("policy_version":1.5)"), false},
      {replace(R"("max_sessions":1)", R"("max_sessions":-1)"), false},
      {replace(R"("nonce":)", R"("nonce":"x","nonce":)"), false},
      {replace("2026-03-02T09:20:04.123456700Z", "yesterday"), false},
      {replace(R"("max_sessions":1)", R"("max_sessions":1,"extra":{"a":[1]})"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_lease_rec(tree(c.text)).ok(), c.valid) << c.text;
  }
}

// Array elements map to fields by position, in the order of the signed bytes. An absent connector
// therefore needs an explicit null in fifth place. Four elements are refused, and so is a wrapper
// that lacks issued_at.
TEST(LeaseForms, ArrayFormNeedsEveryElement) {
  const std::string eleven =
      R"(["lease_1","doc","device","human_view",null,[1],"2026-03-02T09:15:04Z",)"
      R"("2026-03-02T09:20:04Z",1,7,"n"])";
  auto lease = read_lease(tree(eleven));
  ASSERT_TRUE(lease.ok()) << lease.error().describe();
  // The 7 stands tenth, right after a max_sessions of 1, so reading one place too early would give
  // 1.
  EXPECT_EQ(lease->policy_version, 7u);
  EXPECT_FALSE(lease->ai_connector_id.has_value());
  EXPECT_FALSE(read_lease(tree(R"(["lease_1","doc","device","human_view"])")).ok());
  auto rec = read_lease_rec(tree("[" + eleven + R"(,1,"2026-03-02T09:15:04Z"])"));
  ASSERT_TRUE(rec.ok()) << rec.error().describe();
  EXPECT_EQ(rec->used_sessions, 1u);
  EXPECT_FALSE(read_lease_rec(tree("[" + eleven + ",1]")).ok());
}

Receipt example_receipt() {
  Receipt r;
  r.receipt_id = "rcpt_4f0c2a9e7d13b856";
  r.document_id = "doc_8e21c4a07b95d3f6";
  r.sealed_digest = "2c7e94f1a08b3d56e9c41f7a2b05d8e36a19c4f70e2b58d13f6a07c92e4b1d85";
  r.session_id = "sess_a3b9d2e17c40f865";
  r.purpose = "ai_process";
  r.connector_id = "connector-demo";
  r.model_identity = "model-demo/1.0";
  r.atom_groups_delivered = {1, 3};
  r.input_commitment = "in-demo-1";
  r.output_commitment = "out-demo-1";
  r.fingerprint = "fp-demo-1";
  r.started_at = at("2026-03-02T09:15:04.250Z");
  r.completed_at = at("2026-03-02T09:16:10.1234567Z");
  r.resulting_state = "LOCKED";
  return r;
}

constexpr std::string_view kReceiptBytes =
    R"({"receipt_id":"rcpt_4f0c2a9e7d13b856","document_id":"doc_8e21c4a07b95d3f6",)"
    R"("sealed_digest":"2c7e94f1a08b3d56e9c41f7a2b05d8e36a19c4f70e2b58d13f6a07c92e4b1d85",)"
    R"("session_id":"sess_a3b9d2e17c40f865","purpose":"ai_process",)"
    R"("connector_id":"connector-demo","model_identity":"model-demo/1.0",)"
    R"("atom_groups_delivered":[1,3],"input_commitment":"in-demo-1",)"
    R"("output_commitment":"out-demo-1","fingerprint":"fp-demo-1",)"
    R"("started_at":"2026-03-02T09:15:04.250Z","completed_at":"2026-03-02T09:16:10.123456700Z",)"
    R"("resulting_state":"LOCKED"})";

TEST(ReceiptForms, SignedBytesMatchTheWorkedExample) {
  const std::string bytes = receipt_to_json_bytes(example_receipt());
  EXPECT_EQ(bytes, kReceiptBytes);
  EXPECT_EQ(bytes.size(), 519u);
}

TEST(ReceiptForms, TextEscapesInTheSignedBytes) {
  Receipt r = example_receipt();
  r.model_identity = "q\"b\\n\n\xED\x95\x9C/\x7F\x01";
  r.atom_groups_delivered.clear();
  r.completed_at.nanos = 0;
  const std::string bytes = receipt_to_json_bytes(r);
  EXPECT_NE(bytes.find(R"("model_identity":"q\"b\\n\n)"
                       "\xED\x95\x9C/\x7F\\u0001\","),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find(R"("atom_groups_delivered":[],)"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"("completed_at":"2026-03-02T09:16:10Z",)"), std::string::npos) << bytes;
}

TEST(ReceiptForms, AnswerValueSortsKeysAtEveryLevel) {
  const SignedReceipt s{example_receipt(), "Ynl0ZXM=", "c2ln"};
  const Json value = signed_receipt_to_value(s);
  EXPECT_EQ(value.dump().substr(0, 12), R"({"receipt":{)");
  std::vector<std::string> keys;
  for (const auto& [k, v] : value["receipt"].items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "atom_groups_delivered");
  EXPECT_EQ(keys.back(), "started_at");
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(Json::parse(receipt_to_json_bytes(s.receipt)), value["receipt"]);
  EXPECT_EQ(value["receipt_bytes_b64"], "Ynl0ZXM=");
  EXPECT_EQ(value["signature_b64"], "c2ln");
}

// A stored receipt must give back the very bytes that were signed, or the signature kept beside it
// would not match after loading.
TEST(ReceiptForms, StoreFormReadsBackToTheSameBytes) {
  const SignedReceipt s{example_receipt(), "Ynl0ZXM=", "c2ln"};
  auto back = read_signed_receipt(tree(to_pretty(signed_receipt_to_json(s))));
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(receipt_to_json_bytes(back->receipt), kReceiptBytes);
  // Any of the fourteen fields left out makes the receipt invalid.
  const std::string compact = to_compact(receipt_to_json(s.receipt));
  const Json fields = Json::parse(compact);
  for (const auto& [key, value] : fields.items()) {
    // Parsing the compact text afresh for each key means one field is missing at a time and the
    // rest keep their order.
    OrderedJson without = OrderedJson::parse(compact);
    without.erase(key);
    EXPECT_FALSE(read_receipt(tree(without.dump())).ok()) << key;
  }
}

constexpr std::string_view kSessionEntry = R"({
  "sess_a3b9d2e17c40f865": {
    "session_id": "sess_a3b9d2e17c40f865",
    "document_id": "doc_8e21c4a07b95d3f6",
    "lease_id": "lease_5e6f7a8b9c0d1e2f",
    "purpose": "ai_process",
    "status": "open",
    "checkpoints": [
      {
        "group": 1,
        "checkpoint": "chunk-1 released",
        "at": "2026-03-02T09:15:20.500Z"
      }
    ],
    "opened_at": "2026-03-02T09:15:04.250Z",
    "closed_at": null
  }
})";

TEST(SessionForms, StoreEntryMatchesTheWorkedExampleAndReadsBack) {
  SessionRec s;
  s.session_id = "sess_a3b9d2e17c40f865";
  s.document_id = "doc_8e21c4a07b95d3f6";
  s.lease_id = "lease_5e6f7a8b9c0d1e2f";
  s.purpose = "ai_process";
  s.status = "open";
  s.checkpoints = {{1, "chunk-1 released", at("2026-03-02T09:15:20.500Z")}};
  s.opened_at = at("2026-03-02T09:15:04.250Z");
  OrderedJson map = OrderedJson::object();
  map[s.session_id] = session_to_json(s);
  EXPECT_EQ(to_pretty(map), kSessionEntry);
  auto back = read_session(tree(to_pretty(session_to_json(s))));
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), s);
}

TEST(SessionForms, ClosedAtIsTheOnlyOptionalField) {
  // Left without its closing brace so that each check can append a closed_at, or nothing, before
  // closing the object.
  const std::string base =
      R"({"session_id":"s","document_id":"d","lease_id":"l","purpose":"human_view",)"
      R"("status":"OPEN","checkpoints":[],"opened_at":"2026-03-02T09:15:04Z")";
  auto absent = read_session(tree(base + "}"));
  ASSERT_TRUE(absent.ok()) << absent.error().describe();
  EXPECT_FALSE(absent->closed_at.has_value());
  // Status text is kept as written; OPEN is not folded to lowercase.
  EXPECT_EQ(absent->status, "OPEN");
  EXPECT_TRUE(read_session(tree(base + R"(,"closed_at":null})")).ok());
  auto closed = read_session(tree(base + R"(,"closed_at":"2026-03-02T09:16:00.5Z"})"));
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->closed_at->nanos, 500'000'000u);
  // 17 is the length of the checkpoints piece with its trailing comma. Taking the comma too keeps
  // the JSON well formed, so the refusal comes from the missing field.
  std::string no_checkpoints = base;
  no_checkpoints.erase(no_checkpoints.find(R"("checkpoints":[],)"), 17);
  EXPECT_FALSE(read_session(tree(no_checkpoints + "}")).ok());
  // The array form needs all eight values, null standing for an open session's close.
  EXPECT_TRUE(read_session(tree(R"(["s","d","l","p","open",[[1,"c","2026-03-02T09:15:04Z"]],)"
                                R"("2026-03-02T09:15:04Z",null])"))
                  .ok());
  EXPECT_FALSE(read_session(tree(R"(["s","d","l","p","open",[],"2026-03-02T09:15:04Z"])")).ok());
}

}  // namespace
}  // namespace vantrope::policy
