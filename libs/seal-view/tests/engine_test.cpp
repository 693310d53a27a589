// Where the engine looks for libpdfium.so, what it reports when it finds none, and the broken
// state. Binding happens once per process, so each scenario runs in a copy of this program
// placed in a folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "test_support.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::view {
namespace {

namespace fs = std::filesystem;

// The binding tests fill a Sandbox with library copies and a copy of the running executable, start
// that copy with a chosen environment, and compare the lines it reports with the expected path or
// error text. One executable plays both parts: when VX_PROBE_OUT is set, the initialiser of
// kIsProbe calls run_probe and exits before gtest starts. What the child does after its first
// report is chosen by further environment variables. The search order has a test of its own, which
// calls pdfium_search_folders directly and needs no child.
const std::string kRealLibrary = VX_BINARY_DIR "/bin/libpdfium.so";
const std::string kFakeLibrary = VX_BINARY_DIR "/libs/seal-view/fake-pdfium/libpdfium.so";

TEST(SearchFolders, OrderAndDuplicates) {
  using P = fs::path;
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    std::optional<P> exe;
    std::vector<P> folders;
  };
  const std::vector<Case> cases = {
      {"variable first, then the executable's folder and every vendor/bin up to the root",
       "/opt/pdfium",
       P("/a/b/app"),
       {"/opt/pdfium", "/a/b", "/a/b/vendor/bin", "/a/vendor/bin", "/vendor/bin"}},
      {"a variable equal to the executable's folder is tried once",
       "/a/b",
       P("/a/b/app"),
       {"/a/b", "/a/b/vendor/bin", "/a/vendor/bin", "/vendor/bin"}},
      {"an empty variable stays, so the path becomes the bare file name",
       "",
       P("/app"),
       {"", "/", "/vendor/bin"}},
      {"no variable", std::nullopt, P("/x/app"), {"/x", "/x/vendor/bin", "/vendor/bin"}},
      {"nothing known", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The lists are compared element by element, so a wrong order, a repeated folder and a missing
    // one all fail here.
    EXPECT_EQ(pdfium_search_folders(c.variable, c.exe), c.folders) << c.name;
  }
}

// Started by the binding tests below, a copy of this program only reports, one line per engine
// acquisition ("ok <library>" or "error <display text>"), and exits before any test runs.
void run_probe(const char* out_path) {
  std::ofstream out(out_path);
  // The result is local to the lambda, so whatever it holds is given up before the next step asks
  // for the engine again.
  const auto report = [&out] {
    auto engine = pdfium_engine();
    if (engine.ok()) {
      out << "ok " << bound_library().value_or("?") << "\n";
    } else {
      out << "error " << engine.error().display() << "\n";
    }
  };
  report();
  if (const char* copy = getenv("VX_PROBE_THEN_COPY")) {
    const std::string spec = copy;  // "from|to"
    const auto bar = spec.find('|');
    // The split is at the first bar, so the source path must not contain one. copy_file refuses to
    // overwrite, so the target folder must exist and hold no library yet.
    fs::copy_file(spec.substr(0, bar), spec.substr(bar + 1));
    report();
  }
  if (const char* remove = getenv("VX_PROBE_THEN_REMOVE")) {
    fs::remove(remove);
    // With the file gone and the variable pointing nowhere, a second search could not find that
    // copy again; an "ok" now has to come from the binding already made.
    setenv("VANTROPE_PDFIUM_DIR", "/nonexistent", 1);
    report();
  }
  if (getenv("VX_PROBE_THEN_THROW") != nullptr) {
    try {
      // The engine must be declared inside the try block: unwinding then destroys it while the
      // exception is in flight, which is the condition the last binding test checks.
      auto engine = pdfium_engine();
      throw std::runtime_error("failure inside a holder of the engine");
    } catch (const std::runtime_error&) {
    }
    report();
  }
}

// Globals in this file are initialised in order of definition, so run_probe must not use those
// further down: kPrefix, for one, is not yet constructed when it runs.
const bool kIsProbe = [] {
  if (const char* out = getenv("VX_PROBE_OUT")) {
    run_probe(out);
    // _Exit skips static destructors and exit handlers. The report is already written, because the
    // stream in run_probe closed when that function returned.
    std::_Exit(0);
  }
  return false;
}();

// Folders are relative to the sandbox root, but the values in "then" reach the child unchanged, so
// tests build them with Sandbox::lib. Designated initialisers must keep the order of these fields.
struct Scenario {
  std::string name;
  std::string exe_at;                                  // folder of the program's copy
  std::vector<std::string> real = {};                  // folders holding our libpdfium.so
  std::vector<std::string> fake = {};                  // folders holding one lacking entry points
  std::optional<std::string> variable = std::nullopt;  // VANTROPE_PDFIUM_DIR, a sandbox folder
  std::string cwd = ".";
  std::vector<std::pair<std::string, std::string>> then = {};  // further steps for the child
};

class Sandbox {
 public:
  // Works on the text alone, so the folder need not exist. Normalising matters because results are
  // compared as strings with the paths the child reports.
  std::string at(const std::string& rel) const { return (root_ / rel).lexically_normal(); }
  std::string lib(const std::string& rel) const { return at(rel) + "/libpdfium.so"; }

