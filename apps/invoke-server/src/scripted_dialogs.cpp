/*
 * Keeps the latest answer for each dialog under one mutex, so that one thread can set it while
 * another asks; reading leaves it in place for the next call.
 */
#include "scripted_dialogs.hpp"

namespace vantrope::invoke_server {

std::optional<ScriptedDialogs::Dialog> ScriptedDialogs::dialog_named(std::string_view name) {
  if (name == "document") return Dialog::Document;
  if (name == "package") return Dialog::Package;
  if (name == "save_backup") return Dialog::SaveBackup;
  if (name == "open_backup") return Dialog::OpenBackup;
  return std::nullopt;
}

void ScriptedDialogs::set_answer(Dialog dialog, std::optional<std::filesystem::path> path) {
  const std::lock_guard lock(mutex_);
  answers_[static_cast<int>(dialog)] = std::move(path);
}

desktop::DialogResult ScriptedDialogs::answer(Dialog dialog) {
  const std::lock_guard lock(mutex_);
  return answers_[static_cast<int>(dialog)];
}

std::shared_ptr<ScriptedDialogs> scripted_dialogs() {
  // Made on first use, which the language guards against racing threads; every caller shares this
  // object.
  static const auto dialogs = std::make_shared<ScriptedDialogs>();
  return dialogs;
}

}  // namespace vantrope::invoke_server
