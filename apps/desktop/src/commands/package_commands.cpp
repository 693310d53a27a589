// Received packages and the start-up package; and the commands that begin with a file dialog:
// the document to seal, a package to open or to import.
#include <memory>

#include "commands/command_table.hpp"
#include "commands/file_dialogs.hpp"
#include "received/received_package.hpp"

namespace vantrope::desktop {
namespace {

inline constexpr std::string_view kImportCancelled = "가져오기가 취소되었습니다";

using DialogOperation = DialogResult (FileDialogs::*)();

// Runs one dialog of the installed implementation; kDialogUnavailable when there is none.
DialogResult run_dialog(DialogOperation operation) {
  const auto dialogs = file_dialogs();
  if (!dialogs) return err(std::string(kDialogUnavailable));
  return ((*dialogs).*operation)();
}

ReceivedPackages received_packages(const CommandContext& context) {
  ReceivedPackageOptions options;
  options.slot = context.slot;
  options.credentials = context.credentials;
  options.app_folder = context.app_folder;
  return ReceivedPackages(std::move(options));
}

}  // namespace

void add_package_commands(CommandTable& table) {
  const auto packages = std::make_shared<ReceivedPackages>(received_packages(table.context()));

  table.add("activate_sealed_package",
            [packages](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(path, a.text("path"));
              VX_TRY_ASSIGN(invitation_code, a.text("invitation_code"));
              return packages->activate_sealed_package(path, invitation_code);
            });

  table.add("get_startup_package",
            [](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              const auto path = startup_package_path();
              if (!path) return nlohmann::json(nullptr);
              return package_info(*path);
            });
}

void add_dialog_commands(CommandTable& table) {
  const auto packages = std::make_shared<ReceivedPackages>(received_packages(table.context()));

  table.add("pick_file",
            [](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(chosen, run_dialog(&FileDialogs::open_document_dialog));
              if (!chosen) return nlohmann::json(nullptr);
              return nlohmann::json(path_text(*chosen));
            });

  // The chosen file becomes the start-up package before it is read, so that a reload of the
  // page asks about it again even when it turns out unreadable.
  table.add("choose_sealed_package",
            [](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(chosen, run_dialog(&FileDialogs::open_package_dialog));
              if (!chosen) return nlohmann::json(nullptr);
              set_startup_package(*chosen);
              return package_info(*chosen);
            });

  table.add("import_sealed_document",
            [packages](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(chosen, run_dialog(&FileDialogs::open_package_dialog));
              if (!chosen) return err(std::string(kImportCancelled));
              return packages->register_received_package(*chosen);
            });
}

}  // namespace vantrope::desktop
