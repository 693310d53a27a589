// The document commands through the dispatcher, over documents sealed by the seal command and
// the real embedded policy server in this process: the state changes and their refusals, key
// destruction by approval, the document list, integrity and the tamper simulation, analysis,
// the term search and the samples. Request shapes are checked on a scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/custom_term_search.hpp"
#include "commands/dispatcher.hpp"
#include "commands/document_analysis.hpp"
#include "commands/document_list.hpp"
#include "commands/integrity_commands.hpp"
#include "commands/sample_documents.hpp"
#include "conversion/office_instance.hpp"
#include "dispatch_fixture.hpp"
#include "documents/doc_format.hpp"
#include "integrity/local_integrity.hpp"
#include "keys/device_key_share.hpp"
#include "office_processes.hpp"
#include "policy_fixture.hpp"
#include "registry/local_registry.hpp"
#include "sealed_documents.hpp"
#include "sealing_desk.hpp"
#include "vantrope/doc-formats/docx_cover.hpp"
#include "vantrope/doc-formats/docx_text.hpp"
#include "vantrope/policy-server/messages.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"
#include "viewer/secure_view.hpp"
#include "viewer/view_sessions.hpp"

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::docx_of;
using testing::invoke;
using testing::table_on;
using vantrope::testing::read_text;
using vantrope::testing::write_bytes;

// The seal's renditions are opened with the libpdfium.so built beside the tests.
const bool kUsesBuiltEngine = [] {
  // The last argument 0 keeps a value already set in the environment, so a run can point to
  // another engine folder. Being the initialiser of a namespace-scope constant, this runs before
  // main.
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  return true;
}();

// The expected refusal text below is built from this same constant. As a constexpr it already has
// its value when kWrongPhraseText is initialised.
constexpr std::string_view kPhrase = "영구 폐기";
const std::string kWrongPhraseText =
    "확인 문구가 일치하지 않습니다. '" + std::string(kPhrase) + "'를 입력해야 합니다.";

// Builds a PDF of one page holding one line of text. The page box of 612 by 792 points is 8.5 by
// 11 inches at 72 points to the inch.
Bytes pdf_of(const std::string& line) {
  namespace tp = vantrope::test_pdf;
  const std::string text =
      tp::document({tp::page("0 0 612 792", tp::text_content({{72, 700, 20, line}}))});
  return Bytes(text.begin(), text.end());
}

// Shared base of the two helpers below, which differ just in the cause they pass. The text comes
// from the product's own invalid_argument_text, so the tests pin the cause and not the wording
// around it.
std::string invalid(std::string_view command, std::string_view key, std::string_view cause) {
  return invalid_argument_text(command, key, cause);
}
// For get_receipts without its id the cause reads "command get_receipts missing required key
// document_id".
std::string missing(std::string_view command, std::string_view key) {
  return invalid(command, key,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}
// The type is the JSON type's name, not the value: an id of 7 gives "invalid type: number,
// expected a string", and a null gives "null" in that place.
std::string not_text(std::string_view command, std::string_view key, std::string_view type) {
  return invalid(command, key, "invalid type: " + std::string(type) + ", expected a string");
}

// Each test gets a fresh desk, view registry and command table, so documents sealed in one test
// are not seen in another. Commands are called by name through the table, as the application's
// front end would, rather than as C++ functions.
class DocumentCommandsTest : public ::testing::Test {
 protected:
  // The members are already constructed when SetUp runs, so these values reach just the code that
  // reads the environment later. They overwrite existing values and stay set in the process after
  // the test.
  void SetUp() override {
    setenv("USERNAME", "sender01", 1);
    setenv("COMPUTERNAME", "OFFICE-PC-01", 1);
  }

  // Hands back the raw result, for tests that expect a refusal or need to look at both outcomes.
  Result<json> call(const std::string& name, json args = json::object()) const {
    return invoke(table_, name, std::move(args));
  }
  // For calls that should succeed. A function that returns a value cannot use ASSERT, so a refusal
  // is recorded as a failure and a null json comes back; the test runs on, and its later checks
  // may fail too.
  json ok(const std::string& name, json args = json::object()) const {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok()) << name << ": " << answer.error();
    return answer.ok() ? *answer : json();
  }

  // Returns a copy taken at the time of the call. It does not follow later changes to the
  // registry, which lets tests use it as the picture from before a change.
  LocalDoc entry(const std::string& document_id) const {
    return find_local_doc(desk_.data_, document_id).value();
  }
  // The listed documents by id, and their ids in listed order.
  json listed() const { return ok("list_documents")["documents"]; }
  // Asks for the list anew on each call, so it reflects changes made to the registry or the server
  // since the last one.
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const json& doc : listed()) ids.push_back(doc["document_id"]);
    return ids;
  }
  // An id that is not listed gives a null json, whose members then compare unequal to the expected
  // text instead of stopping the test here.
  json listed_one(const std::string& document_id) const {
    for (const json& doc : listed())
      if (doc["document_id"] == document_id) return doc;
    return json();
  }

  // The order of these three members matters: table_ is built from desk_ and views_, so both have
  // to be declared before it. In reverse order of destruction the table member also goes first.
  testing::SealingDesk desk_{"vx-document-commands"};
  ViewSessionRegistry views_;
  std::shared_ptr<const CommandTable> table_ =
      table_on(desk_.slot_, desk_.access_, views_, desk_.conversion());
};

