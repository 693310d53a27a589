// Indexes that the store's maps keep of their records.
#include "vantrope/policy-server/store_indexes.hpp"

#include <optional>
#include <utility>

namespace vantrope::policy {
namespace {

// Stands in for a group that holds no keys, so a lookup can return a reference without adding an
// empty set to the index.
const std::set<std::string> kNone;

// Files `key` under `group` in `groups`, and `group` as the key's in `group_of`, after taking
// it out of the group it was in.
void file_under(std::map<std::string, std::set<std::string>>& groups,
                std::map<std::string, std::string>& group_of, const std::string& key,
                const std::string& group) {
  // try_emplace leaves an entry that is already there untouched, so for a known key `it->second`
  // is still the group the key was filed under before.
  const auto [it, added] = group_of.try_emplace(key, group);
  if (!added) {
    if (it->second == group) return;
    // Used without a check for end: each key in `group_of` also stands in `groups` under that
    // group, which holds only while the two maps are changed together.
    const auto old = groups.find(it->second);
    old->second.erase(key);
    if (old->second.empty()) groups.erase(old);
    it->second = group;
  }
  groups[group].insert(key);
}

// The group is looked up in `group_of`, so a caller needs just the key and not the record it was
// filed with. A key that was never filed changes nothing.
void take_out(std::map<std::string, std::set<std::string>>& groups,
              std::map<std::string, std::string>& group_of, const std::string& key) {
  const auto it = group_of.find(key);
  if (it == group_of.end()) return;
  const auto group = groups.find(it->second);
  group->second.erase(key);
  if (group->second.empty()) groups.erase(group);
  group_of.erase(it);
}

// The reference points into the index itself. A later put or drop changes the same set, and taking
// out its last key destroys it, so a caller that changes the index while walking the set needs a
// copy.
const std::set<std::string>& group_of_or_none(
    const std::map<std::string, std::set<std::string>>& groups, const std::string& group) {
  const auto it = groups.find(group);
  return it == groups.end() ? kNone : it->second;
}

// The document and device ids of a grant's key: the device id follows the last "/".
std::optional<std::pair<std::string, std::string>> grant_ids(const std::string& key) {
  // With "a/b/c" the document id is "a/b" and the device id "c". A key without a slash gives
  // nothing, and the index then passes over it.
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair(key.substr(0, slash), key.substr(slash + 1));
}

}  // namespace

// Besides filing by owner, keeps in `misfiled_` the keys whose record names another document id;
// putting a record whose id matches its key takes the key out again.
void DocumentIndex::put(const std::string& key, const DocRec& doc) {
  file_under(by_owner_, owner_of_, key, doc.owner_device);
  if (doc.document_id == key)
    misfiled_.erase(key);
  else
    misfiled_.insert(key);
}

void DocumentIndex::drop(const std::string& key) {
  take_out(by_owner_, owner_of_, key);
  misfiled_.erase(key);
}

// The maps are emptied together: a key left in `owner_of_` alone would send file_under to a group
// that no longer exists.
void DocumentIndex::clear() {
  by_owner_.clear();
  owner_of_.clear();
  misfiled_.clear();
}

const std::set<std::string>& DocumentIndex::of_owner(const std::string& device_id) const {
  return group_of_or_none(by_owner_, device_id);
}

void WorkspaceDocumentIndex::put(const std::string& document_id, const DocWorkspaceRec& rec) {
  file_under(by_workspace_, workspace_of_, document_id, rec.organization_id);
}

void WorkspaceDocumentIndex::drop(const std::string& document_id) {
  take_out(by_workspace_, workspace_of_, document_id);
}

void WorkspaceDocumentIndex::clear() {
  by_workspace_.clear();
  workspace_of_.clear();
}

const std::set<std::string>& WorkspaceDocumentIndex::of_workspace(
    const std::string& organization_id) const {
  return group_of_or_none(by_workspace_, organization_id);
}

// A grant's key names its ids whatever the record holds, so a key is filed once, and put
// again changes nothing.
void GrantIndex::put(const std::string& key, const GrantRec&) {
  if (const auto ids = grant_ids(key)) by_device_[ids->second].insert(ids->first);
}

// No map from key to group is kept here, since the key itself holds the device id. The group may
// therefore be absent, which is why it is checked before use.
void GrantIndex::drop(const std::string& key) {
  const auto ids = grant_ids(key);
  if (!ids) return;
  const auto group = by_device_.find(ids->second);
  if (group == by_device_.end()) return;
  group->second.erase(ids->first);
  if (group->second.empty()) by_device_.erase(group);
}

void GrantIndex::clear() { by_device_.clear(); }

const std::set<std::string>& GrantIndex::of_device(const std::string& device_id) const {
  return group_of_or_none(by_device_, device_id);
}

void MemberIndex::put(const std::string& key, const MemberRec& member) {
  file_under(by_device_, device_of_, key, member.device_id);
}

void MemberIndex::drop(const std::string& key) { take_out(by_device_, device_of_, key); }

void MemberIndex::clear() {
  by_device_.clear();
  device_of_.clear();
}

const std::set<std::string>& MemberIndex::of_device(const std::string& device_id) const {
  return group_of_or_none(by_device_, device_id);
}

// Holds open sessions only, so a session leaves the index through a put with any other status as
// well as through a drop. For a session that was never filed, both are harmless.
void OpenSessionIndex::put(const std::string& session_id, const SessionRec& session) {
  if (session.status == session_status::kOpen)
    file_under(by_document_, document_of_, session_id, session.document_id);
  else
    drop(session_id);
}

void OpenSessionIndex::drop(const std::string& session_id) {
  take_out(by_document_, document_of_, session_id);
}

void OpenSessionIndex::clear() {
  by_document_.clear();
  document_of_.clear();
}

const std::set<std::string>& OpenSessionIndex::of_document(const std::string& document_id) const {
  return group_of_or_none(by_document_, document_id);
}

}  // namespace vantrope::policy
