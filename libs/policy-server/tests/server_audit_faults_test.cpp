// Faults of the disk around the journal's audit lines: a full disk, a log that cannot be
// flushed, a kill at each step of a checkpoint, a restore at start-up that cannot write, and
// an old journal that cannot be removed; and the restore's telling apart of equal lines. Afterwards
// every lease that the store holds has its line in audit.jsonl exactly once, and every lease
// answered is in the store; so do the other changes made meanwhile (registrations, locks, views
// opened and closed).
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_client.hpp"
#include "vantrope/policy-server/store_journal.hpp"

namespace vantrope::policy::testing {
namespace {

using vantrope::testing::WriteStep;
using Fault = std::function<bool(WriteStep, const fs::path&)>;

// Restores the write path whatever the test's outcome.
struct InjectedFault {
  explicit InjectedFault(Fault fault) { vantrope::testing::set_write_fault(std::move(fault)); }
  ~InjectedFault() { vantrope::testing::set_write_fault(nullptr); }
};

// A hook that threads call at once, so that it may hold one thread's step for another's.
struct InjectedConcurrentFault {
  explicit InjectedConcurrentFault(Fault fault) {
    vantrope::testing::set_concurrent_write_fault(std::move(fault));
  }
  ~InjectedConcurrentFault() { vantrope::testing::set_write_fault(nullptr); }
};

Fault failing(WriteStep step, std::string_view file) {
  return [step, file = std::string(file)](WriteStep s, const fs::path& p) {
    return s == step && p.filename() == file;
  };
}

// The lease ids of the issue lines in the folder's log, with their counts. Lines that do not
// read are no lines.
std::map<std::string, int> logged_leases(const fs::path& folder) {
  std::map<std::string, int> found;
  const std::string text = read_text(folder / kAuditFile);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!line.is_object() || line.value("event", "") != audit_event::kLeaseIssuedHuman) continue;
    const std::string detail = line.value("detail", "");
    const std::size_t from = detail.find("lease=") + 6;
    ++found[detail.substr(from, detail.find(' ', from) - from)];
  }
  return found;
}

// What the folder holds after a restart: every answered lease, each stored lease with one line.
void expect_leases_logged_once(const fs::path& folder, const std::set<std::string>& answered) {
  const auto store = read_saved_store(folder);
  ASSERT_TRUE(store.ok()) << store.error();
  const auto logged = logged_leases(folder);
  for (const std::string& id : answered) EXPECT_TRUE(store->leases.contains(id)) << id;
  for (const auto& [id, lease] : store->leases) {
    const auto it = logged.find(id);
    EXPECT_EQ(it == logged.end() ? 0 : it->second, 1) << "lines of " << id;
  }
  for (const auto& [id, count] : logged)
    EXPECT_TRUE(store->leases.contains(id)) << "a line for a lease not kept: " << id;
}

// The changes other than leases that were answered as done.
struct OtherChanges {
  std::set<std::string> devices;
  std::set<std::string> opened;  // sessions
  std::set<std::string> closed;
  int locks = 0;
};

// The readable lines of the folder's log.
std::vector<nlohmann::json> log_lines(const fs::path& folder) {
  std::vector<nlohmann::json> lines;
  const std::string text = read_text(folder / kAuditFile);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (line.is_object()) lines.push_back(std::move(line));
  }
  return lines;
}

// What the folder holds after a restart for the changes other than leases: each stored
// device, document and session opening and closing with one line, as many lock lines as the
// locked document's version counts locks, and no line for a change that is not kept.
void expect_other_changes_logged_once(const fs::path& folder, const OtherChanges& answered) {
  const auto store = read_saved_store(folder);
  ASSERT_TRUE(store.ok()) << store.error();
  std::map<std::pair<std::string, std::string>, int> lines;  // (event, what it names)
  int locks = 0;
  for (const nlohmann::json& line : log_lines(folder)) {
    const std::string event = line.value("event", "");
    const auto text = [&](const char* key) {
      return line[key].is_string() ? line[key].get<std::string>() : std::string();
    };
    if (event == audit_event::kDeviceRegistered) ++lines[{event, text("device_id")}];
    if (event == audit_event::kDocumentRegistered) ++lines[{event, text("document_id")}];
    if (event == audit_event::kHumanViewOpened || event == audit_event::kHumanViewClosed)
      ++lines[{event, text("detail")}];
    if (event == audit_event::kFuseLocked && text("document_id") == "doc_locks") ++locks;
  }
  const auto take = [&](std::string_view event, const std::string& name) {
    const auto it = lines.find({std::string(event), name});
    if (it == lines.end()) return 0;
    const int count = it->second;
    lines.erase(it);
    return count;
  };
  for (const auto& [id, device] : store->devices)
    EXPECT_EQ(take(audit_event::kDeviceRegistered, id), 1) << "lines of device " << id;
  for (const auto& [id, doc] : store->documents)
    EXPECT_EQ(take(audit_event::kDocumentRegistered, id), 1) << "lines of document " << id;
  for (const auto& [id, session] : store->sessions) {
    EXPECT_EQ(take(audit_event::kHumanViewOpened, detail_session(id)), 1) << "opening " << id;
    EXPECT_EQ(take(audit_event::kHumanViewClosed, detail_session(id)),
              session.status == session_status::kClosed ? 1 : 0)
        << "closing " << id;
  }
  for (const auto& [line, count] : lines)
    ADD_FAILURE() << count << " line(s) for a change not kept: " << line.first << " "
                  << line.second;
  for (const std::string& id : answered.devices) EXPECT_TRUE(store->devices.contains(id)) << id;
  for (const std::string& id : answered.opened) EXPECT_TRUE(store->sessions.contains(id)) << id;
  for (const std::string& id : answered.closed) {
    const auto it = store->sessions.find(id);
    EXPECT_TRUE(it != store->sessions.end() && it->second.status == session_status::kClosed) << id;
  }
  const auto locked = store->documents.find("doc_locks");
  ASSERT_NE(locked, store->documents.end());
  EXPECT_EQ(locks, static_cast<int>(locked->second.policy_version) - 1);
  EXPECT_GE(locks, answered.locks);
}

// A server with a device and a document to lease, whose journal goes into store.json after
// every write, so that every lease meets a checkpoint.
struct LeasingServer {
  explicit LeasingServer(fs::path folder = {}) : server(std::move(folder)) {
    set_journal_limit(server.state(), 1);
    const Client client = server.client();
    viewer = client.register_device("viewer");
    for (const char* id : {"doc_1", "doc_locks", "doc_views"}) {
      if (client.post("/v1/documents/register", document_body(id).dump(), &viewer).status != 200)
        throw std::runtime_error("the document was not registered");
    }
  }

  // Rounds of other changes, one after another: a device registered, a document locked, and a
  // view opened and closed under a lease of its own.
  void change_others(int rounds) {
    const Client client = server.client();
    for (int i = 0; i < rounds; ++i) {
      const Reply device = client.post("/v1/devices/register", R"({"device_name":"more"})");
      const Reply lock = client.post("/v1/documents/doc_locks/lock", "", &viewer);
      std::lock_guard lock_answers(mutex);
      if (device.status == 200) others.devices.insert(device.json()["device_id"]);
      if (lock.status == 200) ++others.locks;
    }
    for (int i = 0; i < rounds; ++i) {
      const Reply lease =
          client.post("/v1/documents/doc_views/leases", R"({"purpose":"human_view"})", &viewer);
      if (lease.status != 200) continue;
      const std::string session = "view_" + std::to_string(views++);
      const nlohmann::json body = {{"lease_id", lease.json()["lease"]["lease_id"]},
                                   {"purpose", "human_view"}};
      if (client.post("/v1/sessions/" + session + "/open", body.dump(), &viewer).status != 200)
        continue;
      {
        std::lock_guard lock(mutex);
        others.opened.insert(session);
      }
      // A close that fails leaves the document open: it is tried again until it is done.
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (client.post("/v1/sessions/" + session + "/close", "", &viewer).status != 200) continue;
        std::lock_guard lock(mutex);
        others.closed.insert(session);
        break;
      }
    }
  }

  // Leases and other changes at once.
  void change(int leases, int rounds) {
    std::thread changing([&] { change_others(rounds); });
    lease(leases);
    changing.join();
  }

  // Leases from `threads` clients at once; the ids of those answered 200 go to `answered`.
  void lease(int count, int threads = 4) {
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([this, count, threads] {
        const Client client = server.client();
        for (int i = 0; i < count / threads; ++i) {
          const Reply reply =
              client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &viewer);
          if (reply.status != 200) continue;
          std::lock_guard lock(mutex);
          answered.insert(reply.json()["lease"]["lease_id"].get<std::string>());
        }
      });
    }
    for (auto& client : clients) client.join();
  }

  std::set<std::string> answered_now() {
    std::lock_guard lock(mutex);
    return answered;
  }
  OtherChanges others_now() {
    std::lock_guard lock(mutex);
    return others;
  }

  TestServer server;
  Device viewer;
  std::mutex mutex;
  std::set<std::string> answered;
  OtherChanges others;
  int views = 0;  // used by change_others alone
};

// The files of a server's folder that a copy takes, the log first.
constexpr std::string_view kCopiedFiles[] = {kAuditFile,   kSigningKeyFile,  kStoreFile,
                                             kJournalFile, kNextJournalFile, kWholeJournalFile};

// What tells a file's versions apart: a replaced file has another inode, a written one another
// size or time.
using FileMark = std::tuple<bool, ino_t, off_t, std::int64_t, long>;
std::vector<FileMark> folder_marks(const fs::path& folder) {
  std::vector<FileMark> marks;
  for (std::string_view file : kCopiedFiles) {
    struct stat st {};
    if (::stat((folder / file).c_str(), &st) != 0) {
      marks.emplace_back(false, 0, 0, 0, 0);
      continue;
    }
    marks.emplace_back(true, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return marks;
}

// A copy of the server's folder, as a kill of the process leaves it: what the files hold at one
// moment. The log is copied first, so that the copy's journal holds all that its log does. A
// checkpoint may still be replacing files after the last answer, and a copy of store.json from
// before it beside a journal from after it is no state the server was ever in: the files are
// copied again until none changed while they were copied.
void copy_folder(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::vector<FileMark> before = folder_marks(from);
    fs::remove_all(to);
    fs::create_directories(to);
    for (std::string_view file : kCopiedFiles) {
      std::error_code gone;  // a journal may be renamed away meanwhile
      fs::copy_file(from / file, to / file, gone);
    }
    if (folder_marks(from) == before) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the folder kept changing while it was copied";
      return;
    }
    std::this_thread::yield();
  }
}

void cut_file(const fs::path& path, std::uintmax_t size) {
  if (fs::exists(path) && fs::file_size(path) > size) fs::resize_file(path, size);
}

TEST(ServerAuditFaults, ChangesAnsweredDuringAFaultKeepTheirLinesExactlyOnce) {
  struct Case {
    const char* name;
    Fault fault;
    // The log's flush failed throughout: a crash of the machine may take every line appended
    // since, which the copy of the folder then lacks.
    bool log_may_lose_lines;
  };
  const Case cases[] = {
      {"a full disk: the log takes no line", failing(WriteStep::Write, kAuditFile), false},
      {"the log cannot be flushed", failing(WriteStep::Flush, kAuditFile), true},
      {"no store.json text can be written", failing(WriteStep::Write, kStoreFile), false},
      {"store.json cannot be put in place", failing(WriteStep::Rename, kStoreFile), false},
      {"the new journal cannot be put in place", failing(WriteStep::Rename, kJournalFile), false},
      {"the folder cannot be flushed after store.json", failing(WriteStep::FolderFlush, kStoreFile),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    const fs::path crashed = temp.path() / "crashed";
    std::set<std::string> answered;
    OtherChanges others;
    {
      LeasingServer leasing(folder);
      leasing.lease(8);
      const std::uintmax_t flushed = fs::file_size(folder / kAuditFile);
      {
        InjectedFault fault(c.fault);
        leasing.change(40, 4);
        if (c.log_may_lose_lines) {
          copy_folder(folder, crashed);
          cut_file(crashed / kAuditFile, flushed);
        }
      }
      answered = leasing.answered_now();
      EXPECT_FALSE(answered.empty());
      EXPECT_FALSE(leasing.others_now().closed.empty());
      // Writes work again: the next ones bring the log up to date.
      leasing.change(8, 1);
      answered = leasing.answered_now();
      others = leasing.others_now();
    }
    { TestServer again(folder); }
    expect_leases_logged_once(folder, answered);
    expect_other_changes_logged_once(folder, others);
    if (c.log_may_lose_lines) {
      { TestServer again(crashed); }
      expect_leases_logged_once(crashed, {});
      expect_other_changes_logged_once(crashed, {});
    }
  }
}

// A replaced file's space is given back after its replacement; a snapshot that could not be
// put in place leaves the store.json that the journals follow as it was, up to the server's
// end and the start after it.
TEST(ServerAuditFaults, SnapshotsThatCannotBePutInPlaceLeaveTheStoreTheJournalsFollow) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  std::set<std::string> answered;
  std::atomic<bool> failing_now{false};
  {
    // Until the server has ended, the store's own end included.
    InjectedFault fault([&](WriteStep step, const fs::path& path) {
      return failing_now && failing(WriteStep::Rename, kStoreFile)(step, path);
    });
    LeasingServer leasing(folder);
    leasing.lease(8);
    failing_now = true;
    leasing.lease(40);
    answered = leasing.answered_now();
  }
  ASSERT_EQ(answered.size(), 48u);
  TestServer again(folder);
  StoreLock lock(again.state());
  for (const std::string& lease : answered) EXPECT_TRUE(lock->leases.contains(lease)) << lease;
}

