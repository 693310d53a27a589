/*
 * Turns the seal command's JSON arguments into structs and a finished seal into its JSON answer.
 * Each record has a constant table made of its fields, their specs and a shape that names it; the
 * reading functions hand a node and the matching table to json::read_table. The tables of the
 * nested records come first, because the arguments table takes them as template arguments.
 */
#include "sealing/seal_arguments.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::desktop {

namespace {

using json::field;
using json::Node;
using json::Presence;
using json::ReadResult;
constexpr auto kDefault = Presence::Default;

// No field has a default, so the array form needs all five values: [10, 15, "alpha", "t", "r"]
// gives start 10, end 15 and a text of five bytes.
constexpr json::Field<Selection> kSelectionFields[] = {
    field<&Selection::start>("start"), field<&Selection::end>("end"),
    field<&Selection::text>("text"),   field<&Selection::atom_type>("atom_type"),
    field<&Selection::risk>("risk"),
};
constexpr auto kSelectionSpecs = json::specs_of(kSelectionFields);
constexpr json::RecordShape kSelectionShape{"struct Selection", kSelectionSpecs};
constexpr json::Table<Selection> kSelectionTable{kSelectionShape, kSelectionFields};

// The order here is the order of the array form: [true, false, true] allows viewing, forbids
// native editing and turns capture_guard on. Swapping the last two would exchange their values
// without an error, as both are bool.
constexpr json::Field<PolicyReq> kPolicyReqFields[] = {
    field<&PolicyReq::human_view_allowed>("human_view_allowed"),
    field<&PolicyReq::native_edit_allowed>("native_edit_allowed", kDefault),
    field<&PolicyReq::capture_guard>("capture_guard", kDefault),
};
constexpr auto kPolicyReqSpecs = json::specs_of(kPolicyReqFields);
constexpr json::RecordShape kPolicyReqShape{"struct PolicyReq", kPolicyReqSpecs};
constexpr json::Table<PolicyReq> kPolicyReqTable{kPolicyReqShape, kPolicyReqFields};

// Fields left out keep the defaults of ShareReq: [24, 5] gives access_hours 24, max_views 5,
// max_devices 1 and code_hours 168.
constexpr json::Field<ShareReq> kShareReqFields[] = {
    field<&ShareReq::access_hours>("access_hours", kDefault),
    field<&ShareReq::max_views>("max_views", kDefault),
    field<&ShareReq::max_devices>("max_devices", kDefault),
    field<&ShareReq::code_hours>("code_hours", kDefault),
};
constexpr auto kShareReqSpecs = json::specs_of(kShareReqFields);
constexpr json::RecordShape kShareReqShape{"struct ShareReq", kShareReqSpecs};
constexpr json::Table<ShareReq> kShareReqTable{kShareReqShape, kShareReqFields};

// The last three may be absent because their members are optional, not through kDefault.
constexpr json::Field<SealArguments> kSealArgumentFields[] = {
    field<&SealArguments::path>("path"),
    field<&SealArguments::selections, json::ListCodec<json::RecordCodec<kSelectionTable>>>(
        "selections"),
    field<&SealArguments::policy, json::RecordCodec<kPolicyReqTable>>("policy"),
    field<&SealArguments::label>("label"),
    field<&SealArguments::mode>("mode"),
    field<&SealArguments::share, json::OptionalOf<json::RecordCodec<kShareReqTable>>>("share"),
};
constexpr auto kSealArgumentSpecs = json::specs_of(kSealArgumentFields);
constexpr json::RecordShape kSealArgumentsShape{"seal_document arguments", kSealArgumentSpecs,
                                                true};
constexpr json::Table<SealArguments> kSealArgumentsTable{kSealArgumentsShape, kSealArgumentFields};

}  // namespace

ReadResult<Selection> selection_from_node(const Node& node) {
  return json::read_table(node, kSelectionTable);
}

ReadResult<PolicyReq> policy_from_node(const Node& node) {
  return json::read_table(node, kPolicyReqTable);
}

ReadResult<ShareReq> share_from_node(const Node& node) {
  return json::read_table(node, kShareReqTable);
}

ReadResult<SealArguments> seal_arguments_from_node(const Node& node) {
  return json::read_table(node, kSealArgumentsTable);
}

// Text that does not parse fails before any field is looked at, so a syntax fault is reported
// ahead of a missing argument.
ReadResult<SealArguments> seal_arguments_from_json(std::string_view text) {
  VX_TRY_ASSIGN(tree, json::parse_strict(text));
  return seal_arguments_from_node(tree);
}

nlohmann::json seal_result_json(const SealResult& r) {
  // Keeps the key in the answer with null when there is no text; an empty string stays an empty
  // string.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["atom_count"] = r.atom_count;
  out["conversion_notice_code"] = text_or_null(r.conversion_notice_code);
  out["device_key_store"] = r.device_key_store;
  out["digest"] = r.digest;
  out["document_id"] = r.document_id;
  out["fallback_reason"] = text_or_null(r.fallback_reason);
  out["format"] = r.format;
  // Constant because a seal that fails residue_gate returns its error and never gets a SealResult.
  out["gate"] = {{"hits", nlohmann::json::array()}, {"ok", true}};
  out["groups"] = r.groups;
  out["invitation"] = r.invitation;
  out["label"] = r.label;
  out["package_path"] = r.package_path;
  out["render_fidelity"] = r.render_fidelity;
  out["seal_mode"] = r.seal_mode;
  out["share_instruction"] = kShareInstruction;
  out["state"] = kLockedState;
  out["warnings"] = r.warnings;
  return out;
}

}  // namespace vantrope::desktop
