/*
 * Maps the records for workspaces, members, enrollments, invitations, grants and
 * document-to-workspace links to JSON and back, and builds the two-part string keys for members
 * and grants. For each record a field list feeds specs, the specs feed a named shape, and shape
 * and fields make the table that its writer and reader share. A new member of a struct therefore
 * reaches both directions through one entry in its field list. Every step is a compile-time
 * constant and has to follow the one it is built from.
 */
#include "vantrope/policy-server/records_workspaces.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;

// Each entry ties a pointer to a member to the JSON name. The compiler checks the pointer but not
// the string, so a misspelt name would compile and change the stored form.
constexpr json::Field<WorkspaceRec> kWorkspaceFields[] = {
    field<&WorkspaceRec::organization_id>("organization_id"),
    field<&WorkspaceRec::name>("name"),
    field<&WorkspaceRec::created_by>("created_by"),
    field<&WorkspaceRec::created_at>("created_at"),
};
constexpr json::Field<MemberRec> kMemberFields[] = {
    field<&MemberRec::organization_id>("organization_id"),
    field<&MemberRec::device_id>("device_id"),
    field<&MemberRec::role>("role"),
    field<&MemberRec::joined_at>("joined_at"),
    field<&MemberRec::revoked_at>("revoked_at"),
};
// The limit max_uses and the count uses are separate entries, so both are kept in the record;
// nothing in this table compares them.
constexpr json::Field<EnrollmentRec> kEnrollmentFields[] = {
    field<&EnrollmentRec::token_sha256>("token_sha256"),
    field<&EnrollmentRec::organization_id>("organization_id"),
    field<&EnrollmentRec::role>("role"),
    field<&EnrollmentRec::max_uses>("max_uses"),
    field<&EnrollmentRec::uses>("uses"),
    field<&EnrollmentRec::expires_at>("expires_at"),
    field<&EnrollmentRec::created_by>("created_by"),
    field<&EnrollmentRec::created_at>("created_at"),
    field<&EnrollmentRec::revoked_at>("revoked_at"),
};
constexpr json::Field<InvitationRec> kInvitationFields[] = {
    field<&InvitationRec::code_sha256>("code_sha256"),
    field<&InvitationRec::document_id>("document_id"),
    field<&InvitationRec::organization_id>("organization_id"),
    field<&InvitationRec::max_uses>("max_uses"),
    field<&InvitationRec::uses>("uses"),
    field<&InvitationRec::expires_at>("expires_at"),
    field<&InvitationRec::access_duration_hours>("access_duration_hours"),
    field<&InvitationRec::max_views>("max_views"),
    field<&InvitationRec::created_by>("created_by"),
    field<&InvitationRec::created_at>("created_at"),
    field<&InvitationRec::revoked_at>("revoked_at"),
};
// Has no revoked_at entry, unlike members, enrollments and invitations; what it keeps is
// access_until and the pair max_views and views.
constexpr json::Field<GrantRec> kGrantFields[] = {
    field<&GrantRec::document_id>("document_id"),
    field<&GrantRec::device_id>("device_id"),
    field<&GrantRec::invitation_sha256>("invitation_sha256"),
    field<&GrantRec::granted_at>("granted_at"),
    field<&GrantRec::access_until>("access_until"),
    field<&GrantRec::max_views>("max_views"),
    field<&GrantRec::views>("views"),
};
constexpr json::Field<DocWorkspaceRec> kDocWorkspaceFields[] = {
    field<&DocWorkspaceRec::document_id>("document_id"),
    field<&DocWorkspaceRec::organization_id>("organization_id"),
};

// The specs are derived from the field lists and not written out again, so a field added above
// reaches the shape without a second edit.
constexpr auto kWorkspaceSpecs = json::specs_of(kWorkspaceFields);
constexpr auto kMemberSpecs = json::specs_of(kMemberFields);
constexpr auto kEnrollmentSpecs = json::specs_of(kEnrollmentFields);
constexpr auto kInvitationSpecs = json::specs_of(kInvitationFields);
constexpr auto kGrantSpecs = json::specs_of(kGrantFields);
constexpr auto kDocWorkspaceSpecs = json::specs_of(kDocWorkspaceFields);

}  // namespace

