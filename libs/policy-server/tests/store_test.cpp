// The text of store.json: the empty store, a full round trip and the reader's rules.
#include <gtest/gtest.h>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {
namespace {

UtcTime at(std::string_view text) { return parse_rfc3339(text).value(); }

constexpr std::string_view kEmptyStore =
    "{\n"
    "  \"devices\": {},\n"
    "  \"documents\": {},\n"
    "  \"leases\": {},\n"
    "  \"sessions\": {},\n"
    "  \"receipts\": [],\n"
    "  \"pending_destroys\": {}\n"
    "}";

TEST(StoreFile, EmptyStoreIsEightLinesWithoutFinalLineBreak) {
  EXPECT_EQ(store_to_pretty_json(Store{}), kEmptyStore);
  auto back = read_store(kEmptyStore);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), Store{});
}

Store full_store() {
  Store s;
  s.devices["device_a"] = {"device_a", "lab PC", std::string(64, 'e'), "admin",
                           at("2026-03-02T09:00:00.1234567Z")};
  s.devices["device_b"] = {"device_b", "\xED\x95\x9C \"x\"", "ff", "member",
                           at("2026-03-02T09:00:01Z")};
  DocRec d;
  d.document_id = "doc_1";
  d.label = "Quarterly report";
  d.sealed_document_digest = "00ff";
  d.state = "OPEN_HUMAN";
  d.policy = {true, false, "LOCKED", 300, false, true, false};
  d.policy_version = 3;
  d.k_policy_b64 = "c2hhcmU=";
  d.groups = {2, 1, 2};
  d.owner_device = "device_a";
  d.registered_at = at("2026-03-02T09:10:00.5Z");
  s.documents[d.document_id] = d;
  Lease l{"lease_1",
          "doc_1",
          "device_a",
          "human_view",
          "conn",
          {2, 1, 2},
          at("2026-03-02T09:15:04.123456Z"),
          at("+12026-03-02T09:15:04.123456Z"),
          1,
          18446744073709551615u,
          "00112233445566778899aabbccddeeff"};
  s.leases[l.lease_id] = {l, 1, l.not_before};
  SessionRec open{
      "sess_1",    "doc_1", "lease_1", "human_view", "open", {}, at("2026-03-02T09:15:05Z"),
      std::nullopt};
  SessionRec done{
      "sess_2",
      "doc_1",
      "lease_2",
      "ai_process",
      "completed",
      {{1, "chunk", at("2026-03-02T09:15:06Z")}, {4294967295u, "", at("2026-03-02T09:15:07Z")}},
      at("2026-03-02T09:15:05Z"),
      at("2026-03-02T09:16:00Z")};
  s.sessions[open.session_id] = open;
  s.sessions[done.session_id] = done;
  Receipt r{"rcpt_1",
            "doc_1",
            "00ff",
            "sess_2",
            "ai_process",
            "conn",
            "model/1",
            {1, 3},
            "in",
            "out",
            "fp",
            at("2026-03-02T09:15:05Z"),
            at("2026-03-02T09:16:00Z"),
            "LOCKED"};
  s.receipts = {{r, "Ynl0ZXM=", "c2ln"}, {r, "b3RoZXI=", "c2ln"}};
  s.pending_destroys["doc_1"] = {"doc_1", "device_a", {"device_a"}, 2, at("2026-03-02T09:20:00Z")};
  return s;
}

TEST(StoreFile, RoundTripKeepsEveryRecordAndItsText) {
  const Store s = full_store();
  const std::string text = store_to_pretty_json(s);
  auto back = read_store(text);
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(store_to_pretty_json(back.value()), text);
  // The layout of nested records: entries four spaces in, their fields six, the lease eight.
  EXPECT_NE(text.find("\n    \"device_a\": {\n      \"device_id\": \"device_a\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n      \"lease\": {\n        \"lease_id\": \"lease_1\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"checkpoints\": [],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

std::string member(std::string_view key, std::string_view value) {
  return "\"" + std::string(key) + "\":" + std::string(value);
}

constexpr std::string_view kDevice =
    R"({"device_id":"device_a","device_name":"n","device_secret":"s","registered_at":"2026-03-02T09:00:00Z"})";

TEST(StoreFile, ReaderRules) {
  const std::string maps = R"("documents":{},"leases":{},"sessions":{},"receipts":[])";
  const std::string devices = member("devices", "{}");
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"without pending_destroys", "{" + devices + "," + maps + "}", true},
      {"final line break", "{" + devices + "," + maps + "}\n", true},
      {"text after the store", "{" + devices + "," + maps + "}\nx", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + devices + "," + maps + "}", false},
      {"devices twice", "{" + devices + "," + devices + "," + maps + "}", false},
      {"without receipts", "{" + devices + R"(,"documents":{},"leases":{},"sessions":{}})", false},
      {"extra member", "{" + devices + "," + maps + R"(,"extra":{"a":[1,{}]}})", true},
      {"pending_destroys null", "{" + devices + "," + maps + R"(,"pending_destroys":null})", false},
      {"map as an array", "{" + member("devices", "[]") + "," + maps + "}", false},
      {"device without secret",
       "{" +
           member(
               "devices",
               R"({"d":{"device_id":"d","device_name":"n","registered_at":"2026-03-02T09:00:00Z"}})") +
           "," + maps + "}",
       false},
      {"array form of five", R"([{},{},{},{},[]])", true},
      {"array form of six", R"([{},{},{},{},[],{}])", true},
      {"array form of four", R"([{},{},{},{}])", false},
      {"receipt missing a field",
       "{" + devices +
           R"(,"documents":{},"leases":{},"sessions":{},"receipts":[{"receipt_bytes_b64":"","signature_b64":""}]})",
       false},
      {"not JSON", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_store(c.text).ok(), c.valid) << c.name;
}

TEST(StoreFile, MapKeysAreTakenAsWrittenAndTheLaterEntryWins) {
  const std::string other = R"({"device_id":"device_a","device_name":"later","device_secret":"s2",)"
                            R"("registered_at":"2026-03-02T09:00:00Z","extra":1})";
  const std::string text =
      "{" +
      member("devices", "{" + member("device_a", kDevice) + "," + member("device_a", other) + "," +
                            member("elsewhere", kDevice) + "}") +
      R"(,"documents":{},"leases":{},"sessions":{},"receipts":[]})";
  auto s = read_store(text);
  ASSERT_TRUE(s.ok()) << s.error().describe();
  ASSERT_EQ(s->devices.size(), 2u);
  EXPECT_EQ(s->devices.at("device_a").device_name, "later");
  EXPECT_EQ(s->devices.at("elsewhere").device_id, "device_a");
  // The next rewrite leaves the extra member out and writes pending_destroys.
  const std::string rewritten = store_to_pretty_json(s.value());
  EXPECT_EQ(rewritten.find("extra"), std::string::npos);
  EXPECT_NE(rewritten.find("\"pending_destroys\": {}\n}"), std::string::npos);
}

}  // namespace
}  // namespace vantrope::policy
