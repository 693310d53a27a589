// Document registration, the document list and the document detail.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "server2_fixture.hpp"
#include "test_client.hpp"

namespace vantrope::policy::testing {
namespace {

// Registers documents, lists them and reads them back over HTTP, and compares the answers with the
// saved store and the audit log. Most tests act as a device registered at their start. The helper
// below counts the audit lines of one event, which shows that a refused request added none. The
// long-list test works the other way round: it writes a store to disk first, starts the server on
// it and compares the list with what was written, at rest and during changes. The last tests
// concern the request itself: the encoded path, the size of the body and a body that is ignored.
std::size_t count_events(const fs::path& folder, std::string_view event) {
  std::size_t n = 0;
  // The comparison yields a bool, which adds 0 or 1.
  for (const auto& line : audit_lines(folder)) n += line["event"] == event;
  return n;
}

TEST(ServerDocuments, RegistrationStoresThePolicyWithAiSwitchedOff) {
  TestServer server;
  const Client client = server.client();
  // Takes the admin role as the first device, so that the document below is registered by a plain
  // member.
  client.register_device("admin");
  const Device member = client.register_device("member");

  auto body = document_body("doc_1");
  // Unsorted and with a repeated value, so that sorting or dropping duplicates would show in the
  // answer.
  body["groups"] = {3, 1, 1};
  // This and post_ai_state are the values the server must replace: the detail below answers false
  // and "LOCKED".
  body["policy"]["ai_allowed"] = true;
  body["policy"]["post_ai_state"] = "CONSUMED";
  // A negative number is stored as sent, without being clamped or refused.
  body["policy"]["lease_seconds"] = -5;
  body["policy"]["capture_guard"] = true;
  const Reply registered = client.post("/v1/documents/register", body.dump(), &member);
  ASSERT_EQ(registered.status, 200u) << registered.body;
  EXPECT_EQ(registered.body, R"({"ok":true,"state":"LOCKED"})");

  const Reply detail = client.get("/v1/documents/doc_1", &member);
  ASSERT_EQ(detail.status, 200u);
  const auto doc = detail.json();
  // Eight members are compared below; the ninth is registered_at, which the list must repeat
  // unchanged.
  EXPECT_EQ(doc.size(), 9u);
  EXPECT_EQ(doc["document_id"], "doc_1");
  EXPECT_EQ(doc["label"], "Quarterly report");
  EXPECT_EQ(doc["groups"], nlohmann::json({3, 1, 1}));
  EXPECT_EQ(doc["key_share_present"], true);
  EXPECT_EQ(doc["policy_version"], 1);
  EXPECT_EQ(doc["state"], "LOCKED");
  EXPECT_EQ(doc["sealed_document_digest"], std::string(64, 'a'));
  EXPECT_EQ(doc["policy"], nlohmann::json({{"ai_allowed", false},
                                           {"capture_guard", true},
                                           {"human_view_allowed", true},
                                           {"lease_seconds", -5},
                                           {"native_edit_allowed", false},
                                           {"post_ai_state", "LOCKED"},
                                           {"progressive_disclosure", false}}));
  // Neither the share nor the owner is ever answered; both are on disk.
  EXPECT_EQ(detail.body.find("k_policy_b64"), std::string::npos);
  EXPECT_EQ(detail.body.find("owner_device"), std::string::npos);
  const std::string stored = saved_text(server.folder());
  EXPECT_NE(stored.find("\"owner_device\": \"" + member.id + "\""), std::string::npos);
  EXPECT_NE(stored.find("\"k_policy_b64\": \"AAECAwQFBgcICQoLDA0ODw==\""), std::string::npos);

  const Reply list = client.get("/v1/documents", &member);
  ASSERT_EQ(list.status, 200u);
  // auto makes a copy here, so the array outlives the temporary that json() returns.
  const auto summaries = list.json()["documents"];
  ASSERT_EQ(summaries.size(), 1u);
  // The whole object is compared, so a summary may have these five members and no more.
  EXPECT_EQ(summaries[0], nlohmann::json({{"document_id", "doc_1"},
                                          {"key_share_present", true},
                                          {"label", "Quarterly report"},
                                          {"registered_at", doc["registered_at"]},
                                          {"state", "LOCKED"}}));

  const auto lines = audit_lines(server.folder());
  ASSERT_FALSE(lines.empty());
  // The last line is still the registration, so reading the detail and the list wrote no audit
  // line of its own.
  EXPECT_EQ(lines.back()["event"], "document_registered");
  EXPECT_EQ(lines.back()["document_id"], "doc_1");
  EXPECT_EQ(lines.back()["device_id"], member.id);
  // The log's word for the state differs from the "LOCKED" that the API answers.
  EXPECT_EQ(lines.back()["detail"], "LOCKED_AT_REST");
}

TEST(ServerDocuments, SecondRegistrationOfAnIdIsRefusedAndChangesNothing) {
  TestServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin");
  const Device member = client.register_device("member");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &admin).status,
            200u);
  // Kept as text, so a change to any answered field by the refused request would show.
  const std::string before = client.get("/v1/documents/doc_1", &admin).body;

