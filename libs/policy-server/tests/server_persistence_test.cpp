// Start-up from the folder, the start-up reset, and what happens when files are damaged or
// cannot be written.
#include <gtest/gtest.h>

#include "test_client.hpp"
#include "vantrope/policy-server/store_journal.hpp"

namespace vantrope::policy::testing {
namespace {

std::vector<fs::path> files_starting(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

// A store of one admin device, "device_a".
Store store_with_an_admin() {
  Store store;
  store.devices["device_a"] = {"device_a", "pc", std::string(64, 'e'), "admin",
                               UtcTime::from_unix(1800000000)};
  return store;
}

TEST(ServerPersistence, RestartKeepsTheKeyAndResetsOpenDocuments) {
  TestServer server;
  Client client = server.client();
  const std::string key = client.get("/v1/health").json()["server_pubkey_b64"];
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &device).status,
            200u);
  const std::string lease_id =
      client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &device)
          .json()["lease"]["lease_id"];
  ASSERT_EQ(
      client
          .post("/v1/sessions/s1/open",
                nlohmann::json({{"lease_id", lease_id}, {"purpose", "human_view"}}).dump(), &device)
          .status,
      200u);
  ASSERT_EQ(client.get("/v1/documents/doc_1", &device).json()["state"], "OPEN_HUMAN");

  server.restart();
  client = server.client();
  EXPECT_EQ(client.get("/v1/health").json()["server_pubkey_b64"], key);
  EXPECT_EQ(client.get("/v1/documents/doc_1", &device).json()["state"], "LOCKED");
  StoreLock lock(server.state());
  EXPECT_EQ(lock->sessions.at("s1").status, "open");
  EXPECT_EQ(lock->leases.at(lease_id).used_sessions, 1u);
}

TEST(ServerPersistence, StartupResetTouchesOnlyTheStatesAndAiFields) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  Store store;
  const std::vector<std::pair<std::string, std::string>> states{{"SEALED", "LOCKED"},
                                                                {"OPEN_AI", "LOCKED"},
                                                                {"CONSUMED", "LOCKED"},
                                                                {"OPEN_HUMAN", "LOCKED"},
                                                                {"TAMPERED", "TAMPERED"},
                                                                {"REVOKED", "REVOKED"},
                                                                {"DESTROYED_KEY", "DESTROYED_KEY"},
                                                                {"locked", "locked"}};
  for (const auto& [before, after] : states) {
    DocRec doc;
    doc.document_id = before;
    doc.state = before;
    doc.policy.ai_allowed = true;
    doc.policy.post_ai_state = "CONSUMED";
    doc.policy_version = 7;
    store.documents.emplace(before, doc);
  }
  write_text(folder / kStoreFile, store_to_pretty_json(store));

  TestServer server(folder);
  auto reread = read_store(read_text(folder / kStoreFile));
  ASSERT_TRUE(reread.ok());
  for (const auto& [before, after] : states) {
    SCOPED_TRACE(before);
    const DocRec& doc = reread->documents.at(before);
    EXPECT_EQ(doc.state, after);
    EXPECT_FALSE(doc.policy.ai_allowed);
    EXPECT_EQ(doc.policy.post_ai_state, "LOCKED");
    EXPECT_EQ(doc.policy_version, 7u);
  }
}

TEST(ServerPersistence, SigningKeyOfWrongLengthStopsTheStartAndLeavesTheStore) {
  for (const std::size_t length : {31u, 33u}) {
    SCOPED_TRACE(length);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    write_text(folder / kSigningKeyFile, std::string(length, 'k'));
    const std::string old_store = "{\"devices\": {}}";  // not even a valid store
    write_text(folder / kStoreFile, old_store);
    auto state = load_state(folder);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), "서명 키 길이 오류");
    EXPECT_EQ(read_text(folder / kStoreFile), old_store);
    EXPECT_EQ(fs::file_size(folder / kSigningKeyFile), length);
    EXPECT_TRUE(files_starting(folder, "store.json.").empty());
  }
}

