/*
 * Maps sessions, their checkpoints, receipts, signed receipts and dropped sessions to JSON and
 * back. Nearly all of it is tables: a field list gives specs, specs give a shape, and shape and
 * fields together give the table that store_form, answer_form and read_table work from. Inner
 * records are declared before the outer ones, whose field lists take the inner tables as template
 * arguments. A dropped session is the exception and is handled by hand as a plain string.
 */
#include "vantrope/policy-server/records_sessions.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;

constexpr json::Field<CheckpointRec> kCheckpointFields[] = {
    field<&CheckpointRec::group>("group"),
    field<&CheckpointRec::checkpoint>("checkpoint"),
    field<&CheckpointRec::at>("at"),
};
constexpr auto kCheckpointSpecs = json::specs_of(kCheckpointFields);
constexpr json::RecordShape kCheckpointShape{"struct CheckpointRec", kCheckpointSpecs};
// This table has to be a constant declared before Checkpoints, which names it as a template
// argument; Checkpoints in turn must come before kSessionFields.
constexpr json::Table<CheckpointRec> kCheckpointTable{kCheckpointShape, kCheckpointFields};
using Checkpoints = json::ListCodec<json::RecordCodec<kCheckpointTable>>;

// Only checkpoints names a codec: it is a list of records, each read and written through
// kCheckpointTable. The other members leave the choice to the default of field.
constexpr json::Field<SessionRec> kSessionFields[] = {
    field<&SessionRec::session_id>("session_id"),
    field<&SessionRec::document_id>("document_id"),
    field<&SessionRec::lease_id>("lease_id"),
    field<&SessionRec::purpose>("purpose"),
    field<&SessionRec::status>("status"),
    field<&SessionRec::checkpoints, Checkpoints>("checkpoints"),
    field<&SessionRec::opened_at>("opened_at"),
    field<&SessionRec::closed_at>("closed_at"),
};
constexpr auto kSessionSpecs = json::specs_of(kSessionFields);

// These entries also decide the text that receipt_to_json_bytes yields for signing, so adding or
// renaming one changes the signed bytes as well as the stored record.
constexpr json::Field<Receipt> kReceiptFields[] = {
    field<&Receipt::receipt_id>("receipt_id"),
    field<&Receipt::document_id>("document_id"),
    field<&Receipt::sealed_digest>("sealed_digest"),
    field<&Receipt::session_id>("session_id"),
    field<&Receipt::purpose>("purpose"),
    field<&Receipt::connector_id>("connector_id"),
    field<&Receipt::model_identity>("model_identity"),
    field<&Receipt::atom_groups_delivered>("atom_groups_delivered"),
    field<&Receipt::input_commitment>("input_commitment"),
    field<&Receipt::output_commitment>("output_commitment"),
    field<&Receipt::fingerprint>("fingerprint"),
    field<&Receipt::started_at>("started_at"),
    field<&Receipt::completed_at>("completed_at"),
    field<&Receipt::resulting_state>("resulting_state"),
};
constexpr auto kReceiptSpecs = json::specs_of(kReceiptFields);
constexpr json::RecordShape kReceiptShape{"struct Receipt", kReceiptSpecs};
constexpr json::Table<Receipt> kReceiptTable{kReceiptShape, kReceiptFields};

// The receipt is written as a nested object beside receipt_bytes_b64 and signature_b64, which are
// members of their own and are filled separately on reading.
constexpr json::Field<SignedReceipt> kSignedReceiptFields[] = {
    field<&SignedReceipt::receipt, json::RecordCodec<kReceiptTable>>("receipt"),
    field<&SignedReceipt::receipt_bytes_b64>("receipt_bytes_b64"),
    field<&SignedReceipt::signature_b64>("signature_b64"),
};
constexpr auto kSignedReceiptSpecs = json::specs_of(kSignedReceiptFields);

}  // namespace

// These two shapes stand outside the unnamed namespace so that a declaration in vantrope::policy
// can refer to them; their tables, needed only below, go back inside.
constexpr json::RecordShape kSessionShape{"struct SessionRec", kSessionSpecs};
constexpr json::RecordShape kSignedReceiptShape{"struct SignedReceipt", kSignedReceiptSpecs};

namespace {
constexpr json::Table<SessionRec> kSessionTable{kSessionShape, kSessionFields};
constexpr json::Table<SignedReceipt> kSignedReceiptTable{kSignedReceiptShape, kSignedReceiptFields};
}  // namespace

OrderedJson checkpoint_to_json(const CheckpointRec& c) {
  return json::store_form(c, kCheckpointTable);
}

json::ReadResult<CheckpointRec> read_checkpoint(const json::Node& node) {
  return json::read_table(node, kCheckpointTable);
}

OrderedJson session_to_json(const SessionRec& s) { return json::store_form(s, kSessionTable); }

json::ReadResult<SessionRec> read_session(const json::Node& node) {
  return json::read_table(node, kSessionTable);
}

OrderedJson receipt_to_json(const Receipt& r) { return json::store_form(r, kReceiptTable); }

// The signed bytes are the compact store form: same members, same order.
std::string receipt_to_json_bytes(const Receipt& receipt) {
  return to_compact(receipt_to_json(receipt));
}

// Built with answer_form and returned as Json, so this is not the tree to take signed bytes from;
// those come from the store form.
Json signed_receipt_to_value(const SignedReceipt& s) {
  return json::answer_form(s, kSignedReceiptTable);
}

// The record is stored as a bare string: a document_id of "d1" becomes "d1", not an object with a
// document_id member. The entry itself carries no session id.
OrderedJson dropped_session_to_json(const DroppedSessionRec& dropped) {
  return OrderedJson(dropped.document_id);
}

// Mirrors the bare-string form above. The label passed to as_text says what was being read if the
// node is refused.
json::ReadResult<DroppedSessionRec> read_dropped_session(const json::Node& node) {
  VX_TRY_ASSIGN(document_id, json::as_text(node, "dropped session"));
  return DroppedSessionRec{std::move(document_id)};
}

json::ReadResult<Receipt> read_receipt(const json::Node& node) {
  return json::read_table(node, kReceiptTable);
}

OrderedJson signed_receipt_to_json(const SignedReceipt& s) {
  return json::store_form(s, kSignedReceiptTable);
}

json::ReadResult<SignedReceipt> read_signed_receipt(const json::Node& node) {
  return json::read_table(node, kSignedReceiptTable);
}

}  // namespace vantrope::policy
