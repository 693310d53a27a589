// Device, configuration, policy and document records: their readers' rules and their forms.
#include <gtest/gtest.h>

#include "vantrope/policy-server/audit.hpp"
#include "vantrope/policy-server/records_devices.hpp"
#include "vantrope/policy-server/records_documents.hpp"
#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {
namespace {

// Reads device, pending destroy, configuration, policy and document records from JSON text,
// checking which texts are refused and how accepted ones are written again. A text goes through
// the strict parser and then to a record reader, and a fault from either step comes back as an
// error result. Configuration is the exception: its loader turns a fault into default settings.
// The first-fault test calls readers that take a whole text, because there the order in which
// syntax and field checks meet a fault is what counts.
json::ReadResult<json::Node> tree(std::string_view text) { return json::parse_strict(text); }

template <class Read>
auto read_text(Read read, std::string_view text) -> decltype(read(json::Node{})) {
  // A parse failure returns from here before the reader runs, as an error of the reader's own
  // result type. Callers that expect a refusal therefore do not see which of the two steps
  // refused.
  VX_TRY_ASSIGN(node, tree(text));
  return read(node);
}

// The time is pasted in as raw JSON, so a case brings its own quotes and can also pass a bare
// number or null. Role is left out, which makes these devices take the default role.
std::string device_with_time(std::string_view time_json) {
  return R"({"device_id":"device_1","device_name":"n","device_secret":"s","registered_at":)" +
         std::string(time_json) + "}";
}

TEST(TimeText, ReadAndWrittenAgainThroughARecord) {
  struct Case {
    std::string_view read;
    std::string_view written;  // empty: the record is invalid
  };
  // Offsets are converted to UTC: 18:15:04+09:00 and 00:15:04-09:00 both become 09:15:04Z. A
  // lowercase t or z and a space in place of the T are accepted, but a missing zone, a point
  // without digits and 30 February are not. Four-digit years may stand bare; a longer one needs
  // its sign, so +12026 reads while 12026 and +026 are refused. On writing, .25 grows to .250 and
  // twelve fraction digits come out as nine.
  const Case cases[] = {
      {R"("2026-03-02T09:15:04Z")", "2026-03-02T09:15:04Z"},
      {R"("2026-03-02T09:15:04.000Z")", "2026-03-02T09:15:04Z"},
      {R"("2026-03-02T09:15:04.25Z")", "2026-03-02T09:15:04.250Z"},
      {R"("2026-03-02T09:15:04.123456Z")", "2026-03-02T09:15:04.123456Z"},
      {R"("2026-03-02T09:15:04.1234567Z")", "2026-03-02T09:15:04.123456700Z"},
      {R"("2026-03-02T09:15:04.123456789012Z")", "2026-03-02T09:15:04.123456789Z"},
      {R"("2026-03-02T18:15:04+09:00")", "2026-03-02T09:15:04Z"},
      {R"("2026-03-02T00:15:04.5-09:00")", "2026-03-02T09:15:04.500Z"},
      {R"("2026-03-02t09:15:04z")", "2026-03-02T09:15:04Z"},
      {R"("2026-03-02 09:15:04Z")", "2026-03-02T09:15:04Z"},
      {R"("+12026-03-02T09:15:04.1234567Z")", "+12026-03-02T09:15:04.123456700Z"},
      {R"("-0192-03-02T09:15:04.1234567Z")", "-0192-03-02T09:15:04.123456700Z"},
      {R"("0000-01-01T00:00:00Z")", "0000-01-01T00:00:00Z"},
      {R"("9999-12-31T23:59:59.999999999Z")", "9999-12-31T23:59:59.999999999Z"},
      {R"("2026-03-02T09:15:04")", ""},
      {R"("2026-03-02")", ""},
      {R"("2026-03-02T09:15:04.Z")", ""},
      {R"("2026-02-30T09:15:04Z")", ""},
      {R"("+026-03-02T09:15:04Z")", ""},
      {R"("12026-03-02T09:15:04Z")", ""},
      {R"("yesterday")", ""},
      {"1772442904", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    auto device = read_text(read_device, device_with_time(c.read));
    if (c.written.empty()) {
      EXPECT_FALSE(device.ok()) << c.read;
      continue;
    }
    ASSERT_TRUE(device.ok()) << c.read << ": " << device.error().describe();
    EXPECT_EQ(device_to_json(device.value())["registered_at"], c.written) << c.read;
  }
}

TEST(TimeText, TextEscapes) {
  DeviceRec d{"device_1", "a\nb\"c\xED\x95\x9C/\x7F\x1F\t", "s", "member", {}};
  EXPECT_EQ(to_compact(device_to_json(d)),
            R"({"device_id":"device_1","device_name":"a\nb\"c)"
            "\xED\x95\x9C/\x7F\\u001f\\t"
            R"(","device_secret":"s","role":"member","registered_at":"1970-01-01T00:00:00Z"})");
}

// Missing and null are different for role: leaving it out gives admin, while an explicit null is
// refused. The text is not checked against a list or changed in case, so Admin stays Admin and
// does not equal the default. An unknown key is skipped, but a missing device_secret is refused.
TEST(DeviceRecord, RoleDefaultsToAdminAndIsKeptAsWritten) {
  auto no_role = read_text(read_device, device_with_time(R"("2026-03-02T09:15:04Z")"));
  ASSERT_TRUE(no_role.ok());
  EXPECT_EQ(no_role->role, "admin");
  EXPECT_EQ(default_role(), "admin");
  auto upper =
      read_text(read_device, R"({"device_id":"d","device_name":"n","device_secret":"s",)"
                             R"("role":"Admin","registered_at":"2026-03-02T09:15:04Z","x":1})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->role, "Admin");
  EXPECT_FALSE(read_text(read_device, R"({"device_id":"d","device_name":"n","device_secret":"s",)"
                                      R"("role":null,"registered_at":"2026-03-02T09:15:04Z"})")
                   .ok());
  EXPECT_FALSE(
      read_text(read_device,
                R"({"device_id":"d","device_name":"n","registered_at":"2026-03-02T09:15:04Z"})")
          .ok());
  // Array form: the defaulted role may be left off the end.
  auto array = read_text(read_device, R"(["d","n","s","member","2026-03-02T09:15:04Z"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->role, "member");
}

// Neither a missing required count nor null approvals is replaced by a default; both are refused.
// In the answer, requested_at comes before requested_by because a sorts before b, and required
// comes last because its fifth letter i follows the e of requested.
TEST(PendingDestroyRecord, EveryFieldRequiredAndAnswerKeysSorted) {
  const std::string full =
      R"({"document_id":"doc","requested_by":"dev_a","approvals":["dev_a","dev_b"],)"
      R"("required":2,"requested_at":"2026-03-02T09:15:04Z"})";
  auto p = read_text(read_pending_destroy, full);
  ASSERT_TRUE(p.ok()) << p.error().describe();
  EXPECT_EQ(p->approvals, (std::vector<std::string>{"dev_a", "dev_b"}));
  EXPECT_EQ(pending_destroy_to_value(p.value()).dump(),
            R"({"approvals":["dev_a","dev_b"],"document_id":"doc",)"
            R"("requested_at":"2026-03-02T09:15:04Z","requested_by":"dev_a","required":2})");
  EXPECT_FALSE(read_text(read_pending_destroy,
                         R"({"document_id":"doc","requested_by":"a","approvals":["a"],)"
                         R"("requested_at":"2026-03-02T09:15:04Z"})")
                   .ok());
  EXPECT_FALSE(read_text(read_pending_destroy,
                         R"({"document_id":"doc","requested_by":"a","approvals":null,)"
                         R"("required":1,"requested_at":"2026-03-02T09:15:04Z"})")
                   .ok());
}

TEST(ServerConfigFile, DefaultsAndInvalidTexts) {
  struct Case {
    std::optional<std::string> text;
    ServerConfig expected;
  };
  // A fault discards the whole text, not just the bad field: two approvals followed by a second
  // object give the default of one. A leading byte order mark, a repeated key, a negative count
  // and 2.0 all count as faults. Zero approvals is a valid setting and is kept. The array form
  // fills fields by position and may be empty, so [] also gives the defaults, this time without a
  // fault. nullopt stands for a missing text.
  const Case cases[] = {
      {std::nullopt, {1, false}},
      {"{}", {1, false}},
      {R"({"require_signature":true})", {1, true}},
      {R"({"destroy_approvals_required":0})", {0, false}},
      {R"({"destroy_approvals_required":3,"require_signature":true,"other":[1]})", {3, true}},
      {"[3,true]", {3, true}},
      {"[]", {1, false}},
      {"\n{\"destroy_approvals_required\":2}\n", {2, false}},
      {"", {1, false}},
      {"\xEF\xBB\xBF{\"destroy_approvals_required\":2}", {1, false}},
      {"null", {1, false}},
      {R"({"destroy_approvals_required":-1})", {1, false}},
      {R"({"destroy_approvals_required":2.0})", {1, false}},
      {R"({"destroy_approvals_required":"2"})", {1, false}},
      {R"({"require_signature":true,"require_signature":true})", {1, false}},
      {R"({"destroy_approvals_required":2} {})", {1, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server_config_or_defaults(c.text), c.expected) << c.text.value_or("(missing)");
  EXPECT_EQ(server_config_to_value({0, true}).dump(),
            R"({"destroy_approvals_required":0,"require_signature":true})");
}

DocRec example_doc() {
  DocRec d;
  d.document_id = "doc_9f8e7d6c5b4a3928";
  d.label = "Quarterly report";
  d.sealed_document_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  d.state = "DESTROYED_KEY";
  // The values are positional and follow the key order of the policy object in kDocEntry, from
  // human_view_allowed to capture_guard. Five of the seven are bools, so a swapped pair still
  // compiles.
  d.policy = {true, false, "LOCKED", 300, true, false, true};
  d.policy_version = 2;
  d.groups = {1, 2};
  d.owner_device = "device_1122334455667788";
  d.registered_at = parse_rfc3339("2026-03-02T09:10:00.5Z").value();
  return d;
}

constexpr std::string_view kDocEntry = R"({
  "doc_9f8e7d6c5b4a3928": {
    "document_id": "doc_9f8e7d6c5b4a3928",
    "label": "Quarterly report",
    "sealed_document_digest": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "state": "DESTROYED_KEY",
    "policy": {
      "human_view_allowed": true,
      "ai_allowed": false,
      "post_ai_state": "LOCKED",
      "lease_seconds": 300,
      "progressive_disclosure": true,
      "native_edit_allowed": false,
      "capture_guard": true
    },
    "policy_version": 2,
    "k_policy_b64": null,
    "groups": [
      1,
      2
    ],
    "owner_device": "device_1122334455667788",
    "registered_at": "2026-03-02T09:10:00.500Z"
  }
})";

TEST(DocumentRecord, StoreEntryMatchesTheWorkedExampleAndReadsBack) {
  OrderedJson map = OrderedJson::object();
  map[example_doc().document_id] = doc_to_json(example_doc());
  EXPECT_EQ(to_pretty(map), kDocEntry);
  // The plain example covers k_policy_b64 written as null; this copy covers it written as a
  // string.
  DocRec with_share = example_doc();
  with_share.k_policy_b64 = "c2hhcmU=";
  for (const DocRec& d : {example_doc(), with_share}) {
    auto back = read_text(read_doc, to_pretty(doc_to_json(d)));
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(back.value(), d);
  }
}

TEST(DocumentRecord, ReaderRules) {
  const std::string full = to_compact(doc_to_json(example_doc()));
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    const auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
  };
  struct Case {
    std::string text;
    bool valid;
  };
  // Entries 1 and 9 are read again by index after the loop, so new cases belong at the end. Two
  // policy bools may be absent, yet null for capture_guard is refused. lease_seconds is signed and
  // takes -5, whereas policy_version refuses -1 and a group number refuses 4294967296, which is
  // 2^32.
  const Case cases[] = {
      {replace(R"("k_policy_b64":null,)", ""), true},
      {replace(R"("native_edit_allowed":false,"capture_guard":true)", R"("x":[])"), true},
      {replace(R"("capture_guard":true)", R"("capture_guard":null)"), false},
      {replace(R"("lease_seconds":300,)", ""), false},
      {replace(R"("lease_seconds":300)", R"("lease_seconds":-5)"), true},
      {replace(R"("lease_seconds":300)", R"("lease_seconds":"300")"), false},
      {replace(R"("policy_version":2)", R"("policy_version":-1)"), false},
      {replace(R"("policy_version":2)", R"("policy_version":1.5)"), false},
      {replace(R"("groups":[1,2])", R"("groups":[1,4294967296])"), false},
      {replace(R"("state":"DESTROYED_KEY")", R"("state":"locked","extra":{"a":null})"), true},
      {replace(R"("owner_device":"device_1122334455667788",)", ""), false},
      {replace(R"("label":"Quarterly report")", R"("label":"a","label":"a")"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(read_doc, c.text).ok(), c.valid) << c.text;

  // Absent policy bools read as false and are written as false.
  auto doc = read_text(read_doc, cases[1].text);
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->policy.capture_guard);
  EXPECT_NE(to_compact(doc_to_json(doc.value()))
                .find(R"("native_edit_allowed":false,"capture_guard":false)"),
            std::string::npos);
  EXPECT_EQ(read_text(read_doc, cases[9].text)->state, "locked");
}

// A document array needs all ten places, with null for an unset k_policy_b64; the last check drops
// registered_at and is refused. A policy array may stop after five or six elements, and the
// trailing bools it leaves out become false. Four elements are too few and eight too many.
TEST(DocumentRecord, ArrayForms) {
  const std::string doc_head = R"(["d","l","s","LOCKED",)";
  const std::string doc_tail = R"(,1,null,[],"o","2026-03-02T09:15:04Z"])";
  auto five = read_text(read_doc, doc_head + R"([true,false,"LOCKED",300,false])" + doc_tail);
  ASSERT_TRUE(five.ok()) << five.error().describe();
  EXPECT_FALSE(five->k_policy_b64.has_value());
  EXPECT_EQ(five->policy, (Policy{true, false, "LOCKED", 300, false, false, false}));
  auto six = read_text(read_policy, R"([true,false,"LOCKED",300,false,true])");
  ASSERT_TRUE(six.ok());
  EXPECT_TRUE(six->native_edit_allowed);
  EXPECT_FALSE(read_text(read_policy, R"([true,false,"LOCKED",300])").ok());
  EXPECT_FALSE(read_text(read_policy, R"([true,false,"LOCKED",300,false,true,true,true])").ok());
  EXPECT_FALSE(
      read_text(read_doc, R"(["d","l","s","LOCKED",[true,false,"LOCKED",300,false],1,null,[],"o"])")
          .ok());
}

// What a reader of a whole text says of it.
template <auto Reader>
std::string described(std::string_view text) {
  auto r = Reader(text);
  // The marker contains none of the expected fragments, so a text that is wrongly accepted fails
  // its case and shows up in the message.
  return r.ok() ? "<read>" : r.error().describe();
}

// Every file text of the server reports the first fault met while reading: a repeated key the
// moment it is read, a value by its rule as soon as its key is read.
TEST(RecordsFirstFault, EveryFileTextReportsTheFirstFaultInReadingOrder) {
  using Read = std::string (*)(std::string_view);
  // Wrapping each reader this way gives all three the same signature, text in and description out,
  // so one table can hold them.
  const Read config = described<read_server_config>;
  const Read audit = described<read_audit_line>;
  const Read store = described<read_store>;
  struct Case {
    const char* name;
    Read read;
    std::string text;
    std::string fragment;  // part of the description, its line included
  } cases[] = {
      {"config: repeated key before a syntax error", config,
       "{\"require_signature\":true,\n\"require_signature\":true,\n@@@",
       "duplicate field `require_signature` in struct ServerConfig at line 2"},
      {"config: wrong type in text order", config,
       "{\"require_signature\":1,\n\"destroy_approvals_required\":-1}",
       "`require_signature`: expected a boolean at line 1"},
      {"config: number beyond a double", config,
       "{\"x\":1e400,\n\"destroy_approvals_required\":1e400}",
       "`destroy_approvals_required`: expected u32 at line 2"},
      {"audit: time text before a syntax error", audit, "{\"at\":\"yesterday\",@@@",
       "invalid time for `at`"},
      {"audit: repeated optional key", audit, "{\"document_id\":null,\"document_id\":null,@@@",
       "duplicate field `document_id` in struct AuditEvent"},
      {"store: repeated member", store, "{\"devices\":{},\n\"devices\":{},@@@",
       "duplicate field `devices` in struct Store at line 2"},
      {"store: map of the wrong kind at once", store, "{\"devices\":[],@@@",
       "`devices`: expected an object at line 1"},
      {"store: repeated key inside a device", store,
       "{\"devices\":{\"d\":{\"device_id\":\"d\",\n\"device_id\":\"d\"}},@@@",
       "duplicate field `device_id` in struct DeviceRec at line 2"},
      {"store: document policy field before a later fault", store,
       "{\"documents\":{\"d\":{\"policy\":{\"ai_allowed\":\"yes\"}}},\n\"devices\":5}",
       "`ai_allowed`: expected a boolean at line 1"},
      {"store: document groups element", store, "{\"documents\":{\"d\":{\"groups\":[1,\n-3]}},@@@",
       "`groups`: expected u32 at line 2"},
      {"store: lease number beyond a double", store,
       "{\"leases\":{\"l\":{\"lease\":{\"max_sessions\":1e400},@@@",
       "`max_sessions`: expected u32"},
      {"store: checkpoint time in a session", store,
       "{\"sessions\":{\"s\":{\"checkpoints\":[{\"at\":\"later\"}],@@@", "invalid time for `at`"},
      {"store: receipt missing a field at its brace", store,
       "{\"receipts\":[{\"receipt\":{}},\n@@@", "missing field `receipt_id` in struct Receipt"},
      {"store: pending destroy approvals", store,
       "{\"pending_destroys\":{\"d\":{\"approvals\":[\"a\",1]}},@@@",
       "`approvals`: expected a string"},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    // Searches for a part because the description may say more than the fragment, such as the line
    // in cases that do not list one.
    EXPECT_NE(got.find(c.fragment), std::string::npos) << c.name << ": " << got;
  }
}

// Byte order puts ai_allowed first, while the store form of the same policy starts with
// human_view_allowed.
TEST(DocumentRecord, PolicyAnswerKeysInByteOrder) {
  EXPECT_EQ(policy_to_value(example_doc().policy).dump(),
            R"({"ai_allowed":false,"capture_guard":true,"human_view_allowed":true,)"
            R"("lease_seconds":300,"native_edit_allowed":false,"post_ai_state":"LOCKED",)"
            R"("progressive_disclosure":true})");
}

}  // namespace
}  // namespace vantrope::policy
