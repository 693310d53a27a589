// The real program's start-up driven through its web view: the bridge's answers and error
// texts, the start-up package, the page's origin rules, page images over sealview, the window
// itself, and the exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "broker/broker_state.hpp"
#include "broker/startup.hpp"
#include "shell/application.hpp"
#include "shell_session.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/support/child_process.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

using namespace shell_session;

// Runs the shell program as a child process and judges it by its exit status, its answers and its
// standard error. A test prepares files in the temporary home, passes a list of steps to run, and
// gets back an Outcome whose lines are in step order. The close step also writes a line, so the
// number of lines equals the number of steps when all were answered. That number is asserted
// before the answers are read by index, because step returns an empty object for an index past the
// end.
class ShellWindow : public ShellSession {
 protected:
  // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
  // checked here. In both cases data/Vantrope, the folder for config.json, may not have been
  // created yet.
  void SetUp() override {
    ShellSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Embedded mode: with a start-up package nothing is started, so the broker stays not ready.
    testing::write_bytes(home / "data/Vantrope/config.json", R"({"server_mode": "embedded"})");
  }

  // Writes a package whose manifest carries recognisable values, while body, atoms and digest are
  // filler; the tests that use it read back only the path, label and document id. The failure
  // check is EXPECT because ASSERT cannot be used in a function that returns a value, so the path
  // is returned even when writing failed.
  fs::path package(const std::string& name) {
    core::PackageManifest m;
    m.document_id = "doc_shell0123456789";
    m.label = "분기 보고서";
    m.original_file_name = "report.pdf";
    m.original_extension = "pdf";
    m.sealed_entry = core::sealed_entry_name("pdf");
    m.policy_server_url = "http://127.0.0.2:48780";
    m.created_at = "2026-01-01T00:00:00Z";
    m.seal_mode = "full";
    m.sealed_document_digest = std::string(64, 'a');
    const std::string body = "sealed", atoms = "{}";
    const fs::path path = home / name;
    auto written = core::write_package(path, m, as_bytes(body), as_bytes(atoms));
    EXPECT_TRUE(written.ok()) << written.error().display();
    return path;
  }
};

