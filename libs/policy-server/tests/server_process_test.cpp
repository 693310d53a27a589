// The server executable: killed at random moments it keeps every answered change, stopped by
// SIGTERM it answers every change it keeps, a kill in the middle of a write leaves nothing
// behind once it starts again, one server holds a folder at a time, and it reports start-up and
// bind failures.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server2_fixture.hpp"
#include "server_process.hpp"
#include "vantrope/testing/connection_probes.hpp"

namespace vantrope::policy::testing {
namespace {

TEST(ServerProcess, KilledAtRandomMomentsKeepsEveryAnsweredChange) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> devices, leases;
  std::mutex answered;
  Device viewer;

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess process(folder, 0);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value()) << process.error_output();
    const Client client(*port);
    if (round == 0) {
      viewer = client.register_device("viewer");
      devices.push_back(viewer.id);
      ASSERT_EQ(
          client.post("/v1/documents/register", document_body("doc_1").dump(), &viewer).status,
          200u);
    }
    // The change answered last before the kill must be on disk as well.
    std::atomic<bool> stop{false};
    std::atomic<int> leased{0};  // leases answered in this round
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          try {
            if ((i + w) % 2 == 0) {
              const Reply reply = client.post("/v1/devices/register", R"({"device_name":"d"})");
              if (reply.status != 200) continue;
              std::lock_guard lock(answered);
              devices.push_back(reply.json()["device_id"]);
            } else {
              const Reply reply =
                  client.post("/v1/documents/doc_1/leases", R"({"purpose":"human_view"})", &viewer);
              if (reply.status != 200) continue;
              std::lock_guard lock(answered);
              leases.push_back(reply.json()["lease"]["lease_id"]);
              ++leased;
            }
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    // The kill comes at a random moment once changes are being answered (a slow, instrumented
    // or busy server takes a while for its first).
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         leased == 0 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    process.kill_hard();
    process.wait();
    stop = true;
    for (auto& worker : workers) worker.join();

    auto store = read_saved_store(folder);
    ASSERT_TRUE(store.ok()) << "the store does not read after the kill";
    std::lock_guard lock(answered);
    for (const auto& id : devices) EXPECT_TRUE(store->devices.contains(id)) << id;
    for (const auto& id : leases) EXPECT_TRUE(store->leases.contains(id)) << id;
  }
  EXPECT_GT(leases.size(), 0u);
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos);
}

// SIGTERM while registrations are in flight: the server ends, and each registration it kept
// was answered 2xx to its sender (none kept behind a reset), each one answered kept.
TEST(ServerProcess, ASigtermAnswersEveryChangeItKeeps) {
  TempDir temp;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = temp.path() / ("policy-server-" + std::to_string(round));
    ServerProcess process(folder, 0);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value()) << process.error_output();
    const auto outcome = vantrope::testing::send_through_a_stop(
        *port, "/v1/devices/register",
        [](const std::string& name) {
          return nlohmann::json{{"device_name", name}}.dump();
        },
        32, 50, [&] { process.terminate(); });
    ASSERT_EQ(process.wait_for(std::chrono::seconds(30)), 0) << "the stop did not end";

    auto store = read_saved_store(folder);
    ASSERT_TRUE(store.ok()) << "the store does not read after the stop";
    std::set<std::string> kept;
    for (const auto& [id, device] : store->devices) kept.insert(device.device_name);
    EXPECT_GE(outcome.answered_2xx(), 50u);
    EXPECT_EQ(outcome.faults(kept), std::vector<std::string>{});
  }
}

TEST(ServerProcess, ASecondServerOnTheSameFolderRefusesToStart) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  ServerProcess first(folder, 0);
  const auto port = first.port();
  ASSERT_TRUE(port.has_value()) << first.error_output();
  const std::string store_text = read_text(folder / kStoreFile);

  ServerProcess second(folder, 0);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), 1) << "the second one would serve";
  EXPECT_EQ(second.error_output(), "정책 서버 폴더를 다른 정책 서버가 사용하고 있습니다\n");
  EXPECT_EQ(read_text(folder / kStoreFile), store_text);
  EXPECT_EQ(Client(*port).get("/v1/health").status, 200u) << "the first one serves on";
}

// The share of document `i`: a text of its own, found in a file only where the file holds it.
std::string share_of(int i) {
  return base64_encode(as_bytes("share of document " + std::to_string(1000000 + i) + " ......"));
}

// Writes of files whose names begin with a prefix, as inotify reports them.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY) < 0)
      throw std::runtime_error("inotify");
  }
  ~FolderWatch() { ::close(fd_); }

  // Returns once the `count`-th distinct file named `prefix`... has been written to; false
  // when nothing comes for ten seconds.
  bool wait_for_written(std::string_view prefix, std::size_t count) {
    alignas(inotify_event) char buffer[8192];
    while (written_.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (name.starts_with(prefix)) written_.insert(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  std::set<std::string> written_;
};

std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      found.push_back(entry.path());
  return found;
}

// The destroyed shares that some file of the folder still holds.
std::vector<int> shares_on_disk(const fs::path& folder, const std::set<int>& destroyed) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) all += read_text(entry.path());
  std::vector<int> found;
  for (const int i : destroyed)
    if (all.find(share_of(i)) != std::string::npos) found.push_back(i);
  return found;
}

