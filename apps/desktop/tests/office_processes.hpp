// What the tests of the kept LibreOffice look at: the processes of its group, read from /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantrope/testing/tools.hpp"

namespace vantrope::desktop::testing {

// The live (not zombie) processes of a group.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = vantrope::testing::read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, group.
    char state = 0;
    int parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 &&
        pgrp == group && state != 'Z') {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

// LibreOffice itself (soffice.bin) in the group.
inline std::optional<pid_t> office_process(pid_t group) {
  for (pid_t pid : group_members(group)) {
    if (vantrope::testing::read_text("/proc/" + std::to_string(pid) + "/comm") == "soffice.bin\n")
      return pid;
  }
  return std::nullopt;
}

// Gone, or a zombie waiting for whoever adopted it.
inline bool process_gone_within(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (::kill(pid, 0) == 0 &&
         vantrope::testing::read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") ==
             std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline bool group_gone_within(pid_t group, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!group_members(group).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vantrope::desktop::testing