  // Runs the scenario's child and returns its report lines.
  std::vector<std::string> run(const Scenario& s) const {
    for (const auto& f : s.real) place(kRealLibrary, f);
    for (const auto& f : s.fake) place(kFakeLibrary, f);
    fs::create_directories(at(s.exe_at));
    fs::create_directories(at(s.cwd));
    const std::string exe = at(s.exe_at) + "/probe";
    // The link leads to the running program, so the child is this same binary, but with the
    // sandbox folder as its executable's folder.
    fs::copy_file("/proc/self/exe", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const std::string report = at("report.txt");

    ChildOptions options;
    options.inherit_env = false;
    // VX_PROBE_OUT is what makes the copy a probe; without it the child would run the tests and
    // start children of its own.
    options.env = {{"VX_PROBE_OUT", report}, {"PATH", "/usr/bin:/bin"}};
    // The folder is not created here, so a scenario naming "empty" points the variable at a folder
    // that does not exist.
    if (s.variable) options.env.emplace_back("VANTROPE_PDFIUM_DIR", at(*s.variable));
    for (const auto& [k, v] : s.then) options.env.emplace_back(k, v);
    options.working_dir = at(s.cwd);
    options.stdout_to = ChildOutput::Discard;
    options.stderr_to = ChildOutput::Inherit;
    // This single line passes a size check for one line, but then fails the comparison of its
    // text.
    if (!run_child({exe}, options).ok()) return {"spawn failed"};
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void place(const std::string& library, const std::string& folder) const {
    fs::create_directories(at(folder));
    fs::copy_file(library, lib(folder));
  }
  vantrope::testing::TempDir root_{"vx-bind"};
};

const std::string kPrefix = "error PDF 렌더 엔진을 초기화할 수 없습니다: ";

TEST(Binding, FindsTheFirstUsableLibraryInOrder) {
  struct Case {
    Scenario scenario;
    std::string found_in;  // folder whose copy must be bound
  };
  const std::vector<Case> cases = {
      {{.name = "the variable's copy wins over the executable's",
        .exe_at = "app",
        .real = {"var", "app"},
        .variable = "var"},
       "var"},
      {{.name = "a variable without the library falls through to the executable's folder",
        .exe_at = "app",
        .real = {"app"},
        .variable = "empty"},
       "app"},
      {{.name = "a library lacking entry points is passed over",
        .exe_at = "app",
        .real = {"app"},
        .fake = {"var"},
        .variable = "var"},
       "app"},
      {{.name = "vendor/bin under an ancestor of the executable's folder",
        .exe_at = "a/b/c",
        .real = {"a/vendor/bin"}},
       "a/vendor/bin"},
  };
  for (const Case& c : cases) {
    // A new sandbox per case: copies left by an earlier one could be found by the next, and
    // placing a library over them would throw.
    Sandbox box;
    const auto lines = box.run(c.scenario);
    ASSERT_EQ(lines.size(), 1u) << c.scenario.name;
    EXPECT_EQ(lines[0], "ok " + box.lib(c.found_in)) << c.scenario.name;
  }
}

// Holds only where neither the system's library search nor a vendor/bin folder above the sandbox
// offers a libpdfium.so; otherwise the first report would be "ok".
TEST(Binding, NoLibraryReportsLastFailureAndSystemSearchThenRetries) {
  Sandbox box;
  const Scenario s{.name = "nothing anywhere",
                   .exe_at = "app",
                   .variable = "empty",
                   .then = {{"VX_PROBE_THEN_COPY", kRealLibrary + "|" + box.lib("app")}}};
  const auto lines = box.run(s);
  ASSERT_EQ(lines.size(), 2u);
  // The last candidate is vendor/bin at the root; only its failure is remembered.
  EXPECT_EQ(lines[0].rfind(kPrefix + "/vendor/bin/libpdfium.so: ", 0), 0u) << lines[0];
  const auto system = lines[0].find(" / system: ");
  ASSERT_NE(system, std::string::npos) << lines[0];
  // The search starts at the system part, since the vendor/bin failure before it may contain the
  // same words.
  EXPECT_NE(lines[0].find("No such file", system), std::string::npos) << lines[0];
  // A library placed after the failure is found by the next call, without a restart.
  EXPECT_EQ(lines[1], "ok " + box.lib("app"));
}

TEST(Binding, CurrentFolderIsNotSearched) {
  Sandbox box;
  const auto lines = box.run({.name = "library only in the current folder",
                              .exe_at = "app",
                              .real = {"here"},
                              .cwd = "here"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kPrefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find(box.at("here")), std::string::npos) << lines[0];
}

TEST(Binding, StaysBoundWhenTheVariableOrFileChanges) {
  Sandbox box;
  const Scenario s{.name = "bound, then the file removed",
                   .exe_at = "app",
                   .real = {"var"},
                   .variable = "var",
                   .then = {{"VX_PROBE_THEN_REMOVE", box.lib("var")}}};
  const auto lines = box.run(s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok " + box.lib("var"));
  EXPECT_EQ(lines[1], "ok " + box.lib("var"));
}

TEST(Binding, FailureInsideAHolderBreaksTheEngineForGood) {
  Sandbox box;
  const Scenario s{.name = "exception while holding the engine",
                   .exe_at = "app",
                   .real = {"app"},
                   .then = {{"VX_PROBE_THEN_THROW", "1"}}};
  const auto lines = box.run(s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ok " + box.lib("app"));
  // The library is still in place and was bound a moment earlier, so this error can only stem from
  // the exception.
  EXPECT_EQ(lines[1], kPrefix + "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace vantrope::view
