// The store: every record of the policy server, and the text of store.json.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrope/policy-server/records_devices.hpp"
#include "vantrope/policy-server/records_documents.hpp"
#include "vantrope/policy-server/records_leases.hpp"
#include "vantrope/policy-server/records_sessions.hpp"
#include "vantrope/policy-server/records_workspaces.hpp"
#include "vantrope/policy-server/store_indexes.hpp"

namespace vantrope::policy {

// Records by key. Nothing relies on the order of the entries; an ordered map keeps files
// reproducible.
//
// The map notes the keys of the records that may have changed, so that the server's writer
// compares only those with what is on disk. Every way to change a record goes through a
// member below that notes its key; changing access without a key (iterating without const, a
// copy) notes the whole map. What the map does not offer does not compile, so a change can
// never slip past the note.
//
// The maps of records that requests look up by more than their key keep an index of them
// (RecordIndex, store_indexes.hpp), brought up to date by the next query from the keys noted
// the same way. A query sees each record as it then stands: change a record before a query,
// never through a reference taken before it.
template <class T>
class RecordMap {
  using Map = std::map<std::string, T>;
  using Index = typename RecordIndex<T>::type;
  static constexpr bool kIndexed = !std::is_same_v<Index, NoIndex>;

 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  RecordMap() = default;
  RecordMap(const RecordMap& other) : map_(other.map_) {}
  RecordMap(RecordMap&& other) noexcept : map_(std::move(other.map_)) {}
  RecordMap& operator=(const RecordMap& other) {
    map_ = other.map_;
    all_ = true;
    touched_.clear();
    stale_index();
    return *this;
  }
  RecordMap& operator=(RecordMap&& other) noexcept {
    map_ = std::move(other.map_);
    all_ = true;
    touched_.clear();
    stale_index();
    return *this;
  }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const std::string& key) const { return map_.find(key); }
  const_iterator upper_bound(const std::string& key) const { return map_.upper_bound(key); }
  const T& at(const std::string& key) const { return map_.at(key); }
  bool contains(const std::string& key) const { return map_.contains(key); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator begin() {
    all_ = true;
    stale_index();
    return map_.begin();
  }
  iterator find(const std::string& key) {
    note(key);
    return map_.find(key);
  }
  T& at(const std::string& key) {
    note(key);
    return map_.at(key);
  }
  T& operator[](const std::string& key) {
    note(key);
    return map_[key];
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const std::string& key, Args&&... args) {
    note(key);
    return map_.emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, const std::string& key, Args&&... args) {
    note(key);
    return map_.emplace_hint(hint, key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& key, Args&&... args) {
    note(key);
    return map_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& key, V&& value) {
    note(key);
    return map_.insert_or_assign(key, std::forward<V>(value));
  }
  size_type erase(const std::string& key) {
    note(key);
    return map_.erase(key);
  }
  iterator erase(const_iterator at) {
    note(at->first);
    return map_.erase(at);
  }
  void clear() {
    all_ = true;
    stale_index();
    map_.clear();
  }

  bool operator==(const RecordMap& other) const { return map_ == other.map_; }

  // The keys that may have changed since forget_changes(); every key when changed_all().
  bool changed_all() const { return all_; }
  const std::set<std::string>& changed_keys() const { return touched_; }
  void forget_changes() {
    all_ = false;
    touched_.clear();
  }

  // Runs `query` on the map's index, brought up to date first. The caller holds the store as
  // for any read (StoreLock, SavedStore); the index has a lock of its own, since a read brings
  // it up to date. An index that no query asks for costs a note of each changed key, and
  // nothing once the notes are many: the next query builds it anew.
  template <class Query>
  requires kIndexed decltype(auto) with_index(Query&& query) const {
    std::lock_guard lock(indexing_.mutex);
    refresh_index();
    return std::forward<Query>(query)(std::as_const(indexing_.index));
  }

 private:
  struct Indexing {
    std::mutex mutex;
    Index index;
    std::set<std::string> stale;  // keys whose records may have changed since the last query
    bool all = true;              // build it anew
  };
  struct NoIndexing {};

  void note(const std::string& key) {
    if (!all_) touched_.insert(key);
    if constexpr (kIndexed) {
      if (indexing_.all) return;
      indexing_.stale.insert(key);
      if (indexing_.stale.size() > std::max<std::size_t>(1024, map_.size() / 8)) stale_index();
    }
  }
  void stale_index() {
    if constexpr (kIndexed) {
      indexing_.all = true;
      indexing_.stale.clear();
    }
  }
  void refresh_index() const {
    Indexing& x = indexing_;
    if (x.all) {
      x.index.clear();
      for (const auto& [key, value] : map_) x.index.put(key, value);
      x.all = false;
    } else {
      for (const std::string& key : x.stale) {
        const auto it = map_.find(key);
        if (it == map_.end())
          x.index.drop(key);
        else
          x.index.put(key, it->second);
      }
    }
    x.stale.clear();
  }

  Map map_;
  bool all_ = true;  // a map of unknown history: compare it whole
  std::set<std::string> touched_;
  [[no_unique_address]] mutable std::conditional_t<kIndexed, Indexing, NoIndexing> indexing_;
};

struct Store {
  RecordMap<DeviceRec> devices;                // by device_id
  RecordMap<DocRec> documents;                 // by document_id
  RecordMap<LeaseRec> leases;                  // by lease_id
  RecordMap<SessionRec> sessions;              // by session id
  std::vector<SignedReceipt> receipts;         // in order of creation
  RecordMap<PendingDestroy> pending_destroys;  // by document_id

  // The workspace records (records_workspaces.hpp), which only the cloud server keeps. Each
  // map is written to store.json only when it holds a record, so that the embedded server's
  // file keeps its six members.
  RecordMap<WorkspaceRec> workspaces;              // by organization_id
  RecordMap<MemberRec> members;                    // by member_key
  RecordMap<EnrollmentRec> enrollments;            // by token_sha256
  RecordMap<InvitationRec> invitations;            // by code_sha256
  RecordMap<GrantRec> grants;                      // by grant_key
  RecordMap<DocWorkspaceRec> document_workspaces;  // by document_id

  bool operator==(const Store&) const = default;
};

// The whole text of store.json, without a final line break.
std::string store_to_pretty_json(const Store& store);
// The store as one JSON value, in the form of store.json.
OrderedJson store_to_json(const Store& store);
// The whole content of store.json; all or nothing.
json::ReadResult<Store> read_store(std::string_view file_text);
// A store already parsed, in the form of store.json.
json::ReadResult<Store> read_store_value(const json::Node& root);

}  // namespace vantrope::policy