// A kill leaves the files as they are at that moment. A copy of the folder taken at each step
// of the checkpoints, started again, has every lease answered before the copy and each stored
// lease's line once.
TEST(ServerAuditFaults, AKillAtEachStepOfACheckpointLosesNoLine) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  LeasingServer leasing(folder);
  struct Step {
    WriteStep step;
    std::string_view file;
    const char* name;
  };
  const Step steps[] = {
      {WriteStep::Flush, kAuditFile, "the log is flushed as the checkpoint begins"},
      {WriteStep::Rename, kNextJournalFile, "the next journal is written, not in place yet"},
      {WriteStep::FolderFlush, kNextJournalFile, "the next journal takes the changes"},
      {WriteStep::Write, kStoreFile, "the new store.json is begun"},
      {WriteStep::Flush, kStoreFile, "the new store.json is written"},
      {WriteStep::Rename, kStoreFile, "the journal names it; it is not in place yet"},
      {WriteStep::FolderFlush, kStoreFile, "it is in place; both journals are there"},
      {WriteStep::Rename, kJournalFile, "the next journal is about to take the old one's name"},
      {WriteStep::FolderFlush, kJournalFile, "the next journal has the old one's name"},
  };
  struct Copy {
    std::string step;
    fs::path folder;
    std::set<std::string> answered;
    OtherChanges others;
  };
  std::mutex mutex;
  std::vector<Copy> copies;
  std::map<std::string, int> taken;
  {
    InjectedFault watch([&](WriteStep step, const fs::path& path) {
      for (const Step& s : steps) {
        if (s.step != step || path.filename() != s.file) continue;
        std::lock_guard lock(mutex);
        if (taken[s.name]++ >= 3) return false;
        Copy copy{s.name, temp.path() / ("copy-" + std::to_string(copies.size())),
                  leasing.answered_now(), leasing.others_now()};
        copy_folder(folder, copy.folder);
        copies.push_back(std::move(copy));
      }
      return false;
    });
    leasing.change(60, 4);
  }
  for (const Step& s : steps) EXPECT_GT(taken[s.name], 0) << "never seen: " << s.name;
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.step);
    { TestServer again(copy.folder); }
    expect_leases_logged_once(copy.folder, copy.answered);
    expect_other_changes_logged_once(copy.folder, copy.others);
  }
}