TEST_F(ShellWindow, BridgeAnswersErrorTextsAndTheStartupPackage) {
  const fs::path pkg = package("받은 문서.VXSEAL");
  // The third argument is the one to be found: the first has no matching extension and the second
  // names a file that does not exist. Its upper-case extension and Korean name also take the path
  // through the command line and the bridge as UTF-8.
  const Outcome r = run(
      json::array({
          eval("return {bridge: typeof window.vantrope, invoke: typeof window.vantrope.invoke,"
               " page: window.pageScriptRan === true, inline: window.inlineScriptRan === true,"
               " text: document.getElementById('state').textContent};"),
          eval("return await window.vantrope.invoke('get_startup_package', {});"),
          eval("try { await window.vantrope.invoke('bootstrap_info'); return 'resolved'; }"
               " catch (e) { return {type: typeof e, text: e}; }"),
          eval("const texts = [];"
               " for (const args of [{}, new Uint8Array([1, 2, 3])]) {"
               "   try { await window.vantrope.invoke('open_secure_view', args); }"
               "   catch (e) { texts.push(e); } }"
               " return texts;"),
          eval("try { await window.vantrope.invoke('Get_startup_package '); return 'resolved'; }"
               " catch (e) { return e; }"),
          eval("const all = await Promise.allSettled([1, 2, 3].map(() =>"
               " window.vantrope.invoke('get_startup_package')));"
               " return all.map(a => a.status + ' ' + (a.value && a.value.label));"),
          {{"close", true}},
      }),
      {"--not-a-package", (home / "missing.vxseal").string(), pkg.string(), "second.vxseal"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 7u) << r.err;
  // The script from the page's own files has run while the inline one has not, so code placed
  // directly in the page's HTML does not execute.
  EXPECT_EQ(step(r, 0)["value"], (json{{"bridge", "object"},
                                       {"invoke", "function"},
                                       {"page", true},
                                       {"inline", false},
                                       {"text", "bridge ready"}}));
  const json info = step(r, 1)["value"];
  EXPECT_EQ(info["path"], pkg.string());
  EXPECT_EQ(info["label"], "분기 보고서");
  EXPECT_EQ(info["document_id"], "doc_shell0123456789");
  // The promise is rejected with a plain string, not an Error object, so page code has to compare
  // the value itself and not a message property.
  EXPECT_EQ(step(r, 2)["value"], (json{{"type", "string"}, {"text", kNotReady}}));
  // One text for each pass of the loop: the empty object lacks the key, and the Uint8Array travels
  // as a bytes payload that can hold no keys at all.
  EXPECT_EQ(step(r, 3)["value"],
            json::array({"invalid args `document_id` for command `open_secure_view`: command "
                         "open_secure_view missing required key document_id",
                         "invalid args `document_id` for command `open_secure_view`: command "
                         "open_secure_view expected a value for key document_id but the IPC call "
                         "used a bytes payload"}));
  // Command names are matched exactly, without folding case or trimming. The trailing space of the
  // name is repeated in the text, hence the two spaces before "not found".
  EXPECT_EQ(step(r, 4)["value"], "Command Get_startup_package  not found");
  // Three calls in flight at once each get their own answer, and asking does not use up the
  // package: step 1 had already fetched it.
  EXPECT_EQ(step(r, 5)["value"], json::array({"fulfilled 분기 보고서", "fulfilled 분기 보고서",
                                              "fulfilled 분기 보고서"}));
}

TEST_F(ShellWindow, StaysOnItsOwnPageAndAnswersNoOtherOrigin) {
  // The foreign step loads HTML under another base address, which gives the document that origin.
  // The step after it posts to the raw message handler, because the bridge object is not there to
  // be called. The race with a 1.5 second timer separates a reply of undefined ("no answer") from
  // no reply at all ("silent") and from a rejection.
  const Outcome r = run(json::array({
      {{"window", true}},
      eval("location.href = 'http://127.0.0.1:9/elsewhere';"
           " await new Promise(r => setTimeout(r, 800)); return location.href;"),
      eval("const w = window.open('vantrope://app/index.html'); return w === null;"),
      eval("const img = new Image(); img.src = 'http://127.0.0.1:9/x.png';"
           " return await img.decode().then(() => 'loaded', () => 'refused');"),
      {{"foreign", "<html><body><p>elsewhere</p></body></html>"}, {"base", "http://127.0.0.1:9/"}},
      eval("const handler = window.webkit.messageHandlers.vantrope;"
           " const message = JSON.stringify({token: 'guess', name: 'get_startup_package',"
           " args: {}});"
           " const answer = await Promise.race([handler.postMessage(message).then("
           " v => v === undefined ? 'no answer' : v, e => 'rejected: ' + e),"
           " new Promise(r => setTimeout(() => r('silent'), 1500))]);"
           " return {origin: location.origin, bridge: typeof window.vantrope, answer};"),
      {{"close", true}},
  }));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 7u) << r.err;
  EXPECT_EQ(step(r, 0)["title"], "Vantrope");
  // The full size can be expected because the private display, at 1600 by 1000, is larger than the
  // window.
  EXPECT_EQ(step(r, 0)["width"], 1320);
  EXPECT_EQ(step(r, 0)["height"], 880);
  EXPECT_EQ(step(r, 0)["min_width"], 1000);
  EXPECT_EQ(step(r, 0)["min_height"], 660);
  EXPECT_EQ(step(r, 0)["uri"], "vantrope://app/index.html");
  // Files dropped on the window never reach the page.
  EXPECT_EQ(step(r, 0)["drop_target"], false);
#ifdef NDEBUG
  // Checked in release builds only; a debug build may have the developer tools on.
  EXPECT_EQ(step(r, 0)["developer_tools"], false);
#endif
  // The step waits 800 ms before it reads the address, so that a navigation let through would have
  // had time to begin.
  EXPECT_EQ(step(r, 1)["value"], "vantrope://app/index.html");
  EXPECT_EQ(step(r, 2)["value"], true);
  // "refused" is the step's own word for a rejected decode().
  EXPECT_EQ(step(r, 3)["value"], "refused");
  EXPECT_EQ(step(r, 4)["loaded"], "http://127.0.0.1:9/");
  // The reply is undefined, not an error, so a page of another origin learns nothing about the
  // command it named.
  EXPECT_EQ(
      step(r, 5)["value"],
      (json{{"origin", "http://127.0.0.1:9"}, {"bridge", "undefined"}, {"answer", "no answer"}}));
}

TEST_F(ShellWindow, SealviewAnswersPageImagesAndRefusesUnknownTokens) {
  const fs::path shot = home / "window.png";
  // VX_SHELL_VIEW_PDF makes the program register a two-page document before the window opens and
  // put its token in place of @VIEW_TOKEN@. The number after the token is a page index from zero,
  // so 1 is the second page. The last image is added to the body and decoded before the
  // screenshot, so the picture can show it.
  const Outcome r =
      run(json::array({
              eval("const img = new Image(); img.src = 'sealview://localhost/@VIEW_TOKEN@/1?w=400';"
                   " await img.decode(); return [img.naturalWidth, img.naturalHeight];"),
              eval("const img = new Image();"
                   " img.src = 'sealview://localhost/0123456789abcdef0123/0';"
                   " return await img.decode().then(() => 'loaded', () => 'refused');"),
              eval("const img = new Image(); img.src = 'sealview://localhost/@VIEW_TOKEN@/0';"
                   " img.id = 'page'; document.body.append(img); await img.decode();"
                   " return img.naturalWidth;"),
              {{"shot", shot.string()}},
              {{"close", true}},
          }),
          {}, {{"VX_SHELL_VIEW_PDF", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 5u) << r.err;
  // US Letter pages at 400 pixels wide.
  EXPECT_EQ(step(r, 0)["value"], json::array({400, 518}));
  EXPECT_EQ(step(r, 1)["value"], "refused");
  // An address without a w parameter gets the default width of 1200 pixels.
  EXPECT_EQ(step(r, 2)["value"], 1200);
  EXPECT_EQ(step(r, 3)["written"], true);
  EXPECT_EQ(step(r, 3)["width"], 1320);
  // The eight bytes that open each PNG file, so an empty or truncated file does not pass on the
  // strength of the "written" answer.
  EXPECT_EQ(testing::read_text(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  keep_shot(shot, "shell-window.png");
}

// The dialogs run on the main thread without an owner while their command waits; closing the
// window while a dialog's command is still waiting ends the process with status 0.
TEST_F(ShellWindow, NativeDialogsAnswerTheirCommands) {
  testing::write_bytes(home / "보고서.docx", "PK");
  // A command that opens a dialog cannot be awaited in the step that starts it, since the dialog
  // is answered by the next step. The promise is therefore parked on window and awaited later.
  // Both outcomes are wrapped, as {v} or {e}, so that a rejection comes back as an ordinary value.
  // The last pick_file is left unanswered on purpose, so the close step meets an open dialog.
  const Outcome r = run(json::array({
      eval("window.picked = window.vantrope.invoke('pick_file').then(v => ({v}), e => ({e}));"
           " return 'started';"),
      {{"dialog", "accept"}, {"file", (home / "보고서.docx").string()}},
      eval("return await window.picked;"),
      eval("window.chosen = window.vantrope.invoke('choose_sealed_package')"
           ".then(v => ({v}), e => ({e})); return 'started';"),
      {{"dialog", "cancel"}},
      eval("return await window.chosen;"),
      eval("window.imported = window.vantrope.invoke('import_sealed_document')"
           ".then(v => ({v}), e => ({e})); return 'started';"),
      {{"dialog", "cancel"}},
      eval("return await window.imported;"),
      eval("window.vantrope.invoke('pick_file'); return 'started';"),
      {{"close", true}},
  }));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 11u) << r.err;
  EXPECT_EQ(step(r, 1)["title"], "봉인할 문서 선택");
  EXPECT_EQ(step(r, 1)["filters"], json::array({"지원 문서"}));
  // REPORT.DOCX is accepted because the filter's patterns take both cases of each letter, as in
  // "*.[dD][oO][cC][xX]".
  EXPECT_EQ(step(r, 1)["takes"], json::array({"REPORT.DOCX", "b.pdf", "c.hwpx"}));
  EXPECT_EQ(step(r, 1)["save"], false);
  EXPECT_EQ(step(r, 1)["transient"], false);
  EXPECT_EQ(step(r, 2)["value"], (json{{"v", (home / "보고서.docx").string()}}));
  EXPECT_EQ(step(r, 4)["title"], "받은 .vxseal 파일 선택");
  EXPECT_EQ(step(r, 4)["filters"], json::array({"Vantrope 패키지"}));
  EXPECT_EQ(step(r, 4)["takes"], json::array({"d.vxseal"}));
  // Cancelling does not mean the same for each command: choose_sealed_package resolves with null,
  // while import_sealed_document below rejects with a text. Page code has to handle both forms.
  EXPECT_EQ(step(r, 5)["value"], (json{{"v", nullptr}}));
  EXPECT_EQ(step(r, 8)["value"], (json{{"e", "가져오기가 취소되었습니다"}}));
}

// The page's local storage (where it keeps its language choice) outlives the program.
TEST_F(ShellWindow, LocalStorageIsKeptAcrossRuns) {
  // Both runs use the same temporary home, and so the same data folder. run waits for the child to
  // end, so the second process starts only after the first has closed and can get the value only
  // from disk.
  const Outcome first = run(json::array({
      eval("localStorage.setItem('vantrope-locale', 'es'); return localStorage.length;"),
      {{"close", true}},
  }));
  ASSERT_EQ(first.status, 0) << first.err;
  const Outcome second = run(json::array({
      eval("return localStorage.getItem('vantrope-locale');"),
      {{"close", true}},
  }));
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(second.lines.size(), 2u) << second.err;
  EXPECT_EQ(step(second, 0)["value"], "es");
}

// Embedded mode without a package: the hook starts the policy server on its fixed port and the
// broker start-up task; the program's own page waits for them.
TEST_F(ShellWindow, EmbeddedStartUpServesThePageAndReadiesTheBroker) {
  const fs::path shot = home / "app.png";
  // The first step asks up to 150 times with pauses of 100 ms, at least 15 seconds in all if the
  // broker stays unready. It goes on only while the error text begins with "브로커"; another error is
  // returned at once, so a real failure shows its text instead of a timeout. For the save dialog,
  // the step's file is the folder to save in.
  const Outcome r =
      run(json::array({
              eval("for (let i = 0; i < 150; ++i) {"
                   "  try { const info = await window.vantrope.invoke('bootstrap_info');"
                   "        return {ready: true, object: typeof info}; }"
                   "  catch (e) { if (!String(e).startsWith('브로커')) return {error: e}; }"
                   "  await new Promise(r => setTimeout(r, 100)); }"
                   " return {ready: false};"),
              eval("await new Promise(r => setTimeout(r, 1500));"
                   " return {title: document.title, lang: document.documentElement.lang,"
                   " bridge: typeof window.vantrope, origin: location.origin};"),
              {{"shot", shot.string()}},
              eval("window.saved = window.vantrope.invoke('export_key_backup',"
                   " {passphrase: 'correct horse battery staple'}).then(v => ({v}), e => ({e}));"
                   " return 'started';"),
              {{"dialog", "accept"}, {"file", home.path().string()}},
              eval("return await window.saved;"),
              {{"close", true}},
          }),
          {}, {{"VX_SHELL_PAGE", "app"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 7u) << r.err;
  // The save dialog starts with its file name; a name typed without an extension gets it.
  EXPECT_EQ(step(r, 4)["title"], "키 백업 저장 위치");
  EXPECT_EQ(step(r, 4)["current_name"], "vantrope-keys.vxbackup");
  EXPECT_EQ(step(r, 4)["takes"], json::array({"f.vxbackup"}));
  EXPECT_EQ(step(r, 4)["save"], true);
  // The typed name has no extension, so "typed-name" becomes "typed-name.vxbackup". The path
  // reported to the page is the one really written, as the next check confirms on disk.
  EXPECT_EQ(step(r, 5)["value"]["v"]["path"], (home / "typed-name.vxbackup").string()) << r.err;
  EXPECT_TRUE(fs::is_regular_file(home / "typed-name.vxbackup"));
  EXPECT_EQ(step(r, 0)["value"], (json{{"ready", true}, {"object", "object"}})) << r.err;
  EXPECT_EQ(step(r, 1)["value"]["bridge"], "object");
  EXPECT_EQ(step(r, 1)["value"]["origin"], "vantrope://app");
  EXPECT_FALSE(step(r, 1)["value"]["title"].get<std::string>().empty());
  // The store file shows that the embedded server ran and used this test's data folder; the check
  // after it shows that the server reported no failure to serve.
  EXPECT_TRUE(fs::is_regular_file(home / "data/Vantrope/policy-server/store.json"));
  EXPECT_EQ(r.err.find(std::string(policy::msg::kServeFailed)), std::string::npos) << r.err;
  keep_shot(shot, "shell-app-window.png");
}

// A name typed without the extension names another file once the extension is added: that file
// is asked about before it is replaced; "no" goes back to the chooser and loses nothing.
TEST_F(ShellWindow, SavingOverTheNameWithTheAddedExtensionAsksFirst) {
  // The file stands under the name as it will be after the extension is added. The chooser is
  // given only "typed-name", so its own overwrite question would not cover this file.
  testing::write_bytes(home / "typed-name.vxbackup", "earlier backup");
  // Used for both attempts; the second replaces window.saved, so the first result has to be
  // awaited before it starts.
  const std::string save =
      "window.saved = window.vantrope.invoke('export_key_backup',"
      " {passphrase: 'correct horse battery staple'}).then(v => ({v}), e => ({e}));"
      " return 'started';";
  // The first attempt is accepted, declined at the question and then cancelled in the chooser that
  // comes back, which takes three steps. The second is accepted twice. A missing question would
  // leave the question step without its dialog.
  const Outcome r =
      run(json::array({
              eval("for (let i = 0; i < 150; ++i) {"
                   "  try { await window.vantrope.invoke('bootstrap_info'); return 'ready'; }"
                   "  catch (e) { if (!String(e).startsWith('브로커')) return e; }"
                   "  await new Promise(r => setTimeout(r, 100)); }"
                   " return 'not ready';"),
              eval(save),
              {{"dialog", "accept"}, {"file", home.path().string()}},
              {{"question", "cancel"}},
              {{"dialog", "cancel"}},
              eval("return await window.saved;"),
              eval(save),
              {{"dialog", "accept"}, {"file", home.path().string()}},
              {{"question", "accept"}},
              eval("return await window.saved;"),
              {{"close", true}},
          }),
          {}, {{"VX_SHELL_PAGE", "app"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 11u) << r.err;
  EXPECT_EQ(step(r, 0)["value"], "ready");
  // The question names the file with its extension, so the user sees which file is at stake and
  // not just the name typed.
  EXPECT_NE(step(r, 3)["question"].get<std::string>().find("typed-name.vxbackup"),
            std::string::npos)
      << step(r, 3);
  // Declined: the chooser came back with the full name, and its cancel cancels the export.
  EXPECT_EQ(step(r, 4)["current_name"], "typed-name.vxbackup") << step(r, 4);
  EXPECT_EQ(step(r, 5)["value"], (json{{"e", "백업이 취소되었습니다"}}));
  EXPECT_EQ(step(r, 9)["value"]["v"]["path"], (home / "typed-name.vxbackup").string()) << r.err;
  // The earlier text is gone only because the second attempt answered yes.
  EXPECT_NE(testing::read_text(home / "typed-name.vxbackup"), "earlier backup");
}

// Remote mode (here: no settings file) starts the broker start-up task alone: no embedded
// server, and without a cloud server the task's failure line.
TEST_F(ShellWindow, RemoteModeStartsNoEmbeddedServer) {
  // Takes away the settings that SetUp wrote; the data folder itself stays.
  fs::remove(home / "data/Vantrope/config.json");
  // The long wait leaves the broker task time to give up and write its line before the window
  // closes. bootstrap_info must still be refused after that.
  const Outcome r = run(json::array({
      eval("await new Promise(r => setTimeout(r, 9000));"
           " try { await window.vantrope.invoke('bootstrap_info'); return 'ready'; }"
           " catch (e) { return e; }"),
      {{"close", true}},
  }));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_EQ(step(r, 0)["value"], kNotReady);
  EXPECT_FALSE(fs::exists(home / "data/Vantrope/policy-server"));
  // The two checks belong together: the server's failure line must be absent because no server was
  // started, and the broker's must be present because its task did run.
  EXPECT_EQ(r.err.find(std::string(policy::msg::kServeFailed)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::string(kStartupFailed)), std::string::npos) << r.err;
}

// A second instance: the port is taken, the server task writes its line, the window stays.
TEST_F(ShellWindow, TakenServerPortIsOneLineOnStandardError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Allows the bind even if connections from an earlier test's server still linger on the port.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The embedded server's fixed port, on loopback only. The test process holds it before the
  // program starts and closes it after run returns; closed earlier, the program could take it.
  address.sin_port = htons(48717);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind is not an error here: if another process already has the port, it is taken all
  // the same and the test still holds. Only listen is left out then.
  const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (bound) ::listen(listener, 4);
  const Outcome r = run(json::array({
      eval("await new Promise(r => setTimeout(r, 1500)); return location.href;"),
      {{"close", true}},
  }));
  ::close(listener);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both steps were answered, so the page went on working although the server did not start.
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  const auto at = r.err.find(std::string(policy::msg::kServeFailed));
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= 1, true);
  // The text must begin a line: either it opens the output or a newline comes right before it. The
  // test for zero comes first so that at - 1 cannot wrap around.
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
}

// Covers the test program and the real one. run is not used because it sets the private display
// and the steps; env("") leaves DISPLAY empty, and WAYLAND_DISPLAY is empty already, so GTK finds
// nothing to open.
TEST_F(ShellWindow, StartWithoutADisplayExits101WithTheText) {
  for (const std::string& program :
       {std::string(VX_SHELL_PROGRAM), std::string(VX_VANTROPE_PROGRAM)}) {
    SCOPED_TRACE(program);
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = env("");
    auto exit = run_child({program}, options);
    ASSERT_TRUE(exit.ok()) << exit.error();
    EXPECT_EQ(exit->exit_code, 101);
    // rfind with position 0 looks only at the start of the text, so the start-up error must be the
    // first thing written, with the cause after the colon.
    EXPECT_EQ(exit->err.rfind(std::string(kStartFailed) + ": ", 0), 0u) << exit->err;
    EXPECT_TRUE(exit->out.empty());
  }
}

}  // namespace
}  // namespace vantrope::desktop
