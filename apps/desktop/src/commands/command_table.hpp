// The commands the page may invoke: the 39 names, and for each one whose body exists the body
// that reads its arguments and answers. Each group of commands registers its rows through one
// function; add_all_commands holds the one call line of each group.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "conversion/conversion.hpp"
#include "platform/capture_exclusion.hpp"
#include "platform/credential_store.hpp"
#include "registry/local_doc.hpp"  // path_text: how a path is answered
#include "vantrope/support/result.hpp"
#include "viewer/human_view_copy.hpp"
#include "viewer/view_sessions.hpp"

namespace vantrope::desktop {

// Every name the page may invoke, byte for byte.
inline constexpr std::array<std::string_view, 39> kCommandNames = {
    "seal_document",
    "open_secure_view",
    "pick_file",
    "choose_sealed_package",
    "import_sealed_document",
    "activate_sealed_package",
    "get_startup_package",
    "save_settings",
    "get_settings",
    "bootstrap_info",
    "export_key_backup",
    "import_key_backup",
    "open_mailto",
    "reveal_in_folder",
    "get_audit",
    "get_receipts",
    "destroy_policy_key",
    "revoke_document",
    "unlock_document",
    "lock_document",
    "list_documents",
    "verify_integrity",
    "simulate_tamper",
    "analyze_document",
    "find_custom_candidates",
    "create_sample",
    "create_device_invitation",
    "create_organization_enrollment",
    "revoke_organization_enrollment",
    "revoke_device",
    "join_workspace",
    "switch_workspace",
    "list_workspaces",
    "get_org",
    "open_human_view",
    "view_sealed",
    "close_session",
    "search_secure_view",
    "close_secure_view",
};

// The seven that never read the broker state.
inline constexpr std::array<std::string_view, 7> kCommandsWithoutBroker = {
    "pick_file",        "choose_sealed_package",  "get_startup_package",
    "analyze_document", "find_custom_candidates", "open_mailto",
    "reveal_in_folder"};

// What the bodies work on: the program's own by default; tests give their own.
struct CommandContext {
  BrokerSlot* slot = &process_broker_slot();
  CredentialAccess credentials = credential_access();
  ViewSessionRegistry* view_sessions = &process_view_sessions();
  // The folder an activation installs the cloud broker state on; unset for local_app_folder().
  std::optional<std::filesystem::path> app_folder;
  ConversionOptions conversion;
  // The programs behind a human view's read-only copy: its opener and its clipboard guard.
  NativeCopyPrograms native_copy;
};

// A body reads its arguments through `args`, in the order of its row, and answers once. The
// window is the one that made the call, or null.
using CommandBody = std::function<Result<nlohmann::json>(const CommandArguments& args,
                                                         const CallingWindow* window)>;

class CommandTable {
 public:
  explicit CommandTable(CommandContext context = {}) : context_(std::move(context)) {}

  const CommandContext& context() const { return context_; }

  // Registers a body. The name must be one of kCommandNames and not yet registered; anything
  // else is a fault of the program and ends it.
  void add(std::string_view name, CommandBody body);

  // The body registered under exactly this name, or null.
  const CommandBody* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  CommandContext context_;
  std::map<std::string, CommandBody, std::less<>> rows_;
};

// The groups. Each adds the rows of the commands whose bodies it holds.
void add_seal_view_commands(CommandTable& table);         // seal, secure and sealed views
void add_package_commands(CommandTable& table);           // received packages, start-up package
void add_dialog_commands(CommandTable& table);            // the commands that open a file dialog
void add_settings_commands(CommandTable& table);          // settings and start-up information
void add_key_backup_commands(CommandTable& table);        // key backup export and import
void add_mail_folder_commands(CommandTable& table);       // mail draft and show in folder
void add_workspace_device_commands(CommandTable& table);  // workspaces, enrolments, devices
// Groups that live beside these; each is called from add_all_commands once it exists.
void add_document_commands(CommandTable& table);
void add_human_view_commands(CommandTable& table);

// Calls every group: the one place where a group is added.
void add_all_commands(CommandTable& table);

// A table with every group, over `context`.
std::shared_ptr<const CommandTable> make_command_table(CommandContext context = {});

// What the program's commands work on: the process's own state, and its conversions with the
// LibreOffice it keeps, in its data folder. Its stand-ins (the test server) start from it too.
CommandContext program_command_context();

// The process's table over program_command_context(), made on first use.
const std::shared_ptr<const CommandTable>& process_command_table();

}  // namespace vantrope::desktop
