// One program per user and data folder, against the real cloud server: vantrope itself on a
// session bus of the test's own (where its keyring answers too), in remote mode, driven through
// its page by the GTK module vx_shell_steps. A package opened while the window shows a document
// goes to that window, whose view stays open at the server; a program killed with a view open
// has that view closed by its next start. A start while the program ends runs itself, with its
// package and, once the other has ended, the data folder's lock; a start on another data folder
// runs its own program; one that finds the program stopped tells the user within the bound; the
// packages after the first are refused with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell_session.hpp"
#include "vantrope/testing/eventually.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/server_process.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace shell_session;

constexpr std::string_view kLeftoverLine = "이전 실행에서 남은 열람 세션 1건을 정리했습니다";

// Waits for the broker (the device registered with the cloud server), then runs `body`.
json when_ready(const std::string& body) {
  return eval(
      "for (let i = 0; i < 300; ++i) {"
      "  try { await window.vantrope.invoke('bootstrap_info'); break; }"
      "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
      "  await new Promise(r => setTimeout(r, 100)); }\n" +
      body);
}

// Seals the source and opens the package in the page's secure viewer, as the documents page
// does; the answer names the document and its package.
json seal_and_view(const fs::path& source) {
  return when_ready(
      "const s = await window.vantrope.invoke('seal_document', {path: " +
      json(source.string()).dump() +
      ", label: 'Field report', mode: 'full', selections: [],"
      " policy: {human_view_allowed: true, ai_allowed: false,"
      "   post_ai_state: 'LOCKED', capture_guard: false},"
      " share: {access_hours: 72, max_views: 0, max_devices: 1, code_hours: 168}});"
      " window.sealed = s;"
      " await openSecureView({document_id: s.document_id, label: 'Field report'});"
      " return {document_id: s.document_id, package: s.package_path, viewer: svIsOpen()};");
}

// Waits until the activation dialog offers the start-up package; answers whether it shows and
// the start-up package's path.
json offered() {
  return eval(
      "const showing = (pkg) => !$('#activation-modal').classList.contains('hidden') &&"
      "  activationTarget !== null && !!pkg && activationTarget.path === pkg.path;"
      " for (let i = 0; i < 1200; ++i) {"
      "  if (showing(await window.vantrope.invoke('get_startup_package'))) break;"
      "  await new Promise(r => setTimeout(r, 100)); }"
      " const pkg = await window.vantrope.invoke('get_startup_package');"
      " return {shown: showing(pkg), path: pkg && pkg.path};");
}

class SingleInstance : public ShellSession {
 protected:
  void SetUp() override {
    ShellSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cloud_ = std::make_unique<testing::ServerProcess>(
        VX_CLOUD_SERVER_PROGRAM, std::vector<std::string>{"--folder", (home / "cloud").string()});
    ASSERT_TRUE(cloud_->port().has_value()) << cloud_->error_output();
    testing::write_bytes(data() / "config.json",
                         json{{"server_mode", "remote"}, {"remote_base_url", VX_CLOUD_URL}}.dump());
    source_ = home / "Field report.pdf";
    testing::write_bytes(
        source_, test_pdf::document({test_pdf::page(
                     "0 0 612 792", test_pdf::text_content({{72, 700, 24, "Field report"}}))}));
  }

  static std::string own(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }

  // The test program's session bus, where its keyring answers.
  std::vector<std::pair<std::string, std::string>> env(const std::string& display) override {
    auto vars = ShellSession::env(display);
    for (auto& [name, value] : vars)
      if (name == "DBUS_SESSION_BUS_ADDRESS") value = own("DBUS_SESSION_BUS_ADDRESS");
    vars.emplace_back("XDG_RUNTIME_DIR", own("XDG_RUNTIME_DIR"));
    vars.emplace_back("GSETTINGS_BACKEND", "memory");
    vars.emplace_back("COMPUTERNAME", "desk-a");
    if (data_home)
      for (auto& [name, value] : vars)
        if (name == "XDG_DATA_HOME") value = data_home->string();
    return vars;
  }

  Outcome run_steps(const json& steps, std::vector<std::string> args = {}) {
    const Outcome r = run(steps, std::move(args), {{"GTK_MODULES", VX_SHELL_STEPS_MODULE}},
                          VX_SHELL_PROGRAM, std::chrono::seconds(180));
    for (const auto& line : r.lines) std::cout << line.dump() << "\n";
    return r;
  }

  fs::path data() const { return home / "data/Vantrope"; }

  std::vector<std::string> active_sessions() const {
    const json ids =
        json::parse(testing::read_text(data() / "active-sessions.json"), nullptr, false);
    return ids.is_array() ? ids.get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  // A package as the seal writes it, under `name` in the home folder.
  std::string package_named(const std::string& name) const {
    fs::copy_file(
        fs::path(VX_SOURCE_DIR) / "libs/seal-core/fuzz/corpus/package/full_document.vxseal",
        home / name);
    return (home / name).string();
  }

  // The process id that a program's pid step wrote, once it has.
  std::optional<pid_t> pid_from(const fs::path& file) const {
    if (!testing::eventually([&] { return fs::exists(file); }, std::chrono::seconds(150)))
      return std::nullopt;
    return static_cast<pid_t>(std::stol(testing::read_text(file)));
  }

  // Whether some process holds the data folder's lock.
  bool run_lock_held() const {
    const int fd = ::open((data() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // Set for the starts that follow: their data home instead of the test's own.
  std::optional<fs::path> data_home;
  std::unique_ptr<testing::ServerProcess> cloud_;
  fs::path source_;
};

TEST_F(SingleInstance, ASecondStartHandsItsPackageToTheRunningWindow) {
  // The window seals the document and shows it; meanwhile the package is opened again, as a
  // double-click does, by a second start with the package's path.
  Outcome first;
  std::thread window([&] {
    first = run_steps(json::array(
        {seal_and_view(source_),
         // The package comes to this window: its activation dialog, over the open viewer.
         eval("for (let i = 0; i < 1200 && $('#activation-modal').classList.contains('hidden');"
              "     ++i) await new Promise(r => setTimeout(r, 100));"
              " const box = $('#activation-modal .modal').getBoundingClientRect();"
              " const top = document.elementFromPoint(box.left + box.width / 2,"
              "                                       box.top + box.height / 2);"
              " return {shown: !$('#activation-modal').classList.contains('hidden'),"
              "   file: $('#activation-file').textContent, viewer: svIsOpen(),"
              "   on_top: $('#activation-modal').contains(top)};"),
         {{"shot", (home / "handed.png").string()}},
         // The view is still open at the server: the document refuses a second one.
         eval("try { await window.vantrope.invoke('open_secure_view',"
              "   {document_id: window.sealed.document_id}); return 'opened'; }"
              " catch (e) { return String(e); }"),
         {{"close", true}}}));
  });

  // Once the view is open, a second start with the package.
  const bool viewing =
      testing::eventually([&] { return active_sessions().size() == 1; }, std::chrono::seconds(150));
  fs::path package;
  for (const auto& entry : fs::directory_iterator(home.path()))
    if (entry.path().extension() == ".vxseal") package = entry.path();
  // No assertion before the window's thread is joined.
  Result<ChildExit> second = err(std::string("no view was opened"));
  if (viewing && !package.empty()) {
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = env(display_name);
    options.end_group_on_exit = true;
    second = run_child({VX_SHELL_PROGRAM, package.string()}, options);
  }
  window.join();
  ASSERT_TRUE(second.ok()) << second.error() << first.err;
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(second->err.find(kLeftoverLine), std::string::npos) << second->err;

  ASSERT_EQ(first.status, 0) << first.err;
  const json sealed = step(first, 0)["value"];
  ASSERT_TRUE(sealed["document_id"].is_string()) << step(first, 0);
  EXPECT_EQ(sealed["viewer"], true);
  const json offered = step(first, 1)["value"];
  EXPECT_EQ(offered["shown"], true) << step(first, 1);
  EXPECT_EQ(offered["file"], "Field report.pdf · " + sealed["document_id"].get<std::string>());
  EXPECT_EQ(offered["viewer"], true);
  EXPECT_EQ(offered["on_top"], true);
  keep_shot(home / "handed.png", "single-instance-handed.png");
  EXPECT_EQ(step(first, 3)["value"], "다른 세션이 열려 있습니다.") << step(first, 3);
  // The window's own close closed the view.
  EXPECT_TRUE(active_sessions().empty());
}

TEST_F(SingleInstance, AProgramKilledWithAViewOpenHasItClosedAtItsNextStart) {
  const Outcome killed = run_steps(json::array({seal_and_view(source_), {{"kill", true}}}));
  ASSERT_TRUE(step(killed, 0)["value"].contains("document_id")) << step(killed, 0) << killed.err;
  EXPECT_EQ(step(killed, 1)["killed"], true);
  ASSERT_EQ(active_sessions().size(), 1u);
  const std::string document_id = step(killed, 0)["value"]["document_id"];

  const Outcome next = run_steps(json::array(
      {when_ready("const v = await window.vantrope.invoke('open_secure_view', {document_id: " +
                  json(document_id).dump() +
                  "}); return await window.vantrope.invoke('close_secure_view',"
                  " {view_token: v.view_token});"),
       {{"close", true}}}));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find(kLeftoverLine), std::string::npos) << next.err;
  EXPECT_EQ(step(next, 0)["value"]["ok"], true) << step(next, 0);
  EXPECT_TRUE(active_sessions().empty());
}

// The running program is sent SIGTERM and at once the package is opened again: the start finds
// the program ending (it answers so, or has given its name up already) and runs itself, showing
// the package; the lock on the data folder is its own once the other has ended. A program keeps
// running after its last step until the test ends it.
TEST_F(SingleInstance, AStartWhileTheProgramEndsRunsItselfWithItsPackage) {
  const std::string package = package_named("받은 문서.vxseal");
  Outcome first, second;
  std::thread running([&] {
    first = run_steps(
        json::array({when_ready("return true;"), {{"pid", (home / "first.pid").string()}}}));
  });
  const std::optional<pid_t> first_pid = pid_from(home / "first.pid");
  if (first_pid) ::kill(*first_pid, SIGTERM);
  std::thread next([&] {
    if (first_pid)
      second =
          run_steps(json::array({offered(), {{"pid", (home / "second.pid").string()}}}), {package});
  });
  running.join();
  const std::optional<pid_t> second_pid = first_pid ? pid_from(home / "second.pid") : std::nullopt;
  // The first has ended: the lock that someone holds is the second's.
  const bool locked =
      second_pid && testing::eventually([&] { return run_lock_held(); }, std::chrono::seconds(60));
  if (second_pid) ::kill(*second_pid, SIGTERM);
  next.join();

  ASSERT_TRUE(first_pid.has_value()) << first.err;
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(step(second, 0)["value"], (json{{"path", package}, {"shown", true}})) << second.err;
  EXPECT_TRUE(locked);
}

// A package handed over just before the program ends is not lost. The page of the running
// program is kept from showing it (its own handler of the event held back, as a slow page's
// is) and the program ends at once, by SIGTERM or by its window's close: the start that handed
// the package over is told that the program is ending, not that it was taken, and runs itself,
// showing the package.
TEST_F(SingleInstance, AHandOverJustBeforeTheEndOpensItsPackage) {
  for (const char* end : {"terminate", "close"}) {
    SCOPED_TRACE(end);
    const std::string package = package_named(std::string("끝나기 직전 ") + end + ".vxseal");
    const fs::path pid_file = home / (std::string(end) + ".pid");
    Outcome first;
    std::thread running([&] {
      first =
          run_steps(json::array({when_ready("window.handedOver = new Promise((resolve) =>"
                                            "  window.addEventListener('vantrope-package', (e) => {"
                                            "    e.stopImmediatePropagation(); resolve(); },"
                                            "    {capture: true, once: true}));"
                                            " return true;"),
                                 {{"pid", pid_file.string()}},
                                 eval("await window.handedOver; return 'handed';"),
                                 {{end, true}}}));
    });
    const std::optional<pid_t> first_pid = pid_from(pid_file);
    Outcome second;
    if (first_pid) second = run_steps(json::array({offered(), {{"close", true}}}), {package});
    running.join();
    ASSERT_TRUE(first_pid.has_value()) << first.err;
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(step(first, 2)["value"], "handed") << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(step(second, 0)["value"], (json{{"path", package}, {"shown", true}})) << second.err;
  }
}

// A start that gave up on a stopped program (the bound passed, the user told) is not acted on
// when the program resumes: its package is never offered, while the package of a start after it
// is.
TEST_F(SingleInstance, AStartThatGaveUpIsNotActedOnWhenTheProgramResumes) {
  const std::string given_up = package_named("포기한 시작.vxseal");
  const std::string later = package_named("다음 시작.vxseal");
  Outcome first;
  std::thread running([&] {
    first = run_steps(json::array(
        {when_ready("window.offers = 0;"
                    " window.addEventListener('vantrope-package', () => { window.offers += 1; },"
                    "   {capture: true});"
                    " return true;"),
         {{"pid", (home / "first.pid").string()}},
         eval("for (let i = 0; i < 1800 && (activationTarget === null ||"
              "     $('#activation-modal').classList.contains('hidden')); ++i)"
              "  await new Promise(r => setTimeout(r, 100));"
              " return {offers: window.offers, path: activationTarget && "
              "activationTarget.path};")}));
  });
  const std::optional<pid_t> first_pid = pid_from(home / "first.pid");
  Outcome second;
  Result<ChildExit> third = err(std::string("the first start did not come up"));
  if (first_pid) {
    ::kill(*first_pid, SIGSTOP);
    second = run_steps(json::array({{{"question", "accept"}}}), {given_up});
    ::kill(*first_pid, SIGCONT);
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = env(display_name);
    options.end_group_on_exit = true;
    third = run_child({VX_SHELL_PROGRAM, later}, options);
    // Once that start has heard that its package was taken.
    ::kill(*first_pid, SIGTERM);
  }
  running.join();
  ASSERT_TRUE(first_pid.has_value()) << first.err;
  EXPECT_EQ(second.status, 101) << second.err;
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third->exit_code, 0) << third->err;
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(step(first, 2)["value"], (json{{"offers", 1}, {"path", later}})) << first.err;
}

// Another data folder is another profile: a start there with a package runs its own program
// beside the running one, whose package it does not take.
TEST_F(SingleInstance, AStartWithAnotherDataFolderRunsItsOwnProgram) {
  const std::string package = package_named("다른 프로필.vxseal");
  Outcome first;
  std::thread running([&] {
    first = run_steps(
        json::array({when_ready("return true;"), {{"pid", (home / "first.pid").string()}}}));
  });
  const std::optional<pid_t> first_pid = pid_from(home / "first.pid");
  Outcome other;
  if (first_pid) {
    data_home = home / "other-data";
    other = run_steps(json::array({offered(), {{"close", true}}}), {package});
    ::kill(*first_pid, SIGTERM);
  }
  running.join();
  ASSERT_TRUE(first_pid.has_value()) << first.err;
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(step(other, 0)["value"], (json{{"path", package}, {"shown", true}})) << other.err;
  EXPECT_TRUE(fs::is_directory(home / "other-data/Vantrope"));
}

constexpr std::chrono::seconds kBound{10};

// A running program that is stopped answers nothing: the start waits no longer than the bound,
// tells the user in a message and ends with the start-up failure's status.
TEST_F(SingleInstance, AStoppedProgramIsWaitedForWithinTheBoundAndTheUserIsTold) {
  const std::string package = package_named("멈춘 창.vxseal");
  Outcome first;
  std::thread running([&] {
    first = run_steps(
        json::array({when_ready("return true;"), {{"pid", (home / "first.pid").string()}}}));
  });
  const std::optional<pid_t> first_pid = pid_from(home / "first.pid");
  Outcome second;
  std::chrono::steady_clock::duration took{};
  if (first_pid) {
    ::kill(*first_pid, SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    second = run_steps(json::array({{{"question", "accept"}}}), {package});
    took = std::chrono::steady_clock::now() - started;
    ::kill(*first_pid, SIGCONT);
    ::kill(*first_pid, SIGTERM);
  }
  running.join();
  ASSERT_TRUE(first_pid.has_value()) << first.err;
  EXPECT_EQ(second.status, 101) << second.err;
  EXPECT_EQ(step(second, 0), (json{{"step", 0},
                                   {"question", "실행 중인 Vantrope가 응답하지 않습니다"},
                                   {"detail", "실행 중인 Vantrope를 닫거나 끝낸 뒤 다시 여세요."}}))
      << second.err;
  EXPECT_NE(second.err.find("Vantrope 실행 실패: 실행 중인 Vantrope가 응답하지 않습니다\n"),
            std::string::npos)
      << second.err;
  // The hand-over's bound is 10 s; the start itself and the answer come on top.
  std::cout << "the start ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after it began\n";
  EXPECT_GT(took, kBound);
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(first.status, 0) << first.err;
}

// One package opens at a time: of the packages given to a start, the first is offered and the
// others are named in a message, whether the start runs itself or hands them to the running
// program. The running program is ended once the later start has heard that its package was
// taken (an end before would send that start to run itself).
TEST_F(SingleInstance, PackagesAfterTheFirstAreRefusedWithAMessage) {
  const std::string a = package_named("a.vxseal"), b = package_named("b.vxseal"),
                    c = package_named("c.vxseal"), d = package_named("d.vxseal");
  Outcome first;
  std::thread running([&] {
    first = run_steps(json::array({{{"question", "accept"}},
                                   offered(),
                                   {{"pid", (home / "first.pid").string()}},
                                   {{"question", "accept"}},
                                   offered()}),
                      {a, b});
  });
  const std::optional<pid_t> first_pid = pid_from(home / "first.pid");
  Result<ChildExit> second = err(std::string("the first start did not come up"));
  if (first_pid) {
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = env(display_name);
    options.end_group_on_exit = true;
    second = run_child({VX_SHELL_PROGRAM, c, d}, options);
    ::kill(*first_pid, SIGTERM);
  }
  running.join();
  ASSERT_TRUE(second.ok()) << second.error() << first.err;
  EXPECT_EQ(second->exit_code, 0) << second->err;
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string refused = "패키지는 한 번에 하나만 열 수 있습니다";
  EXPECT_EQ(step(first, 0),
            (json{{"step", 0}, {"question", refused}, {"detail", "열지 않은 패키지:\nb.vxseal"}}));
  EXPECT_EQ(step(first, 1)["value"], (json{{"path", a}, {"shown", true}}));
  EXPECT_EQ(step(first, 3),
            (json{{"step", 3}, {"question", refused}, {"detail", "열지 않은 패키지:\nd.vxseal"}}));
  EXPECT_EQ(step(first, 4)["value"], (json{{"path", c}, {"shown", true}}));
}

}  // namespace
}  // namespace vantrope::desktop

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }
