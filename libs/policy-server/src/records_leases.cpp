/*
 * Converts leases, and the stored records that wrap them, between structs and JSON. One table per
 * struct pairs each member with its JSON name, and both the writers and the readers run from that
 * table, so the two directions agree on the names. The bytes to be signed come from the same table
 * as the stored lease.
 */
#include "vantrope/policy-server/records_leases.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;

// Renaming an entry here changes the stored form, what read_lease looks for and the text from
// lease_to_json_bytes, all at once.
constexpr json::Field<Lease> kLeaseFields[] = {
    field<&Lease::lease_id>("lease_id"),
    field<&Lease::document_id>("document_id"),
    field<&Lease::device_id>("device_id"),
    field<&Lease::purpose>("purpose"),
    field<&Lease::ai_connector_id>("ai_connector_id"),
    field<&Lease::allowed_groups>("allowed_groups"),
    field<&Lease::not_before>("not_before"),
    field<&Lease::expires_at>("expires_at"),
    field<&Lease::max_sessions>("max_sessions"),
    field<&Lease::policy_version>("policy_version"),
    field<&Lease::nonce>("nonce"),
};
constexpr auto kLeaseSpecs = json::specs_of(kLeaseFields);
constexpr json::RecordShape kLeaseShape{"struct Lease", kLeaseSpecs};
constexpr json::Table<Lease> kLeaseTable{kLeaseShape, kLeaseFields};

// The lease is nested through its own table, so it sits as an object under "lease" and is not
// flattened beside used_sessions.
constexpr json::Field<LeaseRec> kLeaseRecFields[] = {
    field<&LeaseRec::lease, json::RecordCodec<kLeaseTable>>("lease"),
    field<&LeaseRec::used_sessions>("used_sessions"),
    field<&LeaseRec::issued_at>("issued_at"),
};
constexpr auto kLeaseRecSpecs = json::specs_of(kLeaseRecFields);

}  // namespace

// The unnamed namespace is closed around this shape: inside it, the name would be a different
// entity from a kLeaseRecShape declared in vantrope::policy.
constexpr json::RecordShape kLeaseRecShape{"struct LeaseRec", kLeaseRecSpecs};

namespace {
constexpr json::Table<LeaseRec> kLeaseRecTable{kLeaseRecShape, kLeaseRecFields};
}  // namespace

OrderedJson lease_to_json(const Lease& l) { return json::store_form(l, kLeaseTable); }

// The signed bytes are the compact store form: same members, same order.
std::string lease_to_json_bytes(const Lease& lease) { return to_compact(lease_to_json(lease)); }

Json lease_to_value(const Lease& l) { return json::answer_form(l, kLeaseTable); }

json::ReadResult<Lease> read_lease(const json::Node& node) {
  return json::read_table(node, kLeaseTable);
}

OrderedJson lease_rec_to_json(const LeaseRec& rec) { return json::store_form(rec, kLeaseRecTable); }

json::ReadResult<LeaseRec> read_lease_rec(const json::Node& node) {
  return json::read_table(node, kLeaseRecTable);
}

}  // namespace vantrope::policy
