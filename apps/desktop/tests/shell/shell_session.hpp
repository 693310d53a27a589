// What the window tests share: a private Xvfb display (larger than the window, unlike the shared
// test display) for the whole test program, and a run of the shell test program in a private
// home, its steps given as JSON and its answers read back one line per step.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop::shell_session {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string display_name;
inline pid_t xvfb_pid = -1;

class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    DetachedOptions options;
    options.first_line_within = std::chrono::seconds(20);
    auto xvfb = start_detached(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        options);
    if (xvfb.ok() && !xvfb->timed_out && !xvfb->first_line.empty()) {
      display_name = ":" + xvfb->first_line;
      xvfb_pid = xvfb->pid;
    }
  }
  void TearDown() override {
    if (xvfb_pid > 0) ::kill(xvfb_pid, SIGTERM);
  }
};

inline const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

struct Outcome {
  int status = -1;
  std::vector<json> lines;  // by step
  std::string err;
};

inline json eval(std::string body) { return {{"eval", std::move(body)}}; }

inline const json& step(const Outcome& r, std::size_t i) {
  static const json missing = json::object();
  return i < r.lines.size() ? r.lines[i] : missing;
}

// Copies a screenshot into the folder named by VX_SHELL_SHOTS, where one is named.
inline void keep_shot(const fs::path& shot, const std::string& name) {
  if (const char* shots = std::getenv("VX_SHELL_SHOTS")) {
    std::error_code ignored;
    fs::copy_file(shot, fs::path(shots) / name, fs::copy_options::overwrite_existing, ignored);
  }
}

class ShellSession : public ::testing::Test {
 protected:
  testing::TempDir home{"vx-shell"};

  void SetUp() override {
    // Skipped only where there is no Xvfb; one that does not start is a failure.
    if (display_name.empty() && !find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
    fs::create_directories(home / "data/Vantrope");
    // Without animations (the page then prefers reduced motion): on Xvfb's software drawing a
    // page that pulses redraws the whole window each frame, and a loaded machine falls behind.
    fs::create_directories(home / "config/gtk-3.0");
    testing::write_bytes(home / "config/gtk-3.0/settings.ini",
                         "[Settings]\ngtk-enable-animations=false\n");
  }

  // The program's environment; without a session bus of the test's own, none at all.
  virtual std::vector<std::pair<std::string, std::string>> env(const std::string& display) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_USE_PORTAL", "0"},
            {"VANTROPE_PDFIUM_DIR", fs::path(VX_SHELL_PROGRAM).parent_path().string()}};
  }

  Outcome run(const json& steps, std::vector<std::string> args = {},
              std::vector<std::pair<std::string, std::string>> extra = {},
              const std::string& program = VX_SHELL_PROGRAM,
              std::chrono::seconds timeout = std::chrono::seconds(90)) {
    testing::write_bytes(home / "steps.json", steps.dump());
    ChildOptions options;
    options.timeout = timeout;
    options.env = env(display_name);
    options.env.emplace_back("VX_SHELL_STEPS", (home / "steps.json").string());
    for (auto& e : extra) options.env.push_back(std::move(e));
    options.end_group_on_exit = true;
    args.insert(args.begin(), program);
    auto exit = run_child(args, options);
    Outcome out;
    if (!exit.ok()) {
      out.err = exit.error();
      return out;
    }
    out.status = exit->exit_code.value_or(-1);
    out.err = exit->err;
    std::istringstream lines(exit->out);
    for (std::string line; std::getline(lines, line);) {
      json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("step")) out.lines.push_back(std::move(parsed));
    }
    return out;
  }
};

}  // namespace vantrope::desktop::shell_session