  auto again = document_body("doc_1");
  again["label"] = "Another";
  // Comes from another device and with another label, so the refusal depends on the id and not on
  // who asks.
  const Reply refused = client.post("/v1/documents/register", again.dump(), &member);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.error(), "이미 등록된 문서입니다");
  EXPECT_EQ(client.get("/v1/documents/doc_1", &admin).body, before);
  EXPECT_EQ(count_events(server.folder(), "document_registered"), 1u);
}

// Each row breaks one stage, except the second, which breaks both the body and the credentials to
// show which is looked at first.
TEST(ServerDocuments, RefusalsComeFromTheRightStage) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  // Has the form of an issued id, so it must be refused for being unknown and not for its shape.
  Device stranger{"device_0000000000000000", std::string(64, '0'), ""};
  // Sends the id and the secret itself in place of a signature. The "unknown detail" row shows
  // that this passes the device check, as it gets as far as the 404.
  const auto unsigned_as = [](const Device& d) {
    return Headers{{"x-device-id", d.id}, {"x-device-secret", d.secret}};
  };
  const std::string good = document_body("doc_1").dump();
  // body_start is a prefix because some answers go on with a parser's own words, which the test
  // does not pin down.
  struct Case {
    std::string name;
    Call call;
    unsigned status;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"unknown device",
       {"POST", "/v1/documents/register", good, "application/json", unsigned_as(stranger)},
       401,
       R"({"error":"장치 인증 실패"})"},
      // The body is read before the caller is checked.
      {"malformed body and wrong secret",
       {"POST", "/v1/documents/register", "{", "application/json", unsigned_as(stranger)},
       400,
       "Failed to parse the request body as JSON: "},
      {"text/plain",
       {"POST", "/v1/documents/register", good, "text/plain", unsigned_as(device)},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type",
       {"POST", "/v1/documents/register", good, std::nullopt, unsigned_as(device)},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"missing policy",
       {"POST", "/v1/documents/register",
        R"({"document_id":"d","label":"l","sealed_document_digest":"x","k_policy_b64":"","groups":[]})",
        "application/json", unsigned_as(device)},
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {"a group beyond a double",
       {"POST", "/v1/documents/register",
        R"({"document_id":"d","label":"l","sealed_document_digest":"x","k_policy_b64":"",)"
        R"("groups":[1e400],"policy":[true,false,"LOCKED",300,false]})",
        "application/json", unsigned_as(device)},
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {"unknown detail",
       {"GET", "/v1/documents/nothing", std::nullopt, std::nullopt, unsigned_as(device)},
       404,
       R"({"error":"문서 없음"})"},
      {"id that is not UTF-8",
       {"GET", "/v1/documents/%ff", std::nullopt, std::nullopt, unsigned_as(device)},
       400,
       "Invalid path parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = client.send(c.call);
    EXPECT_EQ(reply.status, c.status);
    // With a start position of 0, rfind matches at the very beginning or not at all.
    EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << reply.body;
  }
  // Checked after all the rows: no refusal may have stored a document or logged a registration.
  EXPECT_EQ(client.get("/v1/documents", &device).body, R"({"documents":[]})");
  EXPECT_EQ(count_events(server.folder(), "document_registered"), 0u);
}

// A list longer than the documents one hold looks at: every document once, in the order of
// the table's keys, with the fields its record holds, also while documents are registered and
// change state meanwhile.
TEST(ServerDocuments, ALongListHasEveryDocumentOnceInTheOrderOfTheTable) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  Store seeded;
  const DeviceRec admin = device_rec("device_admin", "admin");
  add(seeded, admin);
  // The fixed seed gives the same ids and states in every run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::string> states = {"LOCKED", "REVOKED", "TAMPERED", "DESTROYED_KEY"};
  for (int i = 0; i < 700; ++i) {
    // Numbers may be drawn twice and are not padded, so neither the count nor the order is worked
    // out by hand: the expected list is read back from the seeded table.
    const std::string id = "doc_" + std::to_string(random() % 1000000);
    add(seeded, doc_rec(id, states[random() % states.size()], admin.device_id));
  }
  add(seeded, doc_rec("", "LOCKED", admin.device_id));
  // Filed under a key that is not its id: listed where its key goes.
  seeded.documents["doc_500000"] = doc_rec("misfiled", "LOCKED", admin.device_id);
  // The file has to be in place before the server starts, since the server gets these documents by
  // loading it.
  seed(folder, seeded);
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& [key, doc] : seeded.documents)
    expected.push_back({{"document_id", doc.document_id},
                        {"key_share_present", doc.k_policy_b64.has_value()},
                        {"label", doc.label},
                        {"registered_at", time_text(doc.registered_at)},
                        {"state", doc.state}});

  TestServer server(folder);
  const Client client = server.client();
  const Device as = as_device(admin);
  // Nothing else is running yet, so this list has to match completely, without extra documents.
  const Reply quiet = client.get("/v1/documents", &as);
  ASSERT_EQ(quiet.status, 200u);
  EXPECT_EQ(quiet.json()["documents"], expected);

  // New documents come under keys before, among and after the others; a lock and a revocation
  // change their states. Each list then holds every seeded document once, in order, and new ones at
  // most once.
  std::atomic<bool> done{false};
  std::thread changes([&] {
    for (int i = 0; i < 60; ++i) {
      // i = 0, 1, 2 give "a0", "doc_51" and "z2". As the seed is fixed, whether a "doc_5…" id
      // meets a seeded one does not vary between runs.
      const std::string id = (i % 3 == 0 ? "a" : i % 3 == 1 ? "doc_5" : "z") + std::to_string(i);
      EXPECT_EQ(client.post("/v1/documents/register", document_body(id).dump(), &as).status, 200u);
      // An odd i revokes the new document and an even i locks it. The seeded documents are never
      // touched, so their expected summaries stay valid.
      EXPECT_EQ(
          client.post("/v1/documents/" + id + (i % 2 ? "/revoke" : "/lock"), "{}", &as).status,
          200u);
    }
    done = true;
  });
  int lists = 0;
  // Goes on until the changes are finished, and makes at least three lists even if they finish
  // early.
  while (!done || lists < 3) {
    const Reply reply = client.get("/v1/documents", &as);
    ASSERT_EQ(reply.status, 200u);
    std::set<std::string> distinct;
    std::size_t next = 0;
    const nlohmann::json answer = reply.json();
    for (const auto& summary : answer["documents"]) {
      const std::string id = summary["document_id"];
      EXPECT_TRUE(distinct.insert(id).second) << id << " listed twice";
      // Follows the expected list through the answer and passes over new documents. With A, B
      // expected and A, n, B answered, next goes 0, 1, 1, 2. For B, A it would stop at 1 and fail
      // the check below.
      if (next < expected.size() && summary == expected[next]) ++next;
    }
    EXPECT_EQ(next, expected.size()) << "a seeded document is missing or out of order";
    ++lists;
  }
  changes.join();
}

