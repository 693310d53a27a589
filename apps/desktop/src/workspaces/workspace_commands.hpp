// The workspace, enrolment and device commands: each one signed request to the cloud policy
// server whose answer goes back unchanged, and the workspace selection, which replaces the
// current workspace id of the broker state and, for the cloud server, records it in the cloud
// device record for the next start.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "policy_client/policy_requests.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kJoinAnswerUnreadable =
    "참여한 워크스페이스 정보를 확인할 수 없습니다";
inline constexpr std::string_view kNotJoinedWorkspace = "이 기기가 참여한 워크스페이스가 아닙니다";
inline constexpr std::string_view kInvalidWorkspaceId = "유효하지 않은 워크스페이스 식별자입니다";

inline constexpr std::string_view kDeviceInvitationsPath = "/v1/device-invitations";
inline constexpr std::string_view kEnrollmentsPath = "/v1/organization-enrollments";
inline constexpr std::string_view kEnrollmentRevokePath = "/v1/organization-enrollments/revoke";
inline constexpr std::string_view kJoinPath = "/v1/workspaces/join";
inline constexpr std::string_view kWorkspacesPath = "/v1/workspaces";
inline constexpr std::string_view kOrgPath = "/v1/org";

// Replaces the in-memory id; an empty id or one holding "/" is kInvalidWorkspaceId.
Result<void> set_current_workspace_id(const BrokerState& state, std::string_view id);

// Makes the id current. For the cloud server the cloud device record's organization_id is
// rewritten first (every other member as read), and the in-memory id changes only after that
// write succeeded; for the embedded server only the in-memory id changes.
Result<void> switch_workspace_id(const BrokerState& state, const CredentialAccess& credentials,
                                 std::string_view id);

// The commands on a given broker slot and credential store, so that tests run them on their own.
class WorkspaceCommands {
 public:
  WorkspaceCommands(const BrokerSlot& slot, CredentialAccess credentials)
      : slot_(slot), credentials_(std::move(credentials)) {}
  // The slot is kept by reference: a temporary one would be gone before its first use.
  WorkspaceCommands(const BrokerSlot&& slot, CredentialAccess credentials) = delete;

  PolicyResult create_device_invitation(const nlohmann::json& args) const;
  PolicyResult revoke_organization_enrollment(const nlohmann::json& args) const;
  PolicyResult revoke_device(const nlohmann::json& args) const;
  PolicyResult create_organization_enrollment(const nlohmann::json& args) const;
  PolicyResult join_workspace(const nlohmann::json& args) const;
  PolicyResult switch_workspace(const nlohmann::json& args) const;
  PolicyResult list_workspaces(const nlohmann::json& args) const;
  PolicyResult get_org(const nlohmann::json& args) const;

  // {"ok": true, "organization_id": id}. With confirm_membership the id must be one that
  // GET /v1/workspaces lists for this device, byte for byte.
  PolicyResult select_joined_workspace(const std::string& id, bool confirm_membership) const;

 private:
  PolicyResult get(std::string_view path) const;
  PolicyResult post(std::string_view path, const nlohmann::json& body) const;

  const BrokerSlot& slot_;
  CredentialAccess credentials_;
};

// The commands on the process's broker state and the session's credential store.
WorkspaceCommands process_workspace_commands();

}  // namespace vantrope::desktop
