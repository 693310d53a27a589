#include "vantrope/policy-server/records_sessions.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;

constexpr FieldSpec kCheckpointFields[] = {
    {"group", kRequired, rules::u32},
    {"checkpoint", kRequired, rules::text},
    {"at", kRequired, rules::time},
};
constexpr json::RecordShape kCheckpointShape{"struct CheckpointRec", kCheckpointFields};
constexpr json::Rule kCheckpoint = rules::record(kCheckpointShape);

constexpr FieldSpec kSessionFields[] = {
    {"session_id", kRequired, rules::text}, {"document_id", kRequired, rules::text},
    {"lease_id", kRequired, rules::text},   {"purpose", kRequired, rules::text},
    {"status", kRequired, rules::text},     {"checkpoints", kRequired, rules::list(kCheckpoint)},
    {"opened_at", kRequired, rules::time},  {"closed_at", Presence::Optional, rules::time},
};

constexpr FieldSpec kReceiptFields[] = {
    {"receipt_id", kRequired, rules::text},
    {"document_id", kRequired, rules::text},
    {"sealed_digest", kRequired, rules::text},
    {"session_id", kRequired, rules::text},
    {"purpose", kRequired, rules::text},
    {"connector_id", kRequired, rules::text},
    {"model_identity", kRequired, rules::text},
    {"atom_groups_delivered", kRequired, rules::list(rules::u32)},
    {"input_commitment", kRequired, rules::text},
    {"output_commitment", kRequired, rules::text},
    {"fingerprint", kRequired, rules::text},
    {"started_at", kRequired, rules::time},
    {"completed_at", kRequired, rules::time},
    {"resulting_state", kRequired, rules::text},
};
constexpr json::RecordShape kReceiptShape{"struct Receipt", kReceiptFields};

constexpr FieldSpec kSignedReceiptFields[] = {
    {"receipt", kRequired, rules::record(kReceiptShape)},
    {"receipt_bytes_b64", kRequired, rules::text},
    {"signature_b64", kRequired, rules::text},
};

}  // namespace

constexpr json::RecordShape kSessionShape{"struct SessionRec", kSessionFields};
constexpr json::RecordShape kSignedReceiptShape{"struct SignedReceipt", kSignedReceiptFields};

OrderedJson checkpoint_to_json(const CheckpointRec& c) {
  OrderedJson j = OrderedJson::object();
  j["group"] = c.group;
  j["checkpoint"] = c.checkpoint;
  j["at"] = time_text(c.at);
  return j;
}

json::ReadResult<CheckpointRec> read_checkpoint(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kCheckpointShape));
  VX_TRY_ASSIGN(group, json::as_u32(*f[0], "group"));
  VX_TRY_ASSIGN(text, json::as_text(*f[1], "checkpoint"));
  VX_TRY_ASSIGN(at, json::as_time(*f[2], "at"));
  return CheckpointRec{group, std::move(text), at};
}

OrderedJson session_to_json(const SessionRec& s) {
  OrderedJson j = OrderedJson::object();
  j["session_id"] = s.session_id;
  j["document_id"] = s.document_id;
  j["lease_id"] = s.lease_id;
  j["purpose"] = s.purpose;
  j["status"] = s.status;
  OrderedJson checkpoints = OrderedJson::array();
  for (const CheckpointRec& c : s.checkpoints) checkpoints.push_back(checkpoint_to_json(c));
  j["checkpoints"] = std::move(checkpoints);
  j["opened_at"] = time_text(s.opened_at);
  j["closed_at"] = s.closed_at ? OrderedJson(time_text(*s.closed_at)) : OrderedJson(nullptr);
  return j;
}

