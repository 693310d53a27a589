// The cloud server: the embedded server's routes under the cloud rules, the routes that only
// the cloud offers, and the device registration and organisation view in their cloud form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vantrope/policy-server/router.hpp"

namespace vantrope::cloud {

// Audit events of the cloud routes, beside the embedded server's.
namespace audit_event {
inline constexpr std::string_view kWorkspaceCreated = "workspace_created";
inline constexpr std::string_view kWorkspaceJoined = "workspace_joined";
inline constexpr std::string_view kEnrollmentCreated = "enrollment_created";
inline constexpr std::string_view kEnrollmentRevoked = "enrollment_revoked";
inline constexpr std::string_view kInvitationCreated = "device_invitation_created";
inline constexpr std::string_view kInvitationRevoked = "device_invitation_revoked";
inline constexpr std::string_view kDocumentClaimed = "document_claimed";
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
// A view that the server ended because its lease had ended.
inline constexpr std::string_view kHumanViewExpired = "human_view_expired";
inline constexpr std::string_view kDocumentRestored = "document_restored";
}  // namespace audit_event

// The server's state on its folder (policy::load_state) with the cloud rules in place, and the
// records that the retention (config.json, record_retention.hpp) no longer keeps dropped.
Result<std::shared_ptr<policy::AppState>, std::string> load_cloud_state(
    const std::filesystem::path& folder);

// Every route of the cloud server.
policy::Router build_cloud_router(std::shared_ptr<policy::AppState> state);

}  // namespace vantrope::cloud
