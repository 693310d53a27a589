// The records of a server that serves several workspaces (the cloud server): workspaces and
// their members, enrolment tokens, document invitations and what they gave, and the workspace
// of each document. The embedded server keeps none of them; its store file then has none.
//
// Tokens and codes are never kept: only the SHA-256 hex digest of each, which is also its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

// A member's role: kRoleAdmin and kRoleMember (records_devices.hpp) act for the workspace; a
// recipient reaches only the documents given to it.
inline constexpr std::string_view kRoleRecipient = "recipient";

struct WorkspaceRec {
  std::string organization_id;
  std::string name;
  std::string created_by;  // the device whose registration made it
  UtcTime created_at;

  bool operator==(const WorkspaceRec&) const = default;
};

struct MemberRec {
  std::string organization_id;
  std::string device_id;
  std::string role;
  UtcTime joined_at;
  std::optional<UtcTime> revoked_at;  // set: refused in this workspace from then on

  bool operator==(const MemberRec&) const = default;
};

struct EnrollmentRec {
  std::string token_sha256;
  std::string organization_id;
  std::string role;
  std::uint32_t max_uses = 1;
  std::uint32_t uses = 0;
  UtcTime expires_at;
  std::string created_by;
  UtcTime created_at;
  std::optional<UtcTime> revoked_at;

  bool operator==(const EnrollmentRec&) const = default;
};

struct InvitationRec {
  std::string code_sha256;
  std::string document_id;
  std::string organization_id;
  std::uint32_t max_uses = 1;
  std::uint32_t uses = 0;
  UtcTime expires_at;
  std::uint32_t access_duration_hours = 0;  // 0: no end to the access
  std::uint32_t max_views = 0;              // 0: no limit
  std::string created_by;
  UtcTime created_at;
  std::optional<UtcTime> revoked_at;

  bool operator==(const InvitationRec&) const = default;
};

// A document given to a device by an invitation.
struct GrantRec {
  std::string document_id;
  std::string device_id;
  std::string invitation_sha256;
  UtcTime granted_at;
  std::optional<UtcTime> access_until;  // none: no end
  std::uint32_t max_views = 0;          // 0: no limit
  std::uint32_t views = 0;              // leases issued

  bool operator==(const GrantRec&) const = default;
};

struct DocWorkspaceRec {
  std::string document_id;
  std::string organization_id;

  bool operator==(const DocWorkspaceRec&) const = default;
};

// Keys of the records filed under two ids; device ids never hold "/".
std::string member_key(std::string_view organization_id, std::string_view device_id);
std::string grant_key(std::string_view document_id, std::string_view device_id);

// Store forms and their reading rules.
OrderedJson workspace_to_json(const WorkspaceRec& rec);
json::ReadResult<WorkspaceRec> read_workspace(const json::Node& node);
extern const json::RecordShape kWorkspaceShape;
OrderedJson member_to_json(const MemberRec& rec);
json::ReadResult<MemberRec> read_member(const json::Node& node);
extern const json::RecordShape kMemberShape;
OrderedJson enrollment_to_json(const EnrollmentRec& rec);
json::ReadResult<EnrollmentRec> read_enrollment(const json::Node& node);
extern const json::RecordShape kEnrollmentShape;
OrderedJson invitation_to_json(const InvitationRec& rec);
json::ReadResult<InvitationRec> read_invitation(const json::Node& node);
extern const json::RecordShape kInvitationShape;
OrderedJson grant_to_json(const GrantRec& rec);
json::ReadResult<GrantRec> read_grant(const json::Node& node);
extern const json::RecordShape kGrantShape;
OrderedJson doc_workspace_to_json(const DocWorkspaceRec& rec);
json::ReadResult<DocWorkspaceRec> read_doc_workspace(const json::Node& node);
extern const json::RecordShape kDocWorkspaceShape;

}  // namespace vantrope::policy
