// Requests that race for the same records.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_client.hpp"

namespace vantrope::policy::testing {
namespace {

// Sends requests from many threads at once and checks that the answers, the store and the audit
// log agree afterwards. Most tests use the helper below, which starts the calls together and gives
// back one Reply per thread. Some also install a write fault that makes a share of the store
// writes fail: it is set before the threads start and cleared once they have been joined. The rule
// behind those tests is that a change answered 200 stays and one answered 500 leaves no trace. A
// death test at the end covers use of the store after its lock is gone.
template <class Body>
std::vector<Reply> in_parallel(int count, Body body) {
  // Sized before the threads start: each one assigns its own element, so no mutex is needed and
  // reply i belongs to call i.
  std::vector<Reply> replies(count);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // i is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all threads are joined before the function returns.
    threads.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and waits for the others, so that the calls
      // overlap. With a count of 20, the first 19 spin until the twentieth arrives.
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      replies[i] = body(i);
    });
  }
  for (auto& thread : threads) thread.join();
  return replies;
}

// The first device becomes the admin, so looking for existing devices and adding the new one must
// be a single step. Two requests that both saw an empty table would make two admins.
TEST(ServerConcurrency, ParallelRegistrationsOnAFreshServerMakeExactlyOneAdmin) {
  TestServer server;
  const Client client = server.client();
  const auto replies = in_parallel(20, [&](int i) {
    return client.post("/v1/devices/register",
                       nlohmann::json({{"device_name", "pc " + std::to_string(i)}}).dump());
  });
  int admins = 0;
  for (const Reply& reply : replies) {
    ASSERT_EQ(reply.status, 200u);
    admins += reply.json()["role"] == "admin";
  }
  EXPECT_EQ(admins, 1);
  auto stored = read_saved_store(server.folder());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->devices.size(), 20u);
  // One audit line per registration: none may be lost or doubled in the race.
  EXPECT_EQ(audit_lines(server.folder()).size(), 20u);
}

TEST(ServerConcurrency, ParallelOpeningsWithOneLeaseOpenExactlyOneSession) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &device).status,
            200u);
  const std::string lease_id =
      client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &device)
          .json()["lease"]["lease_id"];
  const std::string body =
      nlohmann::json({{"lease_id", lease_id}, {"purpose", "human_view"}}).dump();
  const auto replies = in_parallel(10, [&](int i) {
    // Each call names its own session, s0 to s9, so the shared lease is the one thing they collide
    // on.
    return client.post("/v1/sessions/s" + std::to_string(i) + "/open", body, &device);
  });
  int opened = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      ++opened;
    } else {
      // The losers must all fail for the same reason, the used lease, and not with some other
      // error from the race.
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.error(), "허가증이 이미 사용되었습니다(재생 공격 방지)");
    }
  }
  EXPECT_EQ(opened, 1);
  // Looks at the store in memory. No request follows while the lock is held, since a handler that
  // needs the store would wait for this thread.
  StoreLock lock(server.state());
  EXPECT_EQ(lock->sessions.size(), 1u);
  // The nine refused openings must not have been counted as uses.
  EXPECT_EQ(lock->leases.at(lease_id).used_sessions, 1u);
}

TEST(ServerConcurrency, ParallelRegistrationsOfOneDocumentStoreItOnce) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  const auto replies = in_parallel(8, [&](int i) {
    auto body = document_body("doc_1");
    // The labels differ, so the bodies are not copies of each other: the id alone makes the later
    // ones duplicates.
    body["label"] = "label " + std::to_string(i);
    return client.post("/v1/documents/register", body.dump(), &device);
  });
  int stored = 0;
  for (const Reply& reply : replies) {
    stored += reply.status == 200;
    if (reply.status != 200) {
      EXPECT_EQ(reply.error(), "이미 등록된 문서입니다");
    }
  }
  EXPECT_EQ(stored, 1);
}

