// The whole program as a user meets it: vantrope itself started on a fresh data folder in
// embedded mode, with a keyring of its own, and driven only through its page (the steps run by
// the GTK module vx_shell_steps). A PDF is chosen in the
// native file dialog and sealed, opened in the secure viewer over the sealview scheme, searched
// and closed; then access is stopped, after which the document no longer opens, and the audit
// page lists what was done. Screenshots of each stage go to VX_SHELL_SHOTS where it is set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell_session.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/test_pdf.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace shell_session;

// Page helpers defined once in the page, so that each step below reads as what the user does.
constexpr const char* kHelpers = R"js(
  const until = async (what, test, ms = 30000) => {
    for (const end = Date.now() + ms; Date.now() < end;) {
      const value = test();
      if (value) return value;
      await new Promise(r => setTimeout(r, 100));
    }
    throw new Error('timed out waiting for ' + what +
                    '; toast: ' + document.getElementById('toast').textContent);
  };
  const shown = (selector) => {
    const el = document.querySelector(selector);
    return el && !el.classList.contains('hidden') ? el : null;
  };
  const type = (selector, text) => {
    const el = document.querySelector(selector);
    el.value = text;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  };
  const card = (label) => [...document.querySelectorAll('.doc-card')].find(
      (c) => c.querySelector('.doc-label')?.textContent === label);
  const toastText = () => document.getElementById('toast').textContent;
  const untilToast = (prefix) =>
      until('toast ' + prefix, () => shown('#toast') && toastText().startsWith(prefix));
  window.steps = {until, shown, type, card, toastText, untilToast};
)js";

// The secure viewer's bar as the window draws it, once the page is `width` wide: every tool shown
// is whole, on one line and inside the bar, and the search box shows its whole placeholder.
std::string bar_check(const std::string& locale, int width) {
  return "I18N.setLocale('" + locale +
         "');"
         " await until('the width', () => window.innerWidth === " +
         std::to_string(width) +
         ");"
         " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
         R"js(
  const barBox = document.querySelector('.sv-bar').getBoundingClientRect();
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  };
  const query = document.getElementById('sv-query');
  const style = getComputedStyle(query);
  const context = document.createElement('canvas').getContext('2d');
  context.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(' ');
  const room = query.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  // The engine's own measure, with the room it keeps for the clear button.
  query.value = query.placeholder;
  const valueFits = query.scrollWidth <= query.clientWidth;
  query.value = '';
  const cut = [...document.querySelectorAll('.sv-tools > *')]
      .filter((el) => !el.classList.contains('hidden'))
      .filter((el) => {
        const box = el.getBoundingClientRect();
        const whole = el.tagName === 'INPUT' || el.scrollWidth <= el.clientWidth;
        const oneLine = el.tagName === 'INPUT' || lines(el) <= 1;
        return !whole || !oneLine || box.left < barBox.left || box.right > barBox.right ||
            box.top < barBox.top || box.bottom > barBox.bottom;
      }).map((el) => el.id);
  return {placeholder: query.placeholder,
          fits: context.measureText(query.placeholder).width <= room + 1 && valueFits, cut,
          height: barBox.height};
)js";
}

std::string with_helpers(const std::string& body) {
  return "const {until, shown, type, card, toastText, untilToast} = window.steps;\n" + body;
}

json act(const std::string& body) { return eval(with_helpers(body)); }

class WholeProgram : public ShellSession {
 protected:
  void SetUp() override {
    ShellSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::write_bytes(home / "data/Vantrope/config.json", R"({"server_mode": "embedded"})");
  }

  static std::string own(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }

  // The test program's own session bus, where its private keyring answers.
  std::vector<std::pair<std::string, std::string>> env(const std::string& display) override {
    auto vars = ShellSession::env(display);
    for (auto& [name, value] : vars) {
      if (name == "DBUS_SESSION_BUS_ADDRESS") value = own("DBUS_SESSION_BUS_ADDRESS");
    }
    vars.emplace_back("XDG_RUNTIME_DIR", own("XDG_RUNTIME_DIR"));
    // No settings daemon on this bus.
    vars.emplace_back("GSETTINGS_BACKEND", "memory");
    return vars;
  }
};

