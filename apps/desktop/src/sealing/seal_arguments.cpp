#include "sealing/seal_arguments.hpp"

namespace vantrope::desktop {

namespace {

using json::Node;
using json::ReadResult;

const json::RecordShape kSelectionShape{"struct Selection", kSelectionFields};
const json::RecordShape kPolicyReqShape{"struct PolicyReq", kPolicyReqFields};
const json::RecordShape kShareReqShape{"struct ShareReq", kShareReqFields};
const json::RecordShape kSealArgumentsShape{"seal_document arguments", kSealArgumentFields, true};

// A field with a default: absent keeps the value the record holds; null is a wrong type.
ReadResult<void> read_bool(const Node* node, std::string_view what, bool& into) {
  if (node == nullptr) return {};
  VX_TRY_ASSIGN(value, json::as_bool(*node, what));
  into = value;
  return {};
}

ReadResult<void> read_u32(const Node* node, std::string_view what, std::uint32_t& into) {
  if (node == nullptr) return {};
  VX_TRY_ASSIGN(value, json::as_u32(*node, what));
  into = value;
  return {};
}

// An optional field: absent or null hold nothing.
ReadResult<std::optional<std::string>> optional_text(const Node* node, std::string_view what) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>();
  VX_TRY_ASSIGN(text, json::as_text(*node, what));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

ReadResult<Selection> selection_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kSelectionShape));
  Selection s;
  VX_TRY_ASSIGN(start, json::as_u64(*f[0], kSelectionFields[0].name));
  VX_TRY_ASSIGN(end, json::as_u64(*f[1], kSelectionFields[1].name));
  VX_TRY_ASSIGN(text, json::as_text(*f[2], kSelectionFields[2].name));
  VX_TRY_ASSIGN(atom_type, json::as_text(*f[3], kSelectionFields[3].name));
  VX_TRY_ASSIGN(risk, json::as_text(*f[4], kSelectionFields[4].name));
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  s.atom_type = std::move(atom_type);
  s.risk = std::move(risk);
  return s;
}

ReadResult<PolicyReq> policy_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kPolicyReqShape));
  PolicyReq p;
  VX_TRY_ASSIGN(human, json::as_bool(*f[0], kPolicyReqFields[0].name));
  p.human_view_allowed = human;
  VX_TRY(read_bool(f[1], kPolicyReqFields[1].name, p.native_edit_allowed));
  VX_TRY(read_bool(f[2], kPolicyReqFields[2].name, p.capture_guard));
  return p;
}

ReadResult<ShareReq> share_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kShareReqShape));
  ShareReq s;
  VX_TRY(read_u32(f[0], kShareReqFields[0].name, s.access_hours));
  VX_TRY(read_u32(f[1], kShareReqFields[1].name, s.max_views));
  VX_TRY(read_u32(f[2], kShareReqFields[2].name, s.max_devices));
  VX_TRY(read_u32(f[3], kShareReqFields[3].name, s.code_hours));
  return s;
}

ReadResult<SealArguments> seal_arguments_from_node(const Node& node) {
  // The three required fields are there once read_record has answered; null is a wrong type.
  VX_TRY_ASSIGN(f, json::read_record(node, kSealArgumentsShape));
  SealArguments args;
  VX_TRY_ASSIGN(path, json::as_text(*f[0], kSealArgumentFields[0].name));
  args.path = std::move(path);
  VX_TRY_ASSIGN(list, json::as_array(*f[1], kSealArgumentFields[1].name));
  args.selections.reserve(list->items.size());
  for (const Node& item : list->items) {
    VX_TRY_ASSIGN(selection, selection_from_node(item));
    args.selections.push_back(std::move(selection));
  }
  VX_TRY_ASSIGN(policy, policy_from_node(*f[2]));
  args.policy = policy;
  VX_TRY_ASSIGN(label, optional_text(f[3], kSealArgumentFields[3].name));
  args.label = std::move(label);
  VX_TRY_ASSIGN(mode, optional_text(f[4], kSealArgumentFields[4].name));
  args.mode = std::move(mode);
  if (f[5] != nullptr && !f[5]->is_null()) {
    VX_TRY_ASSIGN(share, share_from_node(*f[5]));
    args.share = share;
  }
  return args;
}

ReadResult<SealArguments> seal_arguments_from_json(std::string_view text) {
  VX_TRY_ASSIGN(tree, json::parse_strict(text));
  return seal_arguments_from_node(tree);
}

nlohmann::json seal_result_json(const SealResult& r) {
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
