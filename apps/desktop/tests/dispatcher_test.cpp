// The command frame as the page meets it: names matched byte for byte, arguments read by key
// in order with the argument error texts, the not-ready rule before the broker state exists,
// one answer per call also when many run at once, and the commands that need no broker state:
// the start-up package, the file dialogs, the mail draft and the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "dispatch_fixture.hpp"
#include "platform/credential_store.hpp"
#include "received/received_package.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::invoke;
using vantrope::testing::write_bytes;

// Sends calls by name to a command table whose broker slot stays empty and whose credential store
// refuses everything, then checks the answers. With no state installed, kNotReady becomes a signal
// of its own: the call got past its arguments, while an argument error shows that reading stopped
// before the state was asked for. The start-up package, the dialogs and the openers are
// process-wide, so the fixture and the guard objects reset them around each use. The command table
// tests at the side build small tables of their own to check registration and a body that throws.
std::string missing(std::string_view command, std::string_view key) {
  return invalid_argument_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

// A credential store that refuses everything: nothing here may reach one.
class NoStore final : public CredentialStore {
 public:
  // Answers with an error and not with an empty value, so a command that did ask the store could
  // not pass it off as a missing entry.
  Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    return err("no store");
  }
  Result<void> write(std::string_view, std::string_view, std::string_view) override {
    return err("no store");
  }
  Result<void> remove(std::string_view, std::string_view) override { return err("no store"); }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The start-up package belongs to the process and not to the table. It is cleared before a test
  // because earlier code may have set it, and after it because choosing a package leaves a path
  // behind.
  void SetUp() override { set_startup_package(std::nullopt); }
  void TearDown() override { set_startup_package(std::nullopt); }

  vantrope::testing::TempDir dir_{"vx-dispatcher"};
  BrokerSlot slot_;  // never installed
  ViewSessionRegistry views_;
  // The table keeps pointers to slot_ and views_, so both are declared above it: they exist before
  // it is built and are destroyed after the fixture lets go of it.
  std::shared_ptr<const CommandTable> table_ =
      testing::table_on(slot_, CredentialAccess(std::make_shared<NoStore>()), views_);
};

