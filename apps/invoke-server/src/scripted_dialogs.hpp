// File dialogs whose answers the test sets, installed in place of the window system's: the
// commands behind them run unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "commands/file_dialogs.hpp"

namespace vantrope::invoke_server {

class ScriptedDialogs final : public desktop::FileDialogs {
 public:
  enum class Dialog { Document, Package, SaveBackup, OpenBackup };

  static std::optional<Dialog> dialog_named(std::string_view name);

  // Nothing: the dialog is cancelled. Every dialog starts cancelled.
  void set_answer(Dialog dialog, std::optional<std::filesystem::path> path);

  desktop::DialogResult open_document_dialog() override { return answer(Dialog::Document); }
  desktop::DialogResult open_package_dialog() override { return answer(Dialog::Package); }
  desktop::DialogResult save_backup_dialog() override { return answer(Dialog::SaveBackup); }
  desktop::DialogResult open_backup_dialog() override { return answer(Dialog::OpenBackup); }

 private:
  desktop::DialogResult answer(Dialog dialog);

  std::mutex mutex_;
  std::optional<std::filesystem::path> answers_[4];
};

// The instance that the server installs at start and the dialog route sets.
std::shared_ptr<ScriptedDialogs> scripted_dialogs();

}  // namespace vantrope::invoke_server
