// A private X display for tests that need windows: an Xvfb server of the test's own on a display
// number that the server picks, ended with the test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "vantrope/support/child_process.hpp"

namespace vantrope::testing {

class XvfbDisplay {
 public:
  // Whether there is an Xvfb to start: tests skip without one, and fail when it does not start.
  static bool installed() { return find_program("Xvfb").has_value(); }

  // The running server, or null when Xvfb is not installed or did not come up (`why` says
  // which).
  static std::unique_ptr<XvfbDisplay> start(std::string& why) {
    if (!installed()) {
      why = "Xvfb is not installed";
      return nullptr;
    }
    DetachedOptions options;
    options.first_line_within = std::chrono::seconds(20);
    // The server writes the display number it took to standard output.
    auto started = start_detached(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, options);
    if (!started.ok()) {
      why = "Xvfb did not start: " + started.error();
      return nullptr;
    }
    if (started->first_line.empty() ||
        started->first_line.find_first_not_of("0123456789") != std::string::npos) {
      ::kill(started->pid, SIGKILL);
      why = "Xvfb gave no display number";
      return nullptr;
    }
    return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(started->pid, ":" + started->first_line));
  }
  ~XvfbDisplay() { ::kill(pid_, SIGTERM); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

// Whether process `pid` has ended and been reaped, waiting at most `within`.
inline bool process_gone(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vantrope::testing
