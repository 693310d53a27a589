#include "broker/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

bool hold_run_lock(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  // Each folder's lock file stays open, and so locked, until the process ends. A second open of
  // the same file would not share the lock (flock locks belong to the open file), hence the map.
  static std::map<std::filesystem::path, int> held;
  const std::lock_guard lock(mutex);
  if (!create_private_dirs(data_dir).ok()) return false;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::canonical(data_dir, ec);
  if (ec) return false;
  if (held.contains(key)) return true;
  const std::filesystem::path path = data_dir / kRunLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  held.emplace(std::move(key), fd);
  return true;
}

}  // namespace vantrope::desktop