TEST_F(DispatcherTest, NamesMatchWholeAndByteForByte) {
  // The set folds duplicates, so a size of 39 also shows that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(kCommandNames.begin(), kCommandNames.end()).size(), 39u);
  for (const char* name :
       {"Seal_document", "seal_document ", " seal_document", "seal_documents", "seal",
        "SEAL_DOCUMENT", "", "get_startup_package\n", "bootstrap-info"}) {
    // Each name is one small step away from a real one: other case, a space at either end, a
    // plural, a prefix, a newline or a hyphen. Trimming, case folding or prefix matching would let
    // one of them through.
    Invocation call;
    call.name = name;
    bool answered = false;
    call.answer = [&](Result<json>) { answered = true; };
    // A false return hands the whole call back. The shell then gives the not-found answer, so an
    // answer from here as well would make two for one call.
    EXPECT_FALSE(dispatch_command(table_, call)) << name;
    EXPECT_EQ(call.name, name);  // left untouched for the shell
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(command_not_found_text("Seal_document"), "Command Seal_document not found");
  // Every one of the 39 has its body in the program's table.
  for (const std::string_view name : kCommandNames) EXPECT_TRUE(table_->has(name)) << name;
}

TEST_F(DispatcherTest, ArgumentsAreReadInOrderAndTheFirstBadOneIsNamed) {
  // The smallest policy that is accepted. human_view_allowed is required, while the cases below
  // leave out capture_guard, ai_allowed and post_ai_state without an error.
  const json policy = {{"human_view_allowed", true}};
  // The path need not exist. These calls end at a bad argument or at the missing state, before a
  // file is opened.
  const json seal = {{"path", "/nowhere/a.pdf"}, {"selections", json::array()}, {"policy", policy}};
  // The base is taken by value, so each case changes its own copy and the shared arguments stay
  // complete.
  const auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // Removing keys shows the order of reading: without selections alone the error names selections,
  // but without both path and selections it names path, which is read first.
  const auto without = [](json base, const std::string& key) {
    base.erase(key);
    return base;
  };
  // A complete invitation, changed in one field at a time. max_uses is read as an unsigned 32-bit
  // count: 0 and 4294967295 get through, 4294967296 and -1 are integers out of range and so an
  // invalid value, and 1.5, null and "1" are an invalid type.
  const json invitation = {{"document_id", "doc_1"},
                           {"max_uses", 1},
                           {"code_expires_hours", 1},
                           {"access_duration_hours", 1},
                           {"max_views", 1}};
  // Where a case expects this text, every argument the command needs was accepted.
  const std::string not_ready(kNotReady);
  const auto bad = [](std::string_view command, std::string_view key, std::string_view cause) {
    return invalid_argument_text(command, key, cause);
  };
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // Null means different things by kind: an optional argument such as label or share treats it as
  // absent, while a required one reports an invalid type. Keys are matched with their case, so
  // Document_id leaves document_id missing, and an array has no keys at all. Inside a record the
  // error names the field, so a selection without risk is told apart from a selections value that
  // is not a list. An empty string is still a string and passes.
  const std::vector<Case> cases = {
      // text
      {"open_secure_view", json::object(), missing("open_secure_view", "document_id")},
      {"open_secure_view",
       {{"document_id", nullptr}},
       bad("open_secure_view", "document_id", "invalid type: null, expected a string")},
      {"open_secure_view",
       {{"document_id", 42}},
       bad("open_secure_view", "document_id", "invalid type: number, expected a string")},
      {"open_secure_view", {{"Document_id", "doc_1"}}, missing("open_secure_view", "document_id")},
      {"open_secure_view", {{"document_id", ""}}, not_ready},
      {"open_secure_view", json::array({"doc_1"}), missing("open_secure_view", "document_id")},
      // the order of reading
      {"seal_document", json::object(), missing("seal_document", "path")},
      {"seal_document", without(seal, "selections"), missing("seal_document", "selections")},
      {"seal_document", without(without(seal, "path"), "selections"),
       missing("seal_document", "path")},
      {"activate_sealed_package",
       {{"path", "/x.vxseal"}},
       missing("activate_sealed_package", "invitation_code")},
      // optional text
      {"seal_document", seal, not_ready},
      {"seal_document", with(seal, "label", nullptr), not_ready},
      {"seal_document", with(seal, "label", ""), not_ready},
      {"seal_document", with(seal, "label", 7),
       bad("seal_document", "label", "invalid type: number, expected a string")},
      {"seal_document", with(seal, "mode", false),
       bad("seal_document", "mode", "invalid type: boolean, expected a string")},
      // count
      {"create_device_invitation", invitation, not_ready},
      {"create_device_invitation", with(invitation, "max_uses", 0), not_ready},
      {"create_device_invitation", with(invitation, "max_uses", 4294967295u), not_ready},
      {"create_device_invitation", with(invitation, "max_uses", 4294967296u),
       bad("create_device_invitation", "max_uses",
           "invalid value: integer `4294967296`, expected u32")},
      {"create_device_invitation", with(invitation, "max_uses", -1),
       bad("create_device_invitation", "max_uses", "invalid value: integer `-1`, expected u32")},
      {"create_device_invitation", with(invitation, "max_uses", 1.5),
       bad("create_device_invitation", "max_uses", "invalid type: number, expected u32")},
      {"create_device_invitation", with(invitation, "max_uses", nullptr),
       bad("create_device_invitation", "max_uses", "invalid type: null, expected u32")},
      {"create_device_invitation", with(invitation, "max_uses", "1"),
       bad("create_device_invitation", "max_uses", "invalid type: string, expected u32")},
      {"create_device_invitation", without(invitation, "max_views"),
       missing("create_device_invitation", "max_views")},
      // records
      {"seal_document", without(seal, "policy"), missing("seal_document", "policy")},
      {"seal_document", with(seal, "policy", nullptr),
       bad("seal_document", "policy",
           "invalid type for `struct PolicyReq`: expected struct PolicyReq")},
      {"seal_document", with(seal, "policy", {{"capture_guard", true}}),
       bad("seal_document", "policy", "missing field `human_view_allowed` in struct PolicyReq")},
      {"seal_document",
       with(seal, "policy", {{"human_view_allowed", true}, {"capture_guard", nullptr}}),
       bad("seal_document", "policy", "invalid type for `capture_guard`: expected a boolean")},
      {"seal_document",
       with(seal, "policy",
            {{"human_view_allowed", true}, {"ai_allowed", false}, {"post_ai_state", "LOCKED"}}),
       not_ready},
      {"seal_document", with(seal, "selections", nullptr),
       bad("seal_document", "selections", "invalid type: null, expected a sequence")},
      {"seal_document",
       with(seal, "selections",
            json::array({{{"start", 0}, {"end", 1}, {"text", "a"}, {"atom_type", "NAME"}}})),
       bad("seal_document", "selections", "missing field `risk` in struct Selection")},
      {"seal_document", with(seal, "share", nullptr), not_ready},
      {"seal_document", with(seal, "share", json::object()), not_ready},
      {"seal_document", with(seal, "share", {{"max_views", -2}}),
       bad("seal_document", "share", "invalid value for `max_views`: expected u32")},
      {"save_settings", json::object(), missing("save_settings", "settings")},
      {"save_settings",
       {{"settings", 5}},
       bad("save_settings", "settings",
           "invalid type for `struct AppSettings`: expected struct AppSettings")},
      {"save_settings", {{"settings", json::object()}}, not_ready},
      {"export_key_backup",
       {{"passphrase", 12345678}},
       bad("export_key_backup", "passphrase", "invalid type: number, expected a string")},
  };
  for (const auto& c : cases) {
    const auto answer = invoke(table_, c.command, c.args);
    // No case can succeed, since even a well-formed call meets the empty slot. The streamed text
    // is evaluated only when the assertion fails, which is just when the answer holds a value to
    // dump.
    ASSERT_FALSE(answer.ok()) << c.command << " " << c.args.dump() << " -> " << answer->dump();
    EXPECT_EQ(answer.error(), c.answer) << c.command << " " << c.args.dump();
  }
}

TEST_F(DispatcherTest, AByteCallIsRefusedForTheFirstArgumentRead) {
  const Bytes bytes = {1, 2, 3};
  const auto cause = [](std::string_view command, std::string_view key) {
    return invalid_argument_text(command, key,
                                 "command " + std::string(command) + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload");
  };
  // Each pair names the first argument its command reads. For seal_document that is path, although
  // selections and policy could not be read from bytes either.
  for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
           {"open_secure_view", "document_id"},
           {"seal_document", "path"},
           {"open_mailto", "subject"},
           {"revoke_device", "device_id"},
           {"create_device_invitation", "document_id"}}) {
    // Goes through invoke_payload because invoke wraps its arguments as JSON, and this call has to
    // carry raw bytes.
    const auto answer = testing::invoke_payload(table_, command, bytes);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error(), cause(command, key));
  }
  // A command that reads no argument does not look at the payload.
  EXPECT_EQ(testing::invoke_payload(table_, "get_startup_package", bytes).value(), json(nullptr));
  // get_org reads no argument either, so the bytes go unnoticed and the call gets as far as the
  // state.
  EXPECT_EQ(testing::invoke_payload(table_, "get_org", bytes).error(), kNotReady);
}