// Lock, unlock, revoke, receipts and the audit read against the embedded server, each with what
// it answers and how it is refused.
TEST_F(DocumentCommandsTest, StateChangesAnswerAsTheServerDoesAndAreRefusedBeforeAnyRequest) {
  // One sealed document serves the whole test, and its state carries over from one row to the
  // next.
  const SealResult sealed = desk_.seal("budget.pdf", pdf_of("Quarterly budget"));
  const std::string id = sealed.document_id;
  const std::string unknown = "doc_0000000000000000";
  const std::string no_document = std::string(policy::msg::kNoDocument);

  struct Case {
    std::string command;
    json args;
    std::string expected_state;  // of an answer, or empty
    std::string expected_error;  // of a refusal, or empty
  };
  // The rows depend on their order. The document is locked first, so the unlock that follows is
  // refused on a locked document, and the revocation comes after the refusals for the unknown id.
  // The rows with a missing or mistyped argument come last and leave the state alone.
  const std::vector<Case> cases = {
      {"lock_document", {{"document_id", id}}, "LOCKED", ""},
      {"unlock_document", {{"document_id", id}}, "", std::string(policy::msg::kUnlockRefused)},
      {"unlock_document", {{"document_id", unknown}}, "", no_document},
      {"lock_document", {{"document_id", unknown}}, "", no_document},
      {"revoke_document", {{"document_id", unknown}}, "", no_document},
      {"revoke_document", {{"document_id", id}}, "REVOKED", ""},
      {"lock_document", json::object(), "", missing("lock_document", "document_id")},
      {"unlock_document",
       {{"document_id", 7}},
       "",
       not_text("unlock_document", "document_id", "number")},
      {"revoke_document",
       {{"document_id", nullptr}},
       "",
       not_text("revoke_document", "document_id", "null")},
      {"get_receipts", json::object(), "", missing("get_receipts", "document_id")},
      {"get_audit", {{"document_id", 5}}, "", not_text("get_audit", "document_id", "number")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto answer = call(c.command, c.args);
    if (!c.expected_error.empty()) {
      ASSERT_FALSE(answer.ok()) << answer->dump();
      EXPECT_EQ(answer.error(), c.expected_error);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // Compares the whole object, so an added or missing member fails as well as a wrong state.
      EXPECT_EQ(*answer, (json{{"ok", true}, {"state", c.expected_state}}));
      // The answer could claim a change that was not stored, so the state is also read through the
      // desk. The accepted rows all name this document, which is why the id is fixed here.
      EXPECT_EQ(desk_.document_state(id), c.expected_state);
    }
  }

  // A document for which no receipt was made gives an empty array, not a refusal.
  EXPECT_EQ(ok("get_receipts", {{"document_id", id}}), (json{{"receipts", json::array()}}));
  // The whole log, the document's own lines, and an empty id that filters everything out.
  const json all = ok("get_audit", {{"document_id", nullptr}})["events"];
  // Leaving the id out and passing null mean the same thing: no filter.
  EXPECT_EQ(ok("get_audit")["events"], all);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front()["event"], "device_registered");
  // With the filter on, the document's history runs from its registration to its revocation. The
  // refused calls for the unknown id must not show up among these lines.
  const json mine = ok("get_audit", {{"document_id", id}})["events"];
  std::vector<std::string> events;
  for (const json& e : mine) {
    EXPECT_EQ(e["document_id"], id);
    events.push_back(e["event"]);
  }
  EXPECT_EQ(events.front(), "document_registered");
  EXPECT_EQ(events.back(), "revoked");
  // An empty id is a filter that matches nothing. Treating it like a missing one would return the
  // whole log.
  EXPECT_EQ(ok("get_audit", {{"document_id", ""}})["events"], json::array());

  // The list shows the server's state; nothing local changed.
  EXPECT_EQ(listed_one(id)["state"], "REVOKED");
  // Revocation changes the state but leaves the server's key share in place. Destroying the key is
  // what turns this flag false.
  EXPECT_TRUE(listed_one(id)["key_share_present"].get<bool>());
}

// The table is built on a slot into which no state was installed, while the rest of its parts are
// the desk's usual ones.
TEST_F(DocumentCommandsTest, BeforeTheBrokerStateEveryCommandThatNeedsItIsNotReady) {
  BrokerSlot empty;
  const auto table = table_on(empty, desk_.access_, views_);
  const std::string id = "doc_0123456789abcdef";
  // The arguments are all well formed, so the refusal can come from nothing but the empty slot. A
  // command added later that needs the broker state belongs in this list.
  const std::vector<std::pair<std::string, json>> calls = {
      {"lock_document", {{"document_id", id}}},
      {"unlock_document", {{"document_id", id}}},
      {"revoke_document", {{"document_id", id}}},
      {"destroy_policy_key", {{"document_id", id}, {"confirmation", kPhrase}}},
      {"get_receipts", {{"document_id", id}}},
      {"get_audit", json::object()},
      {"list_documents", json::object()},
      {"verify_integrity", {{"document_id", id}}},
      {"simulate_tamper", {{"document_id", id}, {"mode", "vault"}}},
      {"create_sample", json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    const auto answer = invoke(table, name, args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kNotReady);
  }
  // Arguments come first: a bad one is answered so even now.
  EXPECT_EQ(invoke(table, "destroy_policy_key", {{"document_id", id}}).error(),
            missing("destroy_policy_key", "confirmation"));
  // The refused create_sample must fail before it makes its folder, so nothing is left on disk.
  EXPECT_FALSE(fs::exists(desk_.data_ / kSamplesFolder));
}

// A call that carries raw bytes: the list reads no arguments and answers; the others refuse the
// first argument they read.
TEST_F(DocumentCommandsTest, ByteCallsAreAnsweredByTheListAndRefusedByTheOthers) {
  // Sends three raw bytes in place of JSON arguments and waits for the answer. The promise sits in
  // a shared_ptr because a promise can be moved but not copied, and this way the answer callback
  // stays copyable. The wait has no time limit: a command that never answers would hang the test
  // here.
  const auto by_bytes = [this](const std::string& name) {
    auto answered = std::make_shared<std::promise<Result<json>>>();
    auto future = answered->get_future();
    Invocation call;
    call.name = name;
    call.payload = Bytes{1, 2, 3};
    call.answer = [answered](Result<json> answer) { answered->set_value(std::move(answer)); };
    EXPECT_TRUE(dispatch_command(table_, call));
    return future.get();
  };
  const auto list = by_bytes("list_documents");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (json{{"documents", json::array()}}));
  // Each key is the first argument its command reads. For simulate_tamper that is document_id and
  // not mode, and create_sample reads kind even though a call may leave it out.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"lock_document", "document_id"},   {"get_audit", "document_id"},
      {"simulate_tamper", "document_id"}, {"analyze_document", "path"},
      {"create_sample", "kind"},
  };
  for (const auto& [name, key] : refused) {
    SCOPED_TRACE(name);
    const auto answer = by_bytes(name);
    ASSERT_FALSE(answer.ok());
    // Passing an empty cause gives the part of the text that comes before the cause, so the check
    // covers the command and the key and leaves the cause open.
    EXPECT_TRUE(answer.error().starts_with(invalid(name, key, ""))) << answer.error();
  }
}

