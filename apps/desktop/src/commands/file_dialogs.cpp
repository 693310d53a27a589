/*
 * Holds the process's one dialogs object behind a mutex, so it can be installed while pool threads
 * fetch it.
 */
#include "commands/file_dialogs.hpp"

#include <mutex>

namespace vantrope::desktop {
namespace {

std::mutex dialogs_mutex;
std::shared_ptr<FileDialogs> installed_dialogs;

}  // namespace

void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  const std::lock_guard lock(dialogs_mutex);
  installed_dialogs = std::move(dialogs);
}

// Hands out a shared copy: a caller's dialogs survive a replacement, and the lock is released
// before any dialog opens.
std::shared_ptr<FileDialogs> file_dialogs() {
  const std::lock_guard lock(dialogs_mutex);
  return installed_dialogs;
}

}  // namespace vantrope::desktop
