// The server executable: killed at random moments it keeps every answered change, and it
// reports start-up and bind failures.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "test_client.hpp"

extern char** environ;

namespace vantrope::policy::testing {
namespace {

const std::string kExecutable =
    std::string(VX_BINARY_DIR) + "/libs/policy-server/vantrope-policy-server";

class ServerProcess {
 public:
  ServerProcess(const fs::path& folder, std::uint16_t port) {
    int out[2], errs[2];
    if (::pipe(out) != 0 || ::pipe(errs) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, errs[0]);
    const std::string folder_text = folder.string();
    const std::string port_text = std::to_string(port);
    std::vector<char*> argv{const_cast<char*>(kExecutable.c_str()), const_cast<char*>("--folder"),
                            const_cast<char*>(folder_text.c_str()), const_cast<char*>("--port"),
                            const_cast<char*>(port_text.c_str()),   nullptr};
    if (posix_spawn(&pid_, kExecutable.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + kExecutable);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(errs[1]);
    out_ = out[0];
    err_ = errs[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // The port line, or nothing when the process ends or stays silent.
  std::optional<std::uint16_t> port() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char buf[64];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return static_cast<std::uint16_t>(std::stoi(line));
  }

  void kill_hard() { ::kill(pid_, SIGKILL); }

  // The exit status, once the process has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string error_output() {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(ServerProcess, KilledAtRandomMomentsKeepsEveryAnsweredChange) {
  TempFolder temp;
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
            }
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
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

TEST(ServerProcess, SecondServerOnATakenPortRunsItsStartThenFails) {
  TempFolder temp;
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
  TempFolder temp;
  write_text(temp.path() / "ps" / kSigningKeyFile, std::string(31, 'k'));
  ServerProcess process(temp.path() / "ps", 0);
  EXPECT_EQ(process.wait(), 1);
  EXPECT_EQ(process.error_output(), "서명 키 길이 오류\n");
  EXPECT_FALSE(fs::exists(temp.path() / "ps" / kStoreFile));
}

}  // namespace
}  // namespace vantrope::policy::testing