TEST_F(DispatcherTest, BeforeTheBrokerStateOnlyTheSevenAnswer) {
  const fs::path file = dir_ / "some file.pdf";
  // The file has a PDF header and nothing more. That is enough for the commands that only need it
  // to exist, and the analysis may accept or refuse it.
  write_bytes(file, "%PDF-1.4\n");
  // The arguments are all well formed, because a bad one would be reported first and hide the
  // answer about the state.
  const std::vector<std::pair<std::string, json>> needs_state = {
      {"open_secure_view", {{"document_id", "doc_1"}}},
      {"search_secure_view", {{"view_token", "t"}, {"query", "abc"}}},
      {"close_secure_view", {{"view_token", "t"}}},
      {"view_sealed", {{"document_id", "doc_1"}}},
      {"save_settings", {{"settings", json::object()}}},
      {"get_settings", json::object()},
      {"bootstrap_info", json::object()},
      {"export_key_backup", {{"passphrase", "long enough phrase"}}},
      {"import_key_backup", {{"passphrase", "long enough phrase"}}},
      {"create_organization_enrollment",
       {{"role", "member"}, {"max_uses", 1}, {"expires_hours", 1}}},
      {"revoke_organization_enrollment", {{"enrollment_token", "e"}}},
      {"revoke_device", {{"device_id", "dev_1"}}},
      {"join_workspace", {{"enrollment_token", "e"}}},
      {"switch_workspace", {{"organization_id", "org"}}},
      {"list_workspaces", json::object()},
      {"get_org", json::object()},
      {"seal_document",
       {{"path", "/nowhere/a.pdf"},
        {"selections", json::array()},
        {"policy", {{"human_view_allowed", true}}}}},
      {"create_device_invitation",
       {{"document_id", "doc_1"},
        {"max_uses", 1},
        {"code_expires_hours", 1},
        {"access_duration_hours", 1},
        {"max_views", 1}}},
      {"get_receipts", {{"document_id", "doc_1"}}},
      {"destroy_policy_key", {{"document_id", "doc_1"}, {"confirmation", "x"}}},
      {"revoke_document", {{"document_id", "doc_1"}}},
      {"unlock_document", {{"document_id", "doc_1"}}},
      {"lock_document", {{"document_id", "doc_1"}}},
      {"verify_integrity", {{"document_id", "doc_1"}}},
      {"simulate_tamper", {{"document_id", "doc_1"}, {"mode", "vault"}}},
      {"create_sample", json::object()},
      {"list_documents", json::object()},
      {"get_audit", json::object()},
      {"open_human_view", {{"document_id", "doc_1"}}},
      {"close_session", {{"session_id", "s"}}},
  };
  // Nothing is scripted yet, so a dialog that did open would answer with a cancel at once and
  // still be counted.
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  const testing::DialogsInstalled installed(dialogs);
  for (const auto& [command, args] : needs_state) {
    const auto answer = invoke(table_, command, args);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error(), kNotReady) << command;
  }
  // The import says so before any dialog is shown.
  EXPECT_EQ(dialogs->shown(testing::ScriptedDialogs::OpenBackup), 0);

  // Records the mail address and the item to show instead of starting a mail program or a file
  // manager on the machine running the tests.
  auto openers = std::make_shared<testing::RecordingOpeners>();
  const testing::OpenersInstalled opened(openers);
  // A cancelled dialog is a normal answer, null, and not an error.
  EXPECT_EQ(invoke(table_, "pick_file").value(), json(nullptr));
  EXPECT_EQ(invoke(table_, "choose_sealed_package").value(), json(nullptr));
  EXPECT_EQ(invoke(table_, "get_startup_package").value(), json(nullptr));
  EXPECT_EQ(invoke(table_, "open_mailto", {{"subject", "s"}, {"body", "b"}}).value(),
            (json{{"ok", true}}));
  EXPECT_EQ(invoke(table_, "reveal_in_folder", {{"path", file.string()}}).value(),
            (json{{"ok", true}, {"path", file.string()}}));
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"analyze_document", {{"path", file.string()}}},
           {"find_custom_candidates", {{"path", file.string()}, {"query", "budget"}}}}) {
    const auto answer = invoke(table_, command, args);
    // Success or an error of the command's own both pass; only kNotReady would show that the
    // command asked for the state. The order of the test matters, since error() is read only when
    // the answer is not ok.
    EXPECT_TRUE(answer.ok() || answer.error() != kNotReady) << command;
  }
  // The import of a package needs the state, after its dialog.
  dialogs->script(testing::ScriptedDialogs::Package, std::optional<fs::path>(file));
  const auto imported = invoke(table_, "import_sealed_document");
  ASSERT_FALSE(imported.ok());
  EXPECT_NE(imported.error(), kNotReady);  // the file is no package: the reader's text first
}

