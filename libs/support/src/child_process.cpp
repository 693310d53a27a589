#include "vantrope/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string system_text(int code) { return std::system_category().message(code); }

Err<std::string> step_failed(std::string_view step, int code) {
  return err(std::string(step) + ": " + system_text(code));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec, so that a program started at the same time by another thread does not
  // inherit this one's pipes and keep them open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return step_failed("pipe", errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) return step_failed("pipe", errno);
  return p;
}

class FileActions {
 public:
  FileActions() { rc_ = ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int init_error() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_ = 0;
};

class SpawnAttr {
 public:
  SpawnAttr() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int init_error() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

// The output streams of the program, as the parent reads them.
struct Sink {
  Fd fd;  // read end; closed at end of stream
  std::string* text = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;

  // Reads what is there now, at most `budget` bytes; false once the stream has ended.
  bool take(std::size_t budget = SIZE_MAX) {
    char buf[65536];
    while (fd && budget > 0) {
      const ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, budget));
      if (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        budget -= n;
        const std::size_t room = cap - std::min(cap, text->size());
        text->append(buf, std::min(n, room));
        if (n > room) *truncated = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      fd.reset();
    }
    return static_cast<bool>(fd);
  }
};

Result<std::vector<std::string>> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return err("environment: invalid variable name \"" + name + "\"");
    }
  }
  const auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(options.env.begin(), options.env.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  for (char** e = options.inherit_env ? environ : nullptr; e != nullptr && *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// Sets up one of the streams 1 and 2. `pipe` is made when the stream is captured, `file` is
// open when it goes to the output file.
int route_stream(FileActions& actions, int target, ChildOutput to, std::optional<Pipe>& pipe,
                 const Fd& file) {
  switch (to) {
    case ChildOutput::Capture:
      return ::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target);
    case ChildOutput::Discard:
      return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
    case ChildOutput::Inherit:
      return 0;
    case ChildOutput::IntoStdout:
      return ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, target);
    case ChildOutput::File:
      return ::posix_spawn_file_actions_adddup2(actions.get(), file.get(), target);
  }
  return EINVAL;
}

// Waits for a state change of `pid` without reaping it, so that its process group (which bears
// its number) cannot be taken by another process while it is still to be killed.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: reaped elsewhere; the reap below says so
  }
  return info.si_pid == pid;
}

// Signals this process blocks or ignores (SIGPIPE in servers) are the program's own again;
// `group_flag` puts it in a group (POSIX_SPAWN_SETPGROUP: `group`, or one of its own when 0) or
// a session (POSIX_SPAWN_SETSID) of its own.
Result<void> set_up_attr(SpawnAttr& attr, short group_flag, pid_t group = 0) {
  if (attr.init_error() != 0) return step_failed("posix_spawnattr_init", attr.init_error());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (group_flag == POSIX_SPAWN_SETPGROUP) {
    if (const int rc = ::posix_spawnattr_setpgroup(attr.get(), group)) {
      return step_failed("posix_spawnattr_setpgroup", rc);
    }
  }
  if (const int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) {
    return step_failed("posix_spawnattr_setsigmask", rc);
  }
  if (const int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all)) {
    return step_failed("posix_spawnattr_setsigdefault", rc);
  }
  if (const int rc = ::posix_spawnattr_setflags(
          attr.get(),
          static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))) {
    return step_failed("posix_spawnattr_setflags", rc);
  }
  return {};
}

// The program's id, or the system's text when it cannot be started. The program gets the
// three standard streams alone: every other descriptor of this process (a server's listening
// socket, say, which would keep its port taken while the program runs) is closed in it.
Result<pid_t> spawn(const std::vector<std::string>& argv, std::vector<std::string>& env,
                    FileActions& actions, SpawnAttr& attr) {
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))
    return err(system_text(rc));
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, arg_ptrs[0], actions.get(), attr.get(), arg_ptrs.data(),
                                     env_ptrs.data());
  if (spawned != 0) return err(system_text(spawned));
  return pid;
}

// The guard at the head of a program's group (ChildOptions::group_guard). It reads a pipe whose
// only write end is this process's, so that this process's end, whatever ends it, is the end of
// the guard's input; the guard then kills the group. Close-on-exec, and closed in every program
// this process starts: no other program may hold the write end and keep the pipe open.
class GroupGuard {
 public:
  static Result<GroupGuard> start(const fs::path& program) {
    VX_TRY_ASSIGN(pipe, make_pipe());
    // The guard blocks on its end.
    if (::fcntl(pipe.read.get(), F_SETFL, 0) != 0) return step_failed("pipe", errno);
    FileActions actions;
    if (actions.init_error() != 0) {
      return step_failed("posix_spawn_file_actions_init", actions.init_error());
    }
    int rc = ::posix_spawn_file_actions_adddup2(actions.get(), pipe.read.get(), STDIN_FILENO);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                              0);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    if (rc != 0) return step_failed("posix_spawn_file_actions (group guard)", rc);
    SpawnAttr attr;
    VX_TRY(set_up_attr(attr, POSIX_SPAWN_SETPGROUP));
    std::vector<std::string> env;
    auto pid = spawn({program.string()}, env, actions, attr);
    if (!pid.ok()) return err("group guard " + program.string() + ": " + pid.error());
    return GroupGuard(*pid, std::move(pipe.write));
  }

  GroupGuard(GroupGuard&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), keep_(std::move(other.keep_)) {}
  GroupGuard& operator=(GroupGuard&&) = delete;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

  // Ends the guard alone, when the group has not been killed with it: what is left of the group
  // runs on unguarded. Then it is reaped.
  ~GroupGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // The group it leads; it bears the guard's number until the guard is reaped.
  pid_t group() const { return pid_; }

 private:
  GroupGuard(pid_t pid, Fd keep) : pid_(pid), keep_(std::move(keep)) {}
  pid_t pid_ = -1;
  Fd keep_;  // the pipe's write end
};

Result<void> check_working_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return err("working folder " + dir.string() + ": " + system_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return err("working folder " + dir.string() + ": " + system_text(ENOTDIR));
  }
  return {};
}

}  // namespace

