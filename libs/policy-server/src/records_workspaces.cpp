#include "vantrope/policy-server/records_workspaces.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;
constexpr auto kOptional = Presence::Optional;

constexpr FieldSpec kWorkspaceFields[] = {
    {"organization_id", kRequired, rules::text},
    {"name", kRequired, rules::text},
    {"created_by", kRequired, rules::text},
    {"created_at", kRequired, rules::time},
};
constexpr FieldSpec kMemberFields[] = {
    {"organization_id", kRequired, rules::text},
    {"device_id", kRequired, rules::text},
    {"role", kRequired, rules::text},
    {"joined_at", kRequired, rules::time},
    {"revoked_at", kOptional, rules::time},
};
constexpr FieldSpec kEnrollmentFields[] = {
    {"token_sha256", kRequired, rules::text}, {"organization_id", kRequired, rules::text},
    {"role", kRequired, rules::text},         {"max_uses", kRequired, rules::u32},
    {"uses", kRequired, rules::u32},          {"expires_at", kRequired, rules::time},
    {"created_by", kRequired, rules::text},   {"created_at", kRequired, rules::time},
    {"revoked_at", kOptional, rules::time},
};
constexpr FieldSpec kInvitationFields[] = {
    {"code_sha256", kRequired, rules::text},
    {"document_id", kRequired, rules::text},
    {"organization_id", kRequired, rules::text},
    {"max_uses", kRequired, rules::u32},
    {"uses", kRequired, rules::u32},
    {"expires_at", kRequired, rules::time},
    {"access_duration_hours", kRequired, rules::u32},
    {"max_views", kRequired, rules::u32},
    {"created_by", kRequired, rules::text},
    {"created_at", kRequired, rules::time},
    {"revoked_at", kOptional, rules::time},
};
constexpr FieldSpec kGrantFields[] = {
    {"document_id", kRequired, rules::text},
    {"device_id", kRequired, rules::text},
    {"invitation_sha256", kRequired, rules::text},
    {"granted_at", kRequired, rules::time},
    {"access_until", kOptional, rules::time},
    {"max_views", kRequired, rules::u32},
    {"views", kRequired, rules::u32},
};
constexpr FieldSpec kDocWorkspaceFields[] = {
    {"document_id", kRequired, rules::text},
    {"organization_id", kRequired, rules::text},
};

OrderedJson optional_time_json(const std::optional<UtcTime>& t) {
  return t ? OrderedJson(time_text(*t)) : OrderedJson(nullptr);
}

json::ReadResult<std::optional<UtcTime>> as_optional_time(const json::Node* node,
                                                          std::string_view what) {
  if (node == nullptr || node->is_null()) return std::optional<UtcTime>();
  VX_TRY_ASSIGN(t, json::as_time(*node, what));
  return std::optional<UtcTime>(t);
}

// The text fields of a record, in the order of its shape, at the positions given.
template <std::size_t N>
json::ReadResult<void> read_texts(const json::RecordFields& f, std::span<const FieldSpec> fields,
                                  const std::size_t (&at)[N], std::string* const (&out)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    VX_TRY_ASSIGN(text, json::as_text(*f[at[i]], fields[at[i]].name));
    *out[i] = std::move(text);
  }
  return {};
}

}  // namespace

constexpr json::RecordShape kWorkspaceShape{"struct WorkspaceRec", kWorkspaceFields};
constexpr json::RecordShape kMemberShape{"struct MemberRec", kMemberFields};
constexpr json::RecordShape kEnrollmentShape{"struct EnrollmentRec", kEnrollmentFields};
constexpr json::RecordShape kInvitationShape{"struct InvitationRec", kInvitationFields};
constexpr json::RecordShape kGrantShape{"struct GrantRec", kGrantFields};
constexpr json::RecordShape kDocWorkspaceShape{"struct DocWorkspaceRec", kDocWorkspaceFields};

std::string member_key(std::string_view organization_id, std::string_view device_id) {
  std::string key(organization_id);
  key += '/';
  key += device_id;
  return key;
}

std::string grant_key(std::string_view document_id, std::string_view device_id) {
  return member_key(document_id, device_id);
}

OrderedJson workspace_to_json(const WorkspaceRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["organization_id"] = rec.organization_id;
  j["name"] = rec.name;
  j["created_by"] = rec.created_by;
  j["created_at"] = time_text(rec.created_at);
  return j;
}

json::ReadResult<WorkspaceRec> read_workspace(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kWorkspaceShape));
  WorkspaceRec r;
  VX_TRY(
      (read_texts(f, kWorkspaceFields, {0, 1, 2}, {&r.organization_id, &r.name, &r.created_by})));
  VX_TRY_ASSIGN(at, json::as_time(*f[3], "created_at"));
  r.created_at = at;
  return r;
}

OrderedJson member_to_json(const MemberRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["organization_id"] = rec.organization_id;
  j["device_id"] = rec.device_id;
  j["role"] = rec.role;
  j["joined_at"] = time_text(rec.joined_at);
  j["revoked_at"] = optional_time_json(rec.revoked_at);
  return j;
}