// A key destruction writes the whole store: store.json anew, and a journal after it. A kill
// just after store.json is in place, with leases in the same write, loses none of their lines.
TEST(ServerAuditFaults, AKillDuringAWholeWriteLosesNoLine) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  LeasingServer leasing(folder);
  set_journal_limit(leasing.server.state(), 1u << 30);
  struct Copy {
    fs::path folder;
    std::set<std::string> answered;
    OtherChanges others;
  };
  std::mutex mutex;
  std::vector<Copy> copies;
  {
    InjectedFault watch([&](WriteStep step, const fs::path& path) {
      if (step != WriteStep::FolderFlush || path.filename() != kStoreFile) return false;
      std::lock_guard lock(mutex);
      if (copies.size() >= 6) return false;
      Copy copy{temp.path() / ("copy-" + std::to_string(copies.size())), leasing.answered_now(),
                leasing.others_now()};
      copy_folder(folder, copy.folder);
      copies.push_back(std::move(copy));
      return false;
    });
    std::thread destroying([&] {
      const Client client = leasing.server.client();
      for (int i = 0; i < 6; ++i) {
        const std::string id = "doc_gone_" + std::to_string(i);
        client.post("/v1/documents/register", document_body(id).dump(), &leasing.viewer);
        client.post("/v1/documents/" + id + "/destroy-key",
                    nlohmann::json{{"confirmation", "영구 폐기"}}.dump(), &leasing.viewer);
      }
    });
    leasing.lease(240, 8);
    destroying.join();
  }
  ASSERT_FALSE(copies.empty());
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.folder.filename().string());
    { TestServer again(copy.folder); }
    expect_leases_logged_once(copy.folder, copy.answered);
    expect_other_changes_logged_once(copy.folder, copy.others);
  }
}

// A start-up after a crash appends the lines the log lacks; when it cannot, the new journal
// carries them, and a later start-up appends them, once.
TEST(ServerAuditFaults, AStartUpThatCannotRestoreTheLogKeepsItsLinesForTheNext) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  const fs::path crashed = temp.path() / "crashed";
  std::set<std::string> answered;
  OtherChanges others;
  {
    LeasingServer leasing(folder);
    set_journal_limit(leasing.server.state(), 1u << 30);
    const std::uintmax_t before = fs::file_size(folder / kAuditFile);
    leasing.lease(12);
    leasing.change_others(2);
    answered = leasing.answered_now();
    others = leasing.others_now();
    // A crash of the machine took the lines from the log's disk.
    copy_folder(folder, crashed);
    cut_file(crashed / kAuditFile, before);
  }
  for (const WriteStep step : {WriteStep::Open, WriteStep::Write, WriteStep::Flush}) {
    SCOPED_TRACE(static_cast<int>(step));
    InjectedFault fault(failing(step, kAuditFile));
    TestServer again(crashed);
    // A log that cannot be flushed still takes lines, which the journal carries on.
    if (step != WriteStep::Flush) {
      EXPECT_TRUE(logged_leases(crashed).empty());
    }
  }
  { TestServer again(crashed); }
  expect_leases_logged_once(crashed, answered);
  EXPECT_EQ(logged_leases(crashed).size(), answered.size() + others.opened.size());
  expect_other_changes_logged_once(crashed, others);
}

// Once the new store.json is in place its change is kept, even when the journal before it can
// neither be replaced nor removed: the change is answered as done, and is there after a
// restart. (A change answered 500 would come back from that store.json.)
TEST(ServerAuditFaults, AChangeWhoseStoreJsonIsInPlaceIsAnsweredDoneWhenTheOldJournalStays) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  {
    TestServer server(folder);
    const Client client = server.client();
    const Device admin = client.register_device("admin");
    ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &admin).status,
              200u);
    Reply reply;
    {
      InjectedFault fault([](WriteStep step, const fs::path& p) {
        return p.filename() == kJournalFile &&
               (step == WriteStep::Rename || step == WriteStep::Remove);
      });
      reply =
          client.post("/v1/documents/doc_1/destroy-key", R"({"confirmation":"영구 폐기"})", &admin);
    }
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // The next change starts a journal again and takes the old one away.
    EXPECT_EQ(client.register_device("another").role, "member");
    EXPECT_EQ(read_text(folder / kJournalFile).find("AAECAwQFBgcICQoLDA0ODw=="), std::string::npos);
  }
  TestServer again(folder);
  StoreLock lock(again.state());
  EXPECT_EQ(lock->documents.at("doc_1").state, doc_state::kDestroyedKey);
  EXPECT_FALSE(lock->documents.at("doc_1").k_policy_b64.has_value());
}

// The log is flushed in the background as its lines come; while its flush fails, the lines
// since the last flush that was made stay carried, also across the journals that replace each
// other meanwhile. A crash of the machine that takes the log back to that flush, and a restart
// after the fault, both leave every line once.
TEST(ServerAuditFaults, LinesOfALogWhoseBackgroundFlushFailsStayCarriedUntilItIsMade) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  const fs::path crashed = temp.path() / "crashed";
  std::mutex mutex;
  bool failing = false;
  std::uintmax_t flushed = 0;  // the log's size at the last flush that was made
  InjectedFault watch([&](WriteStep step, const fs::path& path) {
    if (step != WriteStep::Flush || path.filename() != kAuditFile) return false;
    std::lock_guard lock(mutex);
    if (failing) return true;
    flushed = std::max(flushed, fs::file_size(path));
    return false;
  });
  std::set<std::string> answered_before_crash, answered;
  OtherChanges others_before_crash, others;
  {
    LeasingServer leasing(folder);
    set_journal_limit(leasing.server.state(), 1u << 30);
    set_log_flush_size(leasing.server.state(), 1);
    leasing.lease(16);
    {
      std::lock_guard lock(mutex);
      ASSERT_GT(flushed, 0u) << "the log was never flushed in the background";
      failing = true;
    }
    // Journals now give way to new ones at every write, each carrying what the log may lack.
    set_journal_limit(leasing.server.state(), 1);
    leasing.change(40, 4);
    answered_before_crash = leasing.answered_now();
    others_before_crash = leasing.others_now();
    {
      std::lock_guard lock(mutex);
      copy_folder(folder, crashed);
      cut_file(crashed / kAuditFile, flushed);
      failing = false;
    }
    leasing.change(8, 1);
    answered = leasing.answered_now();
    others = leasing.others_now();
  }
  { TestServer again(folder); }
  expect_leases_logged_once(folder, answered);
  expect_other_changes_logged_once(folder, others);
  { TestServer again(crashed); }
  expect_leases_logged_once(crashed, answered_before_crash);
  expect_other_changes_logged_once(crashed, others_before_crash);
}

// The folder's log holds no line twice: each event's line is there once.
void expect_each_line_once(const fs::path& folder) {
  std::map<std::string, int> seen;
  const std::string text = read_text(folder / kAuditFile);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && ++seen[line] == 2) ADD_FAILURE() << "a line twice: " << line;
  }
}

// A viewer's search line that the log refuses while a whole write takes the place where its
// journal's lines come: the disk fills part-way through the line, or the line is written and
// its flush fails, and it is cut away again. The search holds its failing step until the whole
// write has passed that place. Then more changes, and a kill: the start-up after it finds each
// line of the log once, the destruction's too.
TEST(ServerAuditFaults, ASearchLineCutDuringAWholeWriteAndAKillLeaveEachLineOnce) {
  struct Case {
    const char* name;
    WriteStep step;
  };
  const Case cases[] = {
      {"the disk fills part-way through the search line", WriteStep::Write},
      {"the search line cannot be flushed", WriteStep::Flush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    const fs::path killed = temp.path() / "killed";
    LeasingServer leasing(folder);
    // Only the destruction writes the whole store.
    set_journal_limit(leasing.server.state(), 1u << 30);
    const Client client = leasing.server.client();
    const Reply lease = client.post("/v1/documents/doc_views/leases", R"({"purpose":"human_view"})",
                                    &leasing.viewer);
    ASSERT_EQ(lease.status, 200u) << lease.body;
    const nlohmann::json open = {{"lease_id", lease.json()["lease"]["lease_id"]},
                                 {"purpose", "human_view"}};
    ASSERT_EQ(client.post("/v1/sessions/sess_search/open", open.dump(), &leasing.viewer).status,
              200u);
    ASSERT_EQ(
        client.post("/v1/documents/register", document_body("doc_gone").dump(), &leasing.viewer)
            .status,
        200u);

    enum class Stage { Armed, SearchHeld, Passed };
    std::mutex mutex;
    std::condition_variable moved;
    Stage stage = Stage::Armed;
    bool passed_in_time = false;
    Reply searched, destroyed;
    {
      InjectedConcurrentFault fault([&](WriteStep step, const fs::path& path) {
        std::unique_lock lock(mutex);
        if (stage == Stage::Armed && step == c.step && path.filename() == kAuditFile) {
          stage = Stage::SearchHeld;
          moved.notify_all();
          passed_in_time = moved.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return stage == Stage::Passed; });
          return true;
        }
        // The whole write stages store.json once it has taken the log's place.
        if (stage == Stage::SearchHeld && step == WriteStep::Open &&
            path.filename() == kStoreFile) {
          stage = Stage::Passed;
          moved.notify_all();
        }
        return false;
      });
      std::thread searching([&] {
        searched = client.post("/v1/sessions/sess_search/search", "{}", &leasing.viewer);
      });
      bool held = false;
      {
        std::unique_lock lock(mutex);
        held =
            moved.wait_for(lock, std::chrono::seconds(30), [&] { return stage != Stage::Armed; });
      }
      if (held) {
        destroyed =
            client.post("/v1/documents/doc_gone/destroy-key",
                        nlohmann::json{{"confirmation", "영구 폐기"}}.dump(), &leasing.viewer);
      }
      searching.join();
      ASSERT_TRUE(held) << "the search line never came to its step";
    }
    EXPECT_TRUE(passed_in_time) << "the whole write did not come while the search waited";
    EXPECT_EQ(searched.status, 200u) << searched.body;
    ASSERT_EQ(destroyed.status, 200u) << destroyed.body;
    // Lines after the whole write, in the journal that follows it; then the kill.
    leasing.change(8, 1);
    const std::set<std::string> answered = leasing.answered_now();
    copy_folder(folder, killed);
    { TestServer again(killed); }
    expect_each_line_once(killed);
    expect_leases_logged_once(killed, answered);
    int destructions = 0;
    for (const nlohmann::json& line : log_lines(killed))
      if (line.value("event", "") == audit_event::kKeyDestroyed) ++destructions;
    EXPECT_EQ(destructions, 1);
  }
}

