// What a caller can have the cloud server keep: a device name, through a registration with or
// without a token or an invitation code (and the workspace name made from it), a member's
// document label and a recipient's tamper report, each refused past its bound with the field
// named, leaving no trace and no use of the token spent; and a recipient's tamper reports of the
// largest body, refused, and of the longest detail, kept, leave the administrator's own events
// of the document in the audit answer.
#include <functional>

#include "cloud_fixture.hpp"
#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/policy-server/text_bounds.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::cloud::testing {
namespace {

namespace bounds = policy::bounds;

// n characters of three bytes each: the bounds count characters, not bytes.
std::string wide(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "한";
  return out;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text.ok() ? *text : std::string();
}

std::string token(const Client& client, const Device& admin, const std::string& role) {
  const Reply reply = client.post(admin, "/v1/organization-enrollments",
                                  {{"expires_hours", 24}, {"max_uses", 1}, {"role", role}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.value()["enrollment_token"];
}

std::string invitation(const Client& client, const Device& admin, const std::string& document) {
  const Reply reply = client.post(admin, "/v1/device-invitations", invitation_body(document, 1, 0));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.value()["enrollment_token"];
}

Reply register_with(const Client& client, const std::string& name, const std::string& token) {
  return client.unsigned_post("/v1/devices/register",
                              {{"device_name", name}, {"enrollment_token", token}});
}

TEST(CloudTextBounds, EveryKeptTextIsRefusedPastItsBoundAndKeptAtIt) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
  const Device member = client.register_device("member-pc", token(client, admin, "member"));
  const Device recipient =
      client.register_device("recipient-pc", invitation(client, admin, "doc_1"));

  // Each token and code allows one use: a refused registration must not spend it.
  const std::string member_token = token(client, admin, "member");
  const std::string code = invitation(client, admin, "doc_1");
  int documents = 0;
  struct Row {
    const char* name;
    const char* field;
    std::size_t bound;
    std::function<Reply(std::size_t)> send;  // with a value of that many characters
  };
  const std::vector<Row> rows = {
      {"a registration that makes a workspace", "device_name", bounds::kDeviceNameChars,
       [&](std::size_t n) { return register_with(client, wide(n), ""); }},
      {"a registration with an enrolment token", "device_name", bounds::kDeviceNameChars,
       [&](std::size_t n) { return register_with(client, wide(n), member_token); }},
      {"a registration with an invitation code", "device_name", bounds::kDeviceNameChars,
       [&](std::size_t n) { return register_with(client, wide(n), code); }},
      {"a member's document", "label", bounds::kLabelChars,
       [&](std::size_t n) {
         json body = document_body("doc_member_" + std::to_string(++documents));
         body["label"] = wide(n);
         return client.post(member, "/v1/documents/register", body);
       }},
      {"a recipient's tamper report", "detail", bounds::kTamperDetailChars,
       [&](std::size_t n) {
         return client.post(recipient, "/v1/documents/doc_1/report-tamper", {{"detail", wide(n)}});
       }},
  };
  const auto kept = [&] {
    return read_text(server.folder() / std::string(policy::kAuditFile)) +
           read_text(server.folder() / std::string(policy::kStoreFile)) +
           read_text(server.folder() / std::string(policy::kJournalFile));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = kept();
    const Reply over = row.send(row.bound + 1);
    EXPECT_EQ(over.status, 422u) << over.body;
    EXPECT_EQ(over.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u);
    EXPECT_NE(over.body.find("invalid length for `" + std::string(row.field) + "`: more than " +
                             std::to_string(row.bound) + " characters"),
              std::string::npos)
        << over.body;
    EXPECT_EQ(kept(), before) << "a refusal keeps nothing";

    const Reply at = row.send(row.bound);
    ASSERT_EQ(at.status, 200u) << at.body.substr(0, 300);
    EXPECT_NE(kept().find(wide(row.bound)), std::string::npos);
  }

  // The workspace made from the longest name is named after it.
  const Reply made = register_with(client, wide(bounds::kDeviceNameChars), "");
  ASSERT_EQ(made.status, 200u);
  const json value = made.value();
  const Device founder{value["device_id"], value["device_secret"], value["organization_id"],
                       value["role"]};
  EXPECT_EQ(client.get(founder, "/v1/workspaces").value()["workspaces"][0]["name"],
            wide(bounds::kDeviceNameChars) + "의 워크스페이스");
}

// A recipient of the document sends tamper reports of the largest body, then of the longest
// detail, made of the characters that the log's escaping makes six bytes each. The first are
// refused, and the administrator's own twenty newest events of the document stay in the answer,
// which holds the newest events up to its bounds.
TEST(CloudTextBounds, HostileTamperReportsLeaveTheAdministratorsEventsInTheAnswer) {
  CloudServer server;
  const Client client = server.client();
  const Device admin = client.register_device("admin-pc");
  ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
  const Device recipient =
      client.register_device("recipient-pc", invitation(client, admin, "doc_1"));
  std::vector<std::string> leases;
  for (int n = 0; n < 20; ++n) {
    const Reply lease =
        client.post(admin, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}});
    ASSERT_EQ(lease.status, 200u) << lease.body;
    leases.push_back(lease.value()["lease"]["lease_id"]);
  }
  const fs::path log = server.folder() / std::string(policy::kAuditFile);
  const std::uintmax_t log_before = fs::file_size(log);

  const std::string head = R"({"detail":")", tail = R"("})";
  const std::string hostile =
      head + std::string(policy::kBodyLimit - head.size() - tail.size(), 'x') + tail;
  for (int n = 0; n < 40; ++n) {
    const Reply reply = client.signed_request(recipient, http::verb::post,
                                              "/v1/documents/doc_1/report-tamper", hostile);
    ASSERT_EQ(reply.status, 422u);
    ASSERT_NE(reply.body.find("`detail`"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(fs::file_size(log), log_before);

  const std::string longest(bounds::kTamperDetailChars, '\x01');
  for (int n = 0; n < 40; ++n) {
    ASSERT_EQ(
        client.post(recipient, "/v1/documents/doc_1/report-tamper", {{"detail", longest}}).status,
        200u);
  }
  EXPECT_LE(fs::file_size(log) - log_before, 40 * (6 * bounds::kTamperDetailChars + 512));

  for (const std::string query : {"", "?document_id=doc_1"}) {
    SCOPED_TRACE(query);
    const Reply answer = client.get(admin, "/v1/audit" + query);
    ASSERT_EQ(answer.status, 200u);
    std::vector<std::string> admins;
    std::size_t reports = 0;
    const json events = answer.value()["events"];
    for (const json& event : events) {
      if (event["document_id"] != "doc_1") continue;
      if (event["event"] == "lease_issued_human" && event["device_id"] == admin.id)
        admins.push_back(event["detail"]);
      if (event["event"] == "tamper_reported") ++reports;
    }
    ASSERT_EQ(admins.size(), leases.size());
    for (std::size_t i = 0; i < leases.size(); ++i)
      EXPECT_EQ(admins[i].rfind("lease=" + leases[i] + " ", 0), 0u) << admins[i];
    EXPECT_EQ(reports, 40u);
  }
}

}  // namespace
}  // namespace vantrope::cloud::testing
