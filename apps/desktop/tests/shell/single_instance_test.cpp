// One program per user, against the real cloud server: vantrope itself on a session bus of the
// test's own (where its keyring answers too), in remote mode, driven through its page by the GTK
// module vx_shell_steps. A package opened while the window shows a document goes to that window,
// whose view stays open at the server; a program killed with a view open has that view closed
// by its next start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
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
    return vars;
  }

  Outcome run_steps(const json& steps) {
    const Outcome r = run(steps, {}, {{"GTK_MODULES", VX_SHELL_STEPS_MODULE}}, VX_SHELL_PROGRAM,
                          std::chrono::seconds(180));
    for (const auto& line : r.lines) std::cout << line.dump() << "\n";
    return r;
  }

  fs::path data() const { return home / "data/Vantrope"; }

  std::vector<std::string> active_sessions() const {
    const json ids =
        json::parse(testing::read_text(data() / "active-sessions.json"), nullptr, false);
    return ids.is_array() ? ids.get<std::vector<std::string>>() : std::vector<std::string>{};
  }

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

}  // namespace
}  // namespace vantrope::desktop

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }
