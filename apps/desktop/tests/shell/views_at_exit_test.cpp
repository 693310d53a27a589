// The whole program ending while a view is open, against the real cloud server: vantrope itself
// on two devices of their own (each its home, data folder and settings, in remote mode), driven
// through its page by the GTK module vx_shell_steps. A document that one device still shows when
// its window is closed, or when SIGTERM ends it, opens at once on the other: its server session
// was closed before the process ended, not left to its lease.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell_session.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/server_process.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace shell_session;

// Waits for the broker (the device registered with the cloud server), then runs `body`.
json when_ready(const std::string& body) {
  return eval(
      "for (let i = 0; i < 300; ++i) {"
      "  try { await window.vantrope.invoke('bootstrap_info'); break; }"
      "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
      "  await new Promise(r => setTimeout(r, 100)); }\n" +
      body);
}

// Opens in the secure viewer the document whose id the page expression gives; the answer is the
// view's session id, or the refusal.
json open_view(const std::string& document_id) {
  return eval(
      "try { const v = await window.vantrope.invoke('open_secure_view',"
      " {document_id: " +
      document_id +
      "});"
      "  return {session_id: v.session_id}; }"
      " catch (e) { return {error: String(e)}; }");
}

class ViewsAtExit : public ShellSession {
 protected:
  void SetUp() override {
    ShellSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cloud_ = std::make_unique<testing::ServerProcess>(
        VX_CLOUD_SERVER_PROGRAM, std::vector<std::string>{"--folder", (home / "cloud").string()});
    ASSERT_TRUE(cloud_->port().has_value()) << cloud_->error_output();
    for (const char* device : {"desk-a", "desk-b"}) {
      const fs::path own = home / device;
      fs::create_directories(own / "data/Vantrope");
      testing::write_bytes(
          own / "data/Vantrope/config.json",
          json{{"server_mode", "remote"}, {"remote_base_url", VX_CLOUD_URL}}.dump());
      fs::create_directories(own / "config/gtk-3.0");
      testing::write_bytes(own / "config/gtk-3.0/settings.ini",
                           "[Settings]\ngtk-enable-animations=false\n");
    }
  }

  static std::string own(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }

  // The device's own folders; the test program's session bus, where its keyring answers.
  std::vector<std::pair<std::string, std::string>> env(const std::string& display) override {
    auto vars = ShellSession::env(display);
    const fs::path own_home = home / device_;
    for (auto& [name, value] : vars) {
      if (name == "HOME") value = own_home.string();
      if (name == "XDG_DATA_HOME") value = (own_home / "data").string();
      if (name == "XDG_CONFIG_HOME") value = (own_home / "config").string();
      if (name == "XDG_CACHE_HOME") value = (own_home / "cache").string();
      if (name == "DBUS_SESSION_BUS_ADDRESS") value = own("DBUS_SESSION_BUS_ADDRESS");
    }
    vars.emplace_back("XDG_RUNTIME_DIR", own("XDG_RUNTIME_DIR"));
    vars.emplace_back("GSETTINGS_BACKEND", "memory");
    vars.emplace_back("COMPUTERNAME", device_);
    return vars;
  }

  Outcome run_on(const std::string& device, const json& steps) {
    device_ = device;
    const Outcome r = run(steps, {}, {{"GTK_MODULES", VX_SHELL_STEPS_MODULE}}, VX_SHELL_PROGRAM,
                          std::chrono::seconds(120));
    for (const auto& line : r.lines) std::cout << device << ": " << line.dump() << "\n";
    return r;
  }

  fs::path data_of(const std::string& device) const { return home / device / "data/Vantrope"; }

  std::unique_ptr<testing::ServerProcess> cloud_;
  std::string device_;
};

TEST_F(ViewsAtExit, AViewLeftOpenByAClosedWindowOrSigtermEndsWithItsProcess) {
  const fs::path source = home / "desk-a/Field report.pdf";
  testing::write_bytes(
      source, test_pdf::document({test_pdf::page(
                  "0 0 612 792", test_pdf::text_content({{72, 700, 24, "Field report"}}))}));

  // The first device seals the document and opens it; its window is closed with the view open.
  const Outcome a = run_on(
      "desk-a",
      json::array(
          {when_ready("const s = await window.vantrope.invoke('seal_document', {path: " +
                      json(source.string()).dump() +
                      ", label: 'Field report', mode: 'full', selections: [],"
                      " policy: {human_view_allowed: true, ai_allowed: false,"
                      "   post_ai_state: 'LOCKED', capture_guard: false},"
                      " share: {access_hours: 72, max_views: 0, max_devices: 1, code_hours: 168}});"
                      " window.sealed = s;"
                      " return {document_id: s.document_id, package: s.package_path,"
                      " code: s.invitation.enrollment_token};"),
           open_view("window.sealed.document_id"),
           {{"close", true}}}));
  ASSERT_EQ(a.status, 0) << a.err;
  const json sealed = step(a, 0)["value"];
  ASSERT_TRUE(sealed["document_id"].is_string() && sealed["code"].is_string()) << step(a, 0);
  ASSERT_TRUE(step(a, 1)["value"].contains("session_id")) << step(a, 1);
  // Closed at the server, so no longer listed for the next start.
  EXPECT_EQ(testing::read_text(data_of("desk-a") / "active-sessions.json"), "[]");

  const std::string document_id = sealed["document_id"];
  const fs::path received = home / "desk-b/Downloads/Field report.vxseal";
  fs::create_directories(received.parent_path());
  fs::copy_file(sealed["package"].get<std::string>(), received);

  // The second device takes the document with the invitation code and opens it at once; SIGTERM
  // then ends its program with that view open.
  const Outcome b = run_on(
      "desk-b",
      json::array({when_ready("const a = await window.vantrope.invoke('activate_sealed_package',"
                              " {path: " +
                              json(received.string()).dump() + ", invitation_code: " +
                              sealed["code"].dump() + "}); return a.ready_to_open;"),
                   open_view(json(document_id).dump()),
                   {{"terminate", true}}}));
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(step(b, 0)["value"], true) << step(b, 0);
  ASSERT_TRUE(step(b, 1)["value"].contains("session_id")) << step(b, 1);
  EXPECT_EQ(step(b, 2)["terminating"], true);
  EXPECT_EQ(testing::read_text(data_of("desk-b") / "active-sessions.json"), "[]");

  // And at once again on the first device, whose start-up closes only sessions it listed itself.
  const Outcome again = run_on("desk-a", json::array({when_ready("return 'ready';"),
                                                      open_view(json(document_id).dump()),
                                                      {{"close", true}}}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(step(again, 1)["value"].contains("session_id")) << step(again, 1);
}

}  // namespace
}  // namespace vantrope::desktop

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }
