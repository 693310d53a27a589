// The whole program ending in the middle of an Office seal: vantrope itself, in embedded mode on a
// fresh data folder, seals a long DOCX through the real LibreOffice it keeps, and is ended while
// LibreOffice holds the document's text, by SIGTERM (as a logout does) or by SIGKILL. No copy of
// the document may outlive it: neither the conversion's folder, nor LibreOffice's temporary files,
// nor anything in the temporary folder; what a killed program could not remove, its next start
// does, the seal's empty document folder included.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell_session.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/office_seal_leftovers.hpp"
#include "vantrope/testing/tools.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace shell_session;
using namespace std::chrono_literals;
using vantrope::testing::entries_named;
using vantrope::testing::holds_report;
using vantrope::testing::long_report;
using vantrope::testing::processes_naming;

// Waits for the broker, then analyses the DOCX at `path` (which starts LibreOffice) and seals it.
json seal_docx(const fs::path& path) {
  return eval(
      "for (let i = 0; i < 600; ++i) {"
      "  try { await window.vantrope.invoke('bootstrap_info'); break; }"
      "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
      "  await new Promise(r => setTimeout(r, 100)); }\n"
      "const path = " +
      json(path.string()).dump() +
      ";"
      "await window.vantrope.invoke('analyze_document', {path});"
      "const s = await window.vantrope.invoke('seal_document', {path, label: 'Report',"
      " mode: 'full', selections: [],"
      " policy: {human_view_allowed: true, ai_allowed: false, post_ai_state: 'LOCKED',"
      "   capture_guard: false},"
      " share: {access_hours: 72, max_views: 0, max_devices: 1, code_hours: 168}});"
      "return s.render_fidelity;");
}

const json kWaitForBroker = eval(
    "for (let i = 0; i < 600; ++i) {"
    "  try { await window.vantrope.invoke('bootstrap_info'); return 'ready'; }"
    "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
    "  await new Promise(r => setTimeout(r, 100)); }\n"
    "return 'not ready';");

template <typename Test>
bool within(std::chrono::seconds bound, Test test) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!test()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ConversionAtExit : public ShellSession {
 protected:
  void SetUp() override {
    ShellSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!find_program("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
    testing::write_bytes(data_ / "config.json", R"({"server_mode": "embedded"})");
    fs::create_directories(temp_);
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& display) override {
    auto vars = ShellSession::env(display);
    vars.emplace_back("TMPDIR", temp_.string());
    vars.emplace_back("GTK_MODULES", VX_SHELL_STEPS_MODULE);
    return vars;
  }

  // Starts the program on `steps` and, once the seal's conversion has made its copy of the
  // document and LibreOffice holds a temporary copy of the document's text, sends it `signal`;
  // then waits for its end.
  void end_during_the_seal(int signal) {
    const fs::path report = home / "Report.docx";
    testing::write_bytes(report, as_text(long_report()));
    testing::write_bytes(home / "steps.json", json::array({seal_docx(report)}).dump());
    DetachedOptions options;
    options.env = env(display_name);
    options.env.emplace_back("VX_SHELL_STEPS", (home / "steps.json").string());
    auto program = start_detached({VX_SHELL_PROGRAM}, options);
    ASSERT_TRUE(program.ok()) << program.error();
    const bool converting = within(240s, [&] {
      return !entries_named(home.path(), "source.docx").empty() &&
             holds_report(data_ / "office/tmp");
    });
    ::kill(program->pid, signal);
    ASSERT_TRUE(converting) << "the seal's conversion did not start";
    // start_detached's thread reaps it once it has ended.
    ASSERT_TRUE(within(60s, [&] { return ::kill(program->pid, 0) != 0; }));
  }

  // Nothing of the document is left: no conversion folder, no temporary file of LibreOffice's,
  // nothing in the temporary folder, and no LibreOffice of the profile running.
  void expect_no_copy_left() {
    EXPECT_TRUE(entries_named(data_, "vantrope-convert-").empty());
    EXPECT_TRUE(entries_named(data_, "source.").empty());
    EXPECT_FALSE(fs::exists(data_ / "office/tmp"));
    expect_temp_folder_clean();
    EXPECT_TRUE(processes_naming((data_ / "office").string()).empty());
  }

  // The program's temporary folder holds no conversion folder and no file of LibreOffice's.
  void expect_temp_folder_clean() {
    EXPECT_TRUE(entries_named(temp_, "vantrope-convert-").empty());
    EXPECT_TRUE(entries_named(temp_, "lu").empty());
  }

  fs::path data_ = home / "data/Vantrope";
  fs::path temp_ = home / "tmp";
};

// Ended as a logout ends it, the program removes what its conversion made before it exits.
TEST_F(ConversionAtExit, SigtermDuringAnOfficeSealLeavesNoCopy) {
  end_during_the_seal(SIGTERM);
  if (HasFatalFailure()) return;
  expect_no_copy_left();
}

// Killed outright, the program can remove nothing: its LibreOffice's worker removes
// LibreOffice's temporary files, and the next start removes the conversion's folder.
TEST_F(ConversionAtExit, SigkillDuringAnOfficeSealLeavesNoCopyAfterTheNextStart) {
  end_during_the_seal(SIGKILL);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(within(30s, [&] { return processes_naming((data_ / "office").string()).empty(); }));
  EXPECT_TRUE(within(30s, [&] { return !fs::exists(data_ / "office/tmp"); }));
  expect_temp_folder_clean();
  // The seal had made its document's folder, and written nothing into it yet.
  EXPECT_FALSE(entries_named(data_ / "packages", "doc_").empty());

  const Outcome next = run(json::array({kWaitForBroker, {{"close", true}}}), {}, {},
                           VX_SHELL_PROGRAM, std::chrono::seconds(120));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(step(next, 0)["value"], "ready") << step(next, 0);
  expect_no_copy_left();
  EXPECT_TRUE(entries_named(data_ / "packages", "doc_").empty());
}

}  // namespace
}  // namespace vantrope::desktop
