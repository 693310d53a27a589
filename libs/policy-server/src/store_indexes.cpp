// Indexes that the store's maps keep of their records.
#include "vantrope/policy-server/store_indexes.hpp"

namespace vantrope::policy {
namespace {

const std::set<std::string> kNone;

// Files `key` under `group` in `groups`, and `group` as the key's in `group_of`, after taking
// it out of the group it was in.
void file_under(std::map<std::string, std::set<std::string>>& groups,
                std::map<std::string, std::string>& group_of, const std::string& key,
                const std::string& group) {
  const auto [it, added] = group_of.try_emplace(key, group);
  if (!added) {
    if (it->second == group) return;
    const auto old = groups.find(it->second);
    old->second.erase(key);
    if (old->second.empty()) groups.erase(old);
    it->second = group;
  }
  groups[group].insert(key);
}

void take_out(std::map<std::string, std::set<std::string>>& groups,
              std::map<std::string, std::string>& group_of, const std::string& key) {
  const auto it = group_of.find(key);
  if (it == group_of.end()) return;
  const auto group = groups.find(it->second);
  group->second.erase(key);
  if (group->second.empty()) groups.erase(group);
  group_of.erase(it);
}

const std::set<std::string>& group_of_or_none(
    const std::map<std::string, std::set<std::string>>& groups, const std::string& group) {
  const auto it = groups.find(group);
  return it == groups.end() ? kNone : it->second;
}

}  // namespace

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
