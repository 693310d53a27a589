/*
 * Runs real programs, mostly small shell scripts, to pin down how child processes are started,
 * fed, captured, limited and ended. One group of tests covers runs that are waited for, another
 * covers detached starts that return early, and the last covers the search for a program in a list
 * of folders. Scripts report back through their output, their exit status or files in a temporary
 * folder, often the pid of a grandchild whose fate is then checked. Time limits in the checks are
 * set well below the scripts' sleeps, so that a call which wrongly waits for a sleep to finish
 * fails.
 */
#include "vantrope/support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrope::testing::read_text;
using vantrope::testing::TempDir;
using vantrope::testing::write_bytes;

// The shell is the direct child, so `$$` in a script is the pid of the program that was started
// and `$!` that of a grandchild.
Result<ChildExit> sh(const std::string& script, ChildOptions options = {}) {
  return run_child({"/bin/sh", "-c", script}, options);
}

// Gone, or a zombie left for whoever adopted it.
bool process_ended(pid_t pid) {
  // Polls for about two seconds. Signal 0 only asks whether the pid exists, and a zombie still
  // answers it, so the state after the command name in /proc is read as well.
  for (int i = 0; i < 100; ++i) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (::kill(pid, 0) != 0 || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ChildProcess, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      // Ignored and blocked here, yet the program gets them at their defaults.
      {"kill -PIPE $$", std::nullopt, SIGPIPE},
      {"kill -USR1 $$", std::nullopt, SIGUSR1},
  };
  struct sigaction ignore {
  }, old_pipe{};
  // An ignored signal and a blocked one both stay so across fork and exec. The PIPE and USR1 cases
  // can therefore end by their signal only if the child's signal state is reset before the script
  // starts.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_FALSE(r->timed_out);
    // For a program ended by a signal `exit_code` is empty, which compares unequal to 0, so
    // success is expected only of "exit 0".
    EXPECT_EQ(r->succeeded(), c.exit_code == 0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(ChildProcess, OutputStreamsAndCap) {
  // Both streams captured apart, byte for byte.
  auto both = sh("printf 'to out\\0x'; printf 'to err' >&2; exit 1");
  ASSERT_TRUE(both.ok()) << both.error();
  // The length is given because the text holds a zero byte: six characters, the zero and the x
  // make 8.
  EXPECT_EQ(both->out, std::string("to out\0x", 8));
  EXPECT_EQ(both->err, "to err");
  EXPECT_EQ(both->exit_code, 1);

  // Far more than the cap and than a pipe holds: the program still runs to its end.
  ChildOptions capped;
  capped.output_cap = 1000;
  // The cap counts for each stream by itself. Standard error gets 999 zeros and then "done", so
  // only the 'd' still fits into 1000.
  auto big = sh("head -c 3000000 /dev/zero; head -c 999 /dev/zero >&2; echo done >&2", capped);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->exit_code, 0);
  EXPECT_EQ(big->out, std::string(1000, '\0'));
  EXPECT_TRUE(big->out_truncated);
  EXPECT_EQ(big->err, std::string(999, '\0') + "d");
  EXPECT_TRUE(big->err_truncated);

  ChildOptions exact;
  // Output of exactly the cap's length is complete and must not be marked as truncated.
  exact.output_cap = 5;
  auto fits = sh("printf 12345", exact);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->out, "12345");
  EXPECT_FALSE(fits->out_truncated);

  // Standard error into standard output, in the order written.
  ChildOptions merged;
  merged.stderr_to = ChildOutput::IntoStdout;
  auto m = sh("echo a; echo b >&2; echo c", merged);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->out, "a\nb\nc\n");
  EXPECT_EQ(m->err, "");

  ChildOptions discarded;
  discarded.stdout_to = ChildOutput::Discard;
  // Standard error follows standard output to wherever that goes, here to nowhere. The `read`
  // meets the end of an empty input and fails, but the last `echo` still sets the exit code to 0.
  discarded.stderr_to = ChildOutput::IntoStdout;
  auto d = sh("echo a; echo b >&2; read x; echo \"[$x]\"", discarded);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->out, "");
  EXPECT_EQ(d->exit_code, 0);

  ChildOptions wrong;
  // Standard output cannot be sent into itself, so this choice is refused.
  wrong.stdout_to = ChildOutput::IntoStdout;
  EXPECT_FALSE(sh("true", wrong).ok());
}

