// One headless LibreOffice kept running for the program's run, so that a conversion after the
// first skips LibreOffice's start. A small Python worker (LibreOffice's own UNO binding, Debian's
// python3-uno) starts it with a private profile, connects to it over a named pipe and converts
// one document per request, spoken to over a socket on its standard input and output.
//
// The instance starts with the first conversion, or before it through warm(), which the seal
// wizard's analysis of an Office document calls so that LibreOffice is up when Seal is pressed;
// the warm-up also converts a tiny document of the analysed kind, so that the first conversion
// of that kind does not pay for loading its filters. Conversions are serialised: the instance
// converts one document at a time. An instance found dead is replaced by a fresh one; one that
// overruns the time-out is killed. The worker and its LibreOffice share a process group of their
// own, which is what is killed; should the program die without ending it, the worker sees itself
// orphaned and kills the group.
//
// LibreOffice's temporary files, which hold what it has read of a document, go to the folder
// "tmp" of the instance's own folder, never to the system's: it is removed whenever the instance
// ends or is killed, and anything found there is removed before the next instance starts. What
// the instance's folder holds is the user's alone (0700 folders, 0600 files).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vantrope::desktop {

// A mutex that can be waited for up to a deadline, made of a mutex and a condition variable:
// ThreadSanitizer follows those, where it misses std::timed_mutex's timed locks
// (pthread_mutex_clocklock) and then reports every access the lock guards.
class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// The program's instance folder in the data folder.
inline constexpr std::string_view kOfficeFolder = "office";

// How long an end waits for a conversion whose LibreOffice it killed to clean up after it.
inline constexpr std::chrono::seconds kEndWait{5};

// How one warm conversion ended.
struct OfficeOutcome {
  enum class Kind {
    Converted,    // the PDF is at the target path
    Failed,       // LibreOffice could not convert the document; `detail` says why
    TimedOut,     // the time-out passed; the instance was killed
    Unavailable,  // no warm instance could be had (no UNO binding, no start): convert cold
  };
  Kind kind = Kind::Unavailable;
  std::string detail;
};

class OfficeInstance {
 public:
  // `folder` holds the instance's profile and the lock that keeps it to one program at a time;
  // it is made (0700) when missing. `python` runs the worker.
  explicit OfficeInstance(std::filesystem::path folder,
                          std::filesystem::path python = "/usr/bin/python3");
  ~OfficeInstance();
  OfficeInstance(const OfficeInstance&) = delete;
  OfficeInstance& operator=(const OfficeInstance&) = delete;

  // Converts the document at `source` into a PDF at `target` with the `soffice` found at
  // `soffice`, starting the instance first when there is none or it has died. `timeout`, counted
  // from the call, bounds the wait for a conversion or warm-up already running, the start and
  // the conversion together.
  OfficeOutcome convert(const std::filesystem::path& soffice, const std::filesystem::path& source,
                        const std::filesystem::path& target, std::chrono::milliseconds timeout);

  // Ends the instance: LibreOffice is asked to quit (so that it drops its profile lock), and
  // whatever is left of the group after a short wait is killed. The next conversion starts a
  // new one. While a conversion runs, its group is killed at once instead, and the end waits
  // (at most kEndWait) for that conversion to give the instance up, having removed
  // LibreOffice's temporary files; a start in the background is cut short and awaited.
  void end();

  // end(), for good: no conversion or warm-up starts LibreOffice again. For the program's end.
  void close();

  // Starts the instance in the background, when none is running or starting, and warms it for
  // the kind `extension`, so that a conversion soon after finds it warm; returns at once. Such a
  // conversion waits for the start and the warm-up.
  void warm(const std::filesystem::path& soffice, std::string_view extension,
            std::chrono::milliseconds timeout);

  // True from a call of warm() that begins a start or a warm-up until it has ended.
  bool starting() const { return starting_.load(); }

  // The process group of the running instance (the worker's id), if any.
  std::optional<pid_t> process_group() const;

  // Where LibreOffice keeps its temporary files.
  std::filesystem::path temp_folder() const { return folder_ / "tmp"; }

 private:
  struct Running;
  bool start(const std::filesystem::path& soffice, std::chrono::steady_clock::time_point deadline,
             std::string& why);
  void warm_kind(const std::string& extension, std::chrono::steady_clock::time_point deadline);
  void kill_running();
  void join_warm();

  const std::filesystem::path folder_;
  const std::filesystem::path python_;
  DeadlineMutex mutex_;
  Running* running_ = nullptr;    // guarded by mutex_
  std::atomic<pid_t> group_{-1};  // the running worker's group, for an end that cannot wait
  int lock_fd_ = -1;              // the profile's lock while an instance runs
  // An end under way: a start gives up rather than outlive it.
  std::atomic<bool> ending_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> starting_{false};
  std::mutex warm_mutex_;  // guards warm_
  std::thread warm_;
};

// Removes the temporary files that an instance of a run that has ended left in `folder`, when
// no running program holds the instance's lock; true when there is nothing left.
bool remove_leftover_office_files(const std::filesystem::path& folder);

// A file URL for a path: every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path);

// The program's own instance, in the data folder, ended by end_process_office().
OfficeInstance& process_office();

// For the program's end: its conversions and its instance, if it was ever started, are ended
// (end_conversions).
void end_process_office();

}  // namespace vantrope::desktop