TEST(ServerConcurrency, FailedWritesAmongParallelChangesLoseExactlyTheChangesAnswered500) {
  TestServer server;
  const Client client = server.client();
  // Registered before the fault is set, so there is sure to be a device that can ask for the view
  // at the end.
  const Device admin = client.register_device("admin");
  std::atomic<int> writes{0};
  vantrope::testing::set_write_fault([&](vantrope::testing::WriteStep step, const fs::path& p) {
    // Writes that fails_store_writes turns down are not counted, because && stops there. Of the
    // counted ones, numbered from 0, those numbered 1, 4, 7 and so on fail.
    return fails_store_writes(step, p) && writes.fetch_add(1) % 3 == 1;
  });
  const auto replies = in_parallel(40, [&](int i) {
    return client.post("/v1/devices/register",
                       nlohmann::json({{"device_name", "pc " + std::to_string(i)}}).dump());
  });
  // The fault refers to the local counter, so it must be gone before the test returns, and no
  // request may be running when it is cleared.
  vantrope::testing::set_write_fault(nullptr);

  // The admin is in the store but not among the replies, so it has to be put in by hand.
  std::set<std::string> kept{admin.id};
  int refused = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      kept.insert(reply.json()["device_id"].get<std::string>());
    } else {
      ASSERT_EQ(reply.status, 500u);
      EXPECT_EQ(reply.error(), "변경 내용을 저장하지 못했습니다");
      ++refused;
    }
  }
  // Without a failed write the comparisons below would say nothing about undoing a change.
  EXPECT_GT(refused, 0);
  auto on_disk = read_saved_store(server.folder());
  ASSERT_TRUE(on_disk.ok());
  std::set<std::string> disk_ids, memory_ids;
  for (const auto& [id, device] : on_disk->devices) disk_ids.insert(id);
  const Reply org = client.get("/v1/org", &admin);
  ASSERT_EQ(org.status, 200u) << org.body;
  const auto listed = org.json();
  for (const auto& device : listed["devices"])
    memory_ids.insert(device["device_id"].get<std::string>());
  // Both comparisons work in two directions: a device answered 200 must be present, and one
  // answered 500 must be gone from the file and from the view.
  EXPECT_EQ(disk_ids, kept);
  EXPECT_EQ(memory_ids, kept);
}

// A lease's audit line is written by the write that puts the lease on disk. Among parallel leases
// whose writes fail now and then, the log holds a line for each lease answered, once, and none for
// a lease answered 500.
TEST(ServerConcurrency, ParallelLeasesAuditExactlyTheLeasesAnswered) {
  TestServer server;
  const Client client = server.client();
  const Device device = client.register_device("pc");
  ASSERT_EQ(client.post("/v1/documents/register", document_body("doc_1").dump(), &device).status,
            200u);
  // Taken after the set-up, so the lines for the device and the document are skipped below.
  const std::size_t lines_before = audit_lines(server.folder()).size();
  std::atomic<int> writes{0};
  vantrope::testing::set_write_fault([&](vantrope::testing::WriteStep step, const fs::path& p) {
    return fails_store_writes(step, p) && writes.fetch_add(1) % 3 == 1;
  });
  const auto replies = in_parallel(40, [&](int) {
    return client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &device);
  });
  vantrope::testing::set_write_fault(nullptr);

  // Multisets, because plain sets would hide a lease that was audited twice.
  std::multiset<std::string> answered;
  for (const Reply& reply : replies) {
    if (reply.status == 200) {
      answered.insert(reply.json()["lease"]["lease_id"].get<std::string>());
    } else {
      ASSERT_EQ(reply.status, 500u) << reply.body;
      EXPECT_EQ(reply.error(), "변경 내용을 저장하지 못했습니다");
    }
  }
  // Write 0 passes and write 1 fails, so both outcomes are expected. If one were absent, the
  // comparison of the log would prove little.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_LT(answered.size(), replies.size());
  const auto lines = audit_lines(server.folder());
  std::multiset<std::string> audited;
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["event"], "lease_issued_human") << lines[i].dump();
    const std::string detail = lines[i]["detail"];
    // For "lease=abc purpose=…" the space is at 9, so 9 - 6 = 3 characters are taken from position
    // 6, which gives "abc".
    audited.insert(detail.substr(6, detail.find(' ') - 6));  // "lease=<id> purpose=…"
  }
  EXPECT_EQ(audited, answered);
  auto on_disk = read_saved_store(server.folder());
  ASSERT_TRUE(on_disk.ok());
  // Checks one direction: an answered lease must be on disk. A stored lease that was answered 500
  // is not looked for here.
  for (const std::string& id : answered) EXPECT_TRUE(on_disk->leases.contains(id)) << id;
}