Result<ChildExit> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return err("no program given");
  if (options.stdout_to == ChildOutput::IntoStdout) {
    return err("standard output cannot go into itself");
  }
  VX_TRY(check_working_dir(options.working_dir));
  VX_TRY_ASSIGN(env, child_environment(options));

  std::optional<Pipe> out_pipe, err_pipe;
  if (options.stdout_to == ChildOutput::Capture) {
    VX_TRY_ASSIGN(p, make_pipe());
    out_pipe = std::move(p);
  }
  if (options.stderr_to == ChildOutput::Capture) {
    VX_TRY_ASSIGN(p, make_pipe());
    err_pipe = std::move(p);
  }

  // Opened here rather than in the child, so that a missing file is told apart from a
  // missing program. Close-on-exec, as the pipes are; the child gets its own copies.
  const fs::path input = options.input_file.empty() ? fs::path("/dev/null") : options.input_file;
  const Fd input_fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input_fd) return err("standard input " + input.string() + ": " + system_text(errno));
  Fd output_fd;
  if (options.stdout_to == ChildOutput::File || options.stderr_to == ChildOutput::File) {
    output_fd =
        Fd(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output_fd) {
      return err("output file " + options.output_file.string() + ": " + system_text(errno));
    }
  }

  FileActions actions;
  if (actions.init_error() != 0) {
    return step_failed("posix_spawn_file_actions_init", actions.init_error());
  }
  if (const int rc =
          ::posix_spawn_file_actions_adddup2(actions.get(), input_fd.get(), STDIN_FILENO)) {
    return step_failed("posix_spawn_file_actions (standard input)", rc);
  }
  if (const int rc = route_stream(actions, STDOUT_FILENO, options.stdout_to, out_pipe, output_fd)) {
    return step_failed("posix_spawn_file_actions (standard output)", rc);
  }
  if (const int rc = route_stream(actions, STDERR_FILENO, options.stderr_to, err_pipe, output_fd)) {
    return step_failed("posix_spawn_file_actions (standard error)", rc);
  }
  if (!options.working_dir.empty()) {
    if (const int rc =
            ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str())) {
      return step_failed("posix_spawn_file_actions_addchdir_np", rc);
    }
  }

  // The guard comes first and leads the group, so that no moment passes in which the program
  // runs unguarded.
  std::optional<GroupGuard> guard;
  if (!options.group_guard.empty()) {
    VX_TRY_ASSIGN(started, GroupGuard::start(options.group_guard));
    guard.emplace(std::move(started));
  }
  SpawnAttr attr;
  VX_TRY(set_up_attr(attr, POSIX_SPAWN_SETPGROUP, guard ? guard->group() : 0));
  VX_TRY_ASSIGN(pid, spawn(argv, env, actions, attr));
  const pid_t group = guard ? guard->group() : pid;

  ChildExit result;
  std::vector<Sink> sinks;
  if (out_pipe) {
    out_pipe->write.reset();
    sinks.push_back(
        {std::move(out_pipe->read), &result.out, &result.out_truncated, options.output_cap});
  }
  if (err_pipe) {
    err_pipe->write.reset();
    sinks.push_back(
        {std::move(err_pipe->read), &result.err, &result.err_truncated, options.output_cap});
  }
  // Readable once the program has exited, so the wait ends at once; where the kernel lacks it
  // the loop looks again every 20 ms.
  const Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = Clock::now() + options.timeout;
  bool exited = false;
  while (true) {
    if (has_exited(pid)) {
      exited = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline || (options.cancel != nullptr && options.cancel->load())) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const long long longest = options.cancel != nullptr ? 50 : exit_fd ? 1000 : 20;
    const auto wait_ms = static_cast<int>(std::min<long long>(left, longest));
    pollfd fds[3];
    Sink* which[3] = {};
    nfds_t n = 0;
    for (Sink& s : sinks) {
      if (s.fd) {
        which[n] = &s;
        fds[n++] = {s.fd.get(), POLLIN, 0};
      }
    }
    if (exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (::poll(fds, n, wait_ms) > 0) {
      for (nfds_t k = 0; k < n; ++k) {
        if (which[k] != nullptr && fds[k].revents != 0) which[k]->take();
      }
    }
  }

  // The group's leader (the program, or its guard) is not reaped yet, so the group still bears
  // its number and no other.
  if (!exited || options.end_group_on_exit) ::kill(-group, SIGKILL);
  result.timed_out = !exited;
  // What the program wrote is in the pipes by now; a descendant that keeps writing is not
  // followed further than one pipe's worth.
  for (Sink& s : sinks) s.take(std::size_t{1} << 20);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid) return step_failed("exit status", errno);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<Detached> start_detached(const std::vector<std::string>& argv,
                                const DetachedOptions& options) {
  if (argv.empty() || argv[0].empty()) return err("no program given");
  if (options.stderr_to == ChildOutput::Capture || options.stderr_to == ChildOutput::IntoStdout) {
    return err("standard error of a detached program goes to /dev/null, a file or this one's");
  }
  VX_TRY(check_working_dir(options.working_dir));
  ChildOptions environment;
  environment.env = options.env;
  environment.inherit_env = options.inherit_env;
  VX_TRY_ASSIGN(env, child_environment(environment));

  const bool wait_for_line = options.first_line_within.count() > 0;
  std::optional<Pipe> out_pipe;
  if (wait_for_line) {
    VX_TRY_ASSIGN(p, make_pipe());
    out_pipe = std::move(p);
  }
  const Fd input_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input_fd) return err(std::string("standard input /dev/null: ") + system_text(errno));
  Fd output_fd;
  if (options.stderr_to == ChildOutput::File) {
    output_fd =
        Fd(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!output_fd) {
      return err("output file " + options.output_file.string() + ": " + system_text(errno));
    }
  }
  FileActions actions;
  if (actions.init_error() != 0) {
    return step_failed("posix_spawn_file_actions_init", actions.init_error());
  }
  if (const int rc =
          ::posix_spawn_file_actions_adddup2(actions.get(), input_fd.get(), STDIN_FILENO)) {
    return step_failed("posix_spawn_file_actions (standard input)", rc);
  }
  std::optional<Pipe> no_pipe;
  if (const int rc =
          route_stream(actions, STDOUT_FILENO,
                       wait_for_line ? ChildOutput::Capture : ChildOutput::Discard, out_pipe, {})) {
    return step_failed("posix_spawn_file_actions (standard output)", rc);
  }
  if (const int rc = route_stream(actions, STDERR_FILENO, options.stderr_to, no_pipe, output_fd)) {
    return step_failed("posix_spawn_file_actions (standard error)", rc);
  }
  if (!options.working_dir.empty()) {
    if (const int rc =
            ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str())) {
      return step_failed("posix_spawn_file_actions_addchdir_np", rc);
    }
  }
  SpawnAttr attr;
  VX_TRY(set_up_attr(attr, POSIX_SPAWN_SETSID));
  VX_TRY_ASSIGN(pid, spawn(argv, env, actions, attr));
  // Nothing else waits for it; without this it would stay a zombie until this process ends.
  auto ended = std::make_shared<std::promise<std::optional<int>>>();
  auto exit_status = ended->get_future();
  std::thread([pid, ended] {
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ended->set_value(waited == pid ? std::optional<int>(status) : std::nullopt);
  }).detach();

  Detached started;
  started.pid = pid;
  const auto await_exit = [&] {
    if (options.exit_within.count() <= 0) return;
    if (exit_status.wait_for(options.exit_within) != std::future_status::ready) return;
    const std::optional<int> status = exit_status.get();
    if (!status) return;
    if (WIFEXITED(*status)) started.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) started.signal = WTERMSIG(*status);
  };
  if (!out_pipe) {
    await_exit();
    return started;
  }
  out_pipe->write.reset();
  const auto deadline = Clock::now() + options.first_line_within;
  while (true) {
    char c = 0;
    const ssize_t got = ::read(out_pipe->read.get(), &c, 1);
    if (got == 1) {
      if (c == '\n') break;
      if (started.first_line.size() < 4096) started.first_line.push_back(c);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      started.timed_out = true;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{out_pipe->read.get(), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  out_pipe->read.reset();
  await_exit();
  return started;
}

std::optional<fs::path> group_guard_beside_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path guard = self.parent_path() / kGroupGuardProgram;
  struct stat st {};
  if (::stat(guard.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(guard.c_str(), X_OK) != 0)
    return std::nullopt;
  return guard;
}

std::optional<fs::path> find_program(std::string_view name,
                                     std::optional<std::string_view> search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path dir(path.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    const fs::path candidate = dir / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vantrope
