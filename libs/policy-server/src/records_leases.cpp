#include "vantrope/policy-server/records_leases.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;

constexpr FieldSpec kLeaseFields[] = {
    {"lease_id", kRequired, rules::text},
    {"document_id", kRequired, rules::text},
    {"device_id", kRequired, rules::text},
    {"purpose", kRequired, rules::text},
    {"ai_connector_id", Presence::Optional, rules::text},
    {"allowed_groups", kRequired, rules::list(rules::u32)},
    {"not_before", kRequired, rules::time},
    {"expires_at", kRequired, rules::time},
    {"max_sessions", kRequired, rules::u32},
    {"policy_version", kRequired, rules::u64},
    {"nonce", kRequired, rules::text},
};
constexpr json::RecordShape kLeaseShape{"struct Lease", kLeaseFields};

constexpr FieldSpec kLeaseRecFields[] = {
    {"lease", kRequired, rules::record(kLeaseShape)},
    {"used_sessions", kRequired, rules::u32},
    {"issued_at", kRequired, rules::time},
};

}  // namespace

constexpr json::RecordShape kLeaseRecShape{"struct LeaseRec", kLeaseRecFields};

OrderedJson lease_to_json(const Lease& l) {
  OrderedJson j = OrderedJson::object();
  j["lease_id"] = l.lease_id;
  j["document_id"] = l.document_id;
  j["device_id"] = l.device_id;
  j["purpose"] = l.purpose;
  j["ai_connector_id"] = optional_text_json(l.ai_connector_id);
  j["allowed_groups"] = l.allowed_groups;
  j["not_before"] = time_text(l.not_before);
  j["expires_at"] = time_text(l.expires_at);
  j["max_sessions"] = l.max_sessions;
  j["policy_version"] = l.policy_version;
  j["nonce"] = l.nonce;
  return j;
}

// The signed bytes are the compact store form: same members, same order.
std::string lease_to_json_bytes(const Lease& lease) { return to_compact(lease_to_json(lease)); }

Json lease_to_value(const Lease& l) {
  Json j = Json::object();
  j["ai_connector_id"] = l.ai_connector_id ? Json(*l.ai_connector_id) : Json(nullptr);
  j["allowed_groups"] = l.allowed_groups;
  j["device_id"] = l.device_id;
  j["document_id"] = l.document_id;
  j["expires_at"] = time_text(l.expires_at);
  j["lease_id"] = l.lease_id;
  j["max_sessions"] = l.max_sessions;
  j["nonce"] = l.nonce;
  j["not_before"] = time_text(l.not_before);
  j["policy_version"] = l.policy_version;
  j["purpose"] = l.purpose;
  return j;
}

json::ReadResult<Lease> read_lease(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kLeaseShape));
  Lease l;
  VX_TRY_ASSIGN(id, json::as_text(*f[0], "lease_id"));
  VX_TRY_ASSIGN(doc, json::as_text(*f[1], "document_id"));
  VX_TRY_ASSIGN(device, json::as_text(*f[2], "device_id"));
  VX_TRY_ASSIGN(purpose, json::as_text(*f[3], "purpose"));
  VX_TRY_ASSIGN(connector, as_optional_text(f[4], "ai_connector_id"));
  VX_TRY_ASSIGN(groups, as_u32_list(*f[5], "allowed_groups"));
  VX_TRY_ASSIGN(not_before, json::as_time(*f[6], "not_before"));
  VX_TRY_ASSIGN(expires_at, json::as_time(*f[7], "expires_at"));
  VX_TRY_ASSIGN(max_sessions, json::as_u32(*f[8], "max_sessions"));
  VX_TRY_ASSIGN(version, json::as_u64(*f[9], "policy_version"));
  VX_TRY_ASSIGN(nonce, json::as_text(*f[10], "nonce"));
  l.lease_id = std::move(id);
  l.document_id = std::move(doc);
  l.device_id = std::move(device);
  l.purpose = std::move(purpose);
  l.ai_connector_id = std::move(connector);
  l.allowed_groups = std::move(groups);
  l.not_before = not_before;
  l.expires_at = expires_at;
  l.max_sessions = max_sessions;
  l.policy_version = version;
  l.nonce = std::move(nonce);
  return l;
}

OrderedJson lease_rec_to_json(const LeaseRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["lease"] = lease_to_json(rec.lease);
  j["used_sessions"] = rec.used_sessions;
  j["issued_at"] = time_text(rec.issued_at);
  return j;
}

json::ReadResult<LeaseRec> read_lease_rec(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kLeaseRecShape));
  VX_TRY_ASSIGN(lease, read_lease(*f[0]));
  VX_TRY_ASSIGN(used, json::as_u32(*f[1], "used_sessions"));
  VX_TRY_ASSIGN(issued, json::as_time(*f[2], "issued_at"));
  return LeaseRec{std::move(lease), used, issued};
}

}  // namespace vantrope::policy