TEST_F(WholeProgram, SealsViewsAndStopsADocumentThroughTheWindow) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const fs::path documents = home / "documents";
  fs::create_directories(documents);
  const fs::path source = documents / "Supply contract.pdf";
  testing::write_bytes(
      source,
      test_pdf::document(
          {test_pdf::page("0 0 612 792",
                          test_pdf::text_content({{72, 700, 24, "Supply contract"},
                                                  {72, 660, 14, "Delivery within 30 days"}})),
           test_pdf::page("0 0 612 792",
                          test_pdf::text_content({{72, 700, 14, "The zebra clause applies"}}))}));
  const fs::path shots = home / "shots";
  fs::create_directories(shots);
  const auto shot = [&](const std::string& name) {
    return json{{"shot", (shots / name).string()}};
  };

  const Outcome r = run(
      json::array({
          // 0: the broker is ready once the embedded server has started.
          eval(std::string(kHelpers) +
               "; for (let i = 0; i < 300; ++i) {"
               "  try { await window.vantrope.invoke('bootstrap_info'); break; }"
               "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
               "  await new Promise(r => setTimeout(r, 100)); }"
               " I18N.setLocale('en');"
               " return {title: document.getElementById('current-page-title').textContent,"
               " still: matchMedia('(prefers-reduced-motion: reduce)').matches};"),
          // 1-2: the document chosen in the native dialog.
          act("document.getElementById('btn-pick').click(); return 'picking';"),
          {{"dialog", "accept"}, {"file", source.string()}},
          // 3: the terms left as they start, a label typed, sealed.
          act("await until('the terms', () => shown('#seal-step3'));"
              " type('#policy-label', 'Supply contract 2027');"
              " document.getElementById('btn-seal').click();"
              " await until('the seal', () => shown('#seal-result'), 90000);"
              // The card scrolls into view smoothly.
              " await new Promise(r => setTimeout(r, 1000));"
              " return {heading: document.querySelector('#seal-result h2').textContent,"
              " warn: document.querySelector('#seal-result .warn-line').textContent,"
              " kv: [...document.querySelectorAll('#seal-result .kv .k')].map("
              " k => [k.textContent, k.nextElementSibling.textContent])};"),
          shot("1-sealed-en.png"),
          // 5: opened from its card in the secure viewer; the first page drawn.
          act("document.getElementById('goto-docs').click();"
              " const c = await until('the card', () => card('Supply contract 2027'));"
              " c.querySelector('[data-act=\"human\"]').click();"
              " await until('the viewer', () => shown('#secure-viewer'));"
              " const img = await until('page 1', () => {"
              "   const i = document.querySelector('#sv-scroll .sv-page[data-page=\"0\"] img');"
              "   return i && i.complete && i.naturalWidth > 0 ? i : null; });"
              " window.pageSrc = img.src;"
              " return {title: document.getElementById('sv-title').textContent,"
              " pages: document.getElementById('sv-pages').textContent,"
              " mark: document.getElementById('sv-mark').textContent,"
              " lease: document.getElementById('sv-lease').textContent,"
              " src: img.src, width: img.naturalWidth, height: img.naturalHeight};"),
          shot("2-viewer-en.png"),
          // 7-15: at the window's narrowest, in each language, the bar keeps every tool whole.
          {{"resize", {1000, 760}}},
          act(bar_check("en", 1000)),
          shot("bar-1000-en.png"),
          act(bar_check("ko", 1000)),
          shot("bar-1000-ko.png"),
          act(bar_check("es", 1000)),
          shot("bar-1000-es.png"),
          act(bar_check("pt", 1000)),
          shot("bar-1000-pt.png"),
          // 16: back in English for the steps below.
          act("I18N.setLocale('en'); return true;"),
          // 17: a search finds its word on the second page.
          act("type('#sv-query', 'zebra'); document.getElementById('sv-find').click();"
              " const hit = await until('the hit', () => "
              "document.querySelector('.sv-hit.current'));"
              " hit.scrollIntoView({block: 'center'});"
              " await new Promise(r => setTimeout(r, 500));"
              " return {count: document.getElementById('sv-search-count').textContent,"
              " page: hit.closest('.sv-page').dataset.page};"),
          shot("3-viewer-hit-en.png"),
          // 19: closed; its page images are refused from then on.
          act("document.getElementById('sv-close').click();"
              " await untilToast('View closed');"
              " const img = new Image(); img.src = window.pageSrc.replace(/w=\\d+/, 'w=640');"
              " const after = await img.decode().then(() => 'loaded', () => 'refused');"
              " return {toast: toastText(), hidden: !shown('#secure-viewer'), after};"),
          // 20: in Korean now, access stopped from the card's menu.
          act("I18N.setLocale('ko');"
              " const c = await until('the card', () => card('Supply contract 2027'));"
              " c.querySelector('[data-act=\"more\"]').click();"
              " c.querySelector('[data-act=\"revoke\"]').click();"
              " await until('the stop', () => shown('#toast') && !toastText().startsWith('View'));"
              " const toast = toastText();"
              " const again = await until('the stopped card', () => {"
              "   const k = card('Supply contract 2027');"
              "   return k && k.querySelector('.state')?.title === 'REVOKED' ? k : null; });"
              " return {toast, human: "
              "!!again.querySelector('[data-act=\"human\"]:not([disabled])')};"),
          shot("4-documents-ko.png"),
          // 22: the stopped document no longer opens.
          act("const {documents} = await window.vantrope.invoke('list_documents');"
              " const id = documents.find(d => d.label === 'Supply contract 2027').document_id;"
              " try { await window.vantrope.invoke('open_secure_view', {document_id: id});"
              "   return 'opened'; } catch (e) { return e; }"),
          // 23: the audit page lists what was done, newest first.
          act("document.querySelector('.nav-btn[data-page=\"audit\"]').click();"
              " await until('the events',"
              "   () => document.querySelectorAll('#audit-list .audit-row').length >= 3);"
              " return [...document.querySelectorAll('#audit-list .audit-row .ev')]"
              ".map(e => e.textContent);"),
          shot("5-audit-ko.png"),
          // 25: the system page; embedded mode has no workspaces to list.
          act("document.querySelector('.nav-btn[data-page=\"system\"]').click();"
              " await until('the failure', () => shown('#toast') && "
              "toastText().startsWith('응답'));"
              " return toastText();"),
          shot("6-system-ko.png"),
          {{"close", true}},
      }),
      {}, {{"GTK_MODULES", VX_SHELL_STEPS_MODULE}}, VX_SHELL_PROGRAM, std::chrono::seconds(240));
  // What each step answered, for the reader of a failure.
  for (const auto& line : r.lines) std::cout << line.dump() << "\n";
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 28u) << r.err;

  EXPECT_EQ(step(r, 0)["value"], (json{{"title", "Seal document"}, {"still", true}})) << r.err;
  const json sealed = step(r, 3)["value"];
  EXPECT_EQ(sealed["heading"], "Seal complete — Locked to AI") << step(r, 3);
  ASSERT_TRUE(sealed["kv"].is_array() && !sealed["kv"].empty()) << step(r, 3);
  // Embedded mode makes no invitation code, and says why.
  EXPECT_EQ(sealed["warn"],
            "⚠ No invitation code was created — you can create one from Documents › Invite. — "
            "응답 파싱 실패: empty answer (HTTP 404)");
  const fs::path package = sealed["kv"][0][1].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(package)) << package;
  EXPECT_EQ(package.parent_path(), documents);

  const json viewer = step(r, 5)["value"];
  EXPECT_EQ(viewer["title"], "Supply contract 2027") << step(r, 5);
  EXPECT_EQ(viewer["pages"], "2 pages");
  EXPECT_NE(viewer["mark"], "");
  // WebKit takes the native form of the page-image scheme.
  EXPECT_TRUE(viewer["src"].get<std::string>().starts_with("sealview://localhost/")) << viewer;
  EXPECT_GT(viewer["width"].get<int>(), 300);

  std::size_t at = 8;
  for (const char* locale : {"en", "ko", "es", "pt"}) {
    const json bar = step(r, at)["value"];
    EXPECT_EQ(bar["fits"], true) << locale << " " << step(r, at);
    EXPECT_EQ(bar["cut"], json::array()) << locale << " " << step(r, at);
    EXPECT_EQ(bar["height"], 60) << locale << " " << step(r, at);
    at += 2;
  }
  EXPECT_EQ(step(r, 17)["value"], (json{{"count", "1/1"}, {"page", "1"}})) << step(r, 17);
  const json closed = step(r, 19)["value"];
  EXPECT_TRUE(closed["toast"].get<std::string>().starts_with("View closed — ")) << closed;
  EXPECT_EQ(closed["hidden"], true);
  EXPECT_EQ(closed["after"], "refused");

  EXPECT_EQ(step(r, 20)["value"]["human"], false) << step(r, 20);
  EXPECT_TRUE(step(r, 22)["value"].is_string()) << step(r, 22);
  EXPECT_NE(step(r, 22)["value"], "opened");
  // Newest first: what this run did, from the device's registration on.
  EXPECT_EQ(step(r, 23)["value"],
            json::array({"revoked", "human_view_closed", "viewer_search", "human_view_opened",
                         "lease_issued_human", "document_registered", "device_registered"}));

  EXPECT_EQ(step(r, 25)["value"], "응답 파싱 실패: empty answer (HTTP 404)");

  for (const char* name :
       {"1-sealed-en.png", "2-viewer-en.png", "bar-1000-en.png", "bar-1000-ko.png",
        "bar-1000-es.png", "bar-1000-pt.png", "3-viewer-hit-en.png", "4-documents-ko.png",
        "5-audit-ko.png", "6-system-ko.png"}) {
    EXPECT_TRUE(fs::is_regular_file(shots / name)) << name;
    keep_shot(shots / name, std::string("whole-program-") + name);
  }
}

