// What the cloud server stops keeping as time passes: leases that ended and whose sessions are
// closed, and closed sessions past their retention, dropped through the journal so that a
// restart, or a crash, keeps them dropped, their ids kept taken; the audit log keeps their
// history. And an audit answer holds the newest events, whatever the log's length and whatever
// its lines hold.
#include <algorithm>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "cloud_access.hpp"
#include "cloud_fixture.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/testing/process_status.hpp"

namespace vantrope::cloud::testing {
namespace {

using vantrope::testing::kInstrumented;
using vantrope::testing::status_bytes;
using vantrope::testing::status_number;

UtcTime days_ago(double days) {
  return UtcTime::from_unix(UtcTime::now().seconds - static_cast<std::int64_t>(days * 86400));
}

void write_config(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / std::string(policy::kConfigFile), std::ios::binary) << text;
}

TEST(CloudRetention, TheRetentionIsReadFromTheServersConfig) {
  const struct {
    const char* config;  // nullptr: no config.json
    std::int64_t seconds;
  } cases[] = {
      {nullptr, 30 * 86400},
      {R"({"require_signature": true})", 30 * 86400},
      {R"({"closed_session_retention_days": 2})", 2 * 86400},
      {R"({"closed_session_retention_days": 0})", 0},
      {R"({"closed_session_retention_days": -1})", 30 * 86400},
      {R"({"closed_session_retention_days": "7"})", 30 * 86400},
      {R"({"closed_session_retention_days": 1.5})", 30 * 86400},
      {"not json", 30 * 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no config.json");
    const vantrope::testing::TempDir folder;
    if (c.config) write_config(folder.path(), c.config);
    EXPECT_EQ(read_retention(folder.path()).closed_session_seconds, c.seconds);
  }
}

TEST(CloudRetention, PastLeasesAndSessionsLeaveTheStoreAndTheLogKeepsTheirHistory) {
  auto folder = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
  write_config(folder->path() / "cloud-server", R"({"closed_session_retention_days": 2})");
  auto server = std::make_unique<CloudServer>(folder);
  const Client client = server->client();
  const Device admin = client.register_device("admin-pc");
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
  const auto lease = [&] {
    const Reply reply =
        client.post(admin, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.value()["lease"]["lease_id"].get<std::string>();
  };
  const auto view = [&](const std::string& session, bool close) {
    const std::string id = lease();
    EXPECT_EQ(client
                  .post(admin, "/v1/sessions/" + session + "/open",
                        {{"lease_id", id}, {"purpose", "human_view"}})
                  .status,
              200u);
    if (close) {
      EXPECT_EQ(client.post(admin, "/v1/sessions/" + session + "/close", {}).status, 200u);
    }
    return id;
  };
  const std::string old_view = view("sess_old", true);
  const std::string recent_view = view("sess_recent", true);
  const std::string old_unused = lease();
  const std::string recent_unused = lease();
  const std::string open_view = view("sess_open", false);

  // Time passes: each record gets the age that the case names.
  const struct {
    std::string lease;
    std::optional<std::string> session;
    UtcTime lease_end;
    UtcTime closed;
    bool lease_kept;
    bool session_kept;
  } cases[] = {
      {old_view, "sess_old", days_ago(3), days_ago(3), false, false},
      {recent_view, "sess_recent", days_ago(3), days_ago(1), false, true},
      {old_unused, std::nullopt, days_ago(3), {}, false, false},
      {recent_unused, std::nullopt, days_ago(0.5), {}, true, false},
      // A view that its device left open long ago keeps its lease, which its end is told by.
      {open_view, "sess_open", days_ago(3), {}, true, true},
  };
  server->change_store([&](policy::Store& store) {
    for (const auto& c : cases) {
      store.leases.at(c.lease).lease.expires_at = c.lease_end;
      if (c.session && store.sessions.at(*c.session).closed_at)
        store.sessions.at(*c.session).closed_at = c.closed;
    }
  });

  const auto check = [&](const policy::Store& store) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.lease);
      EXPECT_EQ(store.leases.contains(c.lease), c.lease_kept);
      if (c.session) {
        EXPECT_EQ(store.sessions.contains(*c.session), c.session_kept);
      }
    }
    EXPECT_TRUE(store.documents.contains("doc_1"));
  };
  // A sweep at work, as a crash would leave the folder; then one at the next start.
  const auto& access = dynamic_cast<const CloudAccess&>(*server->state().access);
  EXPECT_EQ(drop_past_records(server->state(), access.sweep().retention(), UtcTime::now()), 4u);
  {
    auto on_disk = policy::read_saved_store(server->folder());
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    check(*on_disk);
  }
  server.reset();
  server = std::make_unique<CloudServer>(folder);
  {
    auto on_disk = policy::read_saved_store(server->folder());
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    check(*on_disk);
  }
  // The log still tells of every view.
  const json events = server->client().get(admin, "/v1/audit?document_id=doc_1").value()["events"];
  std::set<std::string> opened;
  for (const json& event : events)
    if (event["event"] == "human_view_opened") opened.insert(event["detail"].get<std::string>());
  EXPECT_EQ(opened.size(), 3u) << events.dump();
}