TEST(ServerPersistence, UnreadableSigningKeyStopsTheStartAndIsNeverReplaced) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  fs::create_directories(folder / kSigningKeyFile);  // exists, cannot be read as a file
  auto state = load_state(folder);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "서명 키 읽기 실패");
  EXPECT_TRUE(fs::is_directory(folder / kSigningKeyFile));
  EXPECT_FALSE(fs::exists(folder / kStoreFile));
}

TEST(ServerPersistence, StoreThatDoesNotReadIsMovedAsideBeforeTheEmptyStoreIsWritten) {
  TestServer first;
  const Device device = first.client().register_device("pc");
  const fs::path folder = first.folder();
  first.stop();
  const std::string valid = read_text(folder / kStoreFile);
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"devices twice", "{\"devices\": {}, " + valid.substr(1)},
      {"cut short", valid.substr(0, valid.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : files_starting(folder, "store.json.unreadable-")) fs::remove(old);
    write_text(folder / kStoreFile, c.text);
    TestServer server(folder);
    const auto kept = files_starting(folder, "store.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), c.text);
    StoreLock lock(server.state());
    EXPECT_TRUE(lock->devices.empty());
    EXPECT_EQ(read_text(folder / kStoreFile), store_to_pretty_json(Store{}));
  }
  (void)device;
}

// The folder lock makes the server the folder's only writer: every temporary file found at
// start-up is a dead write's, however recent, and it may hold secrets destroyed since.
TEST(ServerPersistence, LeftoverTemporaryFilesAreRemovedAtStart) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  write_text(folder / "store.json.tmp-0123456789ab", "partial");
  fs::last_write_time(folder / "store.json.tmp-0123456789ab",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_text(folder / "store.json.tmp-fresh0000000", "left by a server killed just now");
  write_text(folder / "store.journal.tmp-fresh0000000", "left by a server killed just now");
  write_text(folder / "notes.txt", "kept");
  TestServer server(folder);
  EXPECT_TRUE(files_starting(folder, "store.json.tmp-").empty());
  EXPECT_TRUE(files_starting(folder, "store.journal.tmp-").empty());
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST(ServerPersistence, ASecondStartOnAFolderInUseIsRefusedAndTouchesNothing) {
  TestServer server;
  const std::string store_text = read_text(server.folder() / kStoreFile);
  write_text(server.folder() / "store.json.tmp-0123456789ab", "a write of the running server");
  auto second = load_state(server.folder());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "정책 서버 폴더를 다른 정책 서버가 사용하고 있습니다");
  EXPECT_EQ(read_text(server.folder() / kStoreFile), store_text);
  EXPECT_TRUE(fs::exists(server.folder() / "store.json.tmp-0123456789ab"));

  // The lock goes with the server that held it.
  server.stop();
  auto after = load_state(server.folder());
  ASSERT_TRUE(after.ok()) << after.error();
}

// Restores the write path whatever the test's outcome.
struct FailingStoreWrites {
  FailingStoreWrites() { vantrope::testing::set_write_fault(fails_store_writes); }
  ~FailingStoreWrites() { vantrope::testing::set_write_fault(nullptr); }
};

TEST(ServerPersistence, ChangeThatCannotBeSavedIsAnswered500AndUndone) {
  TestServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &admin).status,
            200u);
  const std::string on_disk = saved_text(server.folder());
  const std::size_t lines = audit_lines(server.folder()).size();
  {
    FailingStoreWrites failing;
    const Reply device = client.post("/v1/devices/register", R"({"device_name":"lost"})");
    EXPECT_EQ(device.status, 500u);
    EXPECT_EQ(device.error(), "변경 내용을 저장하지 못했습니다");
    const Reply doc = client.post("/v1/documents/register", document_body("doc_2").dump(), &admin);
    EXPECT_EQ(doc.status, 500u);
    const Reply lease =
        client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &admin);
    EXPECT_EQ(lease.status, 500u);
  }
  EXPECT_EQ(saved_text(server.folder()), on_disk);
  EXPECT_EQ(audit_lines(server.folder()).size(), lines);
  EXPECT_EQ(client.get("/v1/org", &admin).json()["devices"].size(), 1u);
  EXPECT_EQ(client.get("/v1/documents/doc_2", &admin).status, 404u);
  {
    StoreLock lock(server.state());
    EXPECT_TRUE(lock->leases.empty());
  }
  // Writes work again: the next change is kept with everything before it.
  const Device member = client.register_device("member");
  EXPECT_EQ(member.role, "member");
  auto reread = read_saved_store(server.folder());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->devices.size(), 2u);
  EXPECT_TRUE(reread->devices.contains(member.id));
}