TEST_F(DispatcherTest, ManyCallsAtOnceAreEachAnsweredOnce) {
  auto openers = std::make_shared<testing::RecordingOpeners>();
  const testing::OpenersInstalled opened(openers);
  // Eight kinds of call with different ends: plain answers, the not-ready text, a missing
  // argument, a count of the wrong type, a path that is gone and one unknown name. Together they
  // cover an answer given early as well as one given by a finished body.
  const std::vector<std::pair<std::string, json>> mix = {
      {"get_startup_package", json::object()},
      {"bootstrap_info", json::object()},
      {"open_mailto", {{"subject", "s"}, {"body", "b"}}},
      {"search_secure_view", {{"view_token", "t"}}},
      {"reveal_in_folder", {{"path", ""}}},
      {"Seal_document", json::object()},
      {"create_device_invitation", {{"document_id", "d"}, {"max_uses", 1.5}}},
      {"close_secure_view", {{"view_token", "t"}}},
  };
  // A multiple of the eight kinds, so each runs exactly 64 / 8 = 8 times and the totals at the end
  // can be exact.
  constexpr int kCalls = 64;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> answers(kCalls, 0);
  int finished = 0;
  int unknown = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto& [name, args] = mix[i % mix.size()];
    Invocation call;
    call.name = name;
    call.payload = args;
    // i is copied because the loop moves on while earlier calls may still be running. The counters
    // are shared by all the calls, so they change only under the mutex.
    call.answer = [&, i](Result<json>) {
      std::lock_guard lock(mutex);
      ++answers[i];
      ++finished;
      done.notify_all();
    };
    // An unknown name does not use its answer callback, so it is counted here. Otherwise finished
    // would stop at 64 - 8 = 56 and the wait below would run into its limit.
    if (!dispatch_command(table_, call)) {
      std::lock_guard lock(mutex);
      ++unknown;
      ++answers[i];
      ++finished;
    }
  }
  std::unique_lock lock(mutex);
  // The wait accepts more than 64 as well, since a double answer could carry the count past it
  // between two wake-ups. The exact number is checked afterwards.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= kCalls; }));
  // The lock is given up for the pause. A second answer needs the mutex to be counted, and holding
  // it here would keep such an answer out of sight until after the checks.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.lock();
  EXPECT_EQ(finished, kCalls);
  EXPECT_EQ(unknown, kCalls / static_cast<int>(mix.size()));
  // The total alone could hide a call answered twice beside one not answered at all, so each call
  // is checked by its index.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], 1) << i;
  // Only open_mailto hands an address to the openers, so the 8 rounds leave 8 addresses.
  EXPECT_EQ(openers->addresses().size(), kCalls / mix.size());
}

