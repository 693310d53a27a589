// What the cloud server's rules ask of the workspace records: memberships, the workspace of a
// document, what an invitation gave a device, and the limits of tokens and codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/store.hpp"

namespace vantrope::cloud {

using policy::Request;
using policy::Response;
using policy::Store;

// The workspace that the request names in x-organization-id (empty when it names none).
std::string header_workspace(const Request& request);

// The device's membership of the workspace, revoked or not.
const policy::MemberRec* membership(const Store& store, std::string_view organization_id,
                                    std::string_view device_id);
// An active membership that acts for the workspace (admin or member): nothing, or the refusal.
std::optional<Response> acting_member(const Store& store, std::string_view organization_id,
                                      std::string_view device_id, bool admin_only = false);
// Whether the device has a membership that is not revoked.
bool has_active_membership(const Store& store, std::string_view device_id);
// The device's memberships, revoked or not, in the order of their keys.
std::vector<policy::MemberRec> memberships_of(const Store& store, std::string_view device_id);

// The workspace of a registered document, when it has one.
std::optional<std::string> document_workspace(const Store& store, std::string_view document_id);
// What an invitation gave the device for the document.
const policy::GrantRec* grant_of(const Store& store, std::string_view document_id,
                                 std::string_view device_id);
// Why a grant does not allow a view now (its window is over, its views are used up).
std::optional<std::string_view> grant_refusal(const policy::GrantRec& grant, UtcTime now);

// Why an enrolment token or an invitation code can be used no more.
std::optional<Response> enrollment_refusal(const policy::EnrollmentRec& rec, UtcTime now);
std::optional<Response> invitation_refusal(const policy::InvitationRec& rec, UtcTime now);

// Now plus that many hours, when the store can write and read back the time; a refusal for 0
// hours or a time beyond what can be written.
Result<UtcTime, Response> hours_from(UtcTime now, std::uint32_t hours);

// Adds the membership (or restores nothing: a revoked one stays revoked) and answers the role
// that the device holds in the workspace afterwards.
std::string join(Store& store, std::string_view organization_id, std::string_view device_id,
                 std::string_view role, UtcTime now);

// Gives the document to the device under the invitation: the grant, and a recipient's
// membership of the document's workspace when the device has none.
void give(Store& store, const policy::InvitationRec& invitation, std::string_view device_id,
          UtcTime now);

}  // namespace vantrope::cloud
