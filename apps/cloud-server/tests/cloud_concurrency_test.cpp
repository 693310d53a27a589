// Requests of the cloud routes that race for the same records: joins with one enrolment token
// while registrations make workspaces of their own, and a device revoked again while the
// changes that it sees fail to be written.
#include <atomic>
#include <fstream>
#include <thread>

#include "cloud_fixture.hpp"
#include "cloud_routes.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::cloud::testing {
namespace {

constexpr int kJoiners = 16;
constexpr int kRounds = 4;  // each with a token of its own
constexpr int kRegistrars = 4;

TEST(CloudConcurrency, JoinsWithOneTokenAmongRegistrationsAnswerTheirWorkspace) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  std::vector<std::string> tokens;
  std::vector<std::vector<Device>> joiners(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const Reply token =
        client.post(admin, "/v1/organization-enrollments",
                    {{"expires_hours", 24}, {"max_uses", kJoiners}, {"role", "member"}});
    ASSERT_EQ(token.status, 200u) << token.body;
    tokens.push_back(token.value()["enrollment_token"]);
    for (int i = 0; i < kJoiners; ++i)
      joiners[round].push_back(client.register_device("joiner-" + std::to_string(i)));
  }

  // Every registration without a token makes a workspace, while the joins answer theirs.
  std::atomic<int> ready{0};
  std::atomic<int> joins_left{kRounds * kJoiners};
  std::vector<std::vector<Reply>> joins(kRounds, std::vector<Reply>(kJoiners));
  std::vector<std::vector<unsigned>> registrations(kRegistrars);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRegistrars; ++r) {
    threads.emplace_back([&, r] {
      ready.fetch_add(1);
      // At least a few each, and on until the last join is answered.
      for (int n = 0; n < 8 || joins_left.load() > 0; ++n) {
        const Reply reply = client.unsigned_post(
            "/v1/devices/register",
            {{"device_name", "new-" + std::to_string(r) + "-" + std::to_string(n)},
             {"enrollment_token", ""}});
        registrations[r].push_back(reply.status);
      }
    });
  }
  for (int i = 0; i < kJoiners; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kJoiners + kRegistrars) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        joins[round][i] = client.post(joiners[round][i], "/v1/workspaces/join",
                                      {{"enrollment_token", tokens[round]}});
        joins_left.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kJoiners; ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", joiner " << i);
      const Reply& join = joins[round][i];
      ASSERT_EQ(join.status, 200u) << join.body;
      const json workspace = join.value()["workspace"];
      EXPECT_EQ(workspace["organization_id"], admin.workspace);
      EXPECT_EQ(workspace["name"], "admin-pc의 워크스페이스");
      EXPECT_EQ(workspace["role"], "member");
    }
  }
  std::size_t registered = 0;
  for (const auto& statuses : registrations)
    for (const unsigned status : statuses) {
      EXPECT_EQ(status, 200u);
      ++registered;
    }
  auto stored = policy::read_saved_store(server.folder());
  ASSERT_TRUE(stored.ok()) << stored.error();
  for (const std::string& token : tokens)
    EXPECT_EQ(stored->enrollments.at(token_digest(token)).uses, static_cast<unsigned>(kJoiners));
  // The admin's, the joiners' and the new ones' workspaces.
  EXPECT_EQ(stored->workspaces.size(), 1 + kRounds * kJoiners + registered);
}

// A device revoked before changes nothing when revoked again, but is audited each time. While
// every other write of the store fails, and fails slowly, such revocations see changes that
// are then undone, and are answered again: each answered revocation has its line once, and one
// answered as failed has none.
TEST(CloudConcurrency, ARevocationRepeatedAfterAnUndoneChangeWritesItsLineOnce) {
  auto folder = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
  constexpr int kChangers = 3;
  constexpr int kRevokers = 2;
  constexpr int kRevocations = 40;  // per revoker
  std::atomic<int> answered{1};     // the first revocation, which changes the member
  std::atomic<int> failed_changes{0};
  Device member;
  {
    CloudServer server(folder);
    const Client client = server.client();
    const Device admin = client.register_device("admin-pc");
    member = client.register_device(
        "member-pc", client
                         .post(admin, "/v1/organization-enrollments",
                               {{"expires_hours", 24}, {"max_uses", 1}, {"role", "member"}})
                         .value()["enrollment_token"]);
    const std::string revoke = "/v1/devices/" + member.id + "/revoke";
    ASSERT_EQ(client.post(admin, revoke, json::object()).status, 200u);

    std::atomic<int> writes{0};
    vantrope::testing::set_write_fault([&](vantrope::testing::WriteStep step, const fs::path& p) {
      using vantrope::testing::WriteStep;
      const bool store_write = (step == WriteStep::Write && p.filename() == policy::kJournalFile) ||
                               (step == WriteStep::Rename && p.filename() == policy::kStoreFile);
      if (!store_write || writes.fetch_add(1) % 2 == 0) return false;
      // A disk that takes its time to refuse, as a full one may.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
    std::atomic<int> revokers_left{kRevokers};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChangers; ++i) {
      threads.emplace_back([&] {
        while (revokers_left.load() > 0) {
          const Reply token =
              client.post(admin, "/v1/organization-enrollments",
                          {{"expires_hours", 24}, {"max_uses", 1}, {"role", "member"}});
          if (token.status != 200u) failed_changes.fetch_add(1);
        }
      });
    }
    for (int i = 0; i < kRevokers; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kRevocations; ++n) {
          const Reply reply = client.post(admin, revoke, json::object());
          EXPECT_TRUE(reply.status == 200u || reply.status == 500u) << reply.body;
          if (reply.status == 200u) answered.fetch_add(1);
        }
        revokers_left.fetch_sub(1);
      });
    }
    for (auto& thread : threads) thread.join();
    vantrope::testing::set_write_fault(nullptr);
  }
  EXPECT_GT(failed_changes.load(), 0) << "the writes did fail";
  // A start brings the log up to date with every line that the journal carries.
  { CloudServer again(folder); }
  std::ifstream log(folder->path() / "cloud-server" / std::string(policy::kAuditFile));
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event["event"] == audit_event::kDeviceRevoked &&
        event["detail"].get<std::string>().rfind(member.id + " ", 0) == 0)
      ++lines;
  }
  EXPECT_EQ(lines, answered.load());
}

}  // namespace
}  // namespace vantrope::cloud::testing