TEST(CommandTableTest, ABodyThatThrowsStillAnswersOnce) {
  auto table = std::make_shared<CommandTable>();
  // The body is registered under a real command name because add accepts no other.
  table->add("get_org", [](const CommandArguments&, const CallingWindow*) -> Result<json> {
    throw std::runtime_error("boom");
  });
  const auto answer = invoke(table, "get_org");
  ASSERT_FALSE(answer.ok());
  // The exception's own text ends up in the answer after a fixed opening. invoke would report a
  // second answer as an error of its own, so this comparison also shows that there was just one.
  EXPECT_EQ(answer.error(), "명령 실행 중 오류가 발생했습니다: boom");
  EXPECT_FALSE(table->has("list_documents"));  // never registered, so unknown
  EXPECT_EQ(invoke(table, "list_documents").error(), "Command list_documents not found");
}

TEST(CommandTableDeathTest, OnlyTheThirtyNineNamesAndEachOnce) {
  const auto body = [](const CommandArguments&, const CallingWindow*) -> Result<json> {
    return json();
  };
  // The statement runs in a child process, so the end of that process is observed without ending
  // this one. The text is searched for in what the child writes to its error output.
  EXPECT_DEATH(CommandTable().add("Get_org", body), "is not a command");
  EXPECT_DEATH(
      {
        CommandTable table;
        table.add("get_org", body);
        table.add("get_org", body);
      },
      "registered twice");
}

