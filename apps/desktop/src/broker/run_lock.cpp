#include "broker/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

enum class Attempt { kHeld, kTaken, kCannot };

Attempt try_run_lock(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  // Each folder's lock file stays open, and so locked, until the process ends. A second open of
  // the same file would not share the lock (flock locks belong to the open file), hence the map.
  static std::map<std::filesystem::path, int> held;
  const std::lock_guard lock(mutex);
  if (!create_private_dirs(data_dir).ok()) return Attempt::kCannot;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::canonical(data_dir, ec);
  if (ec) return Attempt::kCannot;
  if (held.contains(key)) return Attempt::kHeld;
  const std::filesystem::path path = data_dir / kRunLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Attempt::kCannot;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return taken ? Attempt::kTaken : Attempt::kCannot;
  }
  held.emplace(std::move(key), fd);
  return Attempt::kHeld;
}

constexpr std::chrono::milliseconds kRetryPause{100};
// A holder that is not ending may run for hours: the thread that waits for it looks less often.
constexpr std::chrono::milliseconds kWaiterPause{500};

}  // namespace

bool hold_run_lock(const std::filesystem::path& data_dir) {
  return try_run_lock(data_dir) == Attempt::kHeld;
}

bool wait_for_run_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const Attempt attempt = try_run_lock(data_dir);
    if (attempt != Attempt::kTaken) return attempt == Attempt::kHeld;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

void take_run_lock_when_free(const std::filesystem::path& data_dir) {
  if (try_run_lock(data_dir) != Attempt::kTaken) return;
  try {
    std::thread([data_dir] {
      while (try_run_lock(data_dir) == Attempt::kTaken) std::this_thread::sleep_for(kWaiterPause);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the lock stays with whoever takes it next.
  }
}

}  // namespace vantrope::desktop
