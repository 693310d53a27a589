// The cloud server's executable on its folder: a restart keeps every workspace, device,
// invitation and use count, and a SIGKILL during claims loses none that was answered. Changes
// to the workspace records go to the journal: store.json stays as it is until a checkpoint, and
// a server killed after them restores every one from the journal, a torn last line included.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "cloud_fixture.hpp"
#include "cloud_messages.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/temp_dir.hpp"

namespace vantrope::cloud::testing {
namespace {

// The readable lines of the folder's audit log.
std::vector<json> audit_lines(const fs::path& folder) {
  std::vector<json> lines;
  const std::string text = vantrope::testing::read_text(folder / policy::kAuditFile);
  // A last line with no newline makes find return npos, so min ends it at the text's size, and
  // start then passes the size and ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // With exceptions off, a line that does not parse gives a discarded value, which is not an
    // object. A torn or empty line is therefore skipped and does not fail the test.
    auto line = json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (line.is_object()) lines.push_back(std::move(line));
  }
  return lines;
}

// Changes made while a write of the disk fails, then one after it: once the server has stopped
// and started again, each stored device, workspace, enrolment, invitation, claim and lock has
// its audit line once (a registration that makes a workspace or claims a document writes two
// lines in one change), and every change answered is kept.
TEST(CloudPersistence, ChangesAnsweredDuringAFaultKeepTheirLinesExactlyOnce) {
  using vantrope::testing::WriteStep;
  // A write fails only when both its step and its file name match the case, so writes to the
  // folder's other files go on as usual.
  struct Case {
    const char* name;
    WriteStep step;
    std::string_view file;
  };
  const Case cases[] = {
      {"a full disk: the log takes no line", WriteStep::Write, policy::kAuditFile},
      {"the log cannot be flushed", WriteStep::Flush, policy::kAuditFile},
      {"no store.json text can be written", WriteStep::Write, policy::kStoreFile},
      {"the new journal cannot be put in place", WriteStep::Rename, policy::kJournalFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test holds its own share of the folder, so it outlives both servers and can be read once
    // they are gone.
    auto temp = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
    std::set<std::string> devices;
    int locks = 0;
    {
      CloudServer server(temp);
      // Every write meets a checkpoint.
      policy::testing::set_journal_limit(server.state(), 1);
      const Client client = server.client();
      const Device admin = client.register_device("admin-pc");
      // Registered before the fault is set, because the invitations and locks of every round need
      // doc_1 to exist.
      ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
      // One round of changes. Any request may be refused while the fault is on, so only those
      // answered 200 are noted in devices and locks, and those are the ones the store must hold
      // later.
      const auto change = [&] {
        const Reply alone = client.unsigned_post("/v1/devices/register",
                                                 {{"device_name", "pc"}, {"enrollment_token", ""}});
        if (alone.status == 200) devices.insert(alone.value()["device_id"]);
        (void)client.post(admin, "/v1/organization-enrollments",
                          {{"expires_hours", 24}, {"max_uses", 2}, {"role", "member"}});
        // The invitation has one use, spent by the registration below. If it was refused there is
        // no code to claim with, so the claim is left out.
        const Reply invitation =
            client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 1));
        if (invitation.status == 200) {
          const Reply claimed =
              client.unsigned_post("/v1/devices/register",
                                   {{"device_name", "recipient"},
                                    {"enrollment_token", invitation.value()["enrollment_token"]}});
          if (claimed.status == 200) devices.insert(claimed.value()["device_id"]);
        }
        if (client.post(admin, "/v1/documents/doc_1/lock", json::object()).status == 200) ++locks;
      };
      vantrope::testing::set_write_fault([&c](WriteStep step, const fs::path& path) {
        return step == c.step && path.filename() == c.file;
      });
      for (int i = 0; i < 6; ++i) change();
      // The hook is set for the whole process, so without this the round below, the second server
      // and the next case would still meet the fault.
      vantrope::testing::set_write_fault(nullptr);
      // At least one registration must have been answered during the fault. Otherwise the check
      // that answered devices are kept would rest on the last round alone.
      EXPECT_FALSE(devices.empty());
      // Writes work again: the next ones bring the log up to date.
      change();
    }
    { CloudServer again(temp); }

    const fs::path folder = temp->path() / "cloud-server";
    const auto store = policy::read_saved_store(folder);
    ASSERT_TRUE(store.ok()) << store.error();
    // Registrations and claims are counted per device id, and new workspaces by the line's detail,
    // which holds the workspace id. Enrolments, invitations and locks go under an empty name and
    // are compared as totals only.
    std::map<std::pair<std::string, std::string>, int> lines;  // (event, what it names)
    for (const json& line : audit_lines(folder)) {
      const std::string event = line["event"];
      const auto text = [&](const char* key) {
        return line[key].is_string() ? line[key].get<std::string>() : std::string();
      };
      if (event == policy::audit_event::kDeviceRegistered) ++lines[{event, text("device_id")}];
      if (event == audit_event::kWorkspaceCreated) ++lines[{event, text("detail")}];
      if (event == audit_event::kDocumentClaimed) ++lines[{event, text("device_id")}];
      if (event == audit_event::kEnrollmentCreated || event == audit_event::kInvitationCreated ||
          event == policy::audit_event::kFuseLocked)
        ++lines[{event, ""}];
    }
    const auto count = [&](std::string_view event, const std::string& name) {
      const auto it = lines.find({std::string(event), name});
      return it == lines.end() ? 0 : it->second;
    };
    // A recipient became a device by using an invitation, so it has a claim line besides its
    // registration line. Every other device must have none.
    int recipients = 0;
    for (const auto& [id, device] : store->devices) {
      EXPECT_EQ(count(policy::audit_event::kDeviceRegistered, id), 1) << id;
      const bool recipient = device.role == policy::kRoleRecipient;
      recipients += recipient ? 1 : 0;
      EXPECT_EQ(count(audit_event::kDocumentClaimed, id), recipient ? 1 : 0) << id;
    }
    for (const auto& [id, workspace] : store->workspaces)
      EXPECT_EQ(count(audit_event::kWorkspaceCreated, id), 1) << id;
    // The checks above start from stored ids and so cannot see a line about a device or workspace
    // that was not kept. The total can: 3 devices, one of them a recipient, and 2 workspaces must
    // give 3 + 2 + 1 = 6 named lines.
    std::size_t named = 0;  // lines that name a device or workspace
    for (const auto& [key, n] : lines)
      if (!key.second.empty()) named += static_cast<std::size_t>(n);
    EXPECT_EQ(named, store->devices.size() + store->workspaces.size() +
                         static_cast<std::size_t>(recipients))
        << "lines for changes that are not kept";
    EXPECT_EQ(count(audit_event::kEnrollmentCreated, ""),
              static_cast<int>(store->enrollments.size()));
    EXPECT_EQ(count(audit_event::kInvitationCreated, ""),
              static_cast<int>(store->invitations.size()));
    // The document is taken to start at policy version 1 and to gain one with each lock, so
    // version 4 means three lock lines. The stored number may exceed locks, since a lock can be
    // kept although its answer was not 200.
    const int version = static_cast<int>(store->documents.at("doc_1").policy_version);
    EXPECT_EQ(count(policy::audit_event::kFuseLocked, ""), version - 1);
    EXPECT_GE(version - 1, locks);
    for (const std::string& id : devices) EXPECT_TRUE(store->devices.contains(id)) << id;
  }
}

// Runs the executable twice on one folder, with an orderly stop between. The devices and codes are
// declared outside the first block so that the second run can be asked about what the first one
// handed out.
TEST(CloudPersistence, ARestartKeepsWorkspacesDevicesInvitationsAndUseCounts) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  Device admin, member, recipient;
  std::string spent_code, open_code, token;
  {
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value());
    const Client client(*port);
    admin = client.register_device("admin-pc");
    // Two uses: member-pc takes one before the restart, and second-member must still get the other
    // after it.
    token = client
                .post(admin, "/v1/organization-enrollments",
                      {{"expires_hours", 24}, {"max_uses", 2}, {"role", "member"}})
                .value()["enrollment_token"];
    member = client.register_device("member-pc", token);
    ASSERT_EQ(client.post(admin, "/v1/documents/register", document_body("doc_1")).status, 200u);
    // Both codes allow one registration. This one is spent by recipient-pc before the restart,
    // while open_code is left unused, so the second run must refuse the first and accept the
    // second.
    spent_code = client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 1))
                     .value()["enrollment_token"];
    open_code = client.post(admin, "/v1/device-invitations", invitation_body("doc_1", 1, 0))
                    .value()["enrollment_token"];
    recipient = client.register_device("recipient-pc", spent_code);
    // The invitation allows one view and this lease takes it, so the same request after the
    // restart must be refused.
    ASSERT_EQ(
        client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}}).status,
        200u);
    // The first process must have ended, with exit code 0, before the second one opens the same
    // folder.
    process.terminate();
    ASSERT_EQ(process.wait(), 0);
  }
  ServerProcess process(folder);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  const Client client(*port);
  EXPECT_EQ(client.get(admin, "/v1/workspaces").value()["workspaces"][0]["role"], "admin");
  EXPECT_EQ(client.get(member, "/v1/workspaces").value()["workspaces"][0]["organization_id"],
            admin.workspace);
  // The admin, the member and the recipient: a device that registers with an invitation code is
  // listed in the sender's workspace too.
  EXPECT_EQ(client.get(admin, "/v1/org").value()["devices"].size(), 3u);
  // The use counts: the spent code and the recipient's one view stay spent.
  EXPECT_EQ(client
                .unsigned_post("/v1/devices/register",
                               {{"device_name", "pc"}, {"enrollment_token", spent_code}})
                .error(),
            "초대 코드의 사용 횟수를 모두 썼습니다");
  EXPECT_EQ(
      client.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}}).error(),
      "열람 횟수를 모두 썼습니다");
  // What was not used serves still: the second use of the token, the unused code.
  EXPECT_EQ(client.register_device("second-member", token).workspace, admin.workspace);
  EXPECT_EQ(client.register_device("second-recipient", open_code).role, "recipient");
  // Neither tokens nor codes are kept in the clear.
  const std::string disk = vantrope::testing::read_text(folder / policy::kStoreFile) +
                           vantrope::testing::read_text(folder / policy::kJournalFile);
  // Both files are searched because a record changed since the last checkpoint may stand in the
  // journal alone.
  for (const std::string& secret : {token, spent_code, open_code})
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
}

