// The document list: found through the store's indexes slice by slice, it holds what a walk of
// every document with its access check holds, in the same order, whatever the memberships,
// roles, revocations, claims and misfiled records; and on the real server it stays so after
// every change that moves a document, across a restart and a journal replay after a kill.
#include <random>
#include <set>

#include "cloud_access.hpp"
#include "cloud_fixture.hpp"
#include "vantrope/policy-server/server.hpp"

namespace vantrope::cloud::testing {
namespace {

using policy::Store;

// What the list held before it had indexes: every key, in the table's order, whose document a
// read lets the device see.
std::vector<std::string> walked(const CloudAccess& access, const Store& store,
                                const std::string& device) {
  std::vector<std::string> keys;
  for (const auto& [key, doc] : store.documents)
    if (!access.document_access(store, device, doc)) keys.push_back(key);
  return keys;
}

std::vector<std::string> sliced(const CloudAccess& access, const Store& store,
                                const std::string& device, std::size_t budget) {
  std::vector<std::string> keys;
  std::optional<std::string> after;
  // Each slice moves past at least one key that some index names.
  const std::size_t named =
      store.documents.size() + store.document_workspaces.size() + store.grants.size();
  for (std::size_t slices = 0; slices <= named + 1; ++slices) {
    policy::DocumentSlice slice = access.list_documents(store, device, after, budget);
    EXPECT_LE(slice.keys.size(), budget);
    keys.insert(keys.end(), slice.keys.begin(), slice.keys.end());
    if (!slice.more) return keys;
    EXPECT_TRUE(!after || *after < *slice.more) << "a slice that does not move on";
    after = std::move(slice.more);
  }
  ADD_FAILURE() << "the slices never end";
  return keys;
}

TEST(CloudDocumentList, SlicesHoldWhatAWalkWithTheAccessCheckHolds) {
  std::mt19937 random(11);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> devices = {"device_a", "device_b", "device_c", "device_d"};
  const std::vector<std::string> workspaces = {"org_0", "org_1", "org_2"};
  const std::vector<std::string> roles = {"admin", "member", "recipient"};
  const CloudAccess access;
  Store store;
  const UtcTime at = UtcTime::now();
  for (int step = 0; step < 4000; ++step) {
    // Ids whose order differs from that of their keys with a "/" after them.
    const std::string id = std::string(pick(3) == 0 ? "doc!" : "doc") + std::to_string(pick(80));
    const std::string device = devices[pick(4)];
    const std::string workspace = workspaces[pick(3)];
    switch (pick(10)) {
      case 0:
      case 1: {
        policy::DocRec doc;
        doc.document_id = pick(15) == 0 ? "doc" + std::to_string(pick(80)) : id;
        doc.owner_device = device;
        doc.state = "LOCKED";
        store.documents.insert_or_assign(id, doc);
        break;
      }
      case 2:
        if (pick(4) == 0)
          store.document_workspaces.erase(id);
        else
          store.document_workspaces.insert_or_assign(id, policy::DocWorkspaceRec{id, workspace});
        break;
      case 3:
        store.members.insert_or_assign(
            policy::member_key(workspace, device),
            policy::MemberRec{workspace, device, roles[pick(3)], at, std::nullopt});
        break;
      case 4:
        if (const auto key = policy::member_key(workspace, device); store.members.contains(key))
          store.members.at(key).revoked_at = at;
        break;
      case 5:
        store.grants.insert_or_assign(policy::grant_key(id, device),
                                      policy::GrantRec{id, device, "", at, std::nullopt, 0, 0});
        break;
      case 6:
        store.grants.erase(policy::grant_key(id, device));
        break;
      case 7:
        if (store.documents.contains(id)) store.documents.at(id).owner_device = device;
        break;
      case 8:
        store.documents.erase(id);
        break;
      case 9:
        if (pick(300) == 0) store = Store(store);
        break;
    }
    if (pick(step < 2000 ? 4 : 200) == 0 || step == 3999) {
      SCOPED_TRACE(step);
      for (const std::string& caller : devices) {
        const std::vector<std::string> expected = walked(access, store, caller);
        for (const std::size_t budget : {1u, 2u, 7u, 256u})
          ASSERT_EQ(sliced(access, store, caller, budget), expected)
              << caller << ", slices of " << budget;
      }
    }
  }
}

// The list each device is given, and the list a walk of the saved store with the access check
// gives it.
struct Lists {
  json answered;
  json walked;
};

Lists lists_of(const Client& client, const Device& device, const fs::path& folder) {
  Lists lists{client.get(device, "/v1/documents").value()["documents"], json::array()};
  auto store = policy::read_saved_store(folder);
  if (!store.ok()) throw std::runtime_error(store.error());
  const CloudAccess access;
  for (const std::string& key : walked(access, *store, device.id)) {
    const policy::DocRec& doc = store->documents.at(key);
    lists.walked.push_back({{"document_id", doc.document_id},
                            {"key_share_present", doc.k_policy_b64.has_value()},
                            {"label", doc.label},
                            {"registered_at", policy::time_text(doc.registered_at)},
                            {"state", doc.state}});
  }
  return lists;
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const json& summary : list) ids.push_back(summary["document_id"]);
  return ids;
}

// Two workspaces: A with its admin, a member and a recipient; B with its admin, who is also a
// member of A. Documents are registered in both, given by codes and by claims, revoked, their
// key destroyed, a device revoked in A; the server is then killed and started again.
TEST(CloudDocumentList, EveryDeviceIsListedWhatAWalkGivesItAfterEveryChange) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  auto process = std::make_unique<ServerProcess>(folder);
  auto port = process->port();
  ASSERT_TRUE(port.has_value());
  auto client = std::make_unique<Client>(*port);

  const Device a_admin = client->register_device("a-admin");
  const std::string member_token =
      client
          ->post(a_admin, "/v1/organization-enrollments",
                 {{"expires_hours", 24}, {"max_uses", 2}, {"role", "member"}})
          .value()["enrollment_token"];
  const Device a_member = client->register_device("a-member", member_token);
  Device b_admin = client->register_device("b-admin");
  Device b_in_a = b_admin;
  b_in_a.workspace = a_admin.workspace;
  ASSERT_EQ(
      client->post(b_admin, "/v1/workspaces/join", {{"enrollment_token", member_token}}).status,
      200u);
  const auto register_in = [&](const Device& as, const std::string& id) {
    ASSERT_EQ(client->post(as, "/v1/documents/register", document_body(id)).status, 200u) << id;
  };
  for (const std::string id : {"a_9", "a_1", "A_0", "a_5"}) register_in(a_admin, id);
  for (const std::string id : {"m_2", "a_10"}) register_in(a_member, id);
  for (const std::string id : {"b_3", "b_0"}) register_in(b_admin, id);
  // B's documents registered while B acts for A belong to A.
  register_in(b_in_a, "ab_7");
  const auto code_for = [&](const Device& as, const std::string& id) {
    return client->post(as, "/v1/device-invitations", invitation_body(id, 2, 0))
        .value()["enrollment_token"]
        .get<std::string>();
  };
  const Device recipient = client->register_device("recipient", code_for(a_admin, "a_5"));
  Device c_admin = client->register_device("c-admin");
  ASSERT_EQ(client
                ->post(c_admin, "/v1/documents/a_9/claim",
                       {{"invitation_code", code_for(a_admin, "a_9")}})
                .status,
            200u);
  ASSERT_EQ(client
                ->post(c_admin, "/v1/documents/b_3/claim",
                       {{"invitation_code", code_for(b_admin, "b_3")}})
                .status,
            200u);
  register_in(c_admin, "c_1");

  const std::vector<const Device*> devices = {&a_admin, &a_member,  &b_admin,
                                              &b_in_a,  &recipient, &c_admin};
  const auto check = [&](const char* stage, std::map<std::string, std::vector<std::string>> ids) {
    SCOPED_TRACE(stage);
    for (const Device* device : devices) {
      const Lists lists = lists_of(*client, *device, folder);
      EXPECT_EQ(lists.answered, lists.walked) << device->id << " in " << device->workspace;
      const std::string name = device == &b_in_a ? "b_in_a" : device->id;
      if (const auto it = ids.find(name); it != ids.end()) {
        EXPECT_EQ(ids_of(lists.answered), it->second) << name;
      }
    }
  };
  // By hand for a few, so that the walk itself is checked too.
  check("registered and given",
        {{recipient.id, {"a_5"}},
         {c_admin.id, {"a_9", "b_3", "c_1"}},
         {b_admin.id, {"A_0", "a_1", "a_10", "a_5", "a_9", "ab_7", "b_0", "b_3", "m_2"}}});

  // A code that gives a second document; a revocation and a key destruction, which writes the
  // whole store; a member revoked in A sees what it registered there no more.
  const std::string second = code_for(a_member, "m_2");
  ASSERT_EQ(
      client->post(recipient, "/v1/documents/m_2/claim", {{"invitation_code", second}}).status,
      200u);
  ASSERT_EQ(client->post(a_admin, "/v1/documents/a_1/revoke", json::object()).status, 200u);
  ASSERT_EQ(client
                ->post(a_admin, "/v1/documents/a_10/destroy-key",
                       {{"confirmation", std::string(policy::msg::kDestroyPhrase)}})
                .status,
            200u);
  ASSERT_EQ(client->post(a_admin, "/v1/devices/" + b_admin.id + "/revoke", json::object()).status,
            200u);
  check("after claims and revocations", {{recipient.id, {"a_5", "m_2"}},
                                         {b_admin.id, {"b_0", "b_3"}},
                                         {c_admin.id, {"a_9", "b_3", "c_1"}}});

  // Killed: the journal holds the changes since store.json, and start-up replays it.
  process->kill_hard();
  process->wait();
  process = std::make_unique<ServerProcess>(folder);
  port = process->port();
  ASSERT_TRUE(port.has_value());
  client = std::make_unique<Client>(*port);
  check("after a kill and the journal's replay", {{recipient.id, {"a_5", "m_2"}}});
  register_in(a_member, "a_0");
  check("after a registration that follows the replay", {});
}

}  // namespace
}  // namespace vantrope::cloud::testing
