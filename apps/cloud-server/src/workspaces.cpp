/*
 * Answers questions about memberships, grants, tokens and codes from the store it is handed, and
 * writes the records when a device joins a workspace or is given a document. The checks share one
 * convention: an empty optional means allowed, a value is the refusal to send or its message. give
 * builds on hours_from for the access window and on join for the membership. Nothing here takes
 * the store lock or saves, so the caller of join and give has to do both.
 */
#include "workspaces.hpp"

#include "cloud_messages.hpp"

namespace vantrope::cloud {

namespace pmsg = policy::msg;

std::string header_workspace(const Request& request) {
  return std::string(policy::header_value(request, "x-organization-id").value_or(""));
}

// The pointer leads to the store's own record, or is null when there is none, so it must not be
// used after the caller lets go of the store.
const policy::MemberRec* membership(const Store& store, std::string_view organization_id,
                                    std::string_view device_id) {
  const auto it = store.members.find(policy::member_key(organization_id, device_id));
  return it == store.members.end() ? nullptr : &it->second;
}

// The order decides which refusal is heard: a revoked admin hears of the revocation, not of the
// role. A recipient is told that an admin is required when admin_only is set, and otherwise that
// only members may act.
std::optional<Response> acting_member(const Store& store, std::string_view organization_id,
                                      std::string_view device_id, bool admin_only) {
  const policy::MemberRec* member = membership(store, organization_id, device_id);
  if (member == nullptr) return policy::api_error(403, msg::kNotMember);
  if (member->revoked_at) return policy::api_error(403, msg::kRevokedInWorkspace);
  if (admin_only && member->role != policy::kRoleAdmin)
    return policy::api_error(403, pmsg::kAdminRequired);
  if (member->role != policy::kRoleAdmin && member->role != policy::kRoleMember)
    return policy::api_error(403, msg::kMembersOnly);
  return std::nullopt;
}

// One active membership in any workspace is enough; the search stops at the first.
bool has_active_membership(const Store& store, std::string_view device_id) {
  return store.members.with_index([&](const policy::MemberIndex& index) {
    for (const std::string& key : index.of_device(std::string(device_id)))
      if (!store.members.at(key).revoked_at) return true;
    return false;
  });
}

// Returns copies, which stay usable after the store is let go.
std::vector<policy::MemberRec> memberships_of(const Store& store, std::string_view device_id) {
  return store.members.with_index([&](const policy::MemberIndex& index) {
    std::vector<policy::MemberRec> found;
    for (const std::string& key : index.of_device(std::string(device_id)))
      found.push_back(store.members.at(key));
    return found;
  });
}

std::optional<std::string> document_workspace(const Store& store, std::string_view document_id) {
  const auto it = store.document_workspaces.find(std::string(document_id));
  if (it == store.document_workspaces.end()) return std::nullopt;
  return it->second.organization_id;
}

const policy::GrantRec* grant_of(const Store& store, std::string_view document_id,
                                 std::string_view device_id) {
  const auto it = store.grants.find(policy::grant_key(document_id, device_id));
  return it == store.grants.end() ? nullptr : &it->second;
}

// A max_views of 0 sets no limit. With 3, views 0 to 2 pass and 3 is refused. The last second of
// the window still counts as inside it, and an expired window is reported before used-up views.
std::optional<std::string_view> grant_refusal(const policy::GrantRec& grant, UtcTime now) {
  if (grant.access_until && *grant.access_until < now) return msg::kAccessExpired;
  if (grant.max_views > 0 && grant.views >= grant.max_views) return msg::kViewsUsedUp;
  return std::nullopt;
}

// Unlike max_views in a grant, a max_uses of 0 does not lift the limit: 0 uses already reach it. A
// revoked token is reported as revoked even when it has also expired.
std::optional<Response> enrollment_refusal(const policy::EnrollmentRec& rec, UtcTime now) {
  if (rec.revoked_at) return policy::api_error(403, msg::kTokenRevoked);
  if (rec.expires_at < now) return policy::api_error(403, msg::kTokenExpired);
  if (rec.uses >= rec.max_uses) return policy::api_error(403, msg::kTokenUsedUp);
  return std::nullopt;
}

// Keeps the same order and limits as enrollment_refusal, with the messages for codes.
std::optional<Response> invitation_refusal(const policy::InvitationRec& rec, UtcTime now) {
  if (rec.revoked_at) return policy::api_error(403, msg::kCodeRevoked);
  if (rec.expires_at < now) return policy::api_error(403, msg::kCodeExpired);
  if (rec.uses >= rec.max_uses) return policy::api_error(403, msg::kCodeUsedUp);
  return std::nullopt;
}

Result<UtcTime, Response> hours_from(UtcTime now, std::uint32_t hours) {
  if (hours == 0) return err(policy::api_error(400, msg::kHoursZero));
  // Widened before multiplying: in 32 bits, 1193047 hours or more would wrap round to a time far
  // too early.
  auto end = add_seconds(now, static_cast<std::int64_t>(hours) * 3600);
  if (!end.ok()) return err(policy::api_error(400, msg::kHoursRange));
  // An RFC 3339 time has a year of four digits; the store must also read it back.
  const std::string text = policy::time_text(*end);
  auto back = parse_rfc3339(text);
  // A year of four digits has its dash at index 4; "10000-01-01" has a 0 there and is refused.
  // Comparing the time read back catches anything lost in the writing.
  if (text.size() < 5 || text[4] != '-' || !back.ok() || *back != *end)
    return err(policy::api_error(400, msg::kHoursRange));
  return *end;
}

// An admin who joins with a member's token stays admin and gets "admin" back. The caller should
// therefore answer with the returned role, not the one it passed in.
std::string join(Store& store, std::string_view organization_id, std::string_view device_id,
                 std::string_view role, UtcTime now) {
  const std::string key = policy::member_key(organization_id, device_id);
  if (const auto it = std::as_const(store).members.find(key); it != store.members.end()) {
    // A recipient who joins with a token takes the token's role; nobody loses a role so.
    if (it->second.role == policy::kRoleRecipient && role != policy::kRoleRecipient)
      store.members.at(key).role = std::string(role);
    return store.members.at(key).role;
  }
  policy::MemberRec member;
  member.organization_id = std::string(organization_id);
  member.device_id = std::string(device_id);
  member.role = std::string(role);
  member.joined_at = now;
  store.members.emplace(key, member);
  return member.role;
}

// The new grant replaces any earlier one for the same document and device as a whole: views
// already counted and the old window are not carried over.
void give(Store& store, const policy::InvitationRec& invitation, std::string_view device_id,
          UtcTime now) {
  policy::GrantRec grant;
  grant.document_id = invitation.document_id;
  grant.device_id = std::string(device_id);
  grant.invitation_sha256 = invitation.code_sha256;
  grant.granted_at = now;
  // Zero hours means no time limit: access_until is left unset, and grant_refusal then skips the
  // window.
  if (invitation.access_duration_hours > 0) {
    // A window beyond what a time can hold is no window at all.
    auto until = hours_from(now, invitation.access_duration_hours);
    if (until.ok()) grant.access_until = *until;
  }
  grant.max_views = invitation.max_views;
  store.grants.insert_or_assign(policy::grant_key(invitation.document_id, device_id), grant);
  // Any existing membership is left alone, even a revoked one: the device gets the grant but stays
  // revoked in the workspace.
  if (membership(store, invitation.organization_id, device_id) == nullptr)
    (void)join(store, invitation.organization_id, device_id, policy::kRoleRecipient, now);
}

}  // namespace vantrope::cloud
