#include "platform/data_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace fs = std::filesystem;

namespace {

// An environment variable that names an absolute folder; relative values are ignored, as the
// base-directory convention asks.
std::optional<fs::path> absolute_folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

fs::path local_app_base() {
  if (auto data_home = absolute_folder_from("XDG_DATA_HOME")) return *data_home;
  if (auto home = absolute_folder_from("HOME")) return *home / ".local" / "share";
  return fs::path(".");
}

fs::path local_app_folder() { return local_app_base() / kDataFolderName; }

fs::path data_dir() {
  const fs::path base = local_app_base();
  const fs::path folder = base / kDataFolderName;
  const fs::path legacy = base / kLegacyDataFolderName;
  std::error_code ec;
  if (fs::is_directory(legacy, ec)) {
    // Any failure to look at the data folder counts as its absence.
    std::error_code unreachable;
    const fs::file_status status = fs::status(folder, unreachable);
    if (unreachable || status.type() == fs::file_type::not_found) fs::rename(legacy, folder, ec);
  }
  return folder;
}

Result<void> make_private_dirs(const fs::path& base, const fs::path& below) {
  VX_TRY(create_private_dirs(base / below));
  const auto close_to_others = [](const fs::path& folder) -> Result<void> {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return err(folder.string() + ": " + std::strerror(errno));
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(folder.c_str(), st.st_mode & 07700) != 0)
      return err(folder.string() + ": " + std::strerror(errno));
    return {};
  };
  fs::path current = base;
  VX_TRY(close_to_others(current));
  for (const auto& part : below) {
    current /= part;
    VX_TRY(close_to_others(current));
  }
  return {};
}

}  // namespace vantrope::desktop