// A data folder copied in, or left by an older version, with its folders 0755 and its files
// 0644: after one start of the program it is the user's alone, all of it, while a link inside
// changes nothing outside. The folders that seals ended by a kill left are gone; a document's
// folder that holds its parts or its package stays.
TEST_F(WholeProgram, AStartMakesADataFolderLeftOpenToOthersTheUsersAlone) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const fs::path data = home / "data/Vantrope";
  const fs::path outside = home / "outside";
  const std::string sealed = "packages/doc_1111111111111111/";
  const std::string received = "packages/doc_4444444444444444/";
  const std::vector<std::string> folders = {"",
                                            "packages/",
                                            sealed,
                                            received,
                                            "keys/",
                                            "received/",
                                            "received/doc_4444444444444444/",
                                            "conversions/",
                                            "samples/"};
  const std::vector<std::string> files = {"config.json",
                                          "org_secret.bin",
                                          "device-remote-0123456789abcdef.json",
                                          "registry.json",
                                          "instance.lock",
                                          "active-sessions.json",
                                          sealed + "document.atoms",
                                          sealed + "document.sealed.pdf",
                                          received + "document.vxseal",
                                          "keys/doc_1111111111111111.key",
                                          "samples/sample.pdf"};
  // Left by seals that a kill ended: before the first part was written, and while it was.
  const std::vector<std::string> abandoned = {"packages/doc_2222222222222222/",
                                              "packages/doc_3333333333333333/"};
  for (const auto& folder : folders) fs::create_directories(data / folder);
  for (const auto& folder : abandoned) fs::create_directories(data / folder);
  testing::write_bytes(data / abandoned[1] / "document.sealed.pdf.tmp-0123456789ab", "cut short");
  for (const auto& file : files)
    if (file != "config.json")
      testing::write_bytes(data / file, file == "registry.json" ? "[]" : "x");
  testing::write_bytes(data / "org_secret.bin", std::string(32, 's'));
  testing::write_bytes(data / "active-sessions.json", "[]");
  for (const auto& folder : folders) ASSERT_EQ(::chmod((data / folder).c_str(), 0755), 0);
  for (const auto& file : files) ASSERT_EQ(::chmod((data / file).c_str(), 0644), 0);
  // Links to what is not the program's, in a document folder's place and among the keys.
  fs::create_directories(outside / "folder");
  testing::write_bytes(outside / "file", "not the program's");
  ASSERT_EQ(::chmod((outside / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((outside / "file").c_str(), 0644), 0);
  fs::create_directory_symlink(outside / "folder", data / "packages/doc_5555555555555555");
  fs::create_symlink(outside / "file", data / "keys/doc_5555555555555555.key");

  const Outcome r = run(
      json::array({eval("for (let i = 0; i < 300; ++i) {"
                        "  try { await window.vantrope.invoke('bootstrap_info'); return 'ready'; }"
                        "  catch (e) { if (!String(e).startsWith('브로커')) throw e; }"
                        "  await new Promise(r => setTimeout(r, 100)); }"
                        " return 'not ready';"),
                   {{"close", true}}}),
      {}, {{"GTK_MODULES", VX_SHELL_STEPS_MODULE}}, VX_SHELL_PROGRAM, std::chrono::seconds(120));
  for (const auto& line : r.lines) std::cout << line.dump() << "\n";
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(step(r, 0)["value"], "ready") << r.err;

  const auto mode = [](const fs::path& p) -> mode_t {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const auto& folder : folders) EXPECT_EQ(mode(data / folder), 0700u) << folder;
  for (const auto& file : files) EXPECT_EQ(mode(data / file), 0600u) << file;
  // Whatever else the start made or left there as well.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (!entry.is_symlink()) {
      EXPECT_EQ(mode(entry.path()) & 077, 0u) << entry.path();
    }
  for (const auto& folder : abandoned) EXPECT_FALSE(fs::exists(data / folder)) << folder;
  EXPECT_EQ(testing::read_text(data / received / "document.vxseal"), "x");
  EXPECT_TRUE(fs::is_symlink(data / "packages/doc_5555555555555555"));
  EXPECT_EQ(mode(outside / "folder"), 0755u);
  EXPECT_EQ(mode(outside / "file"), 0644u);
  EXPECT_EQ(testing::read_text(outside / "file"), "not the program's");
}

}  // namespace
}  // namespace vantrope::desktop

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }
