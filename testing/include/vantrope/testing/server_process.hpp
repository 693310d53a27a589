// A server program run as a child process of the test: its standard output and error read
// through pipes while it runs (the port line first), stopped by signal, its exit status read.
// Unlike run_child, which returns only at exit, the test talks to it while it serves.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrope::testing {

class ServerProcess {
 public:
  ServerProcess(const std::string& executable, const std::vector<std::string>& args) {
    int out[2], errs[2];
    if (::pipe(out) != 0 || ::pipe(errs) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, errs[0]);
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(errs[1]);
    out_ = out[0];
    err_ = errs[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + executable);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // The port line, or nothing when the process ends or stays silent for a minute (a start on a
  // large store, instrumented or on a busy machine, takes a while).
  std::optional<std::uint16_t> port() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[64];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return static_cast<std::uint16_t>(std::stoi(line));
  }

  void kill_hard() { ::kill(pid_, SIGKILL); }
  // SIGTERM: the server stops as it does when the desktop ends it.
  void terminate() { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

  // The exit status, once the process has ended.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_status_;
  }
  // The exit status, or nothing when the process still runs after `limit` (it is then killed).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill_hard();
        wait();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

  // What it wrote on standard error, once it has ended; a process still running is ended first,
  // for its error stream would never end.
  std::string error_output() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        kill_hard();
        wait();
      } else {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace vantrope::testing
