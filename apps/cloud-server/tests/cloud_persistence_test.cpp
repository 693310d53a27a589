// The cloud server's executable on its folder: a restart keeps every workspace, device,
// invitation and use count, and a SIGKILL during claims loses none that was answered.
#include <atomic>
#include <mutex>
#include <set>

#include "cloud_fixture.hpp"

namespace vantrope::cloud::testing {
namespace {

TEST(CloudPersistence, ARestartKeepsWorkspacesDevicesInvitationsAndUseCounts) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  Device admin, member, recipient;
  std::string spent_code, open_code, token;
  {
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value());
    const Client client(*port);
    admin = client.register_device("admin-pc");
    token = client
                .post(admin, "/v1/organization-enrollments",
                      {{"expires_hours", 24}, {"max_uses", 2}, {"role", "member"}})
                .value()["enrollment_token"];
    member = client.register_device("member-pc", token);
    ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
    spent_code = client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 1))
                     .value()["enrollment_token"];
    open_code = client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 0))
                    .value()["enrollment_token"];
    recipient = client.register_device("recipient-pc", spent_code);
    ASSERT_EQ(
        client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}}).status,
        200u);
    process.terminate();
    ASSERT_EQ(process.wait(), 0);
  }
  ServerProcess process(folder);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  const Client client(*port);
  EXPECT_EQ(client.get(admin, "/v1/workspaces").value()["workspaces"][0]["role"], "admin");
  EXPECT_EQ(client.get(member, "/v1/workspaces").value()["workspaces"][0]["organization_id"],
            admin.workspace);
  EXPECT_EQ(client.get(admin, "/v1/org").value()["devices"].size(), 3u);
  // The use counts: the spent code and the recipient's one view stay spent.
  EXPECT_EQ(client
                .unsigned_post("/v1/devices/register",
                               {{"device_name", "pc"}, {"enrollment_token", spent_code}})
                .error(),
            "초대 코드의 사용 횟수를 모두 썼습니다");
  EXPECT_EQ(
      client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}}).error(),
      "열람 횟수를 모두 썼습니다");
  // What was not used serves still: the second use of the token, the unused code.
  EXPECT_EQ(client.register_device("second-member", token).workspace, admin.workspace);
  EXPECT_EQ(client.register_device("second-recipient", open_code).role, "recipient");
  // Neither tokens nor codes are kept in the clear.
  const std::string disk = vantrope::testing::read_text(folder / policy::kStoreFile) +
                           vantrope::testing::read_text(folder / policy::kJournalFile);
  for (const std::string& secret : {token, spent_code, open_code})
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
}

TEST(CloudPersistence, ASigkillDuringClaimsLosesNoAnsweredClaim) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  constexpr int kClaimers = 40;
  Device sender;
  std::string code;
  std::vector<Device> claimers;
  std::mutex answered_mutex;
  std::set<std::string> answered;  // ids of the devices whose claim was answered 200
  {
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value());
    const Client client(*port);
    sender = client.register_device("sender-pc");
    ASSERT_EQ(client.post(sender, "/v1/documents/register", document_body("doc_1")).status, 200u);
    code = client.post(sender, "/v1/device-invitations", invitation_body("doc_1", 1000, 0))
               .value()["enrollment_token"];
    for (int i = 0; i < kClaimers; ++i)
      claimers.push_back(client.register_device("claimer-" + std::to_string(i)));

    std::atomic<bool> stop = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < kClaimers && !stop; i += 4) {
          try {
            const Reply reply =
                client.post(claimers[static_cast<std::size_t>(i)], "/v1/documents/doc_1/claim",
                            {{"invitation_code", code}});
            if (reply.status == 200) {
              std::lock_guard lock(answered_mutex);
              answered.insert(claimers[static_cast<std::size_t>(i)].id);
            }
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    // Kill once some claims have been answered, while others are on their way.
    for (int wait = 0; wait < 2000; ++wait) {
      {
        std::lock_guard lock(answered_mutex);
        if (answered.size() >= kClaimers / 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    process.kill_hard();
    process.wait();
    stop = true;
    for (auto& worker : workers) worker.join();
  }
  ASSERT_FALSE(answered.empty());

  auto store = policy::read_saved_store(folder);
  ASSERT_TRUE(store.ok()) << "the store does not read after the kill";
  for (const std::string& id : answered) {
    EXPECT_TRUE(store->grants.contains(policy::grant_key("doc_1", id))) << id;
    EXPECT_TRUE(store->members.contains(policy::member_key(sender.workspace, id))) << id;
  }
  const auto& invitation = store->invitations.at(token_digest(code));
  EXPECT_GE(invitation.uses, answered.size());
  EXPECT_EQ(invitation.uses, store->grants.size()) << "one use for every grant, no more";

  // And the restarted server serves the answered claimers.
  ServerProcess process(folder);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  const Client client(*port);
  for (const Device& device : claimers) {
    if (!answered.contains(device.id)) continue;
    EXPECT_EQ(client.get(device, "/v1/documents/doc_1").status, 200u) << device.id;
  }
}

}  // namespace
}  // namespace vantrope::cloud::testing