TEST(ChildProcess, StandardInputIsEmpty) {
  // `cat` returns only at the end of its input, so it would hang here if the program shared an
  // open terminal or pipe with the test.
  auto r = sh("cat; echo end");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "end\n");
}

TEST(ChildProcess, InputAndOutputFiles) {
  TempDir dir("vx-child");
  write_bytes(dir / "in", "from the file\n");
  write_bytes(dir / "log", "earlier\n");
  ChildOptions files;
  files.input_file = dir / "in";
  files.output_file = dir / "log";
  files.stdout_to = ChildOutput::File;
  // Standard error follows standard output into the file, which is why both texts land in the log
  // and `out` stays empty.
  files.stderr_to = ChildOutput::IntoStdout;
  auto r = sh("cat; echo to err >&2", files);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(read_text(dir / "log"), "earlier\nfrom the file\nto err\n") << "appended";

  // A file that cannot be opened is named, and nothing starts.
  ChildOptions missing_input;
  missing_input.input_file = dir / "absent";
  auto no_input = sh("touch " + (dir / "ran").string(), missing_input);
  ASSERT_FALSE(no_input.ok());
  EXPECT_EQ(no_input.error(),
            "standard input " + (dir / "absent").string() + ": No such file or directory");
  ChildOptions missing_folder;
  // The folder "no" does not exist and is not created for the log, so opening the file fails.
  missing_folder.output_file = dir / "no" / "log";
  missing_folder.stderr_to = ChildOutput::File;
  EXPECT_FALSE(sh("touch " + (dir / "ran").string(), missing_folder).ok());
  // Covers both failed runs above, as either script would have made this file.
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup) {
  const TempDir dir("vx-child");
  const fs::path pid_file = dir / "grandchild.pid";
  ChildOptions options;
  options.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // The grandchild holds the output pipe open too.
  auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait", options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  // A program ended by a signal has no exit code, so exactly one of the two is set.
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  const std::string pid_text = read_text(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_ended(std::stoi(pid_text)));
}