// A journal whose place in the log points past the log's end or into one of its lines, as a
// server that took that place from the file's size could leave it after a cut append: the
// start-up reads the log from the last line's end at or before that place, so a carried line
// that the log holds is not appended again, and one cut short is replaced whole.
TEST(ServerAuditFaults, AStartUpReadsTheLogFromTheLastLineEndAtOrBeforeTheJournalsPlace) {
  const std::string older =
      R"({"at":"2026-03-01T09:00:00Z","event":"revoked","document_id":"doc_0",)"
      R"("device_id":"device_a","detail":"관리자 철회: 모든 새 허가 중단"})"
      "\n";
  const std::string line =
      R"({"at":"2026-03-02T09:00:00Z","event":"key_destroyed","document_id":"doc_1",)"
      R"("device_id":"device_a","detail":"서버 키 조각 영구 폐기 — 복구 불가"})"
      "\n";
  struct Case {
    const char* name;
    std::string log;
    std::uint64_t place;
  };
  const Case cases[] = {
      {"the place lies inside the carried line", older + line, older.size() + 20},
      {"the place lies past the log's end, whose last line is cut short",
       older + line.substr(0, 30), older.size() + line.size() + 40},
      {"the place is the carried line's start", older + line, older.size()},
  };
  const std::vector<std::uint64_t> kNumbers{7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    fs::create_directories(folder);
    write_text(folder / kAuditFile, c.log);
    write_text(folder / kJournalFile, journal_header(store_to_pretty_json(Store{}), c.place) +
                                          journal_line(StoreChanges{}, line, kNumbers));
    for (int start = 0; start < 2; ++start) {
      { TestServer server(folder); }
      EXPECT_EQ(read_text(folder / kAuditFile), older + line) << "after start " << start + 1;
    }
  }
}

