// The audit route against the real server, over audit logs that the tests write: line endings,
// lines that are no event, the whole-file UTF-8 rule and the document filter.
#include <gtest/gtest.h>

#include "server2_fixture.hpp"
#include "vantrope/policy-server/messages.hpp"

namespace vantrope::policy::testing {
namespace {

// Most tests write exact bytes into the log while the server is already running, then query the
// audit route and compare which lines came back. Each line carries a detail that serves as its
// name, so an expected result is just a list of names in file order. The last test turns this
// round and lets the server write the log itself through its document routes.
const DeviceRec kDevice = device_rec("device_a000000000000001", "member");

// One line in the writer's form; the detail names the line in the expectations.
std::string line(std::string_view detail, std::optional<std::string_view> document_id = "doc-a",
                 std::string_view event = "fuse_locked") {
  // The ordered type keeps the fields as inserted, which is not the alphabetical order of the
  // answers.
  nlohmann::ordered_json value;
  value["at"] = "2026-03-02T09:15:04.250Z";
  value["event"] = event;
  // An absent id becomes JSON null, which the filter treats differently from an empty string.
  value["document_id"] = document_id ? nlohmann::ordered_json(*document_id) : nullptr;
  value["device_id"] = kDevice.device_id;
  value["detail"] = detail;
  return value.dump();
}

class AuditQueries : public ::testing::Test {
 protected:
  // Only the device is seeded, since the queries must be authenticated; the tests bring the log
  // themselves.
  void SetUp() override {
    Store store;
    add(store, kDevice);
    seed(folder_, store);
    server_ = std::make_unique<TestServer>(folder_);
  }

  // Each call replaces the whole log, so the cases of a test do not add up.
  void write_log(std::string_view text) { write_text(folder_ / kAuditFile, text); }

  // The details of the answered events, in answer order.
  std::vector<std::string> details(std::string_view query = "") {
    std::vector<std::string> out;
    // The query goes out as given, with its leading question mark and any percent escapes.
    for (const auto& event : audit_events(server_->client(), device_, query))
      out.push_back(event["detail"]);
    return out;
  }