json::ReadResult<SessionRec> read_session(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kSessionShape));
  SessionRec s;
  VX_TRY_ASSIGN(id, json::as_text(*f[0], "session_id"));
  VX_TRY_ASSIGN(doc, json::as_text(*f[1], "document_id"));
  VX_TRY_ASSIGN(lease, json::as_text(*f[2], "lease_id"));
  VX_TRY_ASSIGN(purpose, json::as_text(*f[3], "purpose"));
  VX_TRY_ASSIGN(status, json::as_text(*f[4], "status"));
  VX_TRY_ASSIGN(list, json::as_array(*f[5], "checkpoints"));
  for (const json::Node& item : list->items) {
    VX_TRY_ASSIGN(c, read_checkpoint(item));
    s.checkpoints.push_back(std::move(c));
  }
  VX_TRY_ASSIGN(opened, json::as_time(*f[6], "opened_at"));
  if (f[7] != nullptr && !f[7]->is_null()) {
    VX_TRY_ASSIGN(closed, json::as_time(*f[7], "closed_at"));
    s.closed_at = closed;
  }
  s.session_id = std::move(id);
  s.document_id = std::move(doc);
  s.lease_id = std::move(lease);
  s.purpose = std::move(purpose);
  s.status = std::move(status);
  s.opened_at = opened;
  return s;
}

namespace {

// The members in declared order: an OrderedJson keeps that order, a Json sorts them by key.
template <class J>
J receipt_members(const Receipt& r) {
  J j = J::object();
  j["receipt_id"] = r.receipt_id;
  j["document_id"] = r.document_id;
  j["sealed_digest"] = r.sealed_digest;
  j["session_id"] = r.session_id;
  j["purpose"] = r.purpose;
  j["connector_id"] = r.connector_id;
  j["model_identity"] = r.model_identity;
  j["atom_groups_delivered"] = r.atom_groups_delivered;
  j["input_commitment"] = r.input_commitment;
  j["output_commitment"] = r.output_commitment;
  j["fingerprint"] = r.fingerprint;
  j["started_at"] = time_text(r.started_at);
  j["completed_at"] = time_text(r.completed_at);
  j["resulting_state"] = r.resulting_state;
  return j;
}

template <class J>
J signed_receipt_members(const SignedReceipt& s) {
  J j = J::object();
  j["receipt"] = receipt_members<J>(s.receipt);
  j["receipt_bytes_b64"] = s.receipt_bytes_b64;
  j["signature_b64"] = s.signature_b64;
  return j;
}

}  // namespace

OrderedJson receipt_to_json(const Receipt& r) { return receipt_members<OrderedJson>(r); }

// The signed bytes are the compact store form: same members, same order.
std::string receipt_to_json_bytes(const Receipt& receipt) {
  return to_compact(receipt_to_json(receipt));
}

Json signed_receipt_to_value(const SignedReceipt& s) { return signed_receipt_members<Json>(s); }

json::ReadResult<Receipt> read_receipt(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kReceiptShape));
  Receipt r;
  std::string* texts[] = {&r.receipt_id, &r.document_id,  &r.sealed_digest, &r.session_id,
                          &r.purpose,    &r.connector_id, &r.model_identity};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    VX_TRY_ASSIGN(text, json::as_text(*f[i], kReceiptFields[i].name));
    *texts[i] = std::move(text);
  }
  VX_TRY_ASSIGN(groups, as_u32_list(*f[7], "atom_groups_delivered"));
  r.atom_groups_delivered = std::move(groups);
  std::string* commitments[] = {&r.input_commitment, &r.output_commitment, &r.fingerprint};
  for (std::size_t i = 0; i < std::size(commitments); ++i) {
    VX_TRY_ASSIGN(text, json::as_text(*f[8 + i], kReceiptFields[8 + i].name));
    *commitments[i] = std::move(text);
  }
  VX_TRY_ASSIGN(started, json::as_time(*f[11], "started_at"));
  VX_TRY_ASSIGN(completed, json::as_time(*f[12], "completed_at"));
  VX_TRY_ASSIGN(state, json::as_text(*f[13], "resulting_state"));
  r.started_at = started;
  r.completed_at = completed;
  r.resulting_state = std::move(state);
  return r;
}

OrderedJson signed_receipt_to_json(const SignedReceipt& s) {
  return signed_receipt_members<OrderedJson>(s);
}

json::ReadResult<SignedReceipt> read_signed_receipt(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kSignedReceiptShape));
  VX_TRY_ASSIGN(receipt, read_receipt(*f[0]));
  VX_TRY_ASSIGN(bytes, json::as_text(*f[1], "receipt_bytes_b64"));
  VX_TRY_ASSIGN(signature, json::as_text(*f[2], "signature_b64"));
  return SignedReceipt{std::move(receipt), std::move(bytes), std::move(signature)};
}

}  // namespace vantrope::policy
