// The workspace, enrolment and device commands: their bodies read the argument object
// themselves, so a call with a byte payload is refused here for the first argument each reads.
#include <memory>

#include "commands/command_table.hpp"
#include "workspaces/workspace_commands.hpp"

namespace vantrope::desktop {
namespace {

using WorkspaceBody = PolicyResult (WorkspaceCommands::*)(const nlohmann::json&) const;

// Turns a member function of WorkspaceCommands into a command body. The closure keeps first_key as
// a view, so callers must pass text that lives as long as the table, such as a literal.
CommandBody relay(std::shared_ptr<const WorkspaceCommands> commands, WorkspaceBody body,
                  std::string_view first_key) {
  return [commands = std::move(commands), body, first_key](
             const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
    // Static, so that the pointer below stays valid for the whole call.
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json* args = &none;
    // With a key, a payload that is not an object ends the command with an error. Without one,
    // that failure is ignored and the body gets an empty object.
    if (!first_key.empty()) {
      VX_TRY_ASSIGN(object, a.object(first_key));
      args = object;
    } else if (auto object = a.object({}); object.ok()) {
      args = *object;
    }
    return ((*commands).*body)(*args);
  };
}

}  // namespace

// One const WorkspaceCommands serves all the commands below, each closure holding a share of it.
void add_workspace_device_commands(CommandTable& table) {
  const auto commands =
      std::make_shared<const WorkspaceCommands>(*table.context().slot, table.context().credentials);
  table.add("create_device_invitation",
            relay(commands, &WorkspaceCommands::create_device_invitation, "document_id"));
  table.add("create_organization_enrollment",
            relay(commands, &WorkspaceCommands::create_organization_enrollment, "role"));
  table.add(
      "revoke_organization_enrollment",
      relay(commands, &WorkspaceCommands::revoke_organization_enrollment, "enrollment_token"));
  table.add("revoke_device", relay(commands, &WorkspaceCommands::revoke_device, "device_id"));
  table.add("join_workspace",
            relay(commands, &WorkspaceCommands::join_workspace, "enrollment_token"));
  table.add("switch_workspace",
            relay(commands, &WorkspaceCommands::switch_workspace, "organization_id"));
  // The empty braces give an empty first key, which selects the lenient path in relay.
  table.add("list_workspaces", relay(commands, &WorkspaceCommands::list_workspaces, {}));
  table.add("get_org", relay(commands, &WorkspaceCommands::get_org, {}));
}

}  // namespace vantrope::desktop
