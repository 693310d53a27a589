// Requests of the cloud routes that race for the same records: joins with one enrolment token
// while registrations make workspaces of their own.
#include <atomic>
#include <thread>

#include "cloud_fixture.hpp"

namespace vantrope::cloud::testing {
namespace {

constexpr int kJoiners = 16;
constexpr int kRegistrars = 4;

TEST(CloudConcurrency, JoinsWithOneTokenAmongRegistrationsAnswerTheirWorkspace) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  const Reply token_reply =
      client.post(admin, "/v1/organization-enrollments",
                  {{"expires_hours", 24}, {"max_uses", kJoiners}, {"role", "member"}});
  ASSERT_EQ(token_reply.status, 200u) << token_reply.body;
  const std::string token = token_reply.value()["enrollment_token"];
  std::vector<Device> joiners;
  for (int i = 0; i < kJoiners; ++i)
    joiners.push_back(client.register_device("joiner-" + std::to_string(i)));

  // Every registration without a token makes a workspace, while the joins answer theirs.
  std::atomic<int> ready{0};
  std::atomic<int> joins_left{kJoiners};
  std::vector<Reply> joins(kJoiners);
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
      joins[i] = client.post(joiners[i], "/v1/workspaces/join", {{"enrollment_token", token}});
      joins_left.fetch_sub(1);
    });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < kJoiners; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(joins[i].status, 200u) << joins[i].body;
    const json workspace = joins[i].value()["workspace"];
    EXPECT_EQ(workspace["organization_id"], admin.workspace);
    EXPECT_EQ(workspace["name"], "admin-pc의 워크스페이스");
    EXPECT_EQ(workspace["role"], "member");
  }
  std::size_t registered = 0;
  for (const auto& statuses : registrations)
    for (const unsigned status : statuses) {
      EXPECT_EQ(status, 200u);
      ++registered;
    }
  auto stored = policy::read_saved_store(server.folder());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->enrollments.at(token_digest(token)).uses, static_cast<unsigned>(kJoiners));
  // The admin's, the joiners' and the new ones' workspaces.
  EXPECT_EQ(stored->workspaces.size(), 1 + kJoiners + registered);
}

}  // namespace
}  // namespace vantrope::cloud::testing
