// Runs a program the way the tests run the real tools: found on PATH, started with an argument
// vector (never a shell), its output captured, and killed when it outruns its time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vantrope/support/child_process.hpp"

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
  ChildOptions child;
  child.timeout = options.timeout;
  // Large enough for any tool's report on a test document.
  child.output_cap = std::size_t{256} << 20;
  switch (options.output) {
    case Output::Stdout:
      child.stderr_to = ChildOutput::Inherit;
      break;
    case Output::Both:
      child.stderr_to = ChildOutput::IntoStdout;
      break;
    case Output::None:
      child.stdout_to = ChildOutput::Discard;
      child.stderr_to = ChildOutput::Discard;
      break;
  }
  RunResult result;
  auto run = run_child(args, child);
  if (!run.ok()) return result;
  if (run->exit_code && !run->timed_out) result.status = *run->exit_code;
  result.timed_out = run->timed_out;
  result.out = std::move(run->out);
  return result;
}

}  // namespace vantrope::testing