// Once the sweep has dropped a closed session, its id still cannot open a view: not before a
// restart, not after one, and not from a folder whose store.json was written whole since.
TEST(CloudRetention, TheIdOfADroppedSessionIsNeverGivenAgain) {
  auto folder = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
  write_config(folder->path() / "cloud-server", R"({"closed_session_retention_days": 2})");
  auto server = std::make_unique<CloudServer>(folder);
  const Device admin = server->client().register_device("admin-pc");
  ASSERT_EQ(server->client().post(admin, "/v1/documents/register", document_body("doc_1")).status,
            200u);
  const auto open = [&](const std::string& session) {
    const Client client = server->client();
    const Reply lease =
        client.post(admin, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
    EXPECT_EQ(lease.status, 200u) << lease.body;
    return client.post(
        admin, "/v1/sessions/" + session + "/open",
        {{"lease_id", lease.value()["lease"]["lease_id"]}, {"purpose", "human_view"}});
  };
  ASSERT_EQ(open("sess_old").status, 200u);
  ASSERT_EQ(server->client().post(admin, "/v1/sessions/sess_old/close", {}).status, 200u);
  server->change_store(
      [](policy::Store& store) { store.sessions.at("sess_old").closed_at = days_ago(3); });
  const auto& access = dynamic_cast<const CloudAccess&>(*server->state().access);
  ASSERT_EQ(drop_past_records(server->state(), access.sweep().retention(), UtcTime::now()), 1u);

  const auto refused = [&](const char* when) {
    SCOPED_TRACE(when);
    const Reply again = open("sess_old");
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.error(), policy::msg::kSessionIdTaken);
    auto on_disk = policy::read_saved_store(server->folder());
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_FALSE(on_disk->sessions.contains("sess_old"));
    ASSERT_TRUE(on_disk->dropped_sessions.contains("sess_old"));
    EXPECT_EQ(on_disk->dropped_sessions.at("sess_old").document_id, "doc_1");
  };
  refused("in the journal");
  server.reset();
  server = std::make_unique<CloudServer>(folder);
  refused("after a restart");
  // Every change from here on rewrites store.json whole.
  policy::testing::set_journal_limit(server->state(), 1);
  ASSERT_EQ(open("sess_new").status, 200u);
  server.reset();
  server = std::make_unique<CloudServer>(folder);
  EXPECT_NE(vantrope::testing::read_text(server->folder() / policy::kStoreFile)
                .find(R"("dropped_sessions": {
    "sess_old": "doc_1"
  })"),
            std::string::npos);
  refused("in store.json");
  // One view under the id in the log.
  std::size_t opened = 0;
  const json events = server->client().get(admin, "/v1/audit?document_id=doc_1").value()["events"];
  for (const json& event : events)
    if (event["event"] == "human_view_opened" && event["detail"] == "session=sess_old") ++opened;
  EXPECT_EQ(opened, 1u);
}