// A cancel set while the program runs ends it, and what it started, as the time-out would.
TEST(ChildProcess, CancelKillsTheWholeGroup) {
  const TempDir dir("vx-child");
  const fs::path pid_file = dir / "grandchild.pid";
  // Atomic because the other thread sets it while the run is reading it. It must outlive the run,
  // as the options hold only its address.
  std::atomic<bool> cancel{false};
  ChildOptions options;
  options.timeout = 60s;
  options.cancel = &cancel;
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until the grandchild's pid is on disk, so that the cancel arrives with both processes
    // running. The deadline keeps the thread from spinning for ever if the script never gets that
    // far.
    while (read_text(pid_file).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", options);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->signal, SIGKILL);
  // Less than both the 30 second sleep and the 60 second time-out, so only the cancel can explain
  // the end.
  EXPECT_LT(took, 25s);
  const std::string pid_text = read_text(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_ended(std::stoi(pid_text)));
}

// The macro must expand to a string literal, since it is joined to the rest of the path at compile
// time.
const fs::path kGroupGuard = VX_BINARY_DIR "/bin/vantrope-group-guard";

// With a group guard too: the guard changes nothing while the process that started the program
// runs.
TEST(ChildProcess, ExitDoesNotWaitForWhatTheProgramLeftRunning) {
  for (const bool end_group : {false, true})
    for (const bool guarded : {false, true}) {
      SCOPED_TRACE(std::string(end_group ? "group ended" : "group left") +
                   (guarded ? ", guarded" : ""));
      const TempDir dir("vx-child");
      const fs::path pid_file = dir / "grandchild.pid";
      ChildOptions options;
      options.timeout = 20s;
      options.end_group_on_exit = end_group;
      if (guarded) options.group_guard = kGroupGuard;
      // There is no `wait` in this script, so the shell exits right after its `echo` while the
      // sleep runs on.
      const auto started = std::chrono::steady_clock::now();
      // The grandchild keeps the pipes open after the program exits.
      auto r = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo left", options);
      ASSERT_TRUE(r.ok()) << r.error();
      // The call must return on the program's exit and not at the end of its output, which the
      // sleep holds back for 30 seconds, beyond even the time-out.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_EQ(r->exit_code, 0);
      EXPECT_FALSE(r->timed_out);
      EXPECT_EQ(r->out, "left\n");
      const pid_t grandchild = std::stoi(read_text(pid_file));
      if (end_group) {
        EXPECT_TRUE(process_ended(grandchild));
      } else {
        // The grandchild was left alive on purpose, so the test has to kill it itself afterwards.
        EXPECT_EQ(::kill(grandchild, 0), 0) << "a program's helper outlives it unless asked";
        ::kill(grandchild, SIGKILL);
      }
    }
}

// The process that started a program is killed outright, and so cannot end the program's group
// itself: with the group guard, the program and what it started end with it all the same;
// without one they run on.
TEST(ChildProcess, AGuardedGroupEndsWithTheProcessThatStartedIt) {
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    const TempDir dir("vx-child");
    const fs::path pids = dir / "pids";
    // The test plays the outside observer here, and a forked copy of it starts the program. The
    // copy leaves through `_exit`, so that it does not run the test program's exit handlers or go
    // on with the remaining tests.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      ChildOptions options;
      options.timeout = 120s;
      if (guarded) options.group_guard = kGroupGuard;
      (void)sh("sleep 120 & echo $$ $! > '" + pids.string() + ".part'; mv '" + pids.string() +
                   ".part' '" + pids.string() + "'; wait",
               options);
      ::_exit(0);
    }
    // The script writes the pids to a ".part" file and renames it, so once `pids` exists it is
    // complete and can be read at once.
    const bool started = testing::eventually([&] { return fs::exists(pids); }, 30s);
    ::kill(starter, SIGKILL);
    // The starter is killed and reaped before `started` is checked, so a failure there does not
    // leave it behind.
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    ASSERT_TRUE(started);
    pid_t program = 0, grandchild = 0;
    // The order is that of the script's `echo $$ $!`: first the shell, then its sleep.
    std::istringstream(read_text(pids)) >> program >> grandchild;
    ASSERT_GT(program, 0);
    ASSERT_GT(grandchild, 0);
    // Neither process is a child of this test, so it cannot wait for them, and whoever adopted
    // them may leave a zombie; that counts as ended too. The 30 second bound is well short of the
    // 120 second sleep.
    const auto ended = [](pid_t pid) {
      return testing::eventually(
          [&] {
            return ::kill(pid, 0) != 0 ||
                   read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
                       std::string::npos;
          },
          30s);
    };
    if (guarded) {
      EXPECT_TRUE(ended(program));
      EXPECT_TRUE(ended(grandchild));
    } else {
      // With no guard and the starter dead, nothing has ended these two. The negative pid in the
      // clean-up addresses the process group that the shell leads, so the sleep goes as well.
      EXPECT_EQ(::kill(program, 0), 0);
      EXPECT_EQ(::kill(grandchild, 0), 0);
      ::kill(-program, SIGKILL);
    }
  }
}