// Each destruction writes the whole store anew. A kill in the middle of such a write leaves a
// temporary file that holds the shares of the documents not yet destroyed; the next start must
// remove it, so that destroying those shares afterwards destroys every copy.
TEST(ServerProcess, AKillDuringAWholeStoreWriteLeavesNoTemporaryFileAndNoDestroyedShare) {
  TempDir temp;
  const fs::path folder = temp.path() / "policy-server";
  constexpr int kDocuments = 40;
  const DeviceRec admin_rec = device_rec("device_a000000000000001", "admin");
  const Device admin = as_device(admin_rec);
  {
    Store store;
    add(store, admin_rec);
    for (int i = 0; i < kDocuments; ++i) {
      DocRec doc = doc_rec("doc_" + std::to_string(i), doc_state::kLocked, admin.id);
      doc.k_policy_b64 = share_of(i);
      add(store, doc);
    }
    // Leases enough that writing the store whole takes a moment.
    for (int i = 0; i < 10000; ++i) {
      LeaseRec rec;
      rec.lease.lease_id = "lease_" + std::to_string(1000000000000000 + i);
      rec.lease.document_id = "doc_0";
      rec.lease.device_id = admin.id;
      rec.lease.purpose = "human_view";
      rec.lease.allowed_groups = {1, 2};
      rec.lease.not_before = rec.issued_at = kSeededAt;
      rec.lease.expires_at = add_seconds(kSeededAt, 300).value();
      rec.lease.nonce = std::string(32, 'e');
      store.leases.emplace(rec.lease.lease_id, rec);
    }
    seed(folder, store);
  }
  const auto destroy = [&](const Client& client, int i) {
    return client.post("/v1/documents/doc_" + std::to_string(i) + "/destroy-key",
                       R"({"confirmation":"영구 폐기"})", &admin);
  };

  std::set<int> destroyed;  // answered 200
  int next = 0;
  bool caught = false;
  for (int round = 0; round < 5 && !caught; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess process(folder, 0);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value()) << process.error_output();
    FolderWatch watch(folder);
    std::thread destroyer([&, client = Client(*port)] {
      try {
        while (next < kDocuments && destroy(client, next).status == 200) destroyed.insert(next++);
      } catch (const std::exception&) {
        // the server is gone
      }
    });
    // The second destruction's store.json has been written to, and is not in place yet.
    const bool written = watch.wait_for_written(std::string(kStoreFile) + ".tmp-", 2);
    process.kill_hard();
    process.wait();
    destroyer.join();
    ASSERT_TRUE(written) << "no whole-store write was seen";
    ASSERT_LT(next + 1, kDocuments);
    for (const fs::path& leftover : temporaries(folder))
      caught = caught || read_text(leftover).find(share_of(next + 1)) != std::string::npos;
  }
  ASSERT_TRUE(caught) << "no kill landed inside a write";
  ASSERT_FALSE(destroyed.empty());

  ServerProcess process(folder, 0);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value()) << process.error_output();
  EXPECT_TRUE(temporaries(folder).empty());
  const Client client(*port);
  for (const int i : {next, next + 1}) {
    ASSERT_EQ(destroy(client, i).status, 200u);
    destroyed.insert(i);
  }
  EXPECT_EQ(shares_on_disk(folder, destroyed), std::vector<int>{});
  process.terminate();
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(shares_on_disk(folder, destroyed), std::vector<int>{});
  EXPECT_NE(read_text(folder / kStoreFile).find(share_of(kDocuments - 1)), std::string::npos)
      << "the shares not destroyed are kept";
}

TEST(ServerProcess, SecondServerOnATakenPortRunsItsStartThenFails) {
  TempDir temp;
  ServerProcess first(temp.path() / "a", 0);
  const auto port = first.port();
  ASSERT_TRUE(port.has_value());

  ServerProcess second(temp.path() / "b", *port);
  EXPECT_EQ(second.wait(), 1);
  const std::string message = second.error_output();
  EXPECT_EQ(message.rfind("정책 서버 실행 실패(이미 실행 중일 수 있음): ", 0), 0u) << message;
  EXPECT_TRUE(fs::exists(temp.path() / "b" / kStoreFile));
  EXPECT_TRUE(fs::exists(temp.path() / "b" / kSigningKeyFile));
}

TEST(ServerProcess, SigningKeyOfWrongLengthEndsTheProcessWithItsMessage) {
  TempDir temp;
  write_text(temp.path() / "ps" / kSigningKeyFile, std::string(31, 'k'));
  ServerProcess process(temp.path() / "ps", 0);
  EXPECT_EQ(process.wait(), 1);
  EXPECT_EQ(process.error_output(), "서명 키 길이 오류\n");
  EXPECT_FALSE(fs::exists(temp.path() / "ps" / kStoreFile));
}

}  // namespace
}  // namespace vantrope::policy::testing
