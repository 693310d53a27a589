/*
 * Converts policies and document records to and from JSON through constant field tables. A policy
 * is also a field of a document, so its table is built first and the document's field list refers
 * to it. The functions at the end only choose a table and a direction: store_form to write,
 * read_table to read, and answer_form for a policy sent as a value.
 */
#include "vantrope/policy-server/records_documents.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;
using json::Presence;

// Capture guard and native editing came later: absent means false.
constexpr json::Field<Policy> kPolicyFields[] = {
    field<&Policy::human_view_allowed>("human_view_allowed"),
    field<&Policy::ai_allowed>("ai_allowed"),
    field<&Policy::post_ai_state>("post_ai_state"),
    field<&Policy::lease_seconds>("lease_seconds"),
    field<&Policy::progressive_disclosure>("progressive_disclosure"),
    field<&Policy::native_edit_allowed>("native_edit_allowed", Presence::Default),
    field<&Policy::capture_guard>("capture_guard", Presence::Default),
};
constexpr auto kPolicySpecs = json::specs_of(kPolicyFields);

}  // namespace

constexpr json::RecordShape kPolicyShape{"struct Policy", kPolicySpecs};

namespace {

// Must be defined before kDocFields, which takes this table as a template argument for its
// "policy" row. A change to kPolicyFields therefore also changes the policy nested in each
// document.
constexpr json::Table<Policy> kPolicyTable{kPolicyShape, kPolicyFields};

constexpr json::Field<DocRec> kDocFields[] = {
    field<&DocRec::document_id>("document_id"),
    field<&DocRec::label>("label"),
    field<&DocRec::sealed_document_digest>("sealed_document_digest"),
    field<&DocRec::state>("state"),
    field<&DocRec::policy, json::RecordCodec<kPolicyTable>>("policy"),
    field<&DocRec::policy_version>("policy_version"),
    field<&DocRec::k_policy_b64>("k_policy_b64"),
    field<&DocRec::groups>("groups"),
    field<&DocRec::owner_device>("owner_device"),
    field<&DocRec::registered_at>("registered_at"),
};
constexpr auto kDocSpecs = json::specs_of(kDocFields);

}  // namespace

// Built from kDocSpecs and needed by kDocTable, so it stands between the two unnamed namespace
// blocks.
constexpr json::RecordShape kDocShape{"struct DocRec", kDocSpecs};

namespace {
constexpr json::Table<DocRec> kDocTable{kDocShape, kDocFields};
}  // namespace

OrderedJson policy_to_json(const Policy& p) { return json::store_form(p, kPolicyTable); }

json::ReadResult<Policy> read_policy(const json::Node& node) {
  return json::read_table(node, kPolicyTable);
}

Json policy_to_value(const Policy& p) { return json::answer_form(p, kPolicyTable); }

// Writes the nested policy through kPolicyTable too, by way of the RecordCodec on that row. The
// table also lists k_policy_b64, and documents have no answer_form function here.
OrderedJson doc_to_json(const DocRec& d) { return json::store_form(d, kDocTable); }

json::ReadResult<DocRec> read_doc(const json::Node& node) {
  return json::read_table(node, kDocTable);
}

}  // namespace vantrope::policy
