#include "vantrope/policy-server/store.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "vantrope/support/cores.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;
constexpr json::Rule kDevice = rules::record(kDeviceShape);
constexpr json::Rule kDoc = rules::record(kDocShape);
constexpr json::Rule kLeaseRec = rules::record(kLeaseRecShape);
constexpr json::Rule kSession = rules::record(kSessionShape);
constexpr json::Rule kSignedReceipt = rules::record(kSignedReceiptShape);
constexpr json::Rule kPendingDestroy = rules::record(kPendingDestroyShape);
constexpr json::Rule kWorkspace = rules::record(kWorkspaceShape);
constexpr json::Rule kMember = rules::record(kMemberShape);
constexpr json::Rule kEnrollment = rules::record(kEnrollmentShape);
constexpr json::Rule kInvitation = rules::record(kInvitationShape);
constexpr json::Rule kGrant = rules::record(kGrantShape);
constexpr json::Rule kDocWorkspace = rules::record(kDocWorkspaceShape);

constexpr FieldSpec kStoreFields[] = {
    {"devices", kRequired, rules::map(kDevice)},
    {"documents", kRequired, rules::map(kDoc)},
    {"leases", kRequired, rules::map(kLeaseRec)},
    {"sessions", kRequired, rules::map(kSession)},
    {"receipts", kRequired, rules::list(kSignedReceipt)},
    {"pending_destroys", Presence::Default, rules::map(kPendingDestroy)},
    {"workspaces", Presence::Default, rules::map(kWorkspace)},
    {"members", Presence::Default, rules::map(kMember)},
    {"enrollments", Presence::Default, rules::map(kEnrollment)},
    {"invitations", Presence::Default, rules::map(kInvitation)},
    {"grants", Presence::Default, rules::map(kGrant)},
    {"document_workspaces", Presence::Default, rules::map(kDocWorkspace)},
    {"dropped_sessions", Presence::Default, rules::map(rules::text)},
};
constexpr json::RecordShape kStoreShape{"struct Store", kStoreFields};
constexpr json::Rule kStore = rules::record(kStoreShape);

template <class T, class Write>
OrderedJson map_to_json(const RecordMap<T>& map, Write write) {
  OrderedJson j = OrderedJson::object();
  // The keys of a RecordMap are distinct: entries are appended directly, without the ordered
  // object's linear search for an existing key, which made a large store quadratic to write.
  auto& entries = j.get_ref<OrderedJson::object_t&>();
  entries.reserve(map.size());
  for (const auto& [key, rec] : map) entries.emplace_back(key, write(rec));
  return j;
}

// A key given twice keeps the later record.
template <class T, class Read>
json::ReadResult<RecordMap<T>> read_map(const json::Node& node, std::string_view what, Read read) {
  VX_TRY_ASSIGN(object, json::as_object(node, what));
  RecordMap<T> out;
  for (const json::Member& m : object->members) {
    VX_TRY_ASSIGN(rec, read(m.value));
    out.insert_or_assign(m.key, std::move(rec));
  }
  return out;
}

// A map that the file may leave out: empty then.
template <class T, class Read>
json::ReadResult<void> read_optional_map(const json::Node* node, std::string_view what, Read read,
                                         RecordMap<T>& out) {
  if (node == nullptr) return {};
  VX_TRY_ASSIGN(map, read_map<T>(*node, what, read));
  out = std::move(map);
  return {};
}

constexpr std::size_t kStoreMembers = std::size(kStoreFields);

// The member of the store whose entries `container` reads; kStoreMembers for any other rule.
std::size_t member_of(const json::Rule& container) {
  std::size_t i = 0;
  while (i < kStoreMembers && &kStoreFields[i].rule != &container) ++i;
  return i;
}

// Calls `f` with the store's map that member `member` of store.json reads (a pointer to it)
// and the reader of its records; false for the receipts, which are a list, and for a member
// that is not the store's.
template <class F>
bool with_map(std::size_t member, F&& f) {
  switch (member) {
    case 0:
      return f(&Store::devices, read_device), true;
    case 1:
      return f(&Store::documents, read_doc), true;
    case 2:
      return f(&Store::leases, read_lease_rec), true;
    case 3:
      return f(&Store::sessions, read_session), true;
    case 5:
      return f(&Store::pending_destroys, read_pending_destroy), true;
    case 6:
      return f(&Store::workspaces, read_workspace), true;
    case 7:
      return f(&Store::members, read_member), true;
    case 8:
      return f(&Store::enrollments, read_enrollment), true;
    case 9:
      return f(&Store::invitations, read_invitation), true;
    case 10:
      return f(&Store::grants, read_grant), true;
    case 11:
      return f(&Store::document_workspaces, read_doc_workspace), true;
    case 12:
      return f(&Store::dropped_sessions, read_dropped_session), true;
    default:
      return false;
  }
}
constexpr std::size_t kReceipts = 4;

