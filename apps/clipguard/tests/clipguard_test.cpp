// The clipboard guard on a display of the test's own: stand-in application windows started
// under protected and other process names own CLIPBOARD and PRIMARY, the test makes one of
// them the active window as a window manager does, and watches what the guard leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/x_display.hpp"

// Last: Xlib's macros (None, Bool) would break the test framework's own headers.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrope::testing::process_gone;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;
using vantrope::testing::XvfbDisplay;

class ClipboardGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = XvfbDisplay::start(why).release();
    if (server_ == nullptr) {
      why_ = why;
      return;
    }
    ::setenv("DISPLAY", server_->name().c_str(), 1);
    display_ = XOpenDisplay(nullptr);
  }
  static void TearDownTestSuite() {
    if (display_ != nullptr) XCloseDisplay(display_);
    delete server_;
  }

  void SetUp() override {
    if (server_ == nullptr && !XvfbDisplay::installed())
      GTEST_SKIP() << "no X display for the guard: " << why_;
    ASSERT_NE(server_, nullptr) << why_;
    ASSERT_NE(display_, nullptr);
    write_bytes(marker_, "active");
    DetachedOptions options;
    options.first_line_within = 10s;
    options.stderr_to = ChildOutput::Inherit;
    options.env = {{"VX_GUARD_MARKER", marker_.string()}};
    auto guard = start_detached({VX_CLIPGUARD}, options);
    ASSERT_TRUE(guard.ok()) << guard.error();
    ASSERT_EQ(guard->first_line, "ready");
    guard_ = guard->pid;
  }
  void TearDown() override {
    for (const pid_t pid : windows_) ::kill(pid, SIGKILL);
    if (guard_ > 0) ::kill(guard_, SIGKILL);
    set_active(None);
  }

  // A stand-in window of a process called `name`, owning both selections.
  Window window_of(const std::string& name) {
    const fs::path program = dir_ / "bin" / name;
    fs::create_directories(program.parent_path());
    if (!fs::exists(program)) fs::create_symlink(VX_TEST_WINDOW, program);
    DetachedOptions options;
    options.first_line_within = 10s;
    auto started = start_detached({program.string()}, options);
    if (!started.ok()) throw std::runtime_error(started.error());
    windows_.push_back(started->pid);
    return std::stoul(started->first_line);
  }

  static void set_active(Window window) {
    if (display_ == nullptr) return;
    const unsigned long value = window;
    XChangeProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XFlush(display_);
  }
  static Window owner(Atom selection) { return XGetSelectionOwner(display_, selection); }
  static Atom clipboard() { return XInternAtom(display_, "CLIPBOARD", False); }

  // Whether both selections have no owner within `within`.
  static bool cleared_within(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (owner(clipboard()) != None || owner(XA_PRIMARY) != None) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static inline XvfbDisplay* server_ = nullptr;
  static inline std::string why_;
  static inline Display* display_ = nullptr;
  TempDir dir_{"vx-clipguard"};
  fs::path marker_ = dir_ / ".session-active";
  pid_t guard_ = -1;
  std::vector<pid_t> windows_;
};

TEST_F(ClipboardGuardTest, ClearsBothSelectionsWhileAProtectedApplicationIsActive) {
  // The office program under its launcher's and its own names, PDF readers, any letter case.
  for (const std::string name : {"soffice.bin", "oosplash", "evince", "Okular", "mupdf-gl"}) {
    SCOPED_TRACE(name);
    // The previous round's window is protected and still in front: with none in front, the guard
    // leaves the new window's selections until it is made active.
    set_active(None);
    const Window window = window_of(name);
    ASSERT_EQ(owner(clipboard()), window);
    ASSERT_EQ(owner(XA_PRIMARY), window);
    set_active(window);
    EXPECT_TRUE(cleared_within(1s));
  }
  // A copy made again while it stays in front is cleared again.
  const Window again = window_of("atril");
  set_active(again);
  ASSERT_TRUE(cleared_within(1s));
  XSetSelectionOwner(display_, clipboard(), again, CurrentTime);
  XFlush(display_);
  EXPECT_TRUE(cleared_within(1s));
}

TEST_F(ClipboardGuardTest, LeavesTheSelectionsWhileAnotherWindowIsActive) {
  // Other programs, names that only begin like a protected one, a window that does not exist,
  // and no active window at all.
  for (const std::string name : {"vx-editor", "evince-helper", "soffice.bin2"}) {
    SCOPED_TRACE(name);
    const Window window = window_of(name);
    set_active(window);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(owner(clipboard()), window);
    EXPECT_EQ(owner(XA_PRIMARY), window);
  }
  const Window kept = window_of("vx-terminal");
  set_active(0x3ffffff);
  std::this_thread::sleep_for(400ms);
  set_active(None);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(owner(clipboard()), kept);
  EXPECT_EQ(::kill(guard_, 0), 0) << "the guard survives a window that is not there";
  // It still works after that.
  set_active(window_of("zathura"));
  EXPECT_TRUE(cleared_within(1s));
}

TEST_F(ClipboardGuardTest, EndsWithinASecondOfTheMarkersRemoval) {
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(guard_, 0), 0);
  fs::remove(marker_);
  EXPECT_TRUE(process_gone(guard_, 1s));
  // With the guard gone nothing clears a protected window's copy any more.
  const Window window = window_of("evince");
  set_active(window);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(owner(clipboard()), window);
}

// Without a display or a marker the guard does not start, and says why on its one line.
TEST(ClipboardGuard, DoesNotStartWithoutADisplayOrAMarker) {
  const TempDir dir("vx-clipguard");
  write_bytes(dir / "marker", "active");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", ""}, {"VX_GUARD_MARKER", (dir / "marker").string()}},
       1,
       "cannot open the X display \"\""},
      {{{"DISPLAY", ":0"}, {"VX_GUARD_MARKER", ""}}, 2, "VX_GUARD_MARKER is not set"},
  };
  for (const Case& c : cases) {
    ChildOptions options;
    options.env = c.env;
    options.timeout = 20s;
    const auto run = run_child({VX_CLIPGUARD}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, c.code);
    EXPECT_EQ(run->out, c.line + "\n");
  }
}

}  // namespace
}  // namespace vantrope