// What goes over the wire: paths with the id as one encoded segment, "{}" as every state
// change's body, the confirmation as typed, the audit's query.
TEST(DocumentStateRequests, PathsBodiesAndQueriesAreSentAsTheCommandsBuildThem) {
  // Answers each request with 200 and the same small body, whatever was asked. The server's own
  // rules play no part here, so even ids and phrases it would refuse go through.
  testing::ScriptedServer server(200, "application/json", R"({"ok":true})");
  auto client = std::make_shared<HttpClient>();
  BrokerSlot slot;
  slot.install(testing::state_for(server.base_url(), {"dev_1", "secret", ""}, client));
  ViewSessionRegistry views;
  const auto table = table_on(slot, credential_access(), views);

  struct Case {
    std::string command;
    json args;
    std::string method, target, body;
  };
  // The slash in "a/b c" becomes %2F and the space %20; left as they are, the slash would split
  // the id into two path segments. The syllable in the revoke row is sent as its three UTF-8
  // bytes, EB AC B8. The confirmation keeps its outer spaces, since the client neither trims nor
  // judges it. For the audit, null sends no query at all, an empty id sends "document_id=", and
  // "&" and "=" are encoded so that they cannot start another parameter.
  const std::vector<Case> cases = {
      {"lock_document", {{"document_id", "doc_1"}}, "POST", "/v1/documents/doc_1/lock", "{}"},
      {"unlock_document",
       {{"document_id", "a/b c"}},
       "POST",
       "/v1/documents/a%2Fb%20c/unlock",
       "{}"},
      {"revoke_document", {{"document_id", "문"}}, "POST", "/v1/documents/%EB%AC%B8/revoke", "{}"},
      {"destroy_policy_key",
       {{"document_id", "doc_1"}, {"confirmation", " 영구 폐기 "}},
       "POST",
       "/v1/documents/doc_1/destroy-key",
       json{{"confirmation", " 영구 폐기 "}}.dump()},
      {"get_receipts", {{"document_id", "doc_1"}}, "GET", "/v1/documents/doc_1/receipts", ""},
      {"get_audit", json::object(), "GET", "/v1/audit", ""},
      {"get_audit", {{"document_id", nullptr}}, "GET", "/v1/audit", ""},
      {"get_audit", {{"document_id", ""}}, "GET", "/v1/audit?document_id=", ""},
      {"get_audit", {{"document_id", "a&b=c"}}, "GET", "/v1/audit?document_id=a%26b%3Dc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // The server keeps all requests it has received, so the count from before the call shows that
    // the command sent exactly one, and that the last one belongs to this row.
    const std::size_t before = server.requests().size();
    const auto answer = invoke(table, c.command, c.args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (json{{"ok", true}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::ReceivedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    if (c.method == "POST") {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
  // A refusal before anything is sent.
  const std::size_t before = server.requests().size();
  // An id of the wrong type has to be caught while the arguments are read; the unchanged count
  // below shows that no request went out.
  EXPECT_FALSE(invoke(table, "get_audit", {{"document_id", json::array()}}).ok());
  EXPECT_EQ(server.requests().size(), before);
}

// Key destruction with a quorum of two administrators: the server's phrase, the pending
// approval, a repeated one, the second administrator's that destroys; the device's own share
// and the registry stay as they were.
TEST_F(DocumentCommandsTest, KeyDestructionNeedsThePhraseAndTheQuorum) {
  // The first approvals come from the desk's own device, the last from a second device with its
  // own slot and table.
  const SealResult sealed = desk_.seal("plan.pdf", pdf_of("Five year plan"));
  const std::string id = sealed.document_id;
  // Kept as raw bytes, so that even a rewrite of the registry with the same meaning but another
  // layout would be noticed at the end.
  const std::string registry_before = read_text(desk_.data_ / kRegistryFile);
  // Set directly in the running server's configuration. The list test below leaves it alone, and
  // there a single confirmation destroys the key.
  desk_.server_.state().config.destroy_approvals_required = 2;

  // A second administrator device, with a table of its own.
  auto second = desk_.other_device("second admin");
  {
    // The role is written straight into the server's store. The block ends the lock before the
    // commands below need the server, which runs in this same process. It also has to come before
    // the move into second_slot, because the device id is read through `second`.
    policy::StoreLock store(desk_.server_.state());
    store->devices.at(second->device_id).role = std::string(policy::kRoleAdmin);
    ASSERT_TRUE(store.save());
  }
  BrokerSlot second_slot;
  second_slot.install(std::move(second));
  const auto second_table = table_on(second_slot, desk_.access_, views_);

  struct Case {
    json confirmation;
    std::string expected_error;
  };
  // The phrase is compared exactly: a leading or trailing space, or a missing space in the middle,
  // is refused. The number does not get that far and fails as an argument of the wrong type.
  const std::vector<Case> refused = {
      {"dz kr", kWrongPhraseText},
      {" 영구 폐기", kWrongPhraseText},
      {"영구 폐기 ", kWrongPhraseText},
      {"영구폐기", kWrongPhraseText},
      {"", kWrongPhraseText},
      {3, not_text("destroy_policy_key", "confirmation", "number")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.confirmation.dump());
    const auto answer =
        call("destroy_policy_key", {{"document_id", id}, {"confirmation", c.confirmation}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.expected_error);
  }
  // The phrase for a document the server does not hold.
  EXPECT_EQ(call("destroy_policy_key",
                 {{"document_id", "doc_0000000000000000"}, {"confirmation", kPhrase}})
                .error(),
            policy::msg::kNoDocument);

  // One of two approvals is in, so the call succeeds but the document keeps the LOCKED state it
  // has had since it was sealed.
  const json pending = {
      {"approvals", 1}, {"ok", true}, {"pending", true}, {"required", 2}, {"state", "LOCKED"}};
  EXPECT_EQ(ok("destroy_policy_key", {{"document_id", id}, {"confirmation", kPhrase}}), pending);
  // Approvals count by device, not by request. The same device confirming twice stays at 1 of 2,
  // otherwise one administrator could meet the quorum alone.
  EXPECT_EQ(ok("destroy_policy_key", {{"document_id", id}, {"confirmation", kPhrase}}), pending);
  EXPECT_EQ(listed_one(id)["state"], "LOCKED");
  EXPECT_TRUE(listed_one(id)["key_share_present"].get<bool>());

  // The second device brings the count to 2 of 2, and the key is destroyed within this same call.
  const auto destroyed =
      invoke(second_table, "destroy_policy_key", {{"document_id", id}, {"confirmation", kPhrase}});
  ASSERT_TRUE(destroyed.ok()) << destroyed.error();
  EXPECT_EQ(*destroyed, (json{{"approvals", 2},
                              {"ok", true},
                              {"pending", false},
                              {"required", 2},
                              {"state", "DESTROYED_KEY"}}));
  // Read from the first device's list, which shows that the result is the server's and not
  // something kept by the device that gave the last approval.
  const json doc = listed_one(id);
  EXPECT_EQ(doc["state"], "DESTROYED_KEY");
  EXPECT_FALSE(doc["key_share_present"].get<bool>());
  EXPECT_EQ(call("lock_document", {{"document_id", id}}).error(),
            policy::msg::kKeyAlreadyDestroyed);

  // Nothing on this side changed: the device share is still there, the registry the same bytes.
  EXPECT_TRUE(DeviceKeyShares(desk_.access_, desk_.slot_).load_device_key_share(id).ok());
  EXPECT_EQ(read_text(desk_.data_ / kRegistryFile), registry_before);
  // The audit keeps the step at 1/2 as well as the destruction. The quotes around the event name
  // make the search match it as a complete JSON string.
  const std::string audit = desk_.audit();
  EXPECT_NE(audit.find("다중 승인 진행 1/2"), std::string::npos);
  EXPECT_NE(audit.find("\"key_destroyed\""), std::string::npos);
}

// The list after seal, lock, revoke, tamper and destroy: newest first, the thirteen members,
// the server's state for each and UNKNOWN for what the server cannot tell.
TEST_F(DocumentCommandsTest, TheListJoinsEachEntryWithTheServerNewestFirst) {
  // With nothing sealed yet the list is an empty array, not null and not a refusal.
  EXPECT_EQ(ok("list_documents"), (json{{"documents", json::array()}}));

  // Sealed one after another, so the list is expected to show them in reverse: d, c, b, a.
  const SealResult locked = desk_.seal("a.pdf", pdf_of("Alpha"));
  const SealResult revoked = desk_.seal("b.pdf", pdf_of("Bravo"));
  const SealResult tampered = desk_.seal("c.docx", docx_of({"Charlie contract"}));
  const SealResult destroyed = desk_.seal("d.pdf", pdf_of("Delta"));
  ok("lock_document", {{"document_id", locked.document_id}});
  ok("revoke_document", {{"document_id", revoked.document_id}});
  ok("simulate_tamper", {{"document_id", tampered.document_id}, {"mode", "document"}});
  // The edit of the file alone tells the server nothing. It is this check that finds the mismatch
  // and reports it, and the TAMPERED state expected below depends on that.
  EXPECT_FALSE(ok("verify_integrity", {{"document_id", tampered.document_id}})["ok"].get<bool>());
  ok("destroy_policy_key", {{"document_id", destroyed.document_id}, {"confirmation", kPhrase}});

  // One entry the server does not know, dated with the oldest, after it in the registry.
  std::vector<LocalDoc> entries = load_registry(desk_.data_);
  // Copying the first entry gives the stranger the same creation time. With equal times the
  // registry order decides, so it must be listed after the entry it was copied from, at the very
  // end.
  LocalDoc stranger = entries.front();
  stranger.document_id = "doc_ffffffffffffffff";
  stranger.package_path.clear();
  entries.push_back(stranger);
  ASSERT_TRUE(save_registry(desk_.data_, entries).ok());

  const json docs = listed();
  ASSERT_EQ(docs.size(), 5u);
  const std::vector<std::string> order = {destroyed.document_id, tampered.document_id,
                                          revoked.document_id, locked.document_id,
                                          stranger.document_id};
  EXPECT_EQ(listed_ids(), order);
  const std::vector<std::string> states = {"DESTROYED_KEY", "TAMPERED", "REVOKED", "LOCKED",
                                           "UNKNOWN"};
  // The share is absent for the destroyed key and for the document the server does not know.
  // Locked, revoked and tampered documents keep theirs.
  const std::vector<bool> shares = {false, true, true, true, false};
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(order[i]);
    const json& doc = docs[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    // A json object iterates its keys in sorted order, so the expected names are alphabetical. A
    // member added to the list has to be added here too, or the comparison fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"atom_count", "created_at", "current_access",
                                              "document_id", "file_name", "groups",
                                              "key_share_present", "label", "package_path",
                                              "policy", "sealed_path", "state", "vault_path"}));
    EXPECT_EQ(doc["state"], states[i]);
    EXPECT_EQ(doc["key_share_present"], shares[i]);
    EXPECT_TRUE(doc["current_access"].is_null());
    // The four sealed documents are compared with their stored entries, the fifth with the copy
    // edited above.
    const LocalDoc local = i < 4 ? entry(order[i]) : stranger;
    EXPECT_EQ(doc["label"], local.label);
    EXPECT_EQ(doc["file_name"], local.file_name);
    EXPECT_EQ(doc["sealed_path"], local.sealed_path);
    EXPECT_EQ(doc["vault_path"], local.vault_path);
    EXPECT_EQ(doc["package_path"], local.package_path);
    EXPECT_EQ(doc["created_at"], format_rfc3339(local.created_at));
    // A document sealed as a whole still counts as one atom, not zero, and has no groups. The
    // stranger passes too because its entry was copied from such a seal.
    EXPECT_EQ(doc["atom_count"], 1);
    EXPECT_EQ(doc["groups"], json::array());
    // The policy comes from the server's answer, so the stranger has none and shows null.
    if (i < 4) {
      EXPECT_EQ(doc["policy"]["human_view_allowed"], true);
      EXPECT_EQ(doc["policy"]["native_edit_allowed"], false);
    } else {
      EXPECT_TRUE(doc["policy"].is_null());
      EXPECT_EQ(doc["package_path"], "");
    }
  }

  // Equal times keep the registry's order; 10:00, 12:00, 11:00 list as 12, 11, 10.
  entries = load_registry(desk_.data_);
  // Indexes 0 to 4 get 10, 12, 11, 11 and 10 o'clock. Newest first gives 1, then 2 and 3, then 0
  // and 4. The two pairs with equal times are there to catch a sort that does not keep their
  // order.
  const std::vector<int> hours = {10, 12, 11, 11, 10};
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].created_at =
        parse_rfc3339("2026-03-04T" + std::to_string(hours[i]) + ":00:00.120Z").value();
  ASSERT_TRUE(save_registry(desk_.data_, entries).ok());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{entries[1].document_id, entries[2].document_id,
                                                    entries[3].document_id, entries[0].document_id,
                                                    entries[4].document_id}));
  // The milliseconds survive the trip through the registry, and the time is listed in UTC with a
  // "Z".
  EXPECT_EQ(listed()[0]["created_at"], "2026-03-04T12:00:00.120Z");
}

// Calls listed_document directly, so that server answers can be tried which the embedded server
// would not give.
TEST(ListedDocument, OnlyATextStateAndTheBooleanTrueAreTaken) {
  LocalDoc local;
  local.document_id = "doc_1";
  struct Case {
    Result<json> server;
    std::string state;
    bool share;
    json policy, access;
  };
  const json policy = {{"human_view_allowed", true}};
  // The first row is a full answer and is taken over as it is. After it come a number and a null
  // as the state, with the text "true" and the number 1 as the share, neither of which counts as
  // true. An answer that is not an object and a failed request fall back the same way: UNKNOWN, no
  // share, null policy and null access. One bad answer therefore does not cost the user the list.
  const std::vector<Case> cases = {
      {json{{"state", "OPEN_HUMAN"},
            {"key_share_present", true},
            {"policy", policy},
            {"current_access", {{"allowed", true}}}},
       "OPEN_HUMAN",
       true,
       policy,
       {{"allowed", true}}},
      {json{{"state", 3}, {"key_share_present", "true"}}, "UNKNOWN", false, nullptr, nullptr},
      {json{{"state", nullptr}, {"key_share_present", 1}, {"policy", nullptr}}, "UNKNOWN", false,
       nullptr, nullptr},
      {json::array({"LOCKED"}), "UNKNOWN", false, nullptr, nullptr},
      {err(std::string("문서 없음")), "UNKNOWN", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const json doc = listed_document(local, c.server);
    EXPECT_EQ(doc["state"], c.state);
    EXPECT_EQ(doc["key_share_present"], c.share);
    EXPECT_EQ(doc["policy"], c.policy);
    EXPECT_EQ(doc["current_access"], c.access);
  }
}

// The tamper simulation in both modes on whole-document seals, and what the next integrity check
// and the list then show.
TEST_F(DocumentCommandsTest, TamperedDocumentsFailTheirNextCheck) {
  const SealResult docx = desk_.seal("contract.docx", docx_of({"Service contract", "Fee 100"}));
  const std::string id = docx.document_id;
  // The untouched document has to pass first, otherwise the failure further down would prove
  // nothing about the edit.
  EXPECT_EQ(ok("verify_integrity", {{"document_id", id}}),
            (json{{"ok", true}, {"reasons", json::array()}}));
  // A check that passes sends no tamper report, so checking a sound document leaves no such line
  // in the audit.
  EXPECT_EQ(desk_.audit().find("tamper_reported"), std::string::npos);

  // Document mode: one space in the first "<w:t" of the cover, which the digest sees.
  const LocalDoc local = entry(id);
  // Read before the edit, because simulate_tamper rewrites the cover in place.
  const std::string cover = read_text(local.sealed_path);
  EXPECT_EQ(ok("simulate_tamper", {{"document_id", id}, {"mode", "document"}}),
            (json{{"detail", kDocumentTampered}, {"ok", true}}));
  // Compares the document XML and not the files, since packing the archive again may change its
  // bytes beyond the one edited part.
  const std::string before_xml = formats::read_document_xml(as_bytes(cover)).value();
  const std::string after_xml =
      formats::read_document_xml(as_bytes(read_text(local.sealed_path))).value();
  const std::size_t at = before_xml.find("<w:t");
  ASSERT_NE(at, std::string::npos);
  // "<w:t" is four characters long, so the space goes in at position at + 4, and a "<w:t>" tag
  // becomes "<w:t >". Nothing else in the XML may differ.
  EXPECT_EQ(after_xml, before_xml.substr(0, at + 4) + " " + before_xml.substr(at + 4));
  const json verified = ok("verify_integrity", {{"document_id", id}});
  EXPECT_FALSE(verified["ok"].get<bool>());
  ASSERT_FALSE(verified["reasons"].empty());
  // The digest mismatch has to come first; the test allows further reasons after it.
  EXPECT_EQ(verified["reasons"][0], kDigestMismatch);
  EXPECT_EQ(desk_.document_state(id), "TAMPERED");
  EXPECT_EQ(listed_one(id)["state"], "TAMPERED");
  EXPECT_NE(desk_.audit().find(std::string(kDigestMismatch)), std::string::npos);

  // Vault mode on a whole-document seal: the encrypted document's first byte, and only that.
  const SealResult pdf = desk_.seal("budget.pdf", pdf_of("Quarterly budget"));
  const LocalDoc pdf_local = entry(pdf.document_id);
  const core::VaultFile vault_before = core::load_vault(pdf_local.vault_path).value();
  const std::string sealed_before = read_text(pdf_local.sealed_path);
  EXPECT_EQ(ok("simulate_tamper", {{"document_id", pdf.document_id}, {"mode", "vault"}}),
            (json{{"detail", kVaultTampered}, {"ok", true}}));
  const core::VaultFile vault_after = core::load_vault(pdf_local.vault_path).value();
  Bytes expected = base64_decode(vault_before.encrypted_document->ciphertext).value();
  // XOR with 0xFF flips all eight bits, so the byte is sure to change whatever it was: 0x3C
  // becomes 0xC3. Doing the same a second time would bring the old byte back.
  expected[0] ^= 0xFF;
  EXPECT_EQ(base64_decode(vault_after.encrypted_document->ciphertext).value(), expected);
  // Puts the old ciphertext back into a copy and compares the whole structure, which shows that no
  // other field of the vault was touched.
  core::VaultFile rest = vault_after;
  rest.encrypted_document->ciphertext = vault_before.encrypted_document->ciphertext;
  EXPECT_EQ(rest, vault_before);
  EXPECT_EQ(read_text(pdf_local.sealed_path), sealed_before);
  // The keyless checks still pass; the restore of the next view fails and reports it.
  EXPECT_EQ(ok("verify_integrity", {{"document_id", pdf.document_id}})["ok"], true);
  SecureViewer viewer(desk_.slot_, desk_.access_, views_);
  // Opening the view has to decrypt, so it meets the damaged byte that the checks above cannot
  // see.
  const auto opened = viewer.open_secure_view(pdf.document_id, nullptr);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().starts_with(kRestoreTamperedPrefix)) << opened.error();
  EXPECT_EQ(listed_one(pdf.document_id)["state"], "TAMPERED");

  // Document mode on a PDF cover: the DOCX reader's refusal, nothing written.
  const auto refused =
      call("simulate_tamper", {{"document_id", pdf.document_id}, {"mode", "document"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("ZIP 오류: ")) << refused.error();
  EXPECT_EQ(read_text(pdf_local.sealed_path), sealed_before);
}

TEST_F(DocumentCommandsTest, TamperAndVerifyRefusals) {
  const SealResult sealed = desk_.seal("memo.docx", docx_of({"Memo"}));
  const std::string id = sealed.document_id;
  const LocalDoc local = entry(id);
  const std::string sidecar = read_text(local.vault_path);
  const std::string bad_mode(kBadTamperMode);
  const std::string not_registered(kNotInRegistry);

  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // The row with an unknown id and the mode "other" shows that the registry lookup comes before
  // the mode is judged. The mode must match in full and in lower case: "Vault", "vaults" and
  // "documen" are all refused rather than taken as near enough.
  const std::vector<Case> cases = {
      {"simulate_tamper",
       {{"document_id", "doc_0000000000000000"}, {"mode", "vault"}},
       not_registered},
      {"simulate_tamper",
       {{"document_id", "doc_0000000000000000"}, {"mode", "other"}},
       not_registered},
      {"verify_integrity", {{"document_id", "doc_0000000000000000"}}, not_registered},
      {"simulate_tamper", {{"document_id", id}, {"mode", "Vault"}}, bad_mode},
      {"simulate_tamper", {{"document_id", id}, {"mode", "vaults"}}, bad_mode},
      {"simulate_tamper", {{"document_id", id}, {"mode", "documen"}}, bad_mode},
      {"simulate_tamper", {{"document_id", id}, {"mode", ""}}, bad_mode},
      {"simulate_tamper", {{"document_id", id}}, missing("simulate_tamper", "mode")},
      {"simulate_tamper", {{"mode", "vault"}}, missing("simulate_tamper", "document_id")},
      {"verify_integrity",
       {{"document_id", 1}},
       not_text("verify_integrity", "document_id", "number")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.expected);
  }
  // None of the refused calls may have written the sidecar.
  EXPECT_EQ(read_text(local.vault_path), sidecar);

  // A ciphertext that is not base64: the decoder's text, nothing written.
  core::VaultFile vault = core::load_vault(local.vault_path).value();
  // The asterisk is outside the base64 alphabet, so decoding fails before there is a first byte to
  // flip.
  vault.encrypted_document->ciphertext = "not*base64";
  ASSERT_TRUE(core::save_vault(local.vault_path, vault).ok());
  const std::string damaged = read_text(local.vault_path);
  const auto answer = call("simulate_tamper", {{"document_id", id}, {"mode", "vault"}});
  ASSERT_FALSE(answer.ok());
  // The expected text is taken from the decoder itself, so the test checks that the message is
  // passed on unchanged and does not repeat its wording.
  EXPECT_EQ(answer.error(), base64_decode("not*base64").error());
  EXPECT_EQ(read_text(local.vault_path), damaged);

  // A sidecar that is gone: the sealing core's text.
  fs::remove(local.vault_path);
  const auto gone = call("simulate_tamper", {{"document_id", id}, {"mode", "vault"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().starts_with("형식 오류: 의미 저장소(sidecar)를 찾을 수 없습니다: "))
      << gone.error();
}

// Two reasons go to the server as one detail and come back as a list; with the server away the
// answer is the same.
TEST_F(DocumentCommandsTest, TwoReasonsAreReportedJoinedAndAnsweredWithoutTheServer) {
  const SealResult sealed = desk_.seal("pair.pdf", pdf_of("Pair"));
  const LocalDoc local = entry(sealed.document_id);
  // Both faults are written into one sidecar, a foreign document id and a wrong digest, so that a
  // single check has two reasons to give.
  core::VaultFile vault = core::load_vault(local.vault_path).value();
  vault.document_id = "doc_1111111111111111";
  vault.sealed_document_digest = std::string(64, '0');
  ASSERT_TRUE(core::save_vault(local.vault_path, vault).ok());
  // The order is part of the answer: the digest reason first, then the id reason.
  const json expected = {
      {"ok", false}, {"reasons", {std::string(kDigestMismatch), std::string(kSidecarIdMismatch)}}};

  // A device whose server cannot be reached, on the same data folder.
  auto away = testing::state_for("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                 desk_.device_, desk_.client_);
  away->data_dir = desk_.data_;
  BrokerSlot away_slot;
  away_slot.install(std::move(away));
  const auto away_table = table_on(away_slot, desk_.access_, views_);
  // Runs before the online check on purpose. The state is still LOCKED afterwards, which shows
  // that the report did not arrive and yet the user got the full answer.
  const auto offline =
      invoke(away_table, "verify_integrity", {{"document_id", sealed.document_id}});
  ASSERT_TRUE(offline.ok()) << offline.error();
  EXPECT_EQ(*offline, expected);
  EXPECT_EQ(desk_.document_state(sealed.document_id), "LOCKED");

  // The same check with the server within reach gives the same answer, and this time the report
  // moves the state to TAMPERED.
  EXPECT_EQ(ok("verify_integrity", {{"document_id", sealed.document_id}}), expected);
  EXPECT_EQ(desk_.document_state(sealed.document_id), "TAMPERED");
  const json events = ok("get_audit", {{"document_id", sealed.document_id}})["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "tamper_reported");
  EXPECT_EQ(events.back()["detail"],
            std::string(kDigestMismatch) + " / " + std::string(kSidecarIdMismatch));
}

// The vault mode on a selective seal changes one byte of the first value's ciphertext only.
TEST_F(DocumentCommandsTest, VaultTamperOfASelectiveSealChangesTheFirstValueOnly) {
  // Works on the desk's own data folder, so the commands find the selectively sealed document in
  // the registry as they would any other.
  testing::DocumentSealer sealer(desk_.data_, desk_.docs_);
  const testing::SealedDocument doc = sealer.seal_selective();
  EXPECT_EQ(ok("simulate_tamper", {{"document_id", doc.entry.document_id}, {"mode", "vault"}}),
            (json{{"detail", kVaultTampered}, {"ok", true}}));
  core::VaultFile after = core::load_vault(doc.entry.vault_path).value();
  // A selective seal keeps one ciphertext per value, and the simulation touches the one at index
  // 0.
  Bytes expected = base64_decode(doc.vault.atoms[0].ciphertext).value();
  expected[0] ^= 0xFF;
  EXPECT_EQ(base64_decode(after.atoms[0].ciphertext).value(), expected);
  // With the old ciphertext back in place the vaults must be equal, so the remaining values and
  // fields did not change.
  after.atoms[0].ciphertext = doc.vault.atoms[0].ciphertext;
  EXPECT_EQ(after, doc.vault);
  EXPECT_EQ(read_text(doc.entry.sealed_path), doc.sealed);
  // The checks do not decrypt, so they still pass.
  EXPECT_EQ(ok("verify_integrity", {{"document_id", doc.entry.document_id}}),
            (json{{"ok", true}, {"reasons", json::array()}}));
}

// Needs no desk and no server: the commands tested here read a file by its path and answer from
// its content.
class DocumentFilesTest : public ::testing::Test {
 protected:
  // Returns the full path as text, which lets the case tables create a file and name it in one
  // expression.
  std::string write(const std::string& name, ByteView bytes) const {
    write_bytes(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  std::string write(const std::string& name, std::string_view bytes) const {
    return write(name, as_bytes(bytes));
  }

  vantrope::testing::TempDir dir_{"vx-document-files"};
  BrokerSlot none_;  // neither command needs the broker state
  ViewSessionRegistry views_;
  std::shared_ptr<const CommandTable> table_ = table_on(none_, credential_access(), views_);
};

TEST_F(DocumentFilesTest, AnalysisTellsWhatCanBeSealed) {
  // A seal's own outputs: the locked cover of a whole DOCX and a selectively sealed DOCX.
  testing::DocumentSealer sealer(dir_ / "data", dir_.path());
  const testing::SealedDocument selective = sealer.seal_selective();
  const Bytes contract = docx_of({"Service contract", "Fee: 1,000,000 KRW"});
  // Built directly, without sealing anything, because the analysis has to recognise the cover from
  // its content and not from the registry.
  const Bytes cover = formats::build_locked_docx("doc_0123456789abcdef").value();
  // A folder whose name ends in ".docx" passes the format check and then fails when it is read as
  // a file.
  fs::create_directories(dir_ / "folder.docx");

  // Some rows show the order of the checks. The path ending in ".vxseal" does not exist, yet its
  // error is about the format, so the name is judged before the file is read. The text file named
  // "liar.docx" is accepted, so being a readable package is not tested at this point.
  struct Case {
    std::string path;
    std::string format;  // of an answer, or empty
    std::string error;   // of a refusal, or a prefix of it
  };
  const std::string sealed_text(kAlreadySealed);
  // The files are written while this table is built, so they are all in place before the loop. A
  // marker counts when "[VX:" is followed by eight upper-case hex digits and "]": lower-case
  // digits or just seven of them are ordinary text. The fixed phrase is found even after 5000
  // other characters, so the search is not limited to the start. The xlsx row holds both markers
  // and still passes, because sheets are not searched for them.
  const std::vector<Case> cases = {
      {write("contract.docx", contract), "docx", ""},
      {write("REPORT.PDF", pdf_of("Annual report")), "pdf", ""},
      {write("cover.docx", cover), "", sealed_text},
      {write("selective.docx", selective.sealed), "", sealed_text},
      {write("lower.docx", docx_of({"ref [VX:abcdef12] stays"})), "docx", ""},
      {write("seven.docx", docx_of({"ref [VX:ABCDEF1] stays"})), "docx", ""},
      {write("marker.docx", docx_of({"VANTROPE 보호 문서"})), "", sealed_text},
      {write("long.docx", docx_of({std::string(5000, 'x') + "VANTROPE 보호 문서" + "tail"})), "",
       sealed_text},
      {write("marker.pdf", pdf_of("[VX:0123ABCD]")), "", sealed_text},
      {write("sheet.xlsx", std::string_view("VANTROPE 보호 문서 [VX:0123ABCD]")), "xlsx", ""},
      {write("liar.docx", std::string_view("this is plain text, not a package")), "docx", ""},
      {write("empty.docx", std::string_view()), "", std::string(kEmptyDocument)},
      {write("notes.txt", std::string_view("text")), "", std::string(kUnsupportedFormat)},
      {(dir_ / "nowhere.vxseal").string(), "", std::string(kUnsupportedFormat)},
      {(dir_ / "missing.docx").string(), "", "파일 읽기 실패: "},
      {(dir_ / "folder.docx").string(), "", "파일 읽기 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = invoke(table_, "analyze_document", {{"path", c.path}});
    if (c.format.empty()) {
      ASSERT_FALSE(answer.ok()) << answer->dump();
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      // The reason from the system follows this prefix and may differ between machines, so it is
      // only required to be there. The other refusals are compared in full.
      if (c.error == "파일 읽기 실패: ")
        EXPECT_GT(answer.error().size(), c.error.size());
      else
        EXPECT_EQ(answer.error(), c.error);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // Comparing the dumped text also pins the number's form: as json values 5 and 5.0 are equal,
      // as text they are not.
      EXPECT_EQ(answer->dump(), json({{"format", c.format},
                                      {"full_document", true},
                                      {"path", c.path},
                                      {"source_bytes", fs::file_size(c.path)}})
                                    .dump());
    }
  }
  EXPECT_EQ(invoke(table_, "analyze_document").error(), missing("analyze_document", "path"));
}

// Positions are byte offsets into the UTF-8 text that the analysis extracts, so a Hangul syllable
// takes up three.
TEST_F(DocumentFilesTest, TermSearchFindsEveryOccurrenceInTheText) {
  const std::string docx = write(
      "terms.docx", docx_of({"Alpha aaa Alpha", "계약 금액은 계약서에 따른다", "padx pad y"}));
  const std::string text =
      extract_analysis_text(DocFormat::Docx, as_bytes(read_text(docx))).value();
  struct Case {
    std::string query;
    std::vector<std::uint64_t> starts;
  };
  // In "Alpha aaa Alpha" the words start at 0, 6 and 10. The search for "aa" gives 6 but not 7,
  // since matches do not overlap. Letter case counts, so "alpha" finds nothing. The spaces in "
  // pad " belong to the query; trimmed, it would also match "padx". A query of nothing but blanks,
  // the ideographic space U+3000 included, gives an empty list and no refusal.
  const std::vector<Case> cases = {
      {"Alpha", {0, 10}},
      {"alpha", {}},
      {"aa", {6}},
      {"계약", {text.find("계약"), text.find("계약서")}},
      {" pad ", {text.find(" pad ")}},
      {"", {}},
      {" \t\u3000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json found =
        invoke(table_, "find_custom_candidates", {{"path", docx}, {"query", c.query}}).value();
    // Has to stop the test when the counts differ, because the loop reads one candidate for each
    // expected start.
    ASSERT_EQ(found["candidates"].size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const json& candidate = found["candidates"][i];
      EXPECT_EQ(candidate["id"], "custom_" + std::to_string(i + 1));
      EXPECT_EQ(candidate["start"], c.starts[i]);
      // The end is exclusive and also counted in bytes, so end minus start is the query's size.
      EXPECT_EQ(candidate["end"], c.starts[i] + c.query.size());
      EXPECT_EQ(candidate["text"], c.query);
      EXPECT_EQ(text.substr(c.starts[i], c.query.size()), c.query);
    }
  }
  // The candidate's keys in order, and a context that stays within its paragraph.
  const json korean =
      invoke(table_, "find_custom_candidates", {{"path", docx}, {"query", "계약서"}}).value();
  // Three syllables of three bytes each give the 9 added to the start. The context is the whole
  // Korean paragraph and takes in nothing of the ones around it.
  EXPECT_EQ(korean.dump(), json({{"candidates",
                                  {{{"atom_type", "CUSTOM"},
                                    {"context", "계약 금액은 계약서에 따른다"},
                                    {"end", text.find("계약서") + 9},
                                    {"id", "custom_1"},
                                    {"risk", "높음"},
                                    {"source", "user"},
                                    {"start", text.find("계약서")},
                                    {"text", "계약서"}}}}})
                               .dump());
  const json pdf =
      invoke(table_, "find_custom_candidates",
             {{"path", write("t.pdf", pdf_of("Budget and budget"))}, {"query", "budget"}})
          .value();
  // The capitalised "Budget" at the start of the line is not a match, which leaves one.
  EXPECT_EQ(pdf["candidates"].size(), 1u);

  struct Refusal {
    json args;
    std::string error;  // or a prefix of it
  };
  // The first file does not exist, but the answer says that its format has no term search, so that
  // is decided before reading. For the empty DOCX the expected text comes from the extractor
  // itself, which shows that its error is passed on as it is.
  const std::vector<Refusal> refusals = {
      {{{"path", (dir_ / "missing.xlsx").string()}, {"query", "a"}}, std::string(kNoTermSearch)},
      {{{"path", (dir_ / "a.txt").string()}, {"query", "a"}}, std::string(kUnsupportedFormat)},
      {{{"path", (dir_ / "missing.docx").string()}, {"query", "a"}}, "파일 읽기 실패: "},
      {{{"path", write("empty.docx", std::string_view())}, {"query", "a"}},
       extract_analysis_text(DocFormat::Docx, {}).error()},
      {{{"path", docx}}, missing("find_custom_candidates", "query")},
      {{{"path", docx}, {"query", 1}}, not_text("find_custom_candidates", "query", "number")},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    const auto answer = invoke(table_, "find_custom_candidates", r.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with(r.error)) << answer.error();
  }
}

TEST_F(DocumentCommandsTest, SamplesAreWrittenAndAnalysable) {
  struct Case {
    json args;
    bool pdf;
  };
  // Only the exact text "pdf" asks for a PDF. Other text, an empty string, null or no kind at all
  // gives the DOCX sample; a value that is not text is refused further down.
  const std::vector<Case> cases = {
      {{{"kind", "pdf"}}, true}, {{{"kind", "PDF"}}, false}, {{{"kind", "docx"}}, false},
      {{{"kind", ""}}, false},   {json::object(), false},    {{{"kind", nullptr}}, false},
  };
  // A samples folder that an earlier run left open to others is closed to them.
  fs::create_directories(desk_.data_ / kSamplesFolder);
  // Sets the folder to 0755, so that the check in the loop proves the command narrows an existing
  // folder to its owner and does not rely on having created it.
  fs::permissions(desk_.data_ / kSamplesFolder, fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json path = ok("create_sample", c.args);
    EXPECT_EQ(fs::status(desk_.data_ / kSamplesFolder).permissions(), fs::perms::owner_all);
    ASSERT_TRUE(path.is_string());
    const fs::path file = path.get<std::string>();
    EXPECT_EQ(file.parent_path(), desk_.data_ / kSamplesFolder);
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with(c.pdf ? kSamplePdfStem : kSampleDocxStem)) << name;
    EXPECT_TRUE(name.ends_with(c.pdf ? ".pdf" : ".docx")) << name;
    // The returned path goes straight into the analysis, which is how the two commands are used
    // together.
    const json analysed = ok("analyze_document", {{"path", path}});
    EXPECT_EQ(analysed["format"], c.pdf ? "pdf" : "docx");
    EXPECT_EQ(analysed["source_bytes"], fs::file_size(file));
  }
  EXPECT_EQ(call("create_sample", {{"kind", 1}}).error(),
            not_text("create_sample", "kind", "number"));

  // The time of day in UTC names the file; the same second replaces it.
  const UtcTime at = parse_rfc3339("2026-05-04T09:05:07.900+09:00").value();
  // 09:05:07.900 at +09:00 is 00:05:07 UTC, so the name ends in 000507. The fraction of a second
  // is dropped and not rounded up.
  EXPECT_EQ(sample_file_name(false, at), "용역계약서_샘플_000507.docx");
  EXPECT_EQ(sample_file_name(false, parse_rfc3339("2026-05-04T09:05:07Z").value()),
            "용역계약서_샘플_090507.docx");
  EXPECT_EQ(sample_file_name(true, parse_rfc3339("2026-05-04T23:59:59Z").value()),
            "service_agreement_sample_235959.pdf");
  // The arguments are read where they are: a temporary object is refused when compiled.
  static_assert(!std::is_constructible_v<CommandArguments, std::string_view, json>);
  // Needs a name of its own: the arguments object refers to it and does not keep a copy, so it has
  // to live as long as `args`.
  const json no_args = json::object();
  const CommandArguments args("create_sample", no_args);
  // Called directly with a fixed time, so that both calls are sure to produce the same file name.
  // Through the dispatcher the second could change in between.
  const auto first = create_sample(desk_.slot_, args, at);
  ASSERT_TRUE(first.ok()) << first.error();
  write_bytes(first->get<std::string>(), std::string_view("old"));
  ASSERT_TRUE(create_sample(desk_.slot_, args, at).ok());
  // The second call has to replace the "old" content completely. Building the sample again for
  // comparison also requires it to be the same bytes each time.
  EXPECT_EQ(read_text(first->get<std::string>()),
            std::string(as_text(formats::build_sample_docx().value())));

  // A sample seals like any chosen document, and its text is searchable.
  const json docx_path = ok("create_sample", {{"kind", "docx"}});
  EXPECT_FALSE(
      ok("find_custom_candidates", {{"path", docx_path}, {"query", "계약"}})["candidates"].empty());
}

// The seal wizard analyses each document as soon as it is picked or made: for an Office
// document the kept LibreOffice (the real one) starts then, so that it is warm when Seal is
// pressed; for a PDF, which is not converted, nothing starts.
TEST_F(DocumentCommandsTest, PickingAnOfficeDocumentStartsLibreOffice) {
  using namespace std::chrono_literals;
  // Declared before the conversion options and the table, which hold a pointer to it, so it is
  // destroyed after them.
  OfficeInstance office(desk_.data_ / "office");
  ConversionOptions conversion = desk_.conversion();
  // Without a search path of its own the conversion can find the LibreOffice installed on the
  // machine.
  conversion.search_path.reset();
  conversion.office = &office;
  const auto table = table_on(desk_.slot_, desk_.access_, views_, conversion);
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  // Puts the scripted dialogs in place for as long as this object lives, so it needs a name; as an
  // unnamed temporary it would be gone at the end of the line.
  const testing::DialogsInstalled installed(dialogs);
  const fs::path pdf = desk_.docs_ / "report.pdf";
  const fs::path docx = desk_.docs_ / "report.docx";
  write_bytes(pdf, pdf_of("Annual report"));
  write_bytes(docx, docx_of({"Annual report"}));

  struct Case {
    std::string name;
    std::optional<fs::path> picked;  // else the sample of `sample_kind`
    std::string sample_kind;
    bool starts;
  };
  // Those that start nothing first, on an instance never started.
  const std::vector<Case> cases = {
      {"a picked PDF", pdf, "", false},
      {"the sample PDF", std::nullopt, "pdf", false},
      {"a picked DOCX", docx, "", true},
      {"the sample DOCX", std::nullopt, "docx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json path;
    if (c.picked) {
      // One scripted answer for the one pick_file call that follows, so no real dialog opens.
      dialogs->script(testing::ScriptedDialogs::Document, std::optional<fs::path>(*c.picked));
      path = invoke(table, "pick_file").value();
    } else {
      path = invoke(table, "create_sample", {{"kind", c.sample_kind}}).value();
    }
    ASSERT_TRUE(path.is_string()) << path.dump();
    ASSERT_TRUE(invoke(table, "analyze_document", {{"path", path}}).ok());
    if (!c.starts) {
      // A start would have begun within the call.
      EXPECT_FALSE(office.starting());
      EXPECT_FALSE(office.process_group());
      continue;
    }
    // The start goes on in the background after the analysis has answered, so the test polls for
    // up to two minutes. starting() turns false after a failed start as well, and it is the
    // process group below that tells whether LibreOffice runs.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (office.starting() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    const auto group = office.process_group();
    ASSERT_TRUE(group) << "LibreOffice did not start";
    EXPECT_TRUE(testing::office_process(*group));
    // Ends it and waits until the processes are gone, so that the next case has to start
    // LibreOffice itself and cannot pass on this one's.
    office.end();
    EXPECT_TRUE(testing::group_gone_within(*group, 10s));
  }
}

// A LibreOffice that never answers (a stand-in `soffice` that only sleeps): the seal pressed
// while the analysis's start of it still hangs fails within the seal's own time-out, counted
// from the press, not after the start's time-out and then its own.
TEST_F(DocumentCommandsTest, AHungLibreOfficeFailsTheSealWithinItsTimeOutFromThePress) {
  using namespace std::chrono_literals;
  const fs::path bin = desk_.data_.parent_path() / "hung-bin";
  const fs::path started = desk_.data_.parent_path() / "started";
  fs::create_directories(bin);
  write_bytes(bin / "soffice",
              "#!/bin/sh\necho \"$*\" >> '" + started.string() + "'\nexec sleep 300\n");
  fs::permissions(bin / "soffice", fs::perms::owner_all);
  OfficeInstance office(desk_.data_ / "office");
  ConversionOptions conversion = desk_.conversion();
  conversion.search_path = bin.string();
  conversion.office = &office;
  // Short enough for a test, yet long enough to tell one time-out from two. The seconds appear in
  // the refusal text checked below.
  conversion.timeout = 6s;
  const auto table = table_on(desk_.slot_, desk_.access_, views_, conversion);
  const fs::path sheet = desk_.docs_ / "budget.xlsx";
  write_bytes(sheet, std::string_view("sheet"));

  ASSERT_TRUE(invoke(table, "analyze_document", {{"path", sheet.string()}}).ok());
  // The analysis's start holds the instance once LibreOffice has been asked to accept.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (read_text(started).find("--accept") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(office.starting());

  // Taken after the start is known to hang, so the time spent waiting for it above does not count
  // towards the seal.
  const auto pressed = std::chrono::steady_clock::now();
  const auto sealed = invoke(table, "seal_document",
                             {{"path", sheet.string()},
                              {"selections", json::array()},
                              {"policy",
                               {{"human_view_allowed", true},
                                {"capture_guard", false},
                                {"ai_allowed", false},
                                {"post_ai_state", "LOCKED"}}},
                              {"label", "budget"},
                              {"mode", "full"},
                              {"share", nullptr}});
  // The bound of 9 s below allows the six-second time-out and three more for ending the process. A
  // seal that first waited for the hanging start and then began its own six seconds would risk
  // going past it.
  const auto took = std::chrono::steady_clock::now() - pressed;
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().find("원본 앱 변환이 6초 안에 끝나지 않아 중단했습니다"),
            std::string::npos)
      << sealed.error();
  // The time-out and what its kill takes, well short of a second time-out.
  EXPECT_LT(took, 9s) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace vantrope::desktop