TEST_F(DispatcherTest, MailAddressesAreEncodedAndLimited) {
  auto openers = std::make_shared<testing::RecordingOpeners>();
  const testing::OpenersInstalled opened(openers);
  std::string korean4000;
  // One character here is three bytes in UTF-8, EA B0 80, and each byte becomes a percent code of
  // three characters. The 4000 characters thus grow to 36000 in the address.
  for (int i = 0; i < 4000; ++i) korean4000 += "가";
  std::string korean4000_encoded;
  for (int i = 0; i < 4000; ++i) korean4000_encoded += "%EA%B0%80";
  struct Case {
    std::string subject, body;
    std::optional<std::string> address;  // none: "메일 내용이 너무 깁니다"
  };
  // A space becomes %20 and not a plus sign, a newline %0A, and the marks ~ - . _ stay as they
  // are. The limits are 300 characters for the subject and 4000 for the body, counted before
  // encoding: 4000 Korean characters pass although they are 12000 bytes. The last two cases go
  // over one limit each with the other text empty, so either limit is enough to refuse.
  const std::vector<Case> cases = {
      {"", "", "mailto:?subject=&body="},
      {"a b", "x\ny", "mailto:?subject=a%20b&body=x%0Ay"},
      {"+&=?/~-._", "A-z0-9", "mailto:?subject=%2B%26%3D%3F%2F~-._&body=A-z0-9"},
      {"초대", "", "mailto:?subject=%EC%B4%88%EB%8C%80&body="},
      {std::string(300, 's'), korean4000,
       "mailto:?subject=" + std::string(300, 's') + "&body=" + korean4000_encoded},
      {std::string(301, 's'), "", std::nullopt},
      {"", korean4000 + "가", std::nullopt},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    const auto answer = invoke(table_, "open_mailto", {{"subject", c.subject}, {"body", c.body}});
    if (c.address) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, (json{{"ok", true}}));
      // The count goes up by one with each accepted case. Checking it first makes sure that the
      // last address belongs to this case and is not left from the one before.
      ASSERT_EQ(openers->addresses().size(), ++started);
      EXPECT_EQ(openers->addresses().back(), *c.address);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "메일 내용이 너무 깁니다");
      EXPECT_EQ(openers->addresses().size(), started);  // nothing started
    }
  }
  // Set after the table of cases, since from here every start fails. The system's text is passed
  // on behind the command's own words.
  openers->fail_with = "No such file or directory";
  EXPECT_EQ(invoke(table_, "open_mailto", {{"subject", "s"}, {"body", "b"}}).error(),
            "메일 앱을 열 수 없습니다: No such file or directory");
}

TEST_F(DispatcherTest, RevealShowsTheItemAsSentOrSaysItIsGone) {
  auto openers = std::make_shared<testing::RecordingOpeners>();
  const testing::OpenersInstalled opened(openers);
  // The name has a space and Korean letters, so a path that was escaped or converted on the way
  // would not compare equal.
  const fs::path file = dir_ / "봉인 문서.vxseal";
  write_bytes(file, "x");
  const std::string gone = "파일을 찾을 수 없습니다. 옮기거나 삭제되었을 수 있습니다.";
  // An empty path gets the same answer as a file that does not exist, with no text of its own.
  for (const std::string& path : {std::string(), (dir_ / "missing.vxseal").string()}) {
    EXPECT_EQ(invoke(table_, "reveal_in_folder", {{"path", path}}).error(), gone);
  }
  // The path is checked before the opener is called. The recording opener notes every item it is
  // handed, even one it fails on, so an empty list means it was not reached.
  EXPECT_TRUE(openers->items().empty());
  // A folder can be shown just as a file can; the check asks for existence and not for a kind.
  for (const std::string& path : {file.string(), dir_.path().string()}) {
    EXPECT_EQ(invoke(table_, "reveal_in_folder", {{"path", path}}).value(),
              (json{{"ok", true}, {"path", path}}));
    EXPECT_EQ(openers->items().back(), fs::path(path));
  }
  // A relative path is shown and answered exactly as sent.
  const fs::path relative = fs::relative(file, fs::current_path());
  EXPECT_EQ(invoke(table_, "reveal_in_folder", {{"path", relative.string()}}).value(),
            (json{{"ok", true}, {"path", relative.string()}}));
  // The file still exists, so this error can come only from the opener, and it has to differ from
  // the text for a missing file.
  openers->fail_with = "Permission denied";
  EXPECT_EQ(invoke(table_, "reveal_in_folder", {{"path", file.string()}}).error(),
            "탐색기를 열 수 없습니다: Permission denied");
}