TEST(ServerDocuments, PathParameterIsPercentDecoded) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("문서 1").dump(), &device).status,
            200u);
  // The six escaped bytes are the UTF-8 form of the two syllables, and %20 is the space. Without
  // decoding, the path would name a different id and get a 404.
  const Reply reply = client.get("/v1/documents/%EB%AC%B8%EC%84%9C%201", &device);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.json()["document_id"], "문서 1");
}

TEST(ServerDocuments, BodyLimitIsTwoMebibytes) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  // Padded in a member that names no field: a device name has a bound of its own.
  const auto body_of_size = [](std::size_t size) {
    // The frame takes 6 + 21 = 27 characters, so a size of 100 gets 73 of padding. A size below 27
    // would make the unsigned subtraction wrap.
    const std::string head = R"({"x":")", tail = R"(","device_name":"pc"})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The limit itself still passes; the next call is one byte over it.
  EXPECT_EQ(client.post("/v1/devices/register", body_of_size(kBodyLimit)).status, 200u);
  const Reply over = client.post("/v1/devices/register", body_of_size(kBodyLimit + 1));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
  // A larger body is drained after the answer, so that no reset destroys the answer.
  EXPECT_EQ(client.post("/v1/devices/register", body_of_size(3 * kBodyLimit)).status, 413u);
}

TEST(ServerDocuments, RouteWithoutBodyNeverLooksAtIt) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  // No content type, a wrong one and the right one must all make no difference. A route that read
  // this body would answer 415 or 400, so the 404 for the session shows that the handler was
  // reached without it.
  for (const auto& content_type :
       std::vector<std::optional<std::string>>{std::nullopt, "text/plain", "application/json"}) {
    Call call{"POST", "/v1/sessions/none/close", "not json {", content_type,
              signed_headers(device, "POST", "/v1/sessions/none/close")};
    const Reply reply = client.send(call);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.error(), "알 수 없는 세션");
  }
}

}  // namespace
}  // namespace vantrope::policy::testing