// Files `record` under `key`. A key given twice keeps the later record. The writer puts the
// keys in order, so a record goes at the map's end but for such a key.
template <class T>
void put(RecordMap<T>& map, std::string key, T record) {
  const RecordMap<T>& placed = map;
  if (placed.empty() || std::prev(placed.end())->first < key)
    map.emplace_hint(placed.end(), std::move(key), std::move(record));
  else
    map.insert_or_assign(std::move(key), std::move(record));
}

// Makes each record of the store's maps and receipts as the reader finishes its entry, so
// that the tree of the whole text never stands in memory. A record that its reader refuses
// is reported only when the text itself has no fault, and then the first one of the first
// member in declared order, as when the whole tree was read before its records.
class StoreBuilder final : public json::ElementSink {
 public:
  bool takes(const json::Rule& container) const override {
    return member_of(container) < kStoreMembers;
  }

  void take(const json::Rule& container, std::string key, json::Node node) override {
    take(member_of(container), std::move(key), node);
  }

  void take(std::size_t member, std::string key, const json::Node& node) {
    if (member >= kStoreMembers || faults_[member]) return;
    const bool map = with_map(member, [&](auto field, auto read) {
      auto record = read(node);
      if (!record.ok()) {
        faults_[member] = std::move(record).error();
        return;
      }
      put(store_.*field, std::move(key), std::move(record).value());
    });
    if (map) return;
    auto receipt = read_signed_receipt(node);
    if (!receipt.ok()) {
      faults_[member] = std::move(receipt).error();
      return;
    }
    store_.receipts.push_back(std::move(receipt).value());
  }

  // Takes the records of member `member` that `later` made, after those made here.
  void append(std::size_t member, StoreBuilder&& later) {
    if (later.faults_[member] && !faults_[member]) faults_[member] = later.faults_[member];
    const bool map = with_map(
        member, [&](auto field, auto) { (store_.*field).absorb(std::move(later.store_.*field)); });
    if (!map && member == kReceipts) {
      for (SignedReceipt& receipt : later.store_.receipts)
        store_.receipts.push_back(std::move(receipt));
    }
  }

  json::ReadResult<Store> finish(json::ReadResult<json::Node> text) {
    if (!text.ok()) return err(std::move(text).error());
    for (auto& fault : faults_)
      if (fault) return err(std::move(*fault));
    return std::move(store_);
  }

 private:
  Store store_;
  std::optional<json::ReadError> faults_[kStoreMembers];
};

// A part of store.json that is read apart: one member's whole value, or a run of the entries
// of a long map.
struct Piece {
  std::size_t member = 0;
  std::string_view value;                     // the whole value, when `entries` is empty
  std::span<const json::MemberText> entries;  // the run of entries
};

// The text that a piece holds at most, but for a single entry.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The pieces of member `member`, whose value is `value`; empty when a map's entries cannot
// be told apart. `entries` keeps the entries that the pieces show.
std::optional<std::vector<Piece>> pieces_of(std::size_t member, std::string_view value,
                                            std::vector<json::MemberText>& entries) {
  if (value.size() < 2 * kPieceBytes || kStoreFields[member].rule.kind != json::Kind::Map)
    return std::vector<Piece>{{member, value, {}}};
  auto split = json::split_members(value);
  if (!split) return std::nullopt;
  entries = std::move(*split);
  std::vector<Piece> pieces;
  std::size_t begin = 0, bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bytes += entries[i].value.size();
    if (bytes < kPieceBytes && i + 1 < entries.size()) continue;
    pieces.push_back({member, {}, std::span(entries).subspan(begin, i + 1 - begin)});
    begin = i + 1;
    bytes = 0;
  }
  return pieces;
}

// The store read in pieces on one thread per core, without following positions: for a sound
// store as the writer leaves it, an object of known members each once. Empty when the text
// is not such a store.
std::optional<Store> read_in_pieces(std::string_view file_text) {
  const auto members = json::split_members(file_text);
  if (!members) return std::nullopt;
  bool seen[kStoreMembers] = {};
  std::vector<std::vector<json::MemberText>> entries(members->size());
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < members->size(); ++k) {
    const json::MemberText& m = (*members)[k];
    std::size_t i = 0;
    while (i < kStoreMembers && kStoreFields[i].name != m.key) ++i;
    if (i == kStoreMembers || seen[i]) return std::nullopt;
    seen[i] = true;
    auto more = pieces_of(i, m.value, entries[k]);
    if (!more) return std::nullopt;
    pieces.insert(pieces.end(), more->begin(), more->end());
  }
  for (std::size_t i = 0; i < kStoreMembers; ++i)
    if (!seen[i] && kStoreFields[i].presence == kRequired) return std::nullopt;

  // Each piece makes its records apart; they are put together in the text's order after.
  std::vector<StoreBuilder> made(pieces.size());
  std::vector<char> read(pieces.size(), 0);
  const auto read_piece = [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const json::Rule& rule = kStoreFields[piece.member].rule;
    json::ParseOptions options;
    options.positions = false;
    if (piece.entries.empty()) {
      options.sink = &made[p];
      options.max_depth -= 1;  // a level below the store's own
      read[p] = json::read_strict(piece.value, rule, options).ok();
      return;
    }
    options.max_depth -= 2;  // below the store and its map
    for (const json::MemberText& entry : piece.entries) {
      auto record = json::read_strict(entry.value, *rule.element, options);
      if (!record.ok()) return;
      made[p].take(piece.member, std::string(entry.key), *record);
    }
    read[p] = true;
  };
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t p; (p = next.fetch_add(1)) < pieces.size();) {
      try {
        read_piece(p);
      } catch (const std::exception&) {
        // Out of memory making a record: the piece stays unread, and the whole reading says so.
      }
    }
  };
  // A short store is read here alone: threads would cost more than they save.
  const std::size_t cores = file_text.size() < 2 * kPieceBytes ? 1 : usable_cores();
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(cores, pieces.size()); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there read the rest
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();

  StoreBuilder whole;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (!read[p]) return std::nullopt;
    whole.append(pieces[p].member, std::move(made[p]));
  }
  auto store = whole.finish(json::Node{});
  if (!store.ok()) return std::nullopt;
  return std::move(store).value();
}

}  // namespace

