// One headless LibreOffice kept running for the program's run, so that a conversion after the
// first skips LibreOffice's start. A small Python worker (LibreOffice's own UNO binding, Debian's
// python3-uno) starts it with a private profile, connects to it over a named pipe and converts
// one document per request, spoken to over a socket on its standard input and output.
//
// The instance starts with the first conversion, or before it through warm(), which the seal
// wizard's analysis of an Office document calls so that LibreOffice is up when Seal is pressed.
// Conversions are serialised: the instance converts one document at a time. An instance found
// dead is replaced by a fresh one; one that overruns the time-out is killed. The worker and its
// LibreOffice share a process group of their own, which is what is killed; should the program
// die without ending it, the worker sees itself orphaned and kills the group.
//
// LibreOffice's temporary files, which hold what it has read of a document, go to the folder
// "tmp" of the instance's own folder, never to the system's: it is removed whenever the instance
// ends or is killed, and anything found there is removed before the next instance starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantrope::desktop {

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
  // `soffice`, starting the instance first when there is none or it has died. `timeout` bounds
  // the start and the conversion together. Waits for a conversion already running.
  OfficeOutcome convert(const std::filesystem::path& soffice, const std::filesystem::path& source,
                        const std::filesystem::path& target, std::chrono::milliseconds timeout);

  // Ends the instance: LibreOffice is asked to quit (so that it drops its profile lock), and
  // whatever is left of the group after a short wait is killed. The next conversion starts a
  // new one. While a conversion runs, its group is killed at once instead; a start in the
  // background is cut short and awaited.
  void end();

  // Starts the instance in the background, when none is running or starting, so that a
  // conversion soon after finds it warm; returns at once. Such a conversion waits for the start.
  void warm(const std::filesystem::path& soffice, std::chrono::milliseconds timeout);

  // True from a call of warm() that begins a start until that start has ended.
  bool starting() const { return starting_.load(); }

  // The process group of the running instance (the worker's id), if any.
  std::optional<pid_t> process_group() const;

  // Where LibreOffice keeps its temporary files.
  std::filesystem::path temp_folder() const { return folder_ / "tmp"; }

 private:
  struct Running;
  bool start(const std::filesystem::path& soffice, std::chrono::steady_clock::time_point deadline,
             std::string& why);
  void kill_running();
  void join_warm();

  const std::filesystem::path folder_;
  const std::filesystem::path python_;
  mutable std::mutex mutex_;
  Running* running_ = nullptr;    // guarded by mutex_
  std::atomic<pid_t> group_{-1};  // the running worker's group, for an end that cannot wait
  int lock_fd_ = -1;              // the profile's lock while an instance runs
  // An end under way: a start in the background gives up rather than outlive it.
  std::atomic<bool> ending_{false};
  std::atomic<bool> starting_{false};
  std::mutex warm_mutex_;  // guards warm_
  std::thread warm_;
};

// A file URL for a path: every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path);

// The program's own instance, in the data folder, ended by end_process_office().
OfficeInstance& process_office();

// Ends the program's instance, if it was ever started; for the program's end.
void end_process_office();

}  // namespace vantrope::desktop