// Four threads claim one invitation for 40 devices while the process is killed. A claim answered
// 200 must be on disk afterwards; one that got no answer may be there or not, and the checks allow
// for both.
TEST(CloudPersistence, ASigkillDuringClaimsLosesNoAnsweredClaim) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  constexpr int kClaimers = 40;
  Device sender;
  std::string code;
  std::vector<Device> claimers;
  std::mutex answered_mutex;
  std::set<std::string> answered;  // ids of the devices whose claim was answered 200
  {
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value());
    const Client client(*port);
    sender = client.register_device("sender-pc");
    ASSERT_EQ(client.post(sender, "/v1/documents/register", document_body("doc_1")).status, 200u);
    // With 1000 uses for 40 claimers the code cannot run out, so no claim is refused for its
    // count.
    code = client.post(sender, "/v1/device-invitations", invitation_body("doc_1", 1000, 0))
               .value()["enrollment_token"];
    // All claimers are registered before the threads start, so claims are the only changes under
    // way when the kill comes. The threads only read this vector, which therefore needs no lock.
    for (int i = 0; i < kClaimers; ++i)
      claimers.push_back(client.register_device("claimer-" + std::to_string(i)));

    std::atomic<bool> stop = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        // Each worker takes every fourth claimer from its own number on: worker 1 takes 1, 5, 9
        // and so on to 37. No device claims twice, and each worker has ten.
        for (int i = w; i < kClaimers && !stop; i += 4) {
          // A request to the killed server throws. An exception that left the thread's function
          // would end the whole test program, so it is caught here and the worker stops.
          try {
            const Reply reply =
                client.post(claimers[static_cast<std::size_t>(i)], "/v1/documents/doc_1/claim",
                            {{"invitation_code", code}});
            // An id goes in only after its 200 has arrived, so the set never holds a claim that
            // the client was not told about.
            if (reply.status == 200) {
              std::lock_guard lock(answered_mutex);
              answered.insert(claimers[static_cast<std::size_t>(i)].id);
            }
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    // Kill once some claims have been answered, while others are on their way.
    for (int wait = 0; wait < 2000; ++wait) {
      {
        std::lock_guard lock(answered_mutex);
        // Ten answers (40 / 4) are enough. The lock is released before the sleep, so the workers
        // can go on adding ids, and after 2000 rounds the kill goes ahead whatever the count.
        if (answered.size() >= kClaimers / 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is set only after the process has ended, so that the workers are still sending
    // claims when the kill lands. Once they are joined, answered can be read without its mutex.
    process.kill_hard();
    process.wait();
    stop = true;
    for (auto& worker : workers) worker.join();
  }
  // With an empty set the loops below would check nothing and still pass.
  ASSERT_FALSE(answered.empty());

  auto store = policy::read_saved_store(folder);
  ASSERT_TRUE(store.ok()) << "the store does not read after the kill";
  // A claim leaves two records, a grant on the document and a membership in the sender's
  // workspace, and neither may be missing.
  for (const std::string& id : answered) {
    EXPECT_TRUE(store->grants.contains(policy::grant_key("doc_1", id))) << id;
    EXPECT_TRUE(store->members.contains(policy::member_key(sender.workspace, id))) << id;
  }
  // The invitation is stored under the digest of its code. The kill may fall between the write and
  // the answer, so 10 answers can go with 12 stored claims, but then there must be 12 uses and 12
  // grants: a count and its grant are kept or lost together.
  const auto& invitation = store->invitations.at(token_digest(code));
  EXPECT_GE(invitation.uses, answered.size());
  EXPECT_EQ(invitation.uses, store->grants.size()) << "one use for every grant, no more";

  // And the restarted server serves the answered claimers.
  ServerProcess process(folder);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  const Client client(*port);
  for (const Device& device : claimers) {
    // A claimer without an answer may or may not have its grant, so nothing is asked for it.
    if (!answered.contains(device.id)) continue;
    EXPECT_EQ(client.get(device, "/v1/documents/doc_1").status, 200u) << device.id;
  }
}

// Which file a path names and what it holds, as far as a rewrite would change it.
struct FileIdentity {
  // A file put in place by a rename has another inode even if its text is the same. Size and time
  // catch a write into the same file.
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity(const fs::path& path) {
  struct stat st {};
  // Throwing keeps a missing file from comparing equal to another missing one.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path.string());
  // Seconds and nanoseconds are joined in one number: 5 s and 20 ns give 5000000020.
  return {st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The journal's lines: the file's space after the first zero byte is kept for later lines.
std::string journal_lines(const fs::path& folder) {
  std::string text = vantrope::testing::read_text(folder / policy::kJournalFile);
  // Without a zero byte find returns npos, and min then keeps the whole text.
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// A change of every kind that the cloud routes make, one step at a time: workspaces made by
// registration, enrolment tokens made, used and revoked, an invitation used by a registration
// and by a claim, a view counted on a grant, a workspace joined and a device revoked.
struct Changes {
  // Each step fills these in for later steps, so the steps must run in the order of the list, each
  // of them once. The functions hold references to this object and to the client, and both must
  // outlive the list.
  Device admin, member, recipient, outsider;
  std::string token, code, outsider_token;

  struct Step {
    const char* name;
    std::function<unsigned()> run;
  };
  std::vector<Step> steps(const Client& c) {
    // Takes the token by pointer, because it is still empty when the list is built and gets its
    // value only when an earlier step runs. The step reports 200 itself, since register_device
    // hands back a device and not a reply.
    const auto registered = [&c](Device& device, const char* name, const std::string* token) {
      return [&c, &device, name, token] {
        device = c.register_device(name, token ? *token : "");
        return 200u;
      };
    };
    return {
        {"registration that makes a workspace", registered(admin, "admin-pc", nullptr)},
        {"enrolment token made",
         [&] {
           const Reply r = c.post(admin, "/v1/organization-enrollments",
                                  {{"expires_hours", 24}, {"max_uses", 3}, {"role", "member"}});
           token = r.value().value("enrollment_token", "");
           return r.status;
         }},
        {"registration with the token", registered(member, "member-pc", &token)},
        {"document registered",
         [&] { return c.post(admin, "/v1/documents/register", document_body("doc_1")).status; }},
        {"invitation made",
         [&] {
           // Two uses, one for the recipient's registration and one for the outsider's claim, and
           // one view for each grant. After all the steps, both the code and the recipient's view
           // are used up.
           const Reply r =
               c.post(admin, "/v1/device-invitations", invitation_body("doc_1", 2, 1, 48));
           code = r.value().value("enrollment_token", "");
           return r.status;
         }},
        {"registration with the invitation code", registered(recipient, "recipient-pc", &code)},
        {"registration of a device of another workspace",
         registered(outsider, "outsider-pc", nullptr)},
        {"invitation claimed",
         [&] {
           return c.post(outsider, "/v1/documents/doc_1/claim", {{"invitation_code", code}}).status;
         }},
        {"view counted on a grant",
         [&] {
           return c.post(recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}})
               .status;
         }},
        {"enrolment token of the other workspace",
         [&] {
           const Reply r = c.post(outsider, "/v1/organization-enrollments",
                                  {{"expires_hours", 24}, {"max_uses", 1}, {"role", "member"}});
           outsider_token = r.value().value("enrollment_token", "");
           return r.status;
         }},
        {"workspace joined",
         [&] {
           // Takes the only use of the outsider's token and puts the admin in a second workspace.
           return c.post(admin, "/v1/workspaces/join", {{"enrollment_token", outsider_token}})
               .status;
         }},
        {"enrolment token revoked",
         [&] {
           // Revoked after one of its three uses, so a later refusal can only come from the
           // revocation and not from the count.
           return c
               .post(admin, "/v1/organization-enrollments/revoke", {{"enrollment_token", token}})
               .status;
         }},
        {"device revoked",
         [&] {
           // The id is read when the step runs, by which time the member has registered.
           return c.post(admin, "/v1/devices/" + member.id + "/revoke", json::object()).status;
         }},
    };
  }
};

TEST(CloudPersistence, ChangesToWorkspaceRecordsGoToTheJournalAndLeaveStoreJsonAlone) {
  auto folder = std::make_shared<vantrope::testing::TempDir>("vx-cloud");
  auto server = std::make_unique<CloudServer>(folder);
  const fs::path store_path = server->folder() / policy::kStoreFile;
  // Taken after the start, which must already have written store.json, and before the first
  // change. Every step is compared with this one state.
  const FileIdentity store_at_start = identity(store_path);
  const Client client = server->client();
  Changes changes;
  for (const Changes::Step& step : changes.steps(client)) {
    SCOPED_TRACE(step.name);
    // The length of the lines is compared and not the file's size, which need not grow, as lines
    // are written into space already set aside.
    const std::size_t lines_before = journal_lines(server->folder()).size();
    ASSERT_EQ(step.run(), 200u);
    EXPECT_EQ(identity(store_path), store_at_start) << "store.json was written again";
    EXPECT_GT(journal_lines(server->folder()).size(), lines_before)
        << "the change is not in the journal";
  }

  // Reads the folder while the server is still running. As store.json has not changed since the
  // start, the records checked below must come from the journal.
  auto saved = policy::read_saved_store(server->folder());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->workspaces.size(), 2u);
  EXPECT_EQ(saved->invitations.at(token_digest(changes.code)).uses, 2u);
  EXPECT_EQ(saved->grants.at(policy::grant_key("doc_1", changes.recipient.id)).views, 1u);
  EXPECT_TRUE(saved->enrollments.at(token_digest(changes.token)).revoked_at.has_value());
  EXPECT_EQ(saved->enrollments.at(token_digest(changes.outsider_token)).uses, 1u);
  EXPECT_TRUE(saved->members.at(policy::member_key(changes.admin.workspace, changes.member.id))
                  .revoked_at.has_value());

  // A server that stops writes the checkpoint: store.json holds it all, the journal nothing.
  server.reset();
  EXPECT_NE(identity(store_path).inode, store_at_start.inode);
  // This reads the text of store.json alone, without the journal, so the equality shows that the
  // checkpoint took in every journaled change.
  auto whole = policy::read_store(vantrope::testing::read_text(store_path));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, *saved);
}

TEST(CloudPersistence, AKilledServerRestoresEveryJournaledChangeAndDropsATornLastLine) {
  vantrope::testing::TempDir temp("vx-cloud");
  const fs::path folder = temp / "cloud-server";
  Changes changes;
  std::optional<policy::Store> answered;
  {
    ServerProcess process(folder);
    const auto port = process.port();
    ASSERT_TRUE(port.has_value());
    const Client client(*port);
    const auto steps = changes.steps(client);
    for (const Changes::Step& step : steps) ASSERT_EQ(step.run(), 200u) << step.name;
    const std::string lines = journal_lines(folder);
    // There are 13 steps, so at least 14 line ends are needed, with the header counted.
    ASSERT_GT(std::count(lines.begin(), lines.end(), '\n'), std::ssize(steps))
        << "the header and a line for every change";
    // Read after the last answer and before the kill. This is the state that the folder must still
    // give once the torn line has been added.
    auto saved = policy::read_saved_store(folder);
    ASSERT_TRUE(saved.ok()) << saved.error();
    answered = std::move(saved).value();
    process.kill_hard();
    process.wait();
  }
  // A change whose line was half on disk when the server died: never answered.
  const std::string journal = vantrope::testing::read_text(folder / policy::kJournalFile);
  const std::string lines = journal_lines(folder);
  // The piece has to fit into the zero bytes after the lines, where the next record would have
  // gone.
  ASSERT_LT(lines.size() + 90, journal.size()) << "no free space after the lines";
  // The text ends in a newline, so the search starts one character before it to find the end of
  // the previous line. In "a\nbc\n", of size 5, it starts at 3, finds the newline at 1 and gives
  // "bc\n".
  const std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
  std::string torn = journal;
  // Overwrites the first zero bytes with the opening 90 characters of a real record, so the
  // journal ends in a line that starts well and breaks off.
  torn.replace(lines.size(), 90, last.substr(0, 90));
  vantrope::testing::write_bytes(folder / policy::kJournalFile, torn);

  auto restored = policy::read_saved_store(folder);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, *answered);

  ServerProcess process(folder);
  const auto port = process.port();
  ASSERT_TRUE(port.has_value());
  const Client client(*port);
  const json mine = client.get(changes.admin, "/v1/workspaces").value()["workspaces"];
  EXPECT_EQ(mine.size(), 2u) << "its own workspace and the one it joined";
  const json org = client.get(changes.admin, "/v1/org").value();
  // The admin, the member, the recipient and the outsider, who came in by the claim. The revoked
  // member stays in the list and is the only one marked revoked.
  ASSERT_EQ(org["devices"].size(), 4u);
  for (const json& device : org["devices"])
    EXPECT_EQ(device["revoked"], device["device_id"] == changes.member.id) << device.dump();
  // The use counts and revocations hold.
  const auto registration_refusal = [&client](const std::string& token) {
    return client
        .unsigned_post("/v1/devices/register", {{"device_name", "pc"}, {"enrollment_token", token}})
        .error();
  };
  // Each refusal has its own cause: the code has had both its uses, the outsider's token its
  // single one, and the first token was revoked with uses left.
  EXPECT_EQ(registration_refusal(changes.code), msg::kCodeUsedUp);
  EXPECT_EQ(registration_refusal(changes.outsider_token), msg::kTokenUsedUp);
  EXPECT_EQ(registration_refusal(changes.token), msg::kTokenRevoked);
  EXPECT_EQ(
      client.post(changes.recipient, "/v1/documents/doc_1/leases", {{"purpose", "human_view"}})
          .error(),
      msg::kViewsUsedUp);
  // The outsider's grant came from a claim and not from a registration, and it must have survived
  // the kill as well.
  EXPECT_EQ(client.get(changes.outsider, "/v1/documents/doc_1/context").status, 200u);
  // The torn line was dropped as a crash leaves it, not kept aside as damage.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos)
        << entry.path();
}

}  // namespace
}  // namespace vantrope::cloud::testing