TEST_F(DispatcherTest, DialogCommandsAnswerTheChoiceOrTheCancel) {
  // Has to run before the guard below installs the dialogs. Guards in other tests set them back to
  // none when they end, so this holds in whatever order the tests run.
  EXPECT_EQ(invoke(table_, "pick_file").error(), kDialogUnavailable);  // none installed yet
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  const testing::DialogsInstalled installed(dialogs);
  using D = testing::ScriptedDialogs;
  // A path that is not UTF-8 is answered with U+FFFD in place of the bad byte.
  dialogs->script(D::Document, std::optional<fs::path>(fs::path("/docs/\xff계약 😀.docx")));
  dialogs->script(D::Document, err(std::string("dialog job failed")));
  // Three calls use up the script in order: the path, the error, and then a cancel because nothing
  // is left.
  EXPECT_EQ(invoke(table_, "pick_file").value(), json("/docs/\xEF\xBF\xBD계약 😀.docx"));
  EXPECT_EQ(invoke(table_, "pick_file").error(), "dialog job failed");
  EXPECT_EQ(invoke(table_, "pick_file").value(), json(nullptr));
  // The count includes the failed and the cancelled dialog, so each call showed exactly one.
  EXPECT_EQ(dialogs->shown(D::Document), 3);
  // For an import a cancel is an error with a text, unlike pick_file, which answers null.
  EXPECT_EQ(invoke(table_, "import_sealed_document").error(), "가져오기가 취소되었습니다");
}

TEST_F(DispatcherTest, TheChosenPackageIsTheStartupPackageEvenWhenUnreadable) {
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  const testing::DialogsInstalled installed(dialogs);
  using D = testing::ScriptedDialogs;
  // The suffix is that of a package but the content is not, so the refusal has to come from
  // reading the file.
  const fs::path not_package = dir_ / "not a package.vxseal";
  write_bytes(not_package, "plain text");
  const fs::path gone = dir_ / "gone.vxseal";

  EXPECT_EQ(invoke(table_, "get_startup_package").value(), json(nullptr));
  dialogs->script(D::Package, std::optional<fs::path>(not_package));
  const auto chosen = invoke(table_, "choose_sealed_package");
  ASSERT_FALSE(chosen.ok());
  // Only the opening of the text is compared, because the rest carries the detail of the failure.
  EXPECT_TRUE(chosen.error().starts_with("ZIP 오류: ")) << chosen.error();
  // The choice is kept although reading it failed. get_startup_package then meets the same file
  // and gives the same error, so the page can ask again without a new dialog.
  ASSERT_EQ(startup_package_path(), not_package);
  EXPECT_EQ(invoke(table_, "get_startup_package").error(), chosen.error());
  // Cancelling leaves it as it was.
  EXPECT_EQ(invoke(table_, "choose_sealed_package").value(), json(nullptr));
  EXPECT_EQ(startup_package_path(), not_package);
  dialogs->script(D::Package, std::optional<fs::path>(gone));
  // This file was never created, so opening it fails before any archive is read, and the text
  // opens differently from the one for a bad archive.
  const auto missing_file = invoke(table_, "choose_sealed_package");
  ASSERT_FALSE(missing_file.ok());
  EXPECT_TRUE(missing_file.error().starts_with("입출력 오류: ")) << missing_file.error();
  // A new choice replaces the earlier one even when its file is missing; only a cancel leaves the
  // path alone.
  EXPECT_EQ(startup_package_path(), gone);
}

}  // namespace
}  // namespace vantrope::desktop
