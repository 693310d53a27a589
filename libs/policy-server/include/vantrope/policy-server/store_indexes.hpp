// Indexes that a map of the store keeps of its records (store.hpp), so that a request looks up
// what it needs among the live records instead of walking every record ever made. They are
// built from the records alone and never written to disk.
#pragma once

#include <map>
#include <set>
#include <string>

#include "vantrope/policy-server/records_documents.hpp"
#include "vantrope/policy-server/records_sessions.hpp"
#include "vantrope/policy-server/records_workspaces.hpp"

namespace vantrope::policy {

// What a map without an index keeps: nothing.
struct NoIndex {};

// The index that the map of T keeps.
template <class T>
struct RecordIndex {
  using type = NoIndex;
};

// The memberships of each device, by member key.
class MemberIndex {
 public:
  void put(const std::string& key, const MemberRec& member);
  void drop(const std::string& key);
  void clear();
  // The member keys of the device's memberships, revoked or not.
  const std::set<std::string>& of_device(const std::string& device_id) const;

 private:
  std::map<std::string, std::set<std::string>> by_device_;
  std::map<std::string, std::string> device_of_;  // member key → device
};

// The sessions whose status is "open", by document.
class OpenSessionIndex {
 public:
  void put(const std::string& session_id, const SessionRec& session);
  void drop(const std::string& session_id);
  void clear();
  const std::set<std::string>& of_document(const std::string& document_id) const;
  // Every document with an open session, and those sessions.
  const std::map<std::string, std::set<std::string>>& by_document() const { return by_document_; }

 private:
  std::map<std::string, std::set<std::string>> by_document_;
  std::map<std::string, std::string> document_of_;  // session id → document
};

// The documents of each owner device, by key, and the keys under which a document is filed
// that are not its own id (a store.json may file it so).
class DocumentIndex {
 public:
  void put(const std::string& key, const DocRec& doc);
  void drop(const std::string& key);
  void clear();
  const std::set<std::string>& of_owner(const std::string& device_id) const;
  const std::set<std::string>& misfiled() const { return misfiled_; }

 private:
  std::map<std::string, std::set<std::string>> by_owner_;
  std::map<std::string, std::string> owner_of_;  // key → owner device
  std::set<std::string> misfiled_;
};

// The documents of each workspace, by document id.
class WorkspaceDocumentIndex {
 public:
  void put(const std::string& document_id, const DocWorkspaceRec& rec);
  void drop(const std::string& document_id);
  void clear();
  const std::set<std::string>& of_workspace(const std::string& organization_id) const;

 private:
  std::map<std::string, std::set<std::string>> by_workspace_;
  std::map<std::string, std::string> workspace_of_;  // document id → workspace
};

// The documents given to each device, by the ids that a grant's key names, which is how a
// grant is found (grant_key).
class GrantIndex {
 public:
  void put(const std::string& key, const GrantRec& grant);
  void drop(const std::string& key);
  void clear();
  const std::set<std::string>& of_device(const std::string& device_id) const;

 private:
  std::map<std::string, std::set<std::string>> by_device_;  // device → document ids
};

template <>
struct RecordIndex<DocRec> {
  using type = DocumentIndex;
};
template <>
struct RecordIndex<DocWorkspaceRec> {
  using type = WorkspaceDocumentIndex;
};
template <>
struct RecordIndex<GrantRec> {
  using type = GrantIndex;
};
template <>
struct RecordIndex<MemberRec> {
  using type = MemberIndex;
};
template <>
struct RecordIndex<SessionRec> {
  using type = OpenSessionIndex;
};

}  // namespace vantrope::policy
