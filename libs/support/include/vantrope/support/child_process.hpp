// Running another program: started with an argument vector (never a shell), in a process group
// of its own so that a time-out ends everything it started, with its output captured up to a
// limit. Failing to start it is an error value; how it ended is part of the result.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrope/support/result.hpp"

namespace vantrope {

// Where one of the program's output streams goes.
enum class ChildOutput {
  Capture,     // into the result, up to `ChildOptions::output_cap` bytes
  Discard,     // /dev/null
  Inherit,     // this process's own stream
  IntoStdout,  // standard error only: wherever standard output goes, interleaved with it
  File,        // appended to `ChildOptions::output_file`, which is made (0600) when missing
};

struct ChildOptions {
  // After this long the whole group is killed and the result says so.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // Bytes kept per captured stream; the rest is read and dropped, so the program never blocks.
  std::size_t output_cap = std::size_t{1} << 20;
  ChildOutput stdout_to = ChildOutput::Capture;
  ChildOutput stderr_to = ChildOutput::Capture;
  // The file of ChildOutput::File, for either stream.
  std::filesystem::path output_file;
  // Standard input is read from this file; empty for /dev/null.
  std::filesystem::path input_file;
  // The program's working folder; empty for this process's.
  std::filesystem::path working_dir;
  // Variables set for the program on top of this process's environment (a name given here
  // replaces the inherited one).
  std::vector<std::pair<std::string, std::string>> env;
  // False: the program gets the variables of `env` alone.
  bool inherit_env = true;
  // When the program exits, also kill what it left running in its group. Off for programs
  // that hand work to a process meant to outlive them.
  bool end_group_on_exit = false;
  // Set: once it turns true, the group is killed as at the time-out (looked at every 50 ms).
  const std::atomic<bool>* cancel = nullptr;
  // Set: the group guard program (kGroupGuardProgram), which then leads the program's group and
  // kills the whole group once this process has ended, however it ends: what the program started
  // cannot outlive this process, as it could when this one is killed. Empty: no guard.
  std::filesystem::path group_guard;
};

struct ChildExit {
  std::optional<int> exit_code;  // set when the program exited by itself
  std::optional<int> signal;     // set when a signal ended it (SIGKILL after a time-out)
  bool timed_out = false;
  std::string out;  // standard output (with standard error when that goes IntoStdout)
  std::string err;
  bool out_truncated = false;  // more than `output_cap` bytes were written
  bool err_truncated = false;

  bool succeeded() const { return exit_code == 0; }
};

// Runs argv[0] (looked up on PATH when it has no "/") with `argv` and waits for it, at most
// `options.timeout`. Signals start at their defaults, unblocked.
// Once the program has exited, output still arriving from what it started is not awaited.
// The error is the system's text when the program cannot be started (such as
// "No such file or directory"), or names the set-up step that failed.
Result<ChildExit> run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// How start_detached starts a program.
struct DetachedOptions {
  // Above zero: standard output is a pipe, and the call waits this long at most for the
  // program's first line, then closes the pipe (the program must write nothing more there).
  // Zero: standard output is /dev/null and the call does not wait.
  std::chrono::milliseconds first_line_within{0};
  // Above zero: the call then waits this long at most for the program to end and reports how
  // it ended; one still running after that is left to run. For a program that hands its work
  // on and ends, whose exit status says whether that worked.
  std::chrono::milliseconds exit_within{0};
  // Discard, Inherit or File (appended to `output_file`).
  ChildOutput stderr_to = ChildOutput::Discard;
  std::filesystem::path output_file;
  // As for run_child.
  std::vector<std::pair<std::string, std::string>> env;
  bool inherit_env = true;
  std::filesystem::path working_dir;
};

// A program started without waiting for it (a viewer, a helper that ends by itself).
struct Detached {
  pid_t pid = -1;
  // What the program wrote before its first line feed (which is not included), before it
  // closed standard output or ended, or before the time-out.
  std::string first_line;
  bool timed_out = false;  // no line feed, end of output or exit came in time
  // With `exit_within`: how the program ended, when it did within that time.
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool ended() const { return exit_code || signal; }
};

// Starts argv[0] (looked up on PATH when it has no "/") in a session of its own, so that it
// outlives this process and the signals of its terminal, with standard input on /dev/null, and
// returns without waiting for it to end; a thread of this process reaps it when it exits.
// Fails only when the program cannot be started (the system's text) or set up.
Result<Detached> start_detached(const std::vector<std::string>& argv,
                                const DetachedOptions& options = {});

// The group guard's name, installed beside the programs that use it.
inline constexpr std::string_view kGroupGuardProgram = "vantrope-group-guard";

// The group guard in the folder of the running executable, when it is there.
std::optional<std::filesystem::path> group_guard_beside_executable();

// The first executable regular file called `name` in the folders of `search_path` (PATH when
// unset). Relative folders are skipped: they would let a program planted in whatever folder
// this process runs from stand in for the one meant.
std::optional<std::filesystem::path> find_program(
    std::string_view name, std::optional<std::string_view> search_path = std::nullopt);

}  // namespace vantrope