// Journals carry each audit line with a number: the start-up appends a line that two journals
// carry under one number once, and two events whose lines are equal, under two numbers, twice,
// less what the log already holds of them. Lines of journals without numbers are told apart by
// their text alone, as the server that wrote them did.
TEST(ServerAuditFaults, AStartUpTellsEqualLinesOfTwoEventsApartByTheirNumbers) {
  const std::string line =
      R"({"at":"2026-03-02T09:00:00Z","event":"revoked","document_id":"doc_1",)"
      R"("device_id":"device_a","detail":"관리자 철회: 모든 새 허가 중단"})"
      "\n";
  const std::string older =
      R"({"at":"2026-03-01T09:00:00Z","event":"revoked","document_id":"doc_0",)"
      R"("device_id":"device_a","detail":"관리자 철회: 모든 새 허가 중단"})"
      "\n";
  using Numbers = std::vector<std::uint64_t>;
  const auto journal = [&](std::string_view lines, const Numbers& numbers) {
    return journal_header(store_to_pretty_json(Store{}), older.size()) +
           journal_line(StoreChanges{}, lines, numbers);
  };
  struct Case {
    const char* name;
    std::string log_after;  // what the log holds after the line before the journals'
    std::string journal, next;
    std::size_t expected;  // the line's copies in the log after the start-up
  };
  const Case cases[] = {
      {"two events, the log holds neither", "", journal(line + line, {4, 5}), "", 2},
      {"two events, the log holds one", line, journal(line + line, {4, 5}), "", 2},
      {"two events, the log holds both", line + line, journal(line + line, {4, 5}), "", 2},
      {"two events, one cut short at the log's end", line + line.substr(0, 20),
       journal(line + line, {4, 5}), "", 2},
      {"one event that both journals carry", "", journal(line, {4}), journal(line, {4}), 1},
      {"two events, one in each journal", "", journal(line, {4}), journal(line, {5}), 2},
      {"the next journal carries both, the first holds one", line, journal(line, {4}),
       journal(line + line, {4, 5}), 2},
      {"lines without numbers: one event", "", journal(line + line, {}), journal(line, {}), 1},
      {"a line without a number, carried on with one", "", journal(line, {}), journal(line, {7}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    fs::create_directories(folder);
    write_text(folder / kAuditFile, older + c.log_after);
    write_text(folder / kJournalFile, c.journal);
    if (!c.next.empty()) write_text(folder / kNextJournalFile, c.next);
    const auto copies = [&] {
      const std::string log = read_text(folder / kAuditFile);
      EXPECT_TRUE(log.starts_with(older));
      std::size_t count = 0;
      for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
      EXPECT_TRUE(log.ends_with('\n'));
      return count;
    };
    { TestServer server(folder); }
    EXPECT_EQ(copies(), c.expected);
    { TestServer again(folder); }
    EXPECT_EQ(copies(), c.expected) << "after a second start";
  }
}

// A folder that the server wrote before it kept a next journal, as a kill left it after its
// last change: store.json from its last whole write, a journal of five lines after it (their
// free space left out), the log and the key. Every record is kept, and each lease has its
// line once, also when a crash of the machine took from the log the lines the journal carries.
TEST(ServerAuditFaults, AFolderOfTheEarlierFormatStartsWithEveryRecord) {
  const fs::path fixture = fs::path(VX_TEST_DIR) / "fixtures" / "landed-folder";
  struct Case {
    const char* name;
    bool log_lost_its_end;  // cut back to the size the journal's header names
  };
  for (const Case& c : {Case{"as the kill left it", false}, Case{"the log lost its end", true}}) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path folder = temp.path() / "policy-server";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(fixture))
      fs::copy_file(entry.path(), folder / entry.path().filename());
    if (c.log_lost_its_end) cut_file(folder / kAuditFile, 2402);
    Store first;
    {
      TestServer server(folder);
      StoreLock lock(server.state());
      first = *lock;
    }
    EXPECT_EQ(first.devices.size(), 2u);
    ASSERT_EQ(first.documents.size(), 3u);
    EXPECT_EQ(first.documents.at("doc_a").state, doc_state::kLocked);
    EXPECT_EQ(first.documents.at("doc_b").state, doc_state::kRevoked);
    EXPECT_EQ(first.documents.at("doc_c").state, doc_state::kDestroyedKey);
    EXPECT_FALSE(first.documents.at("doc_c").k_policy_b64.has_value());
    EXPECT_EQ(first.leases.size(), 4u);
    ASSERT_EQ(first.sessions.size(), 3u);
    for (const auto& [id, session] : first.sessions) EXPECT_EQ(session.status, "closed") << id;
    if (!c.log_lost_its_end) {
      EXPECT_EQ(read_text(folder / kAuditFile), read_text(fixture / kAuditFile));
    }
    expect_leases_logged_once(folder, {});
    // The folder the new server left starts again with the same records.
    TestServer again(folder);
    StoreLock lock(again.state());
    EXPECT_EQ(*lock, first);
  }
}

}  // namespace
}  // namespace vantrope::policy::testing