// An audit line that the log cannot take: the change still stands and is answered, the log
// keeps no part of the line, so the next line reads whole, and the line comes once the log
// takes writes again.
TEST(ServerPersistence, AnAuditLineThatCannotBeWrittenLeavesNoHalfLine) {
  TestServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &admin).status,
            200u);
  const fs::path log = server.folder() / kAuditFile;
  const std::string before = read_text(log);
  // A change's line goes to disk with the change, in the journal, which carries it until the
  // log takes it: a line the log refuses is appended with the next write it takes, before that
  // write's own. The log is flushed at checkpoints, not for each line, so a failed flush keeps
  // no line out. Either way the log holds whole lines only (audit_lines reads each).
  struct Step {
    vantrope::testing::WriteStep failing;
    std::size_t lines_after;  // the log's lines after the lock
  };
  for (const Step s : {Step{vantrope::testing::WriteStep::Write, 2},
                       Step{vantrope::testing::WriteStep::Flush, 4}}) {
    vantrope::testing::set_write_fault(
        [failing = s.failing](vantrope::testing::WriteStep step, const fs::path& p) {
          return step == failing && p.filename() == kAuditFile;
        });
    const Reply lock = client.post("/v1/documents/doc_1/lock", "", &admin);
    vantrope::testing::set_write_fault(nullptr);
    EXPECT_EQ(lock.status, 200u) << lock.body;
    EXPECT_TRUE(read_text(log).starts_with(before));
    EXPECT_EQ(audit_lines(server.folder()).size(), s.lines_after);
  }
  const auto saved = read_saved_store(server.folder());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->documents.at("doc_1").policy_version, 3u) << "both locks are kept";

  ASSERT_EQ(client.post("/v1/documents/doc_1/revoke", "", &admin).status, 200u);
  const auto lines = audit_lines(server.folder());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2]["event"], "fuse_locked");
  EXPECT_EQ(lines[3]["event"], "fuse_locked");
  EXPECT_EQ(lines[4]["event"], "revoked");
  const auto answer = client.get("/v1/audit", &admin).json();
  EXPECT_EQ(answer["events"].size(), 5u);
}

// A start-up that cannot write the store keeps what it read: a change that then cannot be
// written either goes back to that, not to an empty store.
TEST(ServerPersistence, StartUpThatCannotWriteKeepsTheStoreItRead) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  Store store = store_with_an_admin();
  write_text(folder / kStoreFile, store_to_pretty_json(store));
  FailingStoreWrites failing;
  TestServer server(folder);
  const Reply device = server.client().post("/v1/devices/register", R"({"device_name":"lost"})");
  EXPECT_EQ(device.status, 500u);
  StoreLock lock(server.state());
  EXPECT_EQ(lock->devices, store.devices);
}

// Between checkpoints changes live in the journal; a server that stops writes them into
// store.json, so that a stopped server's folder holds the whole store in store.json alone.
TEST(ServerPersistence, ChangesWaitInTheJournalUntilTheServerStops) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &device).status,
            200u);
  EXPECT_EQ(read_text(server.folder() / kStoreFile), store_to_pretty_json(Store{}));
  const auto saved = read_saved_store(server.folder());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->documents.contains("doc_1"));

  server.stop();
  auto alone = read_store(read_text(server.folder() / kStoreFile));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, *saved);
  Store replayed = *alone;
  EXPECT_EQ(replay_journal(replayed, read_text(server.folder() / kStoreFile),
                           read_text(server.folder() / kJournalFile))
                .lines,
            0u)
      << "the new journal is empty";
}

