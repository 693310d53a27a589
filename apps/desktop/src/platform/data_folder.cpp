#include "platform/data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr mode_t kOwnersBits = 07700;

bool open_to_others(const struct stat& st) { return (st.st_mode & 077) != 0; }

// Walks the folder open at `folder` (taking the descriptor) once it is closed to others: from
// then on no one else can put a link in place of an entry between its look and its change.
void close_entries(int folder) {
  DIR* dir = ::fdopendir(folder);
  if (dir == nullptr) {
    ::close(folder);
    return;
  }
  const int at = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (open_to_others(st)) (void)::fchmodat(at, name, st.st_mode & kOwnersBits, 0);
    } else if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (open_to_others(st)) (void)::fchmodat(at, name, st.st_mode & kOwnersBits, 0);
        continue;
      }
      if (open_to_others(st) && ::fchmod(child, st.st_mode & kOwnersBits) != 0) {
        ::close(child);  // not the user's: what it holds is not for this walk either
        continue;
      }
      close_entries(child);
    }
  }
  ::closedir(dir);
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

void close_folder_tree(const fs::path& base) {
  // The data folder itself may be a link the user made; what lies below it is walked as it is.
  const int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  struct stat st {};
  if (::fstat(folder, &st) != 0 ||
      (open_to_others(st) && ::fchmod(folder, st.st_mode & kOwnersBits) != 0)) {
    ::close(folder);
    return;
  }
  close_entries(folder);
}

}  // namespace vantrope::desktop
