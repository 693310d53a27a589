// The workspace, enrolment and device commands: their arguments read before anything is sent,
// the bodies and routes they send, and the workspace selection on answers the real cloud server
// never gives (a scripted server). A real keyring keeps the cloud device record's secret.
#include "workspaces/workspace_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/device_record.hpp"
#include "policy_fixture.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"

// Two settings cover the workspace commands. Over an empty broker slot the error text shows
// whether a call stopped at its arguments or went on to the state. Over a Scripted server, which
// gives one fixed body and records the requests, a test calls a command and then reads what was
// sent, which workspace is selected and what the device record holds. Commands and checks look at
// the same slot, so a selection made by one shows in the other.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

CredentialAccess keyring() { return CredentialAccess(std::make_shared<SecretServiceStore>()); }

TEST(WorkspaceCommandArguments, AreReadBeforeTheStateIsAskedFor) {
  const BrokerSlot empty;
  const WorkspaceCommands commands(empty, keyring());
  // The other arguments stay valid, so the outcome of a case depends on max_uses alone.
  const auto invitation = [](json max_uses) {
    return json{{"document_id", "doc_0123456789abcdef"},
                {"max_uses", max_uses},
                {"code_expires_hours", 1},
                {"access_duration_hours", 1},
                {"max_views", 1}};
  };
  struct Case {
    const char* name;
    json max_uses;
    bool accepted;
  };
  // The range is that of an unsigned 32-bit integer: 4294967295 (2^32 - 1) passes and 4294967296
  // does not. The JSON number type counts too: 5.0 and 1e3 parse as floating point and are refused
  // though their values are whole. Parsing literals keeps that type as a request body would carry
  // it.
  const std::vector<Case> cases = {
      {"zero", json::parse("0"), true},
      {"the largest", json::parse("4294967295"), true},
      {"one beyond", json::parse("4294967296"), false},
      {"negative", json::parse("-1"), false},
      {"a fraction that is whole", json::parse("5.0"), false},
      {"an exponent", json::parse("1e3"), false},
      {"digits as text", "5", false},
      {"null", nullptr, false},
      {"far beyond 64 bits", json::parse("1e30"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = commands.create_device_invitation(invitation(c.max_uses));
    // Even accepted arguments fail here, because the slot holds no state; kNotReady proves that
    // reading them succeeded.
    ASSERT_FALSE(answer.ok());
    if (c.accepted)
      EXPECT_EQ(answer.error(), kNotReady);
    else
      EXPECT_EQ(answer.error().rfind(
                    "invalid args `max_uses` for command `create_device_invitation`: ", 0),
                0u)
          << answer.error();
  }
  // A missing argument is named before the state is looked at; without arguments the two
  // lists go straight to the state.
  EXPECT_EQ(commands.switch_workspace(json::object()).error(),
            "invalid args `organization_id` for command `switch_workspace`: command "
            "switch_workspace missing required key organization_id");
  // Present but of the wrong type: a number where text is needed is refused under the argument's
  // own name.
  EXPECT_EQ(commands.join_workspace({{"enrollment_token", 7}})
                .error()
                .rfind("invalid args `enrollment_token` for command `join_workspace`: ", 0),
            0u);
  EXPECT_EQ(commands.list_workspaces(json::object()).error(), kNotReady);
  EXPECT_EQ(commands.select_joined_workspace("org", false).error(), kNotReady);
}

// A broker state at a scripted server: on 127.0.0.1 it is the embedded server's form, on
// another loopback address the cloud server's.
struct Scripted {
  Scripted(std::string body, std::string address = "127.0.0.1")
      : server(200, "application/json", std::move(body), std::move(address)) {
    auto state = testing::state_for(server.base_url(), {"dev_1", "secret", ""},
                                    std::make_shared<HttpClient>(), "org_before");
    // Set before the state is moved into the slot; the device record is looked for under this
    // folder.
    state->data_dir = dir.path();
    slot.install(std::move(state));
  }
  // Each call makes new commands over the same slot, so a selection made through a temporary is
  // still there for workspace() afterwards.
  WorkspaceCommands commands() const { return WorkspaceCommands(slot, keyring()); }
  // Unwraps without checking, which relies on the constructor having installed a state.
  std::string workspace() const { return current_workspace_id(*slot.get().value()).value(); }

  // Members are built in this order and destroyed in reverse: the server must exist before the
  // constructor body asks for its base URL, and the slot goes before the server and the folder.
  vantrope::testing::TempDir dir{"vx-workspaces"};
  testing::ScriptedServer server;
  BrokerSlot slot;
};

TEST(WorkspaceCommandRequests, SendTheirBodiesAndRoutesAsTheServerReadsThem) {
  const Scripted s("{\"ok\":true}");
  const WorkspaceCommands c = s.commands();
  // Zero is a value to send, not a missing argument, and the largest 32-bit number goes out
  // unchanged.
  ASSERT_TRUE(c.create_device_invitation({{"max_views", 0},
                                          {"document_id", "doc_0123456789abcdef"},
                                          {"max_uses", 0},
                                          {"code_expires_hours", 0},
                                          {"access_duration_hours", 4294967295u}})
                  .ok());
  // The blanks around this token must survive: revoking sends it as given, while joining trims it.
  ASSERT_TRUE(c.revoke_organization_enrollment({{"enrollment_token", " tok \n"}}).ok());
  ASSERT_TRUE(c.revoke_device({{"device_id", "dev_../x"}}).ok());
  ASSERT_TRUE(c.create_organization_enrollment(
                   {{"role", "anything"}, {"max_uses", 2}, {"expires_hours", 3}})
                  .ok());
  ASSERT_TRUE(c.get_org(json::object()).ok());

  const auto requests = s.server.requests();
  // Requests are kept in call order, so index 0 is the invitation and 4 is get_org; the count is
  // asserted first because the indexing below is unchecked.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/v1/device-invitations");
  // The JSON library sorts object keys, so the text is in alphabetical order whatever order the
  // arguments came in.
  EXPECT_EQ(requests[0].body,
            "{\"access_duration_hours\":4294967295,\"code_expires_hours\":0,\"document_id\":"
            "\"doc_0123456789abcdef\",\"max_uses\":0,\"max_views\":0}");
  EXPECT_EQ(requests[1].body, "{\"enrollment_token\":\" tok \\n\"}");
  // The device id stays one path segment.
  EXPECT_EQ(requests[2].target, "/v1/devices/dev_..%2Fx/revoke");
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_EQ(requests[3].body, "{\"expires_hours\":3,\"max_uses\":2,\"role\":\"anything\"}");
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[4].target, "/v1/org");
}

TEST(WorkspaceSelection, AJoinAnswerWithoutItsWorkspaceIdChangesNothing) {
  // The three shapes are no workspace at all, an id that is a number, and a workspace that is text
  // instead of an object.
  for (const char* body :
       {"{\"ok\":true}", "{\"workspace\":{\"organization_id\":7}}", "{\"workspace\":\"org_x\"}"}) {
    SCOPED_TRACE(body);
    const Scripted s(body);
    EXPECT_EQ(s.commands().join_workspace({{"enrollment_token", "  tok\n"}}).error(),
              kJoinAnswerUnreadable);
    // The request did go out, with the token trimmed from "  tok\n" to "tok"; only the answer was
    // unusable.
    EXPECT_EQ(s.server.requests().at(0).body, "{\"enrollment_token\":\"tok\"}");
    EXPECT_EQ(s.workspace(), "org_before");
  }
  const Scripted s("{\"workspace\":{\"organization_id\":\"org_joined\"}}");
  ASSERT_TRUE(s.commands().join_workspace({{"enrollment_token", "tok"}}).ok());
  EXPECT_EQ(s.workspace(), "org_joined");
  // Joining asks for no list.
  EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(WorkspaceSelection, SwitchingNeedsTheIdListedByteForByte) {
  // An id differing only in case, an answer without a list, and an object where the list should be
  // all count as not joined.
  for (const char* body : {"{\"workspaces\":[{\"organization_id\":\"Org_A\"}]}", "{}",
                           "{\"workspaces\":{\"organization_id\":\"org_a\"}}"}) {
    SCOPED_TRACE(body);
    const Scripted s(body);
    EXPECT_EQ(s.commands().switch_workspace({{"organization_id", "org_a"}}).error(),
              kNotJoinedWorkspace);
    EXPECT_EQ(s.workspace(), "org_before");
  }
  // An entry whose id is not text is passed over, and the search goes on to the next one.
  const Scripted s("{\"workspaces\":[{\"organization_id\":7},{\"organization_id\":\"org_a\"}]}");
  // Trimming covers the ideographic space U+3000 as well as the tab, and the answer carries the
  // trimmed id.
  EXPECT_EQ(s.commands().switch_workspace({{"organization_id", "\u3000org_a\t"}}).value(),
            (json{{"ok", true}, {"organization_id", "org_a"}}));
  EXPECT_EQ(s.workspace(), "org_a");
  EXPECT_EQ(s.server.requests().at(0).target, "/v1/workspaces");
  // The embedded server's form keeps the id in memory only.
  EXPECT_FALSE(fs::exists(remote_device_file(s.dir.path())));
}

TEST(WorkspaceSelection, TheCloudRecordChangesFirstAndABadIdChangesNeither) {
  const Scripted s("{}", "127.0.0.3");
  const auto path = remote_device_file(s.dir.path());
  const WorkspaceCommands c = s.commands();

  // No record to write to: the in-memory id stays.
  EXPECT_FALSE(c.select_joined_workspace("org_new", false).ok());
  EXPECT_EQ(s.workspace(), "org_before");

  // The member "extra" stands for anything the commands do not know, which a rewrite of the record
  // must keep.
  const json record = {{"device_id", "dev_cloud_record"},
                       {"device_secret", "secret-of-the-record"},
                       {"extra", {1, 2}},
                       {"organization_id", "org_before"}};
  ASSERT_TRUE(write_device_record(keyring(), path, record).ok());
  ASSERT_TRUE(c.select_joined_workspace("org_new", false).ok());
  EXPECT_EQ(s.workspace(), "org_new");
  // Every other member as it was.
  json read = read_device_record(keyring(), path).value();
  // Storing may add this member, which the record above never had. The rest is compared whole,
  // device_secret included, so reading must give the secret back too.
  read.erase("credential_store");
  json expected = record;
  expected["organization_id"] = "org_new";
  EXPECT_EQ(read, expected);

  // An empty id and one with a slash are refused before either copy changes: memory and record
  // both still say org_new.
  for (const char* bad : {"", "org/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.select_joined_workspace(bad, false).error(), kInvalidWorkspaceId);
    EXPECT_EQ(s.workspace(), "org_new");
    EXPECT_EQ(read_device_record(keyring(), path).value()["organization_id"], "org_new");
  }
}

}  // namespace
}  // namespace vantrope::desktop