std::string store_to_pretty_json(const Store& store) { return to_pretty(store_to_json(store)); }

OrderedJson store_to_json(const Store& store) {
  OrderedJson j = OrderedJson::object();
  j["devices"] = map_to_json(store.devices, device_to_json);
  j["documents"] = map_to_json(store.documents, doc_to_json);
  j["leases"] = map_to_json(store.leases, lease_rec_to_json);
  j["sessions"] = map_to_json(store.sessions, session_to_json);
  OrderedJson receipts = OrderedJson::array();
  for (const SignedReceipt& r : store.receipts) receipts.push_back(signed_receipt_to_json(r));
  j["receipts"] = std::move(receipts);
  j["pending_destroys"] = map_to_json(store.pending_destroys, pending_destroy_to_json);
  const auto add = [&j](std::string_view name, const auto& map, auto write) {
    if (!map.empty()) j[std::string(name)] = map_to_json(map, write);
  };
  add("workspaces", store.workspaces, workspace_to_json);
  add("members", store.members, member_to_json);
  add("enrollments", store.enrollments, enrollment_to_json);
  add("invitations", store.invitations, invitation_to_json);
  add("grants", store.grants, grant_to_json);
  add("document_workspaces", store.document_workspaces, doc_workspace_to_json);
  add("dropped_sessions", store.dropped_sessions, dropped_session_to_json);
  return j;
}

json::ReadResult<Store> read_store(std::string_view file_text) {
  if (auto store = read_in_pieces(file_text)) return std::move(*store);
  StoreBuilder builder;
  json::ParseOptions options;
  options.sink = &builder;
  return builder.finish(json::read_strict(file_text, kStore, options));
}

std::optional<Store> testing::read_store_in_pieces(std::string_view file_text) {
  return read_in_pieces(file_text);
}

json::ReadResult<Store> read_store_value(const json::Node& root) {
  VX_TRY_ASSIGN(f, json::read_record(root, kStoreShape));
  Store s;
  VX_TRY_ASSIGN(devices, read_map<DeviceRec>(*f[0], "devices", read_device));
  VX_TRY_ASSIGN(documents, read_map<DocRec>(*f[1], "documents", read_doc));
  VX_TRY_ASSIGN(leases, read_map<LeaseRec>(*f[2], "leases", read_lease_rec));
  VX_TRY_ASSIGN(sessions, read_map<SessionRec>(*f[3], "sessions", read_session));
  VX_TRY_ASSIGN(receipts, json::as_array(*f[4], "receipts"));
  for (const json::Node& item : receipts->items) {
    VX_TRY_ASSIGN(r, read_signed_receipt(item));
    s.receipts.push_back(std::move(r));
  }
  if (f[5] != nullptr) {
    VX_TRY_ASSIGN(pending,
                  read_map<PendingDestroy>(*f[5], "pending_destroys", read_pending_destroy));
    s.pending_destroys = std::move(pending);
  }
  VX_TRY(read_optional_map(f[6], "workspaces", read_workspace, s.workspaces));
  VX_TRY(read_optional_map(f[7], "members", read_member, s.members));
  VX_TRY(read_optional_map(f[8], "enrollments", read_enrollment, s.enrollments));
  VX_TRY(read_optional_map(f[9], "invitations", read_invitation, s.invitations));
  VX_TRY(read_optional_map(f[10], "grants", read_grant, s.grants));
  VX_TRY(
      read_optional_map(f[11], "document_workspaces", read_doc_workspace, s.document_workspaces));
  VX_TRY(read_optional_map(f[12], "dropped_sessions", read_dropped_session, s.dropped_sessions));
  s.devices = std::move(devices);
  s.documents = std::move(documents);
  s.leases = std::move(leases);
  s.sessions = std::move(sessions);
  return s;
}

}  // namespace vantrope::policy
