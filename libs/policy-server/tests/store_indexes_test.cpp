// The indexes that the store's maps keep: after any run of changes, through every way a map
// offers to change it, each query answers what a walk of the records answers.
#include <gtest/gtest.h>

#include <random>

#include "vantrope/policy-server/store.hpp"

namespace vantrope::policy {
namespace {

using Groups = std::map<std::string, std::set<std::string>>;

// A document without an open session gets no entry at all. As the result is compared whole, the
// index must also drop a document's group when its last open session goes.
Groups open_sessions_walked(const Store& store) {
  Groups found;
  for (const auto& [id, session] : store.sessions)
    if (session.status == session_status::kOpen) found[session.document_id].insert(id);
  return found;
}

// The lambda returns by value, so the groups are copied out while the index is at hand and stay
// valid after later changes to the store.
Groups open_sessions_indexed(const Store& store) {
  return store.sessions.with_index(
      [](const OpenSessionIndex& index) { return index.by_document(); });
}

// Collects member keys by device. The devices asked about get an empty group when they have no
// membership, because the indexed version writes an entry for each of them and the two maps are
// compared whole.
Groups members_walked(const Store& store, const std::vector<std::string>& devices) {
  Groups found;
  for (const auto& [key, member] : store.members) found[member.device_id].insert(key);
  for (const std::string& device : devices) found.try_emplace(device);
  return found;
}

// Asks the index device by device, so a membership of a device outside the list would show in the
// walk but not here. The list must name every device the test uses.
Groups members_indexed(const Store& store, const std::vector<std::string>& devices) {
  return store.members.with_index([&](const MemberIndex& index) {
    Groups found;
    for (const std::string& device : devices) found[device] = index.of_device(device);
    return found;
  });
}

// What the document list's indexes answer, each as a walk of the records finds it.
struct ListIndexes {
  Groups by_owner;
  // Keys of documents whose own id differs from the key they are filed under: doc_9 stored under
  // doc_3 puts doc_3 here.
  std::set<std::string> misfiled;
  Groups by_workspace;
  // From a device to the ids of the documents granted to it, not to the grant keys.
  Groups granted;
  bool operator==(const ListIndexes&) const = default;
};

ListIndexes list_indexes_walked(const Store& store, const std::vector<std::string>& devices,
                                const std::vector<std::string>& workspaces) {
  ListIndexes found;
  for (const auto& [key, doc] : store.documents) {
    found.by_owner[doc.owner_device].insert(key);
    if (doc.document_id != key) found.misfiled.insert(key);
  }
  for (const auto& [key, rec] : store.document_workspaces)
    found.by_workspace[rec.organization_id].insert(key);
  // A grant is found by its key (grant_key), whatever the record says.
  for (const auto& [key, grant] : store.grants) {
    // The key is split at its last slash: doc_5/device_1 gives device_1 as the group and doc_5 as
    // the member.
    const std::size_t slash = key.rfind('/');
    found.granted[key.substr(slash + 1)].insert(key.substr(0, slash));
  }
  // Adds empty groups for names without records and leaves filled ones alone, so that both sides
  // hold the same keys.
  for (const std::string& device : devices) {
    found.by_owner.try_emplace(device);
    found.granted.try_emplace(device);
  }
  for (const std::string& workspace : workspaces) found.by_workspace.try_emplace(workspace);
  return found;
}

ListIndexes list_indexes_indexed(const Store& store, const std::vector<std::string>& devices,
                                 const std::vector<std::string>& workspaces) {
  ListIndexes found;
  // Each map keeps its own index, so the answers are gathered in three separate calls. They
  // describe one state only because nothing changes the store between them.
  store.documents.with_index([&](const DocumentIndex& index) {
    for (const std::string& device : devices) found.by_owner[device] = index.of_owner(device);
    found.misfiled = index.misfiled();
  });
  store.document_workspaces.with_index([&](const WorkspaceDocumentIndex& index) {
    for (const std::string& workspace : workspaces)
      found.by_workspace[workspace] = index.of_workspace(workspace);
  });
  store.grants.with_index([&](const GrantIndex& index) {
    for (const std::string& device : devices) found.granted[device] = index.of_device(device);
  });
  return found;
}

TEST(StoreIndexes, TheDocumentListsIndexesAgreeWithAWalkAfterEveryKindOfChange) {
  // The fixed seed makes each run take the same steps, so a failing step number can be reached
  // again. Adding or removing a draw shifts all later steps.
  std::mt19937 random(7);
  // Gives 0 to n - 1; n must be positive.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A document made by operator[] has no owner yet.
  const std::vector<std::string> devices = {"device_0", "device_1", "device_2", ""};
  const std::vector<std::string> workspaces = {"org_0", "org_1", "org_2"};
  Store store;
  Store copy;
  for (int step = 0; step < 20000; ++step) {
    const std::string id = "doc_" + std::to_string(pick(200));
    // Picks among the first three only. The empty fourth name is there for the queries, since
    // ownerless documents come from operator[] alone.
    const std::string device = devices[pick(3)];
    const std::string workspace = workspaces[pick(3)];
    DocRec doc;
    // Now and then filed under a key that is not its id.
    doc.document_id = pick(20) == 0 ? "doc_" + std::to_string(pick(200)) : id;
    doc.owner_device = device;
    GrantRec grant;
    grant.document_id = id;
    grant.device_id = device;
    switch (pick(14)) {
      case 0:
        store.documents.insert_or_assign(id, doc);
        break;
      // Leaves a record that is already there as it was, so the index must not take up the owner
      // of the refused one.
      case 1:
        store.documents.try_emplace(id, doc);
        break;
      // The change is made through an iterator, after the map has handed it out, so the index
      // cannot learn the new owner at the time of the call.
      case 2:
        if (const auto it = store.documents.find(id); it != store.documents.end())
          it->second.owner_device = device;
        break;
      case 3:
        // A change that leaves what the index holds as it was.
        if (store.documents.contains(id)) store.documents.at(id).state = "OPEN_HUMAN";
        break;
      case 4:
        store.documents.erase(id);
        break;
      // Either makes a document with no owner or, on an existing one, sets its id to its key,
      // which takes a misfiled document off the misfiled list.
      case 5:
        store.documents[id].document_id = id;
        break;
      case 6:
        store.document_workspaces.insert_or_assign(id, DocWorkspaceRec{id, workspace});
        break;
      case 7:
        if (store.document_workspaces.contains(id))
          store.document_workspaces.at(id).organization_id = workspace;
        break;
      case 8:
        store.document_workspaces.erase(id);
        break;
      case 9:
        store.grants.insert_or_assign(grant_key(id, device), grant);
        break;
      // The view count is no part of what the index answers, so the grant must stay listed exactly
      // as before.
      case 10:
        if (const auto key = grant_key(id, device); store.grants.contains(key))
          store.grants.at(key).views += 1;
        break;
      case 11:
        store.grants.erase(grant_key(id, device));
        break;
      // Comes up about once in 2800 steps, or some seven times in the run. The two stores then
      // drift apart while they may still have records in common.
      case 12:
        if (pick(200) == 0) copy = store;
        break;
      // Replaces the whole store, index answers included, or else gives a new owner to each
      // document through a walk that is not const.
      case 13:
        if (pick(400) == 0)
          store = copy;
        else if (pick(400) == 0)
          for (auto&& [key, d] : store.documents) d.owner_device = devices[pick(3)];
        break;
    }
    // In the first half a check comes about every fifth step, which pins a fault to few changes.
    // In the second half it comes about once in 3000, so thousands of changes pile up before one
    // query. The last step is checked whatever is drawn.
    if (pick(step < 10000 ? 5 : 3000) == 0 || step == 19999) {
      SCOPED_TRACE(step);
      ASSERT_EQ(list_indexes_indexed(store, devices, workspaces),
                list_indexes_walked(store, devices, workspaces));
      // The copy is checked as well: changes to the store after a copy must reach neither the
      // copy's records nor its index.
      ASSERT_EQ(list_indexes_indexed(copy, devices, workspaces),
                list_indexes_walked(copy, devices, workspaces));
    }
  }
}

TEST(StoreIndexes, AgreeWithAWalkOfTheRecordsAfterEveryKindOfChange) {
  std::mt19937 random(42);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> devices = {"device_0", "device_1", "device_2", "device_3"};
  Store store;
  Store copy;
  for (int step = 0; step < 20000; ++step) {
    // Few names against many steps: 300 sessions over 5 documents, and 24 member keys from 6
    // workspaces and 4 devices. Inserts, replacements and erasures therefore keep meeting existing
    // records.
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
      // An open session moves from one document's group to another, so the index has to remove it
      // from the old group as well as add it to the new one.
      case 3:
        if (store.sessions.contains(id)) store.sessions.at(id).document_id = doc;
        break;
      case 4:
        store.sessions.erase(id);
        break;
      // On a missing id this makes an open session that names no document, which both sides then
      // list under the empty document id. On an existing one it may reopen a closed session.
      case 5:
        store.sessions[id].status = "open";
        break;
      // The key is made from the same workspace and device as the record, so replacing a member
      // leaves its device's group as it was.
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
      // Rare, about once in 24000 steps, since it throws away the sessions that the other cases
      // build on.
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