// A store that store.json holds as it is, with nothing for the start-up to reset, is not
// written again: the changes go to a journal after the text as it stands, in any form.
TEST(ServerPersistence, AStoreThatStartUpLeavesAsItIsKeepsItsTextAndTakesChangesAfterIt) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  Store store = store_with_an_admin();
  DocRec doc;
  doc.document_id = "doc_1";
  doc.state = "LOCKED";
  doc.policy.post_ai_state = "LOCKED";
  store.documents.emplace("doc_1", doc);
  const std::string text = nlohmann::json::parse(store_to_pretty_json(store)).dump();
  write_text(folder / kStoreFile, text);

  TestServer server(folder);
  EXPECT_EQ(read_text(folder / kStoreFile), text);
  const Reply device = server.client().post("/v1/devices/register", R"({"device_name":"new"})");
  ASSERT_EQ(device.status, 200u);
  EXPECT_EQ(read_text(folder / kStoreFile), text);
  const auto saved = read_saved_store(folder);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->devices.size(), 2u) << "the change is on disk, after the text as it was";
  EXPECT_EQ(saved->documents, store.documents);

  // Once the start-up has something to reset, the store is written whole.
  server.stop();
  Store open = *saved;
  open.documents.at("doc_1").state = "OPEN_HUMAN";
  write_text(folder / kStoreFile, store_to_pretty_json(open));
  fs::remove(folder / kJournalFile);
  server.start();
  auto on_disk = read_store(read_text(folder / kStoreFile));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->documents.at("doc_1").state, "LOCKED");
  EXPECT_EQ(on_disk->devices.size(), 2u);
}

// A folder as a crash leaves it: store.json and a journal whose lines follow it.
struct CrashedFolder {
  explicit CrashedFolder(const fs::path& folder) : folder(folder) {
    write_text(folder / kStoreFile, store_text);
  }
  std::string line_adding(const std::string& device_id) const {
    StoreChanges changes;
    changes.put.devices[device_id] = {device_id, "pc", std::string(64, 'e'), "member",
                                      UtcTime::from_unix(1800000000)};
    return journal_line(changes);
  }
  fs::path folder;
  std::string store_text = store_to_pretty_json(Store{});
};

TEST(ServerPersistence, StartUpReplaysTheJournalAndKeepsADamagedOneAside) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  struct Case {
    const char* name;
    std::string journal;  // after the header
    std::vector<std::string> kept;
    bool kept_aside;
  };
  const CrashedFolder crashed(folder);
  const std::string a = crashed.line_adding("device_a"), b = crashed.line_adding("device_b");
  const Case cases[] = {
      {"sound", a + b, {"device_a", "device_b"}, false},
      {"last line cut short by the crash", a + b.substr(0, 40), {"device_a"}, false},
      {"damage before the end", a + "0000000000000000 {}\n" + b, {"device_a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : files_starting(folder, "store.journal.unreadable-")) fs::remove(old);
    const std::string journal = journal_header(crashed.store_text) + c.journal;
    write_text(folder / kStoreFile, crashed.store_text);
    write_text(folder / kJournalFile, journal);

    auto state = load_state(folder);
    ASSERT_TRUE(state.ok()) << state.error();
    std::vector<std::string> devices;
    {
      StoreLock lock(**state);
      for (const auto& [id, device] : lock->devices) devices.push_back(id);
    }
    state->reset();
    EXPECT_EQ(devices, c.kept);
    auto on_disk = read_store(read_text(folder / kStoreFile));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->devices.size(), c.kept.size()) << "the start-up writes what it kept";
    const auto aside = files_starting(folder, "store.journal.unreadable-");
    ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u);
    if (c.kept_aside) {
      EXPECT_EQ(read_text(aside.front()), journal);
    }
  }
}