json::ReadResult<MemberRec> read_member(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kMemberShape));
  MemberRec r;
  VX_TRY((read_texts(f, kMemberFields, {0, 1, 2}, {&r.organization_id, &r.device_id, &r.role})));
  VX_TRY_ASSIGN(joined, json::as_time(*f[3], "joined_at"));
  VX_TRY_ASSIGN(revoked, as_optional_time(f[4], "revoked_at"));
  r.joined_at = joined;
  r.revoked_at = revoked;
  return r;
}

OrderedJson enrollment_to_json(const EnrollmentRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["token_sha256"] = rec.token_sha256;
  j["organization_id"] = rec.organization_id;
  j["role"] = rec.role;
  j["max_uses"] = rec.max_uses;
  j["uses"] = rec.uses;
  j["expires_at"] = time_text(rec.expires_at);
  j["created_by"] = rec.created_by;
  j["created_at"] = time_text(rec.created_at);
  j["revoked_at"] = optional_time_json(rec.revoked_at);
  return j;
}

json::ReadResult<EnrollmentRec> read_enrollment(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kEnrollmentShape));
  EnrollmentRec r;
  VX_TRY((read_texts(f, kEnrollmentFields, {0, 1, 2, 6},
                     {&r.token_sha256, &r.organization_id, &r.role, &r.created_by})));
  VX_TRY_ASSIGN(max_uses, json::as_u32(*f[3], "max_uses"));
  VX_TRY_ASSIGN(uses, json::as_u32(*f[4], "uses"));
  VX_TRY_ASSIGN(expires, json::as_time(*f[5], "expires_at"));
  VX_TRY_ASSIGN(created, json::as_time(*f[7], "created_at"));
  VX_TRY_ASSIGN(revoked, as_optional_time(f[8], "revoked_at"));
  r.max_uses = max_uses;
  r.uses = uses;
  r.expires_at = expires;
  r.created_at = created;
  r.revoked_at = revoked;
  return r;
}

OrderedJson invitation_to_json(const InvitationRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["code_sha256"] = rec.code_sha256;
  j["document_id"] = rec.document_id;
  j["organization_id"] = rec.organization_id;
  j["max_uses"] = rec.max_uses;
  j["uses"] = rec.uses;
  j["expires_at"] = time_text(rec.expires_at);
  j["access_duration_hours"] = rec.access_duration_hours;
  j["max_views"] = rec.max_views;
  j["created_by"] = rec.created_by;
  j["created_at"] = time_text(rec.created_at);
  j["revoked_at"] = optional_time_json(rec.revoked_at);
  return j;
}

json::ReadResult<InvitationRec> read_invitation(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kInvitationShape));
  InvitationRec r;
  VX_TRY((read_texts(f, kInvitationFields, {0, 1, 2, 8},
                     {&r.code_sha256, &r.document_id, &r.organization_id, &r.created_by})));
  VX_TRY_ASSIGN(max_uses, json::as_u32(*f[3], "max_uses"));
  VX_TRY_ASSIGN(uses, json::as_u32(*f[4], "uses"));
  VX_TRY_ASSIGN(expires, json::as_time(*f[5], "expires_at"));
  VX_TRY_ASSIGN(hours, json::as_u32(*f[6], "access_duration_hours"));
  VX_TRY_ASSIGN(views, json::as_u32(*f[7], "max_views"));
  VX_TRY_ASSIGN(created, json::as_time(*f[9], "created_at"));
  VX_TRY_ASSIGN(revoked, as_optional_time(f[10], "revoked_at"));
  r.max_uses = max_uses;
  r.uses = uses;
  r.expires_at = expires;
  r.access_duration_hours = hours;
  r.max_views = views;
  r.created_at = created;
  r.revoked_at = revoked;
  return r;
}

OrderedJson grant_to_json(const GrantRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["document_id"] = rec.document_id;
  j["device_id"] = rec.device_id;
  j["invitation_sha256"] = rec.invitation_sha256;
  j["granted_at"] = time_text(rec.granted_at);
  j["access_until"] = optional_time_json(rec.access_until);
  j["max_views"] = rec.max_views;
  j["views"] = rec.views;
  return j;
}

json::ReadResult<GrantRec> read_grant(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kGrantShape));
  GrantRec r;
  VX_TRY((read_texts(f, kGrantFields, {0, 1, 2},
                     {&r.document_id, &r.device_id, &r.invitation_sha256})));
  VX_TRY_ASSIGN(granted, json::as_time(*f[3], "granted_at"));
  VX_TRY_ASSIGN(until, as_optional_time(f[4], "access_until"));
  VX_TRY_ASSIGN(max_views, json::as_u32(*f[5], "max_views"));
  VX_TRY_ASSIGN(views, json::as_u32(*f[6], "views"));
  r.granted_at = granted;
  r.access_until = until;
  r.max_views = max_views;
  r.views = views;
  return r;
}

OrderedJson doc_workspace_to_json(const DocWorkspaceRec& rec) {
  OrderedJson j = OrderedJson::object();
  j["document_id"] = rec.document_id;
  j["organization_id"] = rec.organization_id;
  return j;
}

json::ReadResult<DocWorkspaceRec> read_doc_workspace(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kDocWorkspaceShape));
  DocWorkspaceRec r;
  VX_TRY((read_texts(f, kDocWorkspaceFields, {0, 1}, {&r.document_id, &r.organization_id})));
  return r;
}

}  // namespace vantrope::policy