  // Must stay ahead of the folder and the server: the path is built from it, and it has to outlive
  // the server.
  TempDir temp_;
  fs::path folder_ = temp_.path() / "policy-server";
  std::unique_ptr<TestServer> server_;
  const Device device_ = as_device(kDevice);
};

using Details = std::vector<std::string>;

TEST_F(AuditQueries, LinesThatAreNoEventAreLeftOut) {
  const std::string one = line("one"), two = line("two"), three = line("three");
  std::string bad_byte = line("t~wo");
  // The byte is put in after serialising because the JSON library refuses to dump text that is not
  // UTF-8. 0xFF never occurs in UTF-8, and the tilde marks a single place to replace.
  bad_byte[bad_byte.find('~')] = '\xFF';
  struct Case {
    std::string_view name;
    std::string log;
    Details expected;
  };
  // A malformed line costs only itself, but one invalid byte empties the whole answer, good lines
  // included. Blanks after the object are tolerated and other text is not. A repeated field
  // rejects the line even when both values agree, while missing ids do not. An array is read by
  // position as at, event, document_id, device_id and detail. A byte-order mark spoils the first
  // line only, being valid UTF-8 but not JSON.
  const Case cases[] = {
      {"LF", one + "\n" + two + "\n" + three + "\n", {"one", "two", "three"}},
      {"CR LF", one + "\r\n" + two + "\r\n" + three + "\r\n", {"one", "two", "three"}},
      {"mixed endings, no final line feed",
       one + "\r\n" + two + "\n" + three,
       {"one", "two", "three"}},
      {"blank line, empty object, cut-off line",
       one + "\n\n{}\n" + two + "\n" + three.substr(0, 30) + "\n",
       {"one", "two"}},
      {"text after the object", one + " x\n" + two + " \t\n", {"two"}},
      {"a field named twice",
       R"({"at":"2026-03-02T09:15:04Z","event":"e","event":"e","detail":"d"})"
       "\n" +
           two + "\n",
       {"two"}},
      {"array form and a line without ids",
       R"(["2026-03-02T09:15:04Z","revoked","doc-a",null,"array"])"
       "\n"
       R"({"at":"2026-03-02T09:15:04Z","event":"device_registered","detail":"bare"})",
       {"array", "bare"}},
      {"byte-order mark before the first line", "\xEF\xBB\xBF" + one + "\n" + two + "\n", {"two"}},
      {"one byte that is not UTF-8", one + "\n" + bad_byte + "\n" + three + "\n", {}},
      {"a lone continuation byte at the end", one + "\n\x80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.log);
    EXPECT_EQ(details(), c.expected);
  }
  // A log that does not exist is answered as an empty list, not as an error.
  fs::remove(folder_ / kAuditFile);
  EXPECT_EQ(server_->client().get("/v1/audit", &device_).body, R"({"events":[]})");
}

TEST_F(AuditQueries, TheFilterKeepsExactlyOneDocumentInFileOrder) {
  write_log(line("registered", std::nullopt, "device_registered") + "\n" + line("a1") + "\n" +
            line("b1", "doc-b") + "\n" + line("empty", "") + "\n" + line("a2") + "\n" +
            line("upper", "DOC-A") + "\n");
  struct Case {
    std::string_view query;
    Details expected;
  };
  // The value is percent-decoded, so %2D matches the hyphen, and then compared with regard to
  // case. An empty value, with or without the equals sign, is still a filter: it finds the line
  // whose id is "" but not the one whose id is null. Unknown parameters are ignored, so a misspelt
  // name filters nothing.
  const Case cases[] = {
      {"", {"registered", "a1", "b1", "empty", "a2", "upper"}},
      {"?document_id=doc-a", {"a1", "a2"}},
      {"?document_id=doc%2Da&other=1", {"a1", "a2"}},
      {"?document_id=DOC-A", {"upper"}},
      {"?document_id=Doc-a", {}},
      {"?document_id=", {"empty"}},
      {"?document_id", {"empty"}},
      {"?documentid=doc-a", {"registered", "a1", "b1", "empty", "a2", "upper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(details(c.query), c.expected);
  }
}

TEST_F(AuditQueries, EventsAreAnsweredWithSortedKeysAndNullIds) {
  write_log(line("lab PC", std::nullopt, "device_registered") + "\n");
  // line() writes event second and detail last; the answer has them in alphabetical order, with
  // the absent document id kept as null.
  EXPECT_EQ(server_->client().get("/v1/audit", &device_).body,
            R"({"events":[{"at":"2026-03-02T09:15:04.250Z","detail":"lab PC","device_id":")" +
                kDevice.device_id + R"(","document_id":null,"event":"device_registered"}]})");
}

TEST_F(AuditQueries, RefusalsComeBeforeTheLogIsRead) {
  write_log(line("a1") + "\n");
  // Both values are the same, so it is the repetition itself that is refused, and with plain text
  // instead of a JSON error.
  const Reply repeated =
      server_->client().get("/v1/audit?document_id=doc-a&document_id=doc-a", &device_);
  EXPECT_EQ(repeated.status, 400u);
  EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `document_id`");
  EXPECT_EQ(repeated.header("content-type"), kPlainTextContentType);

  const Reply anonymous = server_->client().get("/v1/audit");
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.error(), msg::kAuthFailed);
}

TEST_F(AuditQueries, LinesTheServerAppendsReadBack) {
  const Client client = server_->client();
  ASSERT_EQ(
      client.post("/v1/documents/register", document_body("doc-live").dump(), &device_).status,
      200u);
  // The detail contains quotes and a line feed. It has to be escaped in the log, since a raw line
  // feed would split the event into two lines that are no event.
  ASSERT_EQ(client
                .post("/v1/documents/doc-live/report-tamper",
                      R"({"detail":"copy \"A\"\n differs"})", &device_)
                .status,
            200u);
  const auto events = document_events(client, device_, "doc-live");
  // Asserted first because the checks below index both events, which stand in the order of the two
  // requests.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "document_registered");
  EXPECT_EQ(events[1]["event"], "tamper_reported");
  EXPECT_EQ(events[1]["detail"], "copy \"A\"\n differs");
  EXPECT_EQ(events[1]["device_id"], device_.id);
}

}  // namespace
}  // namespace vantrope::policy::testing
