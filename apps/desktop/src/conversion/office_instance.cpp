#include "conversion/office_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/result.hpp"

// The worker's text, embedded from office_worker.py.
extern const unsigned char office_worker_script[];
extern const std::size_t office_worker_script_size;

extern char** environ;

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a LibreOffice told to quit gets before its group is killed.
constexpr auto kQuitGrace = 3s;

std::string system_text(int code) { return std::system_category().message(code); }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// True once `pid` has exited; it is not reaped, so its group number stays its own until then.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// This process's environment with `temp` as the temporary folder: LibreOffice takes TMPDIR,
// else TMP or TEMP, so none of those is left pointing elsewhere.
std::vector<std::string> worker_environment(const fs::path& temp) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    if (e.starts_with("TMPDIR=") || e.starts_with("TMP=") || e.starts_with("TEMP=")) continue;
    env.emplace_back(e);
  }
  env.push_back("TMPDIR=" + temp.string());
  return env;
}

// Starts the worker in a process group of its own with `sock` as its standard input and
// output and `env` as its environment; its standard error goes to /dev/null.
Result<pid_t, std::string> spawn_worker(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int sock) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawn_file_actions_init(&actions)) return err(system_text(rc));
  if (const int rc = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return err(system_text(rc));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = ::posix_spawn_file_actions_adddup2(&actions, sock, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, sock, STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process: a long-lived LibreOffice holding a copy of a connection the
  // program has closed (one of the policy server's, say) would keep it open with nobody on it.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(system_text(rc));
  return pid;
}

// Takes group and others' rights from everything under `folder`: the LibreOffice of an earlier
// version made its profile with the program's umask. Links are left alone.
void close_to_others(const fs::path& folder) {
  std::error_code ec;
  const auto close_one = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), st.st_mode & 07700);
  };
  close_one(folder);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    close_one(it->path());
}

// The instance's lock, held while an instance runs on the folder; -1 when another holds it or
// it cannot be had.
int take_instance_lock(const fs::path& folder) {
  const fs::path lock_path = folder / "instance.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

bool remove_leftover_office_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "tmp", ec)) return true;
  const int lock = take_instance_lock(folder);
  if (lock < 0) return false;
  fs::remove_all(folder / "tmp", ec);
  ::close(lock);
  return !ec;
}

std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct OfficeInstance::Running {
  pid_t pid = -1;  // the worker, leader of the group
  int sock = -1;
  fs::path soffice;
  std::string pending;           // bytes read after the last full line
  std::set<std::string> warmed;  // the kinds the warm-up has converted

  // The next answer line, or nothing when the worker closed its end or the deadline passed
  // (`timed_out` says which).
  std::optional<std::string> read_line(Clock::time_point deadline, bool& timed_out) {
    timed_out = false;
    while (true) {
      if (const auto end = pending.find('\n'); end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      pollfd p{sock, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        timed_out = true;
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t got = ::recv(sock, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(got));
    }
  }

  bool send_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      // MSG_NOSIGNAL: a worker that has died is a failed send, not a SIGPIPE for the program.
      const ssize_t n = ::send(sock, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

OfficeInstance::OfficeInstance(fs::path folder, fs::path python)
    : folder_(std::move(folder)), python_(std::move(python)) {}

OfficeInstance::~OfficeInstance() { end(); }

std::optional<pid_t> OfficeInstance::process_group() const {
  const pid_t group = group_.load();
  if (group <= 0) return std::nullopt;
  return group;
}

void OfficeInstance::kill_running() {
  if (running_ == nullptr) return;
  ::killpg(running_->pid, SIGKILL);
  group_ = -1;
  while (::waitpid(running_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(running_->sock);
  delete running_;
  running_ = nullptr;
  // Its temporary files go while the lock is still held, before another program may start one.
  std::error_code ec;
  fs::remove_all(temp_folder(), ec);
  ::close(lock_fd_);
  lock_fd_ = -1;
}

void OfficeInstance::join_warm() {
  std::lock_guard guard(warm_mutex_);
  if (warm_.joinable()) warm_.join();
}

void OfficeInstance::warm(const fs::path& soffice, std::string_view extension,
                          std::chrono::milliseconds timeout) {
  std::lock_guard guard(warm_mutex_);
  if (starting_.load() || closed_.load()) return;
  if (warm_.joinable()) warm_.join();  // a start that has ended
  starting_ = true;
  warm_ = std::thread([this, soffice, kind = std::string(extension), timeout] {
    {
      // A conversion that holds the instance starts it itself when it has to.
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock() && !ending_.load()) {
        const auto deadline = Clock::now() + timeout;
        if (running_ != nullptr && (has_exited(running_->pid) || running_->soffice != soffice))
          kill_running();
        std::string why;  // a failed start leaves the conversion to start one or go cold
        if (running_ == nullptr) (void)start(soffice, deadline, why);
        if (running_ != nullptr) warm_kind(kind, deadline);
      }
    }
    starting_ = false;
  });
}

void OfficeInstance::warm_kind(const std::string& extension, Clock::time_point deadline) {
  if (running_->warmed.contains(extension)) return;
  bool timed_out = false;
  std::optional<std::string> line;
  if (running_->send_line(nlohmann::json{{"warm", extension}}.dump() + "\n"))
    line = running_->read_line(deadline, timed_out);
  const nlohmann::json answer = nlohmann::json::parse(line.value_or(""), nullptr, false);
  // A kind LibreOffice could not warm is not tried again; a LibreOffice that is lost or hangs
  // is killed, and the conversion starts a fresh one.
  if (answer.is_object() && (answer.contains("ok") || answer.contains("error"))) {
    running_->warmed.insert(extension);
    return;
  }
  kill_running();
}

void OfficeInstance::end() {
  // A start in the background is cut short: its group is killed once it has one, and a start
  // that has none yet sees `ending_` once it has.
  ending_ = true;
  if (starting_.load()) {
    if (const pid_t group = group_.load(); group > 0) ::killpg(group, SIGKILL);
  }
  join_warm();
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A conversion is running: its LibreOffice is killed, and the conversion, failing, reaps it
    // and removes its temporary files, which hold what it read of the document. The end waits
    // for that, and does the removal itself should the conversion not give the instance up.
    if (const pid_t group = group_.load(); group > 0) ::killpg(group, SIGKILL);
    if (!lock.try_lock_for(kEndWait)) {
      std::error_code ec;
      fs::remove_all(temp_folder(), ec);
      ending_ = closed_.load();
      return;
    }
  }
  ending_ = closed_.load();
  if (running_ == nullptr) return;
  // The worker reads the end of its input as the program's end and tells LibreOffice to quit.
  ::shutdown(running_->sock, SHUT_WR);
  const auto until = Clock::now() + kQuitGrace;
  while (!has_exited(running_->pid) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  kill_running();
}

void OfficeInstance::close() {
  closed_ = true;
  end();
}

bool OfficeInstance::start(const fs::path& soffice, Clock::time_point deadline, std::string& why) {
  std::error_code ec;
  if (!fs::exists(folder_, ec)) {
    auto made = create_private_dirs(folder_, 0700);
    if (!made.ok()) {
      why = made.error();
      return false;
    }
  }
  if (ending_.load()) {
    why = "the instance is ending";
    return false;
  }
  // One program at a time on the profile: a second one converts cold rather than hand its
  // documents to the first one's LibreOffice.
  lock_fd_ = take_instance_lock(folder_);
  if (lock_fd_ < 0) {
    why = "profile in use: " + system_text(errno);
    return false;
  }
  // A LibreOffice killed earlier leaves its lock file, and may have left temporary files; with
  // our lock held nobody else runs on them. What an earlier version let others read is closed.
  const fs::path profile = folder_ / "profile";
  fs::remove(profile / ".lock", ec);
  const fs::path temp = temp_folder();
  fs::remove_all(temp, ec);
  close_to_others(folder_);
  if (auto made = create_private_dirs(temp, 0700); !made.ok()) {
    why = made.error();
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    why = system_text(errno);
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  const std::string script(reinterpret_cast<const char*>(office_worker_script),
                           office_worker_script_size);
  const std::string pipe = "vantrope-office-" + core::random_hex(8);
  auto spawned =
      spawn_worker({python_.string(), "-c", script, soffice.string(), file_url(profile), pipe},
                   worker_environment(temp), fds[1]);
  ::close(fds[1]);
  if (!spawned.ok()) {
    why = std::move(spawned).error();
    ::close(fds[0]);
    ::close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }
  running_ = new Running{*spawned, fds[0], soffice, {}, {}};
  group_ = running_->pid;
  // An end that came meanwhile found no group to kill.
  if (ending_.load()) {
    why = "the instance is ending";
    kill_running();
    return false;
  }

  bool timed_out = false;
  const auto first = running_->read_line(deadline, timed_out);
  nlohmann::json answer = nlohmann::json::parse(first.value_or(""), nullptr, false);
  if (answer.is_object() && answer.value("ready", false)) return true;
  if (timed_out) {
    why.clear();
  } else if (answer.is_object() && answer.contains("unavailable")) {
    why = answer["unavailable"].is_string() ? answer["unavailable"].get<std::string>() : "";
  } else {
    why = "the worker ended before it was ready";
  }
  kill_running();
  return false;
}

OfficeOutcome OfficeInstance::convert(const fs::path& soffice, const fs::path& source,
                                      const fs::path& target, std::chrono::milliseconds timeout) {
  using Kind = OfficeOutcome::Kind;
  // The time-out counts from the call: a start or warm-up that hangs is part of it.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return {Kind::TimedOut, {}};
  const std::string request =
      // As file URLs: any bytes of a path reach LibreOffice, in ASCII.
      nlohmann::json{{"source", file_url(source)}, {"target", file_url(target)}}.dump() + "\n";
  // An instance that was already running may have died since its last conversion: it is
  // replaced by a fresh one once. A fresh one that fails leaves the document to the cold path.
  while (true) {
    if (running_ != nullptr && (has_exited(running_->pid) || running_->soffice != soffice)) {
      kill_running();
    }
    const bool fresh = running_ == nullptr;
    if (fresh) {
      std::string why;
      if (!start(soffice, deadline, why)) {
        if (Clock::now() >= deadline) return {Kind::TimedOut, {}};
        return {Kind::Unavailable, why};
      }
    }
    bool timed_out = false;
    std::optional<std::string> line;
    if (running_->send_line(request)) line = running_->read_line(deadline, timed_out);
    if (timed_out) {
      kill_running();
      return {Kind::TimedOut, {}};
    }
    const nlohmann::json answer = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (answer.is_object() && answer.value("ok", false)) return {Kind::Converted, {}};
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
      return {Kind::Failed, answer["error"].get<std::string>()};
    // The worker said LibreOffice is lost, or ended, or said something else.
    kill_running();
    if (fresh) return {Kind::Unavailable, "LibreOffice ended during the conversion"};
  }
}

}  // namespace vantrope::desktop
