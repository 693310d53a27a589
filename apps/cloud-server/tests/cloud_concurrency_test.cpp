// Requests of the cloud routes that race for the same records: joins with one enrolment token
// while registrations make workspaces of their own.
#include <atomic>
#include <thread>

#include "cloud_fixture.hpp"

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

}  // namespace
}  // namespace vantrope::cloud::testing