// About 200 MiB of another workspace's history in the log, written straight into it before
// the server starts, as a server that ran long would have left it. The administrator of a
// workspace with a few events gets exactly those, in file order, the one after the history
// too; the other workspace's administrator gets the newest 1,000 of its own, of its document
// alone when it asks; nobody gets another workspace's.
TEST(CloudAudit, AnAnswerAmongAnotherWorkspacesLongHistoryHoldsWhatTheCallerMaySee) {
  auto folder = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
  auto server = std::make_unique<CloudServer>(folder);
  // Each event of an answer as its name and its document.
  using Events = std::vector<std::string>;
  const auto events_of = [&](const Device& device, const std::string& path) {
    const Reply reply = server->client().get(device, path);
    EXPECT_EQ(reply.status, 200u) << reply.body.substr(0, 200);
    const json answer = reply.value();
    Events found;
    for (const json& event : answer["events"])
      found.push_back(event["event"].get<std::string>() + " " +
                      (event["document_id"].is_string() ? event["document_id"].get<std::string>()
                                                        : std::string("-")));
    return found;
  };
  Device a, b, c;
  Events a_before, c_before;
  {
    const Client client = server->client();
    a = client.register_device("a-pc");
    b = client.register_device("b-pc");
    c = client.register_device("c-pc");
    for (const auto& [device, id] : {std::pair{a, "doc_a"}, {b, "doc_b"}, {c, "doc_c"}})
      ASSERT_EQ(client.post(device, "/v1/documents/register", document_body(id)).status, 200u);
    a_before = events_of(a, "/v1/audit");
    c_before = events_of(c, "/v1/audit");
    ASSERT_FALSE(a_before.empty());
  }
  server.reset();

  // Workspace B's history: searches of its document, and now and then an event of its device
  // alone; the number of each is in its detail.
  constexpr int kHistory = 1'000'000;
  const auto is_device_line = [](int n) { return n % 10 == 9; };
  {
    std::ofstream log(folder->path() / "cloud-server" / std::string(policy::kAuditFile),
                      std::ios::binary | std::ios::app);
    const std::string search_start =
        R"({"at":"2026-03-01T09:00:00.123456789Z","event":"viewer_search","document_id":"doc_b",)"
        R"("device_id":")" +
        b.id + R"(","detail":"session=sess_0123456789abcdef query_fp=)" + std::string(32, 'f') +
        " hits=12 pages=[1, 2, 3, 5, 8, 13, 21, 34] n=";
    const std::string device_start =
        R"({"at":"2026-03-01T09:00:00.123456789Z","event":"workspace_note","document_id":null,)"
        R"("device_id":")" +
        b.id + R"(","detail":"n=)";
    std::string chunk;
    for (int n = 0; n < kHistory; ++n) {
      chunk += is_device_line(n) ? device_start : search_start;
      chunk += std::to_string(n);
      chunk += "\"}\n";
      if (chunk.size() > (8u << 20)) {
        log << chunk;
        chunk.clear();
      }
    }
    log << chunk;
  }
  EXPECT_GT(fs::file_size(folder->path() / "cloud-server" / std::string(policy::kAuditFile)),
            std::uintmax_t{190} << 20);

  server = std::make_unique<CloudServer>(folder);
  const Client client = server->client();
  ASSERT_EQ(client.post(a, "/v1/documents/doc_a/lock", json::object()).status, 200u);
  Events a_now = a_before;
  a_now.push_back("fuse_locked doc_a");
  EXPECT_EQ(events_of(a, "/v1/audit"), a_now);
  EXPECT_EQ(events_of(a, "/v1/audit?document_id=doc_a"),
            (Events{"document_registered doc_a", "fuse_locked doc_a"}));
  EXPECT_EQ(events_of(a, "/v1/audit?document_id=doc_b"), Events{});
  EXPECT_EQ(events_of(c, "/v1/audit"), c_before);

  // The numbers of the events of B's history in an answer.
  const auto numbers_of = [&](const std::string& path) {
    const Reply reply = client.get(b, path);
    EXPECT_EQ(reply.status, 200u);
    const json answer = reply.value();
    std::vector<int> numbers;
    for (const json& event : answer["events"]) {
      const std::string detail = event["detail"];
      numbers.push_back(std::stoi(detail.substr(detail.rfind("n=") + 2)));
    }
    return numbers;
  };
  std::vector<int> newest, newest_of_document;
  for (int n = kHistory - 1; newest.size() < kAuditAnswerEvents; --n)
    newest.insert(newest.begin(), n);
  for (int n = kHistory - 1; newest_of_document.size() < kAuditAnswerEvents; --n)
    if (!is_device_line(n)) newest_of_document.insert(newest_of_document.begin(), n);
  EXPECT_EQ(numbers_of("/v1/audit"), newest);
  EXPECT_EQ(numbers_of("/v1/audit?document_id=doc_b"), newest_of_document);
  EXPECT_EQ(client.get(c, "/v1/documents/doc_c").status, 200u);
}

