// The indexes that the store's maps keep: after any run of changes, through every way a map
// offers to change it, each query answers what a walk of the records answers.
#include <gtest/gtest.h>

#include <random>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {
namespace {

using Groups = std::map<std::string, std::set<std::string>>;

Groups open_sessions_walked(const Store& store) {
  Groups found;
  for (const auto& [id, session] : store.sessions)
    if (session.status == session_status::kOpen) found[session.document_id].insert(id);
  return found;
}

Groups open_sessions_indexed(const Store& store) {
  return store.sessions.with_index(
      [](const OpenSessionIndex& index) { return index.by_document(); });
}

Groups members_walked(const Store& store, const std::vector<std::string>& devices) {
  Groups found;
  for (const auto& [key, member] : store.members) found[member.device_id].insert(key);
  for (const std::string& device : devices) found.try_emplace(device);
  return found;
}

Groups members_indexed(const Store& store, const std::vector<std::string>& devices) {
  return store.members.with_index([&](const MemberIndex& index) {
    Groups found;
    for (const std::string& device : devices) found[device] = index.of_device(device);
    return found;
  });
}

TEST(StoreIndexes, AgreeWithAWalkOfTheRecordsAfterEveryKindOfChange) {
  std::mt19937 random(42);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> devices = {"device_0", "device_1", "device_2", "device_3"};
  Store store;
  Store copy;
  for (int step = 0; step < 20000; ++step) {
    const std::string id = "sess_" + std::to_string(pick(300));
    const std::string doc = "doc_" + std::to_string(pick(5));
    const std::string device = devices[pick(4)];
    const std::string org = "org_" + std::to_string(pick(6));
    const std::string key = member_key(org, device);
    SessionRec session;
    session.session_id = id;
    session.document_id = doc;
    session.status = pick(2) ? "open" : "closed";
    switch (pick(12)) {
      case 0:
        store.sessions.insert_or_assign(id, session);
        break;
      case 1:
        store.sessions.try_emplace(id, session);
        break;
      case 2:
        if (const auto it = store.sessions.find(id); it != store.sessions.end())
          it->second.status = pick(2) ? "open" : "aborted";
        break;
      case 3:
        if (store.sessions.contains(id)) store.sessions.at(id).document_id = doc;
        break;
      case 4:
        store.sessions.erase(id);
        break;
      case 5:
        store.sessions[id].status = "open";
        break;
      case 6:
        store.members.insert_or_assign(key, MemberRec{org, device, "member", {}, {}});
        break;
      case 7:
        store.members.erase(key);
        break;
      case 8:
        // A walk that may change what it walks.
        if (pick(50) == 0)
          for (auto&& [sid, s] : store.sessions) s.status = pick(2) ? "open" : "closed";
        break;
      case 9:
        if (pick(200) == 0) copy = store;
        break;
      case 10:
        if (pick(400) == 0) store = copy;
        break;
      case 11:
        if (pick(2000) == 0) store.sessions.clear();
        break;
    }
    // Queries come now and then, so that many changes meet one query too.
    if (pick(step < 10000 ? 5 : 3000) == 0 || step == 19999) {
      SCOPED_TRACE(step);
      ASSERT_EQ(open_sessions_indexed(store), open_sessions_walked(store));
      ASSERT_EQ(members_indexed(store, devices), members_walked(store, devices));
      ASSERT_EQ(open_sessions_indexed(copy), open_sessions_walked(copy));
    }
  }
}

}  // namespace
}  // namespace vantrope::policy