// The shapes leave the unnamed namespace so that code declaring them in vantrope::policy means
// these same objects. The string in each names the struct it describes and has to be kept in step
// by hand if the struct is renamed.
constexpr json::RecordShape kWorkspaceShape{"struct WorkspaceRec", kWorkspaceSpecs};
constexpr json::RecordShape kMemberShape{"struct MemberRec", kMemberSpecs};
constexpr json::RecordShape kEnrollmentShape{"struct EnrollmentRec", kEnrollmentSpecs};
constexpr json::RecordShape kInvitationShape{"struct InvitationRec", kInvitationSpecs};
constexpr json::RecordShape kGrantShape{"struct GrantRec", kGrantSpecs};
constexpr json::RecordShape kDocWorkspaceShape{"struct DocWorkspaceRec", kDocWorkspaceSpecs};

namespace {
// Shape and field list must belong to the same record: the template argument ties the fields to
// the struct, but the shape's type is the same for all of them.
constexpr json::Table<WorkspaceRec> kWorkspaceTable{kWorkspaceShape, kWorkspaceFields};
constexpr json::Table<MemberRec> kMemberTable{kMemberShape, kMemberFields};
constexpr json::Table<EnrollmentRec> kEnrollmentTable{kEnrollmentShape, kEnrollmentFields};
constexpr json::Table<InvitationRec> kInvitationTable{kInvitationShape, kInvitationFields};
constexpr json::Table<GrantRec> kGrantTable{kGrantShape, kGrantFields};
constexpr json::Table<DocWorkspaceRec> kDocWorkspaceTable{kDocWorkspaceShape, kDocWorkspaceFields};
}  // namespace

// Joins the ids as "org1/dev1" for "org1" and "dev1". The slash keeps pairs such as ("ab", "c")
// and ("a", "bc") apart, which plain joining would not. Keys are unambiguous as long as the first
// id holds no slash.
std::string member_key(std::string_view organization_id, std::string_view device_id) {
  std::string key(organization_id);
  key += '/';
  key += device_id;
  return key;
}

// Same form with the document id in first place. Member and grant keys look alike, so they belong
// in separate maps.
std::string grant_key(std::string_view document_id, std::string_view device_id) {
  return member_key(document_id, device_id);
}

OrderedJson workspace_to_json(const WorkspaceRec& rec) {
  return json::store_form(rec, kWorkspaceTable);
}

json::ReadResult<WorkspaceRec> read_workspace(const json::Node& node) {
  return json::read_table(node, kWorkspaceTable);
}

OrderedJson member_to_json(const MemberRec& rec) { return json::store_form(rec, kMemberTable); }

json::ReadResult<MemberRec> read_member(const json::Node& node) {
  return json::read_table(node, kMemberTable);
}

OrderedJson enrollment_to_json(const EnrollmentRec& rec) {
  return json::store_form(rec, kEnrollmentTable);
}

json::ReadResult<EnrollmentRec> read_enrollment(const json::Node& node) {
  return json::read_table(node, kEnrollmentTable);
}

OrderedJson invitation_to_json(const InvitationRec& rec) {
  return json::store_form(rec, kInvitationTable);
}

json::ReadResult<InvitationRec> read_invitation(const json::Node& node) {
  return json::read_table(node, kInvitationTable);
}

OrderedJson grant_to_json(const GrantRec& rec) { return json::store_form(rec, kGrantTable); }

json::ReadResult<GrantRec> read_grant(const json::Node& node) {
  return json::read_table(node, kGrantTable);
}

OrderedJson doc_workspace_to_json(const DocWorkspaceRec& rec) {
  return json::store_form(rec, kDocWorkspaceTable);
}

json::ReadResult<DocWorkspaceRec> read_doc_workspace(const json::Node& node) {
  return json::read_table(node, kDocWorkspaceTable);
}

}  // namespace vantrope::policy