TEST(CloudAudit, AnAnswerHoldsTheNewestEventsTheCallerMaySeeInFileOrder) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const Device other = client.register_device("other-pc");
  ASSERT_EQ(client.post(other, "/v1/documents/register", document_body("doc_other")).status, 200u);
  // Lines of the caller's own and of another workspace's document, one after the other.
  {
    std::ofstream log(server.folder() / std::string(policy::kAuditFile),
                      std::ios::binary | std::ios::app);
    for (int n = 0; n < 1500; ++n) {
      log << policy::audit_line(policy::audit_record("device_registered", std::nullopt, admin.id,
                                                     "mine " + std::to_string(n)))
          << policy::audit_line(policy::audit_record("fuse_locked", "doc_other", other.id,
                                                     "theirs " + std::to_string(n)));
    }
  }
  const Reply reply = client.get(admin, "/v1/audit");
  ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 200);
  const json events = reply.value()["events"];
  ASSERT_EQ(events.size(), kAuditAnswerEvents);
  for (std::size_t i = 0; i < events.size(); ++i)
    ASSERT_EQ(events[i]["detail"], "mine " + std::to_string(1500 - kAuditAnswerEvents + i));
  // The document's filter reads as far back as the newest of its events.
  EXPECT_EQ(client.get(other, "/v1/audit?document_id=doc_other").value()["events"].size(),
            kAuditAnswerEvents);
  EXPECT_EQ(client.get(admin, "/v1/audit?document_id=doc_other").value()["events"], json::array());
}

// The texts that a recipient's view sends and its lines repeat have a bound: a longer one is
// refused with the field and its bound named, and writes no line.
TEST(CloudAudit, ASessionIdOrAFingerprintPastItsBoundIsRefusedWithTheFieldNamed) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
  const Device recipient = client.register_device(
      "recipient-pc", client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 0))
                          .value()["enrollment_token"]);
  const Reply lease =
      client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
  ASSERT_EQ(lease.status, 200u) << lease.body;
  const json open_body = {{"lease_id", lease.value()["lease"]["lease_id"]},
                          {"purpose", "human_view"}};
  const std::string longest_id(128, 's');
  const Reply too_long = client.post(recipient, "/v1/sessions/" + longest_id + "s/open", open_body);
  EXPECT_EQ(too_long.status, 400u);
  EXPECT_NE(too_long.body.find("a session id of more than 128 characters"), std::string::npos)
      << too_long.body;
  ASSERT_EQ(client.post(recipient, "/v1/sessions/" + longest_id + "/open", open_body).status, 200u);

  const auto search = [&](std::size_t fp_bytes) {
    return client.post(recipient, "/v1/sessions/" + longest_id + "/search",
                       {{"query_fp", std::string(fp_bytes, 'f')}});
  };
  const Reply long_fp = search(257);
  EXPECT_EQ(long_fp.status, 422u);
  EXPECT_NE(long_fp.body.find("`query_fp`: more than 256 characters"), std::string::npos)
      << long_fp.body;
  ASSERT_EQ(search(256).status, 200u);
  std::vector<std::string> searches;
  const json events = client.get(admin, "/v1/audit?document_id=doc_1").value()["events"];
  for (const json& event : events)
    if (event["event"] == "viewer_search") searches.push_back(event["detail"]);
  EXPECT_EQ(searches, (std::vector<std::string>{"session=" + longest_id + " query_fp=" +
                                                std::string(32, 'f') + " hits=0 pages=[]"}));
}