// The journal's audit lines reach audit.jsonl at once but its disk only at a checkpoint: after
// a crash of the machine the log may lack some of them or end in one cut short. The next start
// appends those it lacks, once each, after removing the cut part; what the log held when the
// journal began is left as it was.
TEST(ServerPersistence, StartUpAppendsTheAuditLinesThatACrashKeptFromTheLog) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  const CrashedFolder crashed(folder);
  const auto line = [](const char* event, const char* device_id) {
    return audit_line(
        {UtcTime::from_unix(1800000000), event, std::string("doc_1"), device_id, "lease_x"});
  };
  const std::string older = line("registered", "device_a");
  const std::string first = line("lease_issued_human", "device_a");
  const std::string second = line("lease_issued_human", "device_b");
  StoreChanges a, b;
  a.put.devices["device_a"] = {"device_a", "pc", std::string(64, 'e'), "member",
                               UtcTime::from_unix(1800000000)};
  b.put.devices["device_b"] = a.put.devices["device_a"];
  b.put.devices["device_b"].device_id = "device_b";
  const std::string journal = journal_header(crashed.store_text, older.size()) +
                              journal_line(a, first) + journal_line(b, second);
  struct Case {
    const char* name;
    std::optional<std::string> log;  // none: no audit.jsonl
    std::string after;
  };
  const Case cases[] = {
      {"neither line reached the log", older, older + first + second},
      {"the first did", older + first, older + first + second},
      {"the second was cut short", older + first + second.substr(0, 30), older + first + second},
      {"both did", older + first + second, older + first + second},
      {"a line of another request came between", older + first + older + second,
       older + first + older + second},
      {"the log is gone", std::nullopt, first + second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(folder / kStoreFile, crashed.store_text);
    write_text(folder / kJournalFile, journal);
    fs::remove(folder / kAuditFile);
    if (c.log) write_text(folder / kAuditFile, *c.log);
    auto state = load_state(folder);
    ASSERT_TRUE(state.ok()) << state.error();
    state->reset();
    EXPECT_EQ(read_text(folder / kAuditFile), c.after);
  }
}

// A lease's audit line reaches the disk with the lease, in the journal. A copy of the folder
// taken while the server runs is what a crash of the machine can leave at best; with the line
// gone from its log, as the crash may take it, the next start brings it back.
TEST(ServerPersistence, ALeaseAuditLineLostFromTheLogComesBackFromTheJournal) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &device).status,
            200u);
  const fs::path log = server.folder() / kAuditFile;
  const std::string before = read_text(log);
  const Reply lease =
      client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &device);
  ASSERT_EQ(lease.status, 200u) << lease.body;
  const std::string after = read_text(log);
  ASSERT_GT(after.size(), before.size()) << "the line is in the log once the lease is answered";

  TempDir copy;
  const fs::path crashed = copy.path() / "policy-server";
  fs::create_directories(crashed);
  for (std::string_view file : {kSigningKeyFile, kStoreFile, kJournalFile})
    fs::copy_file(server.folder() / file, crashed / file);
  write_text(crashed / kAuditFile, before);
  auto state = load_state(crashed);
  ASSERT_TRUE(state.ok()) << state.error();
  state->reset();
  EXPECT_EQ(read_text(crashed / kAuditFile), after);
}

// A crash between writing store.json whole and starting the new journal leaves a journal
// that follows the older store.json: its changes are all in store.json already.
TEST(ServerPersistence, AJournalOfAnOlderStoreJsonIsLeftOut) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  const CrashedFolder crashed(folder);
  write_text(folder / kJournalFile, journal_header("{}") + crashed.line_adding("device_a"));
  TestServer server(folder);
  StoreLock lock(server.state());
  EXPECT_TRUE(lock->devices.empty());
  EXPECT_TRUE(files_starting(folder, "store.journal.unreadable-").empty());
}

}  // namespace
}  // namespace vantrope::policy::testing