// A guard that cannot start is a failure to start the program, which then does not run.
TEST(ChildProcess, AGroupGuardThatCannotStartIsAnError) {
  const TempDir dir("vx-child");
  ChildOptions options;
  // The folder is empty, so this path names no file and starting the guard fails with ENOENT.
  options.group_guard = dir / "no-guard";
  auto r = sh("touch '" + (dir / "ran").string() + "'", options);
  ASSERT_FALSE(r.ok());
  // The message names the guard and its path, which tells this failure apart from a program that
  // itself cannot start.
  EXPECT_EQ(r.error(), "group guard " + (dir / "no-guard").string() + ": " +
                           std::system_category().message(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  const TempDir dir("vx-child");
  // Left without execute permission, which is what yields EACCES in the third case.
  write_bytes(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  write_bytes(dir / "bad-interpreter", "#!/nonexistent/sh\nexit 0\n");
  // This script may be executed, but the interpreter in its first line does not exist. The system
  // then reports ENOENT although the script itself is there.
  fs::permissions(dir / "bad-interpreter", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"vx-no-such-program-anywhere"}, std::system_category().message(ENOENT)},
      {{(dir / "missing").string()}, std::system_category().message(ENOENT)},
      {{(dir / "not-executable").string()}, std::system_category().message(EACCES)},
      {{(dir / "bad-interpreter").string()}, std::system_category().message(ENOENT)},
      {{dir.path().string()}, std::system_category().message(EACCES)},
      {{}, "no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    auto r = run_child(c.argv);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Gone from the process table: reaped, not left a zombie.
bool process_reaped(pid_t pid) {
  // Polls for about five seconds. A zombie keeps its /proc entry, so unlike `process_ended` this
  // succeeds only once something has waited for the process.
  for (int i = 0; i < 250; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(StartDetached, ReturnsAtTheFirstLineInASessionOfItsOwn) {
  const TempDir dir("vx-child");
  const fs::path flag = dir / "flag";
  DetachedOptions options;
  options.first_line_within = 10s;
  // The path travels as a variable, so the script needs no quoting around it.
  options.env = {{"VX_FLAG", flag.string()}};
  // Says it is ready, lets go of the pipe, and goes on until the flag appears.
  const auto begun = std::chrono::steady_clock::now();
  auto started = start_detached(
      {"/bin/sh", "-c",
       "echo ready; exec >/dev/null; while [ ! -e \"$VX_FLAG\" ]; do sleep 0.05; done; exit 3"},
      options);
  ASSERT_TRUE(started.ok()) << started.error();
  // Half of `first_line_within`, so the call must have returned on the line and not at its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(started->first_line, "ready");
  EXPECT_FALSE(started->timed_out);
  // A process whose session id equals its own pid leads that session, so it is detached from the
  // test's session.
  EXPECT_EQ(::getsid(started->pid), started->pid);
  EXPECT_EQ(::kill(started->pid, 0), 0) << "still running after the call";
  write_bytes(flag, "");
  // The flag lets the script exit. The test never waits for this pid itself, so the reaping has to
  // come from the code that started it.
  EXPECT_TRUE(process_reaped(started->pid));

  struct Case {
    std::string script;
    std::string line;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"printf partial", "partial", false},  // ended without a line feed
      {"exec >&-; sleep 5", "", false},      // closed its output
      {"sleep 5", "", true},                 // said nothing in time
  };
  // Short, as the silent script sits it out in full. The first two end their output sooner and
  // must not count as timed out.
  options.first_line_within = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = start_detached({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->first_line, c.line);
    EXPECT_EQ(r->timed_out, c.timed_out);
    ::kill(r->pid, SIGKILL);
    EXPECT_TRUE(process_reaped(r->pid));
  }

  // Without a captured output the call does not wait at all.
  auto quiet = start_detached({"/bin/sh", "-c", "echo not awaited; sleep 5"});
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(quiet->first_line, "");
  ::kill(quiet->pid, SIGKILL);
  EXPECT_TRUE(process_reaped(quiet->pid));

  const auto missing = start_detached({"vx-no-such-program-anywhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::system_category().message(ENOENT));
  EXPECT_FALSE(start_detached({}).ok());
  DetachedOptions capture_errors;
  // Only standard output can be read back from a detached start, so capturing standard error is
  // refused.
  capture_errors.stderr_to = ChildOutput::Capture;
  EXPECT_FALSE(start_detached({"/bin/true"}, capture_errors).ok());
}

// With exit_within the call reports how a quick program ended, and leaves a slow one running.
TEST(StartDetached, ReportsAnEndWithinItsBound) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"sleep 30", std::nullopt, std::nullopt},  // still running: not waited for
  };
  DetachedOptions options;
  // Long enough for the quick scripts to end and far shorter than the sleep, which must come back
  // with neither an exit code nor a signal.
  options.exit_within = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = start_detached({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    // Only a program still running is killed here. One reported as ended may be reaped already,
    // and its pid could then belong to another process.
    if (!r->ended()) {
      EXPECT_EQ(::kill(r->pid, 0), 0) << "left running";
      ::kill(r->pid, SIGKILL);
    }
    EXPECT_TRUE(process_reaped(r->pid));
  }
}

// Run in a child of the test: with no descriptor left for the pipes, the run fails as a value
// instead of starting something half connected.
[[noreturn]] void run_without_descriptors() {
  // A limit of zero stops new descriptors from being opened but leaves the open ones usable, so
  // the error can still be written to standard error.
  rlimit none{};
  ::setrlimit(RLIMIT_NOFILE, &none);
  auto r = sh("echo hi");
  if (!r.ok()) std::fputs(r.error().c_str(), stderr);
  // Exit code 0 stands for the expected failure, and 1 means that the run went through after all.
  std::_Exit(r.ok() ? 1 : 0);
}

// A descriptor this process holds without close-on-exec (as the server library's listening
// sockets are) never reaches a program it starts.
TEST(ChildProcess, ProgramsGetOnlyTheStandardStreams) {
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD picks the lowest free number from 57 up and leaves close-on-exec off, so a plain fork
  // and exec would hand the descriptor on.
  const int held = ::fcntl(opened, F_DUPFD, 57);
  ::close(opened);
  ASSERT_GE(held, 57);
  // /proc/self/fd lists the descriptors of the process that looks, so the test succeeds only if
  // this number is not open there.
  const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(held);
  auto run = run_child({"/bin/sh", "-c", probe});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << "the run program held descriptor " << held;

  DetachedOptions options;
  options.first_line_within = 10s;
  // One of the two words is printed in either case, so a leak shows up as "open" and not as a
  // missing line.
  auto started = start_detached({"/bin/sh", "-c", probe + " && echo closed || echo open"}, options);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->first_line, "closed");
  EXPECT_TRUE(process_reaped(started->pid));
  ::close(held);
}

TEST(ChildProcess, SetUpFailureIsAnError) {
  // The anchored pattern also checks that nothing but this message was written to standard error.
  EXPECT_EXIT(run_without_descriptors(), ::testing::ExitedWithCode(0),
              "^pipe: Too many open files$");
}

TEST(ChildProcess, WorkingFolderAndEnvironment) {
  const TempDir dir("vx-child");
  fs::create_directory(dir / "work");
  ChildOptions options;
  options.working_dir = dir / "work";
  // The quote mark in the value shows that variables are passed as they are, without going through
  // shell syntax. HOME replaces an inherited variable, while the other is new.
  options.env = {{"VX_CHILD_ADDED", "it's here"}, {"HOME", dir.path().string()}};
  ::setenv("VX_CHILD_INHERITED", "kept", 1);
  auto r =
      sh("pwd; printf '%s|%s|%s' \"$VX_CHILD_ADDED\" \"$HOME\" \"$VX_CHILD_INHERITED\"", options);
  ::unsetenv("VX_CHILD_INHERITED");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, (dir / "work").string() + "\nit's here|" + dir.path().string() + "|kept");

  // The replaced variable appears once.
  auto count = sh("env | grep -c '^HOME='", options);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(count->out, "1\n");

  // Only the variables given.
  options.inherit_env = false;
  options.env = {{"VX_ONLY", "1"}};
  // Run directly and not through `sh`, because a shell may add variables such as PWD to the
  // environment it passes on.
  auto alone = run_child({"/usr/bin/env"}, options);
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_EQ(alone->out, "VX_ONLY=1\n");

  options.working_dir = dir / "missing";
  auto missing = sh("pwd", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();

  options.working_dir.clear();
  // Environment entries have the form NAME=value, so a name holding '=' could not be told from a
  // shorter name, and it is refused.
  options.env = {{"BAD=NAME", "x"}};
  EXPECT_FALSE(sh("true", options).ok());
}

TEST(FindProgram, OnlyAbsoluteFoldersAndExecutableFiles) {
  const TempDir dir("vx-child");
  // Each folder holds one kind of "tool": not executable, a folder, and two that can run. Having
  // two good ones lets the first search show that the earlier folder wins.
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directory(dir / sub);
  write_bytes(dir / "a" / "tool", "not executable");
  fs::create_directory(dir / "b" / "tool");  // a folder of that name
  write_bytes(dir / "c" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
  write_bytes(dir / "d" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "d" / "tool", fs::perms::owner_all);

  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                    d = (dir / "d").string();
  EXPECT_EQ(find_program("tool", a + ":" + b + ":" + c + ":" + d), dir / "c" / "tool");
  // The empty entry between the colons, which shells take for the current folder, is passed over
  // and the search goes on to the next one.
  EXPECT_EQ(find_program("tool", a + "::" + d), dir / "d" / "tool");
  EXPECT_EQ(find_program("tool", a + ":" + b), std::nullopt);
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  // A name with a slash is not searched for, even though c/tool exists below the given folder.
  EXPECT_EQ(find_program("c/tool", dir.path().string()), std::nullopt);

  // A relative entry is skipped even when it names the folder this process is in.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back below. The checks between
  // are EXPECTs, which carry on after a failure and so reach that line.
  fs::current_path(dir / "c");
  EXPECT_EQ(find_program("tool", ".:"), std::nullopt);
  EXPECT_EQ(find_program("tool", "../c"), std::nullopt);
  fs::current_path(cwd);

  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), fs::path("/bin/sh"));
}

}  // namespace
}  // namespace vantrope
