#include "vantrope/policy-server/records_documents.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;

constexpr FieldSpec kPolicyFields[] = {
    {"human_view_allowed", kRequired, rules::boolean},
    {"ai_allowed", kRequired, rules::boolean},
    {"post_ai_state", kRequired, rules::text},
    {"lease_seconds", kRequired, rules::i64},
    {"progressive_disclosure", kRequired, rules::boolean},
    {"native_edit_allowed", Presence::Default, rules::boolean},
    {"capture_guard", Presence::Default, rules::boolean},
};

}  // namespace

constexpr json::RecordShape kPolicyShape{"struct Policy", kPolicyFields};

namespace {

constexpr FieldSpec kDocFields[] = {
    {"document_id", kRequired, rules::text},
    {"label", kRequired, rules::text},
    {"sealed_document_digest", kRequired, rules::text},
    {"state", kRequired, rules::text},
    {"policy", kRequired, rules::record(kPolicyShape)},
    {"policy_version", kRequired, rules::u64},
    {"k_policy_b64", Presence::Optional, rules::text},
    {"groups", kRequired, rules::list(rules::u32)},
    {"owner_device", kRequired, rules::text},
    {"registered_at", kRequired, rules::time},
};

json::ReadResult<bool> bool_or_false(const json::Node* node, std::string_view what) {
  if (node == nullptr) return false;
  return json::as_bool(*node, what);
}

}  // namespace

constexpr json::RecordShape kDocShape{"struct DocRec", kDocFields};

OrderedJson policy_to_json(const Policy& p) {
  OrderedJson j = OrderedJson::object();
  j["human_view_allowed"] = p.human_view_allowed;
  j["ai_allowed"] = p.ai_allowed;
  j["post_ai_state"] = p.post_ai_state;
  j["lease_seconds"] = p.lease_seconds;
  j["progressive_disclosure"] = p.progressive_disclosure;
  j["native_edit_allowed"] = p.native_edit_allowed;
  j["capture_guard"] = p.capture_guard;
  return j;
}

json::ReadResult<Policy> read_policy(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kPolicyShape));
  Policy p;
  VX_TRY_ASSIGN(human, json::as_bool(*f[0], "human_view_allowed"));
  VX_TRY_ASSIGN(ai, json::as_bool(*f[1], "ai_allowed"));
  VX_TRY_ASSIGN(post, json::as_text(*f[2], "post_ai_state"));
  VX_TRY_ASSIGN(seconds, json::as_i64(*f[3], "lease_seconds"));
  VX_TRY_ASSIGN(progressive, json::as_bool(*f[4], "progressive_disclosure"));
  VX_TRY_ASSIGN(native, bool_or_false(f[5], "native_edit_allowed"));
  VX_TRY_ASSIGN(guard, bool_or_false(f[6], "capture_guard"));
  p.human_view_allowed = human;
  p.ai_allowed = ai;
  p.post_ai_state = std::move(post);
  p.lease_seconds = seconds;
  p.progressive_disclosure = progressive;
  p.native_edit_allowed = native;
  p.capture_guard = guard;
  return p;
}

Json policy_to_value(const Policy& p) {
  Json j = Json::object();
  j["ai_allowed"] = p.ai_allowed;
  j["capture_guard"] = p.capture_guard;
  j["human_view_allowed"] = p.human_view_allowed;
  j["lease_seconds"] = p.lease_seconds;
  j["native_edit_allowed"] = p.native_edit_allowed;
  j["post_ai_state"] = p.post_ai_state;
  j["progressive_disclosure"] = p.progressive_disclosure;
  return j;
}

OrderedJson doc_to_json(const DocRec& d) {
  OrderedJson j = OrderedJson::object();
  j["document_id"] = d.document_id;
  j["label"] = d.label;
  j["sealed_document_digest"] = d.sealed_document_digest;
  j["state"] = d.state;
  j["policy"] = policy_to_json(d.policy);
  j["policy_version"] = d.policy_version;
  j["k_policy_b64"] = optional_text_json(d.k_policy_b64);
  j["groups"] = d.groups;
  j["owner_device"] = d.owner_device;
  j["registered_at"] = time_text(d.registered_at);
  return j;
}

json::ReadResult<DocRec> read_doc(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kDocShape));
  DocRec d;
  VX_TRY_ASSIGN(id, json::as_text(*f[0], "document_id"));
  VX_TRY_ASSIGN(label, json::as_text(*f[1], "label"));
  VX_TRY_ASSIGN(digest, json::as_text(*f[2], "sealed_document_digest"));
  VX_TRY_ASSIGN(state, json::as_text(*f[3], "state"));
  VX_TRY_ASSIGN(policy, read_policy(*f[4]));
  VX_TRY_ASSIGN(version, json::as_u64(*f[5], "policy_version"));
  VX_TRY_ASSIGN(share, as_optional_text(f[6], "k_policy_b64"));
  VX_TRY_ASSIGN(groups, as_u32_list(*f[7], "groups"));
  VX_TRY_ASSIGN(owner, json::as_text(*f[8], "owner_device"));
  VX_TRY_ASSIGN(at, json::as_time(*f[9], "registered_at"));
  d.document_id = std::move(id);
  d.label = std::move(label);
  d.sealed_document_digest = std::move(digest);
  d.state = std::move(state);
  d.policy = std::move(policy);
  d.policy_version = version;
  d.k_policy_b64 = std::move(share);
  d.groups = std::move(groups);
  d.owner_device = std::move(owner);
  d.registered_at = at;
  return d;
}

}  // namespace vantrope::policy
