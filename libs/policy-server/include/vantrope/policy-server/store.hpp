// The store: every record of the policy server, and the text of store.json.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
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

// One record held by several stores at once: the live store behind the store lock and the
// saved store that the disk holds share every record that has not changed since the last
// write, so each is kept once. A record is copied only when it is changed while another
// store still holds it.
template <class T>
class SharedRecord {
 public:
  SharedRecord() = default;
  template <class... Args>
  static SharedRecord make(Args&&... args) {
    SharedRecord made;
    made.box_ = new Box(std::forward<Args>(args)...);
    return made;
  }
  SharedRecord(const SharedRecord& other) noexcept : box_(other.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRecord(SharedRecord&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  SharedRecord& operator=(SharedRecord other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~SharedRecord() {
    // The release orders this holder's reads before a later change made in place.
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
  }

  const T& get() const { return box_->value; }
  // The record to change: a copy of its own when another store holds it too. The acquire
  // pairs with the release of the holder that let it go, whose reads then precede the change.
  T& unique() {
    if (!box_)
      *this = make();
    else if (box_->refs.load(std::memory_order_acquire) != 1)
      *this = make(std::as_const(box_->value));
    return box_->value;
  }
  bool shares(const SharedRecord& other) const { return box_ == other.box_; }

  friend bool operator==(const SharedRecord& a, const SharedRecord& b) {
    return a.box_ == b.box_ || (a.box_ && b.box_ && a.get() == b.get());
  }

 private:
  struct Box {
    template <class... Args>
    explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };
  Box* box_ = nullptr;
};

// Records by key. Nothing relies on the order of the entries; an ordered map keeps files
// reproducible. A copy of the map shares its records (SharedRecord); the iterators show each
// entry as a pair of references, the key and its record, and a changing access copies a
// record that is shared.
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
  using Map = std::map<std::string, SharedRecord<T>>;
  using Index = typename RecordIndex<T>::type;
  static constexpr bool kIndexed = !std::is_same_v<Index, NoIndex>;

  // Shows a pair of references through `->`.
  template <class Pair>
  struct Arrow {
    Pair pair;
    const Pair* operator->() const { return &pair; }
  };

 public:
  using key_type = std::string;
  using mapped_type = T;
  using size_type = typename Map::size_type;

  // A walk through the map, showing each entry as a pair of references. A changing walk
  // shows the map's own record, copied first when it is shared.
  template <bool kChanging>
  class Walk {
    using At = std::conditional_t<kChanging, typename Map::iterator, typename Map::const_iterator>;
    using Record = std::conditional_t<kChanging, T, const T>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = std::pair<const std::string&, Record&>;
    using reference = value_type;
    using pointer = Arrow<value_type>;

    Walk() = default;
    reference operator*() const {
      if constexpr (kChanging)
        return {at_->first, at_->second.unique()};
      else
        return {at_->first, at_->second.get()};
    }
    pointer operator->() const { return {**this}; }
    Walk& operator++() {
      ++at_;
      return *this;
    }
    Walk operator++(int) { return Walk(at_++); }
    Walk& operator--() {
      --at_;
      return *this;
    }
    Walk operator--(int) { return Walk(at_--); }
    operator Walk<false>() const requires kChanging { return Walk<false>(at_); }
    friend bool operator==(const Walk& a, const Walk& b) { return a.at_ == b.at_; }

   private:
    friend class RecordMap;
    template <bool>
    friend class Walk;
    explicit Walk(At at) : at_(at) {}
    At at_;
  };
  using iterator = Walk<true>;
  using const_iterator = Walk<false>;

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

  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  const_iterator find(const std::string& key) const { return const_iterator(map_.find(key)); }
  const_iterator upper_bound(const std::string& key) const {
    return const_iterator(map_.upper_bound(key));
  }
  const T& at(const std::string& key) const { return map_.at(key).get(); }
  bool contains(const std::string& key) const { return map_.contains(key); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator begin() {
    all_ = true;
    stale_index();
    return iterator(map_.begin());
  }
  iterator find(const std::string& key) {
    note(key);
    return iterator(map_.find(key));
  }
  T& at(const std::string& key) {
    note(key);
    return map_.at(key).unique();
  }
  T& operator[](const std::string& key) {
    note(key);
    return map_[key].unique();
  }
  // The key goes into the map before the record is made: `key` may lie in the arguments, and
  // a record moved in would take it along.
  template <class... Args>
  std::pair<iterator, bool> emplace(const std::string& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, const std::string& key, Args&&... args) {
    note(key);
    const auto [at, added] = placed(hint.at_, key);
    if (added) at->second = SharedRecord<T>::make(std::forward<Args>(args)...);
    return iterator(at);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& key, Args&&... args) {
    note(key);
    const auto [at, added] = placed(map_.lower_bound(key), key);
    if (added) at->second = SharedRecord<T>::make(std::forward<Args>(args)...);
    return {iterator(at), added};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& key, V&& value) {
    note(key);
    const auto [at, added] = placed(map_.lower_bound(key), key);
    at->second = SharedRecord<T>::make(std::forward<V>(value));
    return {iterator(at), added};
  }
  size_type erase(const std::string& key) {
    note(key);
    return map_.erase(key);
  }
  iterator erase(const_iterator at) {
    note(at->first);
    return iterator(map_.erase(at.at_));
  }
  void clear() {
    all_ = true;
    stale_index();
    map_.clear();
  }

  // Puts the record that another map holds at `from` under its key, shared, not copied.
  void share(const_iterator from) {
    note(from->first);
    map_.insert_or_assign(from->first, from.at_->second);
  }
  // share(), for a key past every key of this map.
  void share_last(const_iterator from) {
    note(from->first);
    map_.emplace_hint(map_.end(), from->first, from.at_->second);
  }
  // Takes every entry of `later`, the later one under a key that both hold. The entries move
  // whole, records not copied: a store read in pieces keeps each record where it was made.
  void absorb(RecordMap&& later) {
    for (auto at = later.map_.begin(); at != later.map_.end();) {
      auto entry = later.map_.extract(at++);
      note(entry.key());
      if (map_.empty() || std::prev(map_.end())->first < entry.key()) {
        map_.insert(map_.end(), std::move(entry));
      } else if (auto placed = map_.insert(std::move(entry)); !placed.inserted) {
        placed.position->second = std::move(placed.node.mapped());
      }
    }
    later.clear();
  }
  // Whether the entries at `a` and `b`, of this map or another, hold the very same record.
  static bool same_record(const_iterator a, const_iterator b) {
    return a.at_->second.shares(b.at_->second);
  }
  // Makes this map's entry under `from`'s key, whose record equals the one at `from` in
  // another map, share that record: one copied for a change that left it as it was is then
  // kept once again. The record stays as it was, so nothing is noted.
  void reshare(const_iterator from) { map_.find(from->first)->second = from.at_->second; }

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

  // The entry of `key`, made empty when there was none; `hint` is where it would go.
  std::pair<typename Map::iterator, bool> placed(typename Map::const_iterator hint,
                                                 const std::string& key) {
    if (hint != map_.end() && hint->first == key) return {map_.erase(hint, hint), false};
    const std::size_t before = map_.size();
    const auto at = map_.emplace_hint(hint, key, SharedRecord<T>());
    return {at, map_.size() != before};
  }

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
      for (const auto& [key, value] : map_) x.index.put(key, value.get());
      x.all = false;
    } else {
      for (const std::string& key : x.stale) {
        const auto it = map_.find(key);
        if (it == map_.end())
          x.index.drop(key);
        else
          x.index.put(key, it->second.get());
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
  // The sessions dropped from `sessions`, whose ids are never given again; written only when
  // it holds one, like the workspace maps.
  RecordMap<DroppedSessionRec> dropped_sessions;  // by session id

  bool operator==(const Store&) const = default;
};

// The whole text of store.json, without a final line break.
std::string store_to_pretty_json(const Store& store);
// The store as one JSON value, in the form of store.json.
OrderedJson store_to_json(const Store& store);
// The whole content of store.json; all or nothing. Each record is made as it is read, so
// that the text's tree never stands whole in memory. A sound store as the writer leaves it
// is read in pieces on one thread per core; any other text, and a fault, is read again in
// one piece, so that its report names the first fault and where it stands.
json::ReadResult<Store> read_store(std::string_view file_text);
// A store already parsed, in the form of store.json.
json::ReadResult<Store> read_store_value(const json::Node& root);

namespace testing {
// The reading in pieces alone: empty where `read_store` reads in one piece.
std::optional<Store> read_store_in_pieces(std::string_view file_text);
}  // namespace testing

}  // namespace vantrope::policy