// While every other write fails, and fails slowly, pairs of clients race to register the same
// documents and readers poll the list and the details. No answer may show a registration that
// is then answered 500: not a reader's, and not the other registration's 409.
TEST(ServerConcurrency, NoAnswerShowsAChangeThatIsThenAnswered500) {
  TestServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin");
  std::atomic<int> writes{0};
  vantrope::testing::set_write_fault([&](vantrope::testing::WriteStep step, const fs::path& p) {
    // Counted writes 0, 2, 4 pass at once and 1, 3, 5 fail after the pause, which widens the time
    // in which an unsaved change could be seen.
    if (!fails_store_writes(step, p) || writes.fetch_add(1) % 2 == 0) return false;
    // A disk that takes its time to refuse, as a full one may.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  constexpr int kPairs = 3;
  constexpr int kDocuments = 40;  // per pair
  const auto id_of = [](int pair, int i) {
    return "doc_" + std::to_string(pair) + "_" + std::to_string(i);
  };

  // Guards registered and seen, which several threads write. attempted and done are atomic and are
  // used without it.
  std::mutex mutex;
  std::map<std::string, std::vector<unsigned>> registered;  // the statuses of both attempts
  std::set<std::string> seen;                               // shown by a reader
  std::array<std::atomic<int>, kPairs> attempted{};         // per pair: the document raced for
  std::atomic<bool> done{false};
  std::vector<std::thread> racers, readers;
  for (int racer = 0; racer < 2 * kPairs; ++racer) {
    // Racers 0 and 1 form pair 0, 2 and 3 pair 1, 4 and 5 pair 2. Both members walk through the
    // same ids.
    racers.emplace_back([&, pair = racer / 2] {
      for (int i = 0; i < kDocuments; ++i) {
        // Set before the request, so readers can ask for a document while it is being registered.
        // Both racers write this slot, so it may step back when one lags; readers take it as a
        // hint.
        attempted[pair] = i;
        const Reply reply =
            client.post("/v1/documents/register", document_body(id_of(pair, i)).dump(), &admin);
        std::lock_guard lock(mutex);
        registered[id_of(pair, i)].push_back(reply.status);
      }
    });
  }
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&, reader] {
      for (int round = 0; !done; ++round) {
        std::vector<std::string> shown;
        if (reader == 0) {
          const Reply list = client.get("/v1/documents", &admin);
          // ASSERT returns from the lambda, so a failure ends this reader while the other threads
          // go on.
          ASSERT_EQ(list.status, 200u) << list.body;
          // Held here: a range-for over a member of the temporary would outlive it.
          const nlohmann::json listed = list.json();
          for (const auto& doc : listed["documents"]) shown.push_back(doc["document_id"]);
        } else {
          // In round 0, readers 1, 2 and 3 take pairs 1, 2 and 0, and each moves on by one pair
          // per round.
          const int pair = (round + reader) % kPairs;
          const std::string id = id_of(pair, attempted[pair]);
          const Reply detail = client.get("/v1/documents/" + id, &admin);
          ASSERT_TRUE(detail.status == 200u || detail.status == 404u) << detail.body;
          if (detail.status == 200u) shown.push_back(id);
        }
        std::lock_guard lock(mutex);
        seen.insert(shown.begin(), shown.end());
      }
    });
  }
  // The racers are joined before done is set, so that the readers keep polling until the last
  // registration has been answered.
  for (auto& racer : racers) racer.join();
  done = true;
  for (auto& reader : readers) reader.join();
  vantrope::testing::set_write_fault(nullptr);

  std::set<std::string> kept;
  int failed = 0;
  for (const auto& [id, statuses] : registered) {
    SCOPED_TRACE(id);
    ASSERT_EQ(statuses.size(), 2u);
    const auto count = [&](unsigned status) {
      return std::count(statuses.begin(), statuses.end(), status);
    };
    // Together with the checks below this leaves three outcomes for an id: 200 with 409, 200 with
    // 500, or 500 twice.
    EXPECT_EQ(count(200) + count(409) + count(500), 2);
    EXPECT_LE(count(200), 1);
    if (count(200) == 1) kept.insert(id);
    // A refusal because the document exists is only right when it does.
    if (count(409) > 0) {
      EXPECT_EQ(count(200), 1) << "409 for a registration answered 500";
    }
    failed += static_cast<int>(count(500));
  }
  EXPECT_GT(failed, 0) << "the writes did fail";
  // Can be judged only now: while the racers ran, a document on show might still have been
  // answered either way.
  for (const auto& id : seen) EXPECT_TRUE(kept.contains(id)) << id << " was shown, then undone";
  auto on_disk = read_saved_store(server.folder());
  ASSERT_TRUE(on_disk.ok());
  std::set<std::string> stored;
  for (const auto& [id, doc] : on_disk->documents) stored.insert(id);
  EXPECT_EQ(stored, kept);
}

// Once a hold has let the lock go, other requests change the store: a use of it then ends the
// process at once, whichever way the hold ended.
TEST(ServerConcurrencyDeathTest, AUseOfTheStoreAfterItsLockIsReleasedEndsTheProcess) {
  // The child process runs the test binary anew instead of going on from a bare fork, which is
  // unreliable once there are threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*end_hold)(StoreLock&);
  } cases[] = {
      {"release", [](StoreLock& lock) { lock.release(); }},
      {"save", [](StoreLock& lock) { EXPECT_TRUE(lock.save()); }},
      {"save_later", [](StoreLock& lock) { EXPECT_TRUE(lock.save_later().wait()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, lock and record are made inside the statement, so they live in the child process.
    // The record gives the saving cases something to write. The read after end_hold is what must
    // end the process, and the text is matched against the child's error output.
    EXPECT_DEATH(
        {
          TestServer server;
          StoreLock lock(server.state());
          lock->devices.emplace("device_1", DeviceRec{"device_1", "pc", std::string(32, 'a'),
                                                      std::string(kRoleAdmin), UtcTime::now()});
          c.end_hold(lock);
          (void)lock->devices.size();
        },
        "the store was used after its lock was released");
  }
}

}  // namespace
}  // namespace vantrope::policy::testing
