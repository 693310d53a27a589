// The text of store.json: the empty store, a full round trip and the reader's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "store_fixture.hpp"
#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {
namespace {

using testing::at;
using testing::full_store;

// Writes stores out with store_to_pretty_json, reads them back with read_store, and compares both
// the records and the bytes. Short texts put together with member() probe what the reader accepts
// and which of two entries under one key it keeps; damaged texts check the line that an error
// names. The large store also goes through testing::read_store_in_pieces, and texts of a few
// devices through read_store_value over a parsed tree, and each way has to give an equal store.
// Every test builds its own input, so their order does not matter.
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
  // Compared byte for byte, so the order of members, the two-space indent and an empty map as {}
  // on one line are all part of the format.
  EXPECT_EQ(store_to_pretty_json(Store{}), kEmptyStore);
  auto back = read_store(kEmptyStore);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), Store{});
}

TEST(StoreFile, RoundTripKeepsEveryRecordAndItsText) {
  const Store s = full_store();
  const std::string text = store_to_pretty_json(s);
  auto back = read_store(text);
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a good
  // result.
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), s);
  // Equal records alone would not show a layout or an order of entries that changes from one write
  // to the next; equal text does.
  EXPECT_EQ(store_to_pretty_json(back.value()), text);
  // The layout of nested records: entries four spaces in, their fields six, the lease eight.
  EXPECT_NE(text.find("\n    \"device_a\": {\n      \"device_id\": \"device_a\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n      \"lease\": {\n        \"lease_id\": \"lease_1\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"checkpoints\": [],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

// Only the key gets quotes. The value goes in as raw JSON and nothing is escaped, so
// member("devices", "{}") gives "devices":{} and a string value has to bring its own quotes.
std::string member(std::string_view key, std::string_view value) {
  return "\"" + std::string(key) + "\":" + std::string(value);
}

// Holds no role, and the texts built from it must still be read, so a device record without one is
// accepted.
constexpr std::string_view kDevice =
    R"({"device_id":"device_a","device_name":"n","device_secret":"s","registered_at":"2026-03-02T09:00:00Z"})";

TEST(StoreFile, ReaderRules) {
  // Leaves out pending_destroys, which the first case shows to be valid, so a refused case built
  // on it fails for the one thing it changes.
  const std::string maps = R"("documents":{},"leases":{},"sessions":{},"receipts":[])";
  const std::string devices = member("devices", "{}");
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The array form goes by position: devices, documents, leases, sessions, receipts and then, if
  // present, pending_destroys. Five elements therefore pass and four lack the receipts. Leaving
  // pending_destroys out is accepted, but null in its place is not. In the byte-order mark case
  // the escape \xBF ends at the brace only because a brace is no hex digit; a letter from a to f
  // there would become part of it.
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

// A sound store is read without following positions; a faulty one is still reported where
// its fault stands, and a number beyond a double under an unknown member still reads.
TEST(StoreFile, AFaultIsReportedWhereItStands) {
  const std::string maps = R"("documents":{},"leases":{},"sessions":{},"receipts":[])";
  const std::string faulty = "{\n" + member("devices", "{}") + ",\n" +
                             R"("documents":{},"leases":{},"sessions":{},)" + "\n" +
                             R"(  "receipts":[{"receipt_bytes_b64":""}]})";
  auto refused = read_store(faulty);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().line, 4u) << refused.error().describe();
  EXPECT_GT(refused.error().column, 1u);

  auto overflow = read_store("{" + member("devices", "{}") + "," + maps + R"(,"extra":[1e400]})");
  EXPECT_TRUE(overflow.ok()) << overflow.error().describe();
}

// A store whose maps are long enough to be read in several pieces reads as it was written;
// a fault deep in one of them is still reported at its line.
TEST(StoreFile, ALargeStoreIsReadInPartsAndAFaultInItFoundWhereItStands) {
  Store s = full_store();
  testing::add_workspace_records(s);
  // Templates for the loop below. The fixtures must supply at least one lease and the session
  // sess_2, or begin() has nothing to point at and at() throws.
  const LeaseRec lease = s.leases.begin()->second;
  const SessionRec session = s.sessions.at("sess_2");
  // The numbers run from 100000 to 111999, six digits each, so the keys sort as text in the same
  // order as by number. Map key and record id are set from the same string and stay equal.
  for (int i = 0; i < 12000; ++i) {
    const std::string n = std::to_string(100000 + i);
    LeaseRec l = lease;
    l.lease.lease_id = "lease_" + n;
    s.leases[l.lease.lease_id] = l;
    SessionRec r = session;
    r.session_id = "sess_" + n;
    s.sessions[r.session_id] = r;
  }
  const std::string text = store_to_pretty_json(s);
  // Called directly, so the reading in pieces is checked by itself whichever way read_store takes
  // for this text.
  const auto in_pieces = testing::read_store_in_pieces(text);
  ASSERT_TRUE(in_pieces.has_value());
  EXPECT_EQ(*in_pieces, s);
  auto back = read_store(text);
  ASSERT_TRUE(back.ok()) << back.error().describe();
  EXPECT_EQ(back.value(), s);

  std::string faulty = text;
  const std::size_t at_fault = faulty.find("\"sess_110000\"");
  ASSERT_NE(at_fault, std::string::npos);
  // Searching from at_fault finds the first "completed" after that key rather than one in an
  // earlier session.
  const std::size_t state = faulty.find("\"completed\"", at_fault);
  // 11 is the length of "completed" with its two quotes. A bare 7 leaves the JSON well formed, so
  // the refusal comes from the record's rules and not from the syntax.
  faulty.replace(state, 11, "7");
  auto refused = read_store(faulty);
  ASSERT_FALSE(refused.ok());
  // Lines count from 1, hence the line breaks before the fault plus one. The replacement starts at
  // state and holds no line break, so the offset still fits.
  const auto line =
      static_cast<std::size_t>(std::count(faulty.begin(), faulty.begin() + state, '\n')) + 1;
  EXPECT_EQ(refused.error().line, line) << refused.error().describe();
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
  // Three entries leave two: the second device_a replaces the first, while elsewhere stays
  // although its record says device_a, as the key is not held against the record's id.
  ASSERT_EQ(s->devices.size(), 2u);
  EXPECT_EQ(s->devices.at("device_a").device_name, "later");
  EXPECT_EQ(s->devices.at("elsewhere").device_id, "device_a");
  // The next rewrite leaves the extra member out and writes pending_destroys.
  const std::string rewritten = store_to_pretty_json(s.value());
  EXPECT_EQ(rewritten.find("extra"), std::string::npos);
  // The closing brace in the pattern pins pending_destroys as the last member, which holds while
  // the store has no workspace records.
  EXPECT_NE(rewritten.find("\"pending_destroys\": {}\n}"), std::string::npos);
}

// Records are made as they are read; keys out of order, and a key given again after others,
// still keep the later record under each key, as the tree of the whole text did.
TEST(StoreFile, RecordsMadeWhileReadingMatchTheWholeTree) {
  const auto device = [](std::string_view name) {
    return R"({"device_id":"d","device_name":")" + std::string(name) +
           R"(","device_secret":"s","registered_at":"2026-03-02T09:00:00Z"})";
  };
  const std::string maps = R"("documents":{},"leases":{},"sessions":{},"receipts":[])";
  struct Case {
    const char* name;
    // A vector keeps the order and the repeats of the written text, which a map would lose.
    // Written as b=1, a=2, b=3, a=4, the entries must read as a=4 and b=3.
    std::vector<std::pair<std::string, std::string>> entries;  // key, device name
    std::map<std::string, std::string> read;
  } cases[] = {
      {"in order", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"out of order", {{"c", "1"}, {"a", "2"}, {"b", "3"}}, {{"a", "2"}, {"b", "3"}, {"c", "1"}}},
      {"again after a later key", {{"b", "1"}, {"c", "2"}, {"b", "3"}}, {{"b", "3"}, {"c", "2"}}},
      {"again after an earlier key",
       {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}},
       {{"a", "4"}, {"b", "3"}}},
      {"again at once", {{"a", "1"}, {"a", "2"}}, {{"a", "2"}}},
  };
  for (const Case& c : cases) {
    std::string entries;
    for (const auto& [key, name] : c.entries)
      entries += (entries.empty() ? "" : ",") + member(key, device(name));
    const std::string text = "{" + member("devices", "{" + entries + "}") + "," + maps + "}";
    auto s = read_store(text);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().describe();
    std::map<std::string, std::string> read;
    for (const auto& [key, rec] : s->devices) read[key] = rec.device_name;
    EXPECT_EQ(read, c.read) << c.name;
    // The reader of journal lines takes the whole tree: both make the same store.
    auto tree = json::parse_strict(text);
    ASSERT_TRUE(tree.ok());
    auto whole = read_store_value(*tree);
    ASSERT_TRUE(whole.ok()) << c.name;
    EXPECT_EQ(*whole, *s) << c.name;
  }
  // Every kind of record, in the array form of the store.
  Store full = full_store();
  testing::add_workspace_records(full);
  std::string array_form = "[";
  // The members have to keep their written order, because the array form knows them by position
  // alone; sorted by name, receipts would come before sessions.
  const OrderedJson members = OrderedJson::parse(store_to_pretty_json(full));
  for (const auto& item : members.items())
    array_form += (array_form.size() > 1 ? "," : "") + to_compact(item.value());
  array_form += "]";
  auto from_array = read_store(array_form);
  ASSERT_TRUE(from_array.ok()) << from_array.error().describe();
  EXPECT_EQ(*from_array, full);
}

}  // namespace
}  // namespace vantrope::policy
