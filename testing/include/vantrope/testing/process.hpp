// Runs a program the way the tests run the real tools: found on PATH, started with an argument
// vector (never a shell), its output captured, and killed when it outruns its time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vantrope::testing {

enum class Output {
  Stdout,  // standard output captured; standard error goes to the test's own log
  Both,    // standard output and error captured together, for failure messages
  None,    // both discarded
};

struct RunOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  Output output = Output::Stdout;
};

struct RunResult {
  int status = -1;  // the exit status; -1 when it could not start, died of a signal or timed out
  std::string out;
  bool timed_out = false;
};

inline RunResult run_program(const std::vector<std::string>& args, RunOptions options = {}) {
  RunResult result;
  if (args.empty()) return result;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  const bool capture = options.output != Output::None;
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (options.output == Output::Both)
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own, so that a time-out also stops what the program started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (capture) close(fds[1]);
  if (rc != 0) {
    if (capture) close(fds[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Readable when the program exits, so that the wait ends at once; without it (kernels before
  // 5.3) the loop looks again every 20 ms.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto read_some = [&](int wait_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    result.out.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  bool open = capture;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      if (done == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
      // Only what is already in the pipe: something the program started may hold it open.
      while (open && std::chrono::steady_clock::now() < deadline && read_some(0)) {
      }
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    const int wait_ms = static_cast<int>(exit_fd >= 0 ? std::min<long long>(left.count(), 1000)
                                                      : std::min<long long>(left.count(), 20));
    pollfd watch[2];
    nfds_t count = 0;
    if (open) watch[count++] = {fds[0], POLLIN, 0};
    if (exit_fd >= 0) watch[count++] = {exit_fd, POLLIN, 0};
    poll(count > 0 ? watch : nullptr, count, wait_ms);
    if (open && (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_some(0))
      open = false;
  }
  if (exit_fd >= 0) close(exit_fd);
  if (capture) close(fds[0]);
  return result;
}

}  // namespace vantrope::testing
