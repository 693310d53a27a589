#include "vantrope/policy-server/store.hpp"

#include <iterator>
#include <optional>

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
    const std::size_t member = member_of(container);
    if (faults_[member]) return;
    switch (member) {
      case 0:
        return put(member, store_.devices, key, read_device(node));
      case 1:
        return put(member, store_.documents, key, read_doc(node));
      case 2:
        return put(member, store_.leases, key, read_lease_rec(node));
      case 3:
        return put(member, store_.sessions, key, read_session(node));
      case 4: {
        auto receipt = read_signed_receipt(node);
        if (!receipt.ok()) {
          faults_[member] = std::move(receipt).error();
          return;
        }
        store_.receipts.push_back(std::move(receipt).value());
        return;
      }
      case 5:
        return put(member, store_.pending_destroys, key, read_pending_destroy(node));
      case 6:
        return put(member, store_.workspaces, key, read_workspace(node));
      case 7:
        return put(member, store_.members, key, read_member(node));
      case 8:
        return put(member, store_.enrollments, key, read_enrollment(node));
      case 9:
        return put(member, store_.invitations, key, read_invitation(node));
      case 10:
        return put(member, store_.grants, key, read_grant(node));
      case 11:
        return put(member, store_.document_workspaces, key, read_doc_workspace(node));
      case 12:
        return put(member, store_.dropped_sessions, key, read_dropped_session(node));
      default:
        return;
    }
  }

  json::ReadResult<Store> finish(json::ReadResult<json::Node> text) {
    if (!text.ok()) return err(std::move(text).error());
    for (auto& fault : faults_)
      if (fault) return err(std::move(*fault));
    return std::move(store_);
  }

 private:
  // A key given twice keeps the later record. The writer puts the keys in order, so a record
  // goes at the map's end but for such a key.
  template <class T>
  void put(std::size_t member, RecordMap<T>& map, const std::string& key, json::ReadResult<T> rec) {
    if (!rec.ok()) {
      faults_[member] = std::move(rec).error();
      return;
    }
    const RecordMap<T>& placed = map;
    if (placed.empty() || std::prev(placed.end())->first < key)
      map.emplace_hint(placed.end(), key, std::move(rec).value());
    else
      map.insert_or_assign(key, std::move(rec).value());
  }

  Store store_;
  std::optional<json::ReadError> faults_[kStoreMembers];
};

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
  StoreBuilder builder;
  json::ParseOptions options;
  options.sink = &builder;
  return builder.finish(json::read_strict(file_text, kStore, options));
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