// A recipient with an open view sends searches whose pages fill the largest body, on as many
// connections at once as the server has threads for requests, well above the machine's CPUs:
// each line holds each page a view can have once, the administrator's own newest events of the
// document stay in the answer, and the server's memory does not grow with what the recipient
// sent nor with its threads.
TEST(CloudAudit, SearchesWithTheLargestBodiesLeaveTheAnswerAndTheMemorySmall) {
  constexpr unsigned kThreads = 32;
  constexpr int kSearches = 40;
  const vantrope::testing::TempDir temp("vx-cloud");
  ServerProcess process(temp / "cloud-server", {"--threads", std::to_string(kThreads)});
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  EXPECT_GE(status_number(process.pid(), "Threads"), kThreads);
  const Client client(*port);
  const Device admin = client.register_device("admin-pc");
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
  const Device recipient = client.register_device(
      "recipient-pc", client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 0))
                          .value()["enrollment_token"]);
  // The administrator's own events of the document: leases of its own.
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(client.post(admin, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}}).status,
              200u);
  }
  const Reply lease =
      client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
  ASSERT_EQ(lease.status, 200u) << lease.body;
  ASSERT_EQ(client
                .post(recipient, "/v1/sessions/sess_1/open",
                      {{"lease_id", lease.value()["lease"]["lease_id"]}, {"purpose", "human_view"}})
                .status,
            200u);

  // Every page that any document can have, then pages again and pages no view has, up to the
  // body limit.
  std::string body = R"({"hits":300,"query_fp":"fp","pages":[)";
  for (int page = 0; page < 65535; ++page) body += std::to_string(page) + ",";
  for (std::uint64_t n = 0; body.size() < policy::kBodyLimit - 16; ++n)
    body += std::to_string(n % 3 == 0 ? 65535 + n : n % 70000) + ",";
  body.back() = ']';
  body += '}';
  ASSERT_LE(body.size(), policy::kBodyLimit);

  const std::uint64_t peak_before = status_bytes(process.pid(), "VmHWM");
  ASSERT_GT(peak_before, 0u);
  {
    // Each sender its own connection, all started at once.
    std::latch start(kThreads);
    std::vector<unsigned> statuses(kSearches, 0);
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        start.arrive_and_wait();
        for (unsigned n = t; n < statuses.size(); n += kThreads) {
          statuses[n] =
              client.signed_request(recipient, http::verb::post, "/v1/sessions/sess_1/search", body)
                  .status;
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
    for (int n = 0; n < kSearches; ++n) ASSERT_EQ(statuses[n], 200u) << "search " << n;
  }
  const Reply answer = client.get(admin, "/v1/audit");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_LE(answer.body.size(), std::size_t{1} << 20);
  const json events = answer.value()["events"];
  ASSERT_FALSE(events.empty());
  // The newest search is answered, with each page a view can have once, in the order sent.
  std::string expected_pages;
  for (std::uint32_t page = 0; page < 2000; ++page)
    expected_pages += (page == 0 ? "" : ", ") + std::to_string(page);
  EXPECT_TRUE(events.back()["detail"] ==
              "session=sess_1 query_fp=fp hits=300 pages=[" + expected_pages + "]")
      << events.back()["detail"].get<std::string>().substr(0, 200);
  // The administrator's 20 newest events of the document, as the log holds them.
  std::vector<json> own;
  std::istringstream log(vantrope::testing::read_text(temp / "cloud-server" / "audit.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const json event = json::parse(line);
    if (event["device_id"] == admin.id && event["document_id"] == "doc_1") own.push_back(event);
  }
  ASSERT_GE(own.size(), 20u);
  for (std::size_t i = own.size() - 20; i < own.size(); ++i) {
    EXPECT_NE(std::find(events.begin(), events.end(), own[i]), events.end()) << own[i].dump();
  }
  // An instrumented server's size is not the server's.
  if (kInstrumented) return;
  const std::uint64_t peak_after = status_bytes(process.pid(), "VmHWM");
  const std::uint64_t resident = status_bytes(process.pid(), "VmRSS");
  EXPECT_LE(peak_after, peak_before + (std::uint64_t{64} << 20))
      << "peak " << (peak_before >> 20) << " -> " << (peak_after >> 20) << " MiB, resident "
      << (resident >> 20) << " MiB";
  EXPECT_LE(resident, peak_before + (std::uint64_t{64} << 20));
}

}  // namespace
}  // namespace vantrope::cloud::testing
