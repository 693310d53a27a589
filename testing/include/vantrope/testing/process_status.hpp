// What /proc says of a program that a test or benchmark started, and whether this build's
// programs carry a sanitizer: an instrumented program runs several times slower and keeps
// shadow memory (and AddressSanitizer's quarantine) beside every byte, so its waits and its
// resident size are not the program's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vantrope::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif

// The number that a field of /proc/<pid>/status begins with (Threads; VmRSS in KiB), or 0 when
// it cannot be read.
inline std::uint64_t status_number(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':')
      continue;
    std::istringstream value(line.substr(field.size() + 1));
    std::uint64_t number = 0;
    value >> number;
    return number;
  }
  return 0;
}

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM), or 0 when it cannot be read.
inline std::uint64_t status_bytes(pid_t pid, std::string_view field) {
  return status_number(pid, field) * 1024;
}

}  // namespace vantrope::testing
