/*
 * Sends the workspace, enrolment and device commands to the policy server and moves the broker to
 * another workspace. A command reads its arguments first, then get or post takes the broker state
 * from the slot and sends the request; an error at any VX_TRY step ends the command there.
 * join_workspace and switch_workspace meet in select_joined_workspace, which goes on to
 * switch_workspace_id and set_current_workspace_id. The stored record is written before the id in
 * memory, and that order has to stay.
 */
#include "workspaces/workspace_commands.hpp"

#include "commands/command_arguments.hpp"
#include "identity/device_record.hpp"
#include "mail/mailto.hpp"
#include "policy_client/request_signing.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

using nlohmann::json;

// The text at value[key], when value is an object and the member a text.
const std::string* text_at(const json& value, const char* key) {
  // Null stands alike for a value that is no object, a missing key and a member that is no string.
  // Otherwise the pointer leads into value itself, so it holds only while that json lives
  // unchanged.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// "org_1" passes, while "" and "org/1" are refused. Nothing is trimmed here; switch_workspace
// trims its argument before it gets this far.
Result<void> check_workspace_id(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos)
    return err(std::string(kInvalidWorkspaceId));
  return {};
}

}  // namespace

Result<void> set_current_workspace_id(const BrokerState& state, std::string_view id) {
  VX_TRY(check_workspace_id(id));
  return state.workspace_id.replace(std::string(id));
}

Result<void> switch_workspace_id(const BrokerState& state, const CredentialAccess& credentials,
                                 std::string_view id) {
  // The embedded server has no record to rewrite. The id check is not lost on this way out, as
  // set_current_workspace_id makes it too.
  if (is_local_base_url(state.base_url)) return set_current_workspace_id(state, id);
  // Tested before the record is written, so that the next start never takes an id refused here.
  VX_TRY(check_workspace_id(id));
  const auto path = remote_device_file(state.data_dir);
  VX_TRY_ASSIGN(record, read_device_record(credentials, path));
  // Assigning by key would throw on an array or a text and would turn null into an object, so such
  // a record is refused before it is touched.
  if (!record.is_object()) return err(std::string(kInvalidDeviceCredential));
  record["organization_id"] = std::string(id);
  VX_TRY(write_device_record(credentials, path, record));
  // Comes last, so that a failed read or write above leaves the old id current.
  return set_current_workspace_id(state, id);
}

PolicyResult WorkspaceCommands::get(std::string_view path) const {
  // The state is asked for on each call and not held by the object, so commands made before the
  // broker is installed begin to work once it is.
  VX_TRY_ASSIGN(state, slot_.get());
  return policy_get(*state, path);
}

PolicyResult WorkspaceCommands::post(std::string_view path, const json& body) const {
  VX_TRY_ASSIGN(state, slot_.get());
  return policy_post(*state, path, body);
}

PolicyResult WorkspaceCommands::create_device_invitation(const json& args) const {
  const CommandArguments a("create_device_invitation", args);
  VX_TRY_ASSIGN(document_id, a.text("document_id"));
  VX_TRY_ASSIGN(max_uses, a.u32("max_uses"));
  VX_TRY_ASSIGN(code_hours, a.u32("code_expires_hours"));
  VX_TRY_ASSIGN(access_hours, a.u32("access_duration_hours"));
  VX_TRY_ASSIGN(max_views, a.u32("max_views"));
  return post(kDeviceInvitationsPath, json{{"access_duration_hours", access_hours},
                                           {"code_expires_hours", code_hours},
                                           {"document_id", document_id},
                                           {"max_uses", max_uses},
                                           {"max_views", max_views}});
}

PolicyResult WorkspaceCommands::revoke_organization_enrollment(const json& args) const {
  const CommandArguments a("revoke_organization_enrollment", args);
  VX_TRY_ASSIGN(token, a.text("enrollment_token"));
  return post(kEnrollmentRevokePath, json{{"enrollment_token", token}});
}

PolicyResult WorkspaceCommands::revoke_device(const json& args) const {
  const CommandArguments a("revoke_device", args);
  VX_TRY_ASSIGN(device_id, a.text("device_id"));
  // The id is one path segment: encoded, so that a "/" or ".." in it cannot reach another route.
  return post("/v1/devices/" + percent_encode(device_id) + "/revoke", json::object());
}

PolicyResult WorkspaceCommands::create_organization_enrollment(const json& args) const {
  const CommandArguments a("create_organization_enrollment", args);
  VX_TRY_ASSIGN(role, a.text("role"));
  VX_TRY_ASSIGN(max_uses, a.u32("max_uses"));
  VX_TRY_ASSIGN(expires_hours, a.u32("expires_hours"));
  return post(kEnrollmentsPath,
              json{{"expires_hours", expires_hours}, {"max_uses", max_uses}, {"role", role}});
}

PolicyResult WorkspaceCommands::join_workspace(const json& args) const {
  const CommandArguments a("join_workspace", args);
  VX_TRY_ASSIGN(token, a.text("enrollment_token"));
  VX_TRY_ASSIGN(joined, post(kJoinPath, json{{"enrollment_token", trimmed(token)}}));
  // Points into joined, which therefore has to stay alive and unchanged until the selection below
  // is done.
  const std::string* id = nullptr;
  if (joined.is_object())
    if (const auto it = joined.find("workspace"); it != joined.end())
      id = text_at(*it, "organization_id");
  // The request has already succeeded here, so this error says that the answer named no workspace,
  // not that the server refused the join.
  if (id == nullptr) return err(std::string(kJoinAnswerUnreadable));
  // No membership check: the id comes from the server's own answer to the join.
  VX_TRY(select_joined_workspace(*id, false));
  return joined;
}

PolicyResult WorkspaceCommands::switch_workspace(const json& args) const {
  const CommandArguments a("switch_workspace", args);
  VX_TRY_ASSIGN(id, a.text("organization_id"));
  // Trimmed because the id is compared byte for byte with the server's list, where " org_1" would
  // not match "org_1".
  return select_joined_workspace(trimmed(id), true);
}

PolicyResult WorkspaceCommands::list_workspaces(const json&) const { return get(kWorkspacesPath); }

PolicyResult WorkspaceCommands::get_org(const json&) const { return get(kOrgPath); }

PolicyResult WorkspaceCommands::select_joined_workspace(const std::string& id,
                                                        bool confirm_membership) const {
  VX_TRY_ASSIGN(state, slot_.get());
  if (confirm_membership) {
    VX_TRY_ASSIGN(listed, policy_get(*state, kWorkspacesPath));
    // Stays false for an answer of another shape, a missing list or entries without a text id, so
    // an unreadable list refuses the switch.
    bool member = false;
    if (listed.is_object())
      if (const auto it = listed.find("workspaces"); it != listed.end() && it->is_array())
        for (const json& workspace : *it)
          if (const std::string* listed_id = text_at(workspace, "organization_id");
              listed_id != nullptr && *listed_id == id) {
            member = true;
            break;
          }
    if (!member) return err(std::string(kNotJoinedWorkspace));
  }
  VX_TRY(switch_workspace_id(*state, credentials_, id));
  return json{{"ok", true}, {"organization_id", id}};
}

WorkspaceCommands process_workspace_commands() {
  return WorkspaceCommands(process_broker_slot(), credential_access());
}

}  // namespace vantrope::desktop
