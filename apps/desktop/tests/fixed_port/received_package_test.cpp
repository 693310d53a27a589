// Received packages and the workspace commands end to end: the real cloud server in this process
// on the built-in cloud address, devices each with their own data folder and broker state, a
// real keyring (vantrope/testing/keyring.hpp) for their secrets. The sender starts as the admin
// of a new workspace, seals in remote mode and makes invitations; recipients activate the
// package with the code.
#include "received/received_package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "broker/startup.hpp"
#include "cloud_routes.hpp"
#include "cloud_tokens.hpp"
#include "identity/device_record.hpp"
#include "platform/data_folder.hpp"
#include "registry/local_registry.hpp"
#include "sealing/seal_document.hpp"
#include "settings/app_settings.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/policy-server/http.hpp"
#include "vantrope/policy-server/server.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/process.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "workspaces/workspace_commands.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrope::testing::TempDir;

// The host and port of the built-in cloud URL when it is a loopback http address.
std::optional<std::pair<std::string, std::uint16_t>> cloud_endpoint() {
  const std::string url(cloud_base_url());
  const std::string scheme = "http://127.";
  const auto colon = url.rfind(':');
  if (url.rfind(scheme, 0) != 0 || colon == std::string::npos) return std::nullopt;
  return std::pair{url.substr(7, colon - 7),
                   static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)))};
}

// The cloud server on the built-in address, on a folder of its own.
class CloudServer {
 public:
  explicit CloudServer(const std::pair<std::string, std::uint16_t>& endpoint) {
    auto state = cloud::load_cloud_state(folder_.path() / "cloud-server");
    if (!state.ok()) throw std::runtime_error(state.error());
    state_ = std::move(state).value();
    policy::ServeOptions options;
    options.address = endpoint.first;
    options.port = endpoint.second;
    auto server = policy::PolicyServer::start(cloud::build_cloud_router(state_), options);
    if (!server.ok()) throw std::runtime_error(server.error());
    server_ = std::move(server).value();
  }

  // Edits the store under its lock and saves it, as time passing would change it.
  template <class Change>
  void change_store(Change change) {
    policy::StoreLock lock(*state_);
    change(*lock);
    if (!lock.save()) throw std::runtime_error("the store change was not saved");
  }
  std::size_t device_count() {
    policy::StoreLock lock(*state_);
    return lock->devices.size();
  }

 private:
  TempDir folder_{"vx-cloud"};
  std::shared_ptr<policy::AppState> state_;
  std::unique_ptr<policy::PolicyServer> server_;
};

// One device: its data folder and its broker slot.
struct Device {
  explicit Device(fs::path f, CredentialAccess a) : folder(std::move(f)), access(std::move(a)) {}

  ReceivedPackages packages() const {
    ReceivedPackageOptions o{&slot, access, folder};
    return ReceivedPackages(std::move(o));
  }
  WorkspaceCommands commands() const { return WorkspaceCommands(slot, access); }
  std::shared_ptr<const BrokerState> state() const { return slot.get().value(); }
  Result<json> get(const std::string& path) const { return policy_get(*state(), path); }
  Result<json> lease(const std::string& document_id) const {
    return policy_post(*state(), "/v1/documents/" + document_id + "/leases",
                       json{{"purpose", "human_view"}});
  }
  // The start-up task in remote mode at the built-in URL with `token` (empty: a new workspace).
  void start(const std::string& token = "") {
    AppSettings settings;
    settings.remote_base_url = std::string(cloud_base_url());
    settings.remote_enrollment_token = token;
    ASSERT_TRUE(save_settings(folder, settings).ok());
    BrokerStartupOptions o;
    o.data_dir = folder;
    o.credentials = access;
    o.slot = &slot;
    o.error_line = [this](const std::string& line) { lines.push_back(line); };
    broker_startup(o);
    ASSERT_TRUE(lines.empty()) << lines.front();
    ASSERT_TRUE(slot.get().ok());
  }

  fs::path folder;
  CredentialAccess access;
  mutable BrokerSlot slot;
  std::vector<std::string> lines;
};

class ReceivedPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
    const auto endpoint = cloud_endpoint();
    if (!endpoint) GTEST_SKIP() << "the built-in cloud URL is not a loopback http address";
    server_ = std::make_unique<CloudServer>(*endpoint);
    fs::create_directories(dir_.path() / "docs");
    sender_ = device("sender");
    sender_->start();
  }

  std::unique_ptr<Device> device(const std::string& name) {
    return std::make_unique<Device>(dir_.path() / name, access_);
  }

  // A PDF sealed whole by the sender; the path of its package.
  std::pair<std::string, fs::path> seal(const std::string& name) {
    const fs::path source = dir_.path() / "docs" / (name + ".pdf");
    vantrope::testing::write_bytes(source, formats::build_sample_pdf().value());
    SealArguments args;
    args.path = source.string();
    args.policy = {true, false, false};
    args.mode = "full";
    args.label = "Label of " + name;
    ConversionOptions conversion;
    conversion.temp_dir = dir_.path();
    const auto sealed = Sealer(sender_->slot, access_, conversion).seal_document(args);
    if (!sealed.ok()) throw std::runtime_error(sealed.error());
    return {sealed->document_id, sealed->package_path};
  }

  std::string invite(const std::string& document_id, std::uint32_t max_uses,
                     std::uint32_t max_views) {
    const auto answer = sender_->commands().create_device_invitation({{"document_id", document_id},
                                                                      {"max_uses", max_uses},
                                                                      {"code_expires_hours", 24},
                                                                      {"access_duration_hours", 0},
                                                                      {"max_views", max_views}});
    if (!answer.ok()) throw std::runtime_error(answer.error());
    return (*answer)["enrollment_token"];
  }

  // A copy of the package with its manifest (and, with `vault_too`, its sidecar) changed.
  fs::path altered(const fs::path& package, const std::function<void(core::PackageManifest&)>& edit,
                   const std::optional<std::string>& vault_id = std::nullopt) {
    core::SealedPackage p = core::read_package(package).value();
    edit(p.manifest);
    if (vault_id) {
      json atoms = json::parse(as_text(p.atoms));
      atoms["document_id"] = *vault_id;
      p.atoms = to_bytes(atoms.dump());
    }
    const fs::path out = dir_.path() / "docs" / "altered.vxseal";
    vantrope::testing::write_bytes(
        out, core::build_package(p.manifest, p.sealed_document, p.atoms).value());
    return out;
  }

  TempDir dir_{"vx-received"};
  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  CredentialAccess access_{store_};
  std::unique_ptr<CloudServer> server_;
  std::unique_ptr<Device> sender_;
};

TEST_F(ReceivedPackageTest, ARecipientActivatesWithTheCodeAndGetsItsLeaseWithinTheLimits) {
  const auto [id, package] = seal("contract");
  const std::string code = invite(id, 1, 1);
  auto recipient = device("recipient");

  const auto info = package_info(package).value();
  EXPECT_EQ(info["document_id"], id);
  EXPECT_EQ(info["policy_server_url"], std::string(cloud_base_url()));
  EXPECT_EQ(info["original_file_name"], "contract.pdf");

  // Blanks around the code are not part of it. (Under the usual mask, which would leave a
  // folder made without a mode of its own open to others.)
  const mode_t mask = ::umask(022);
  const auto activated = recipient->packages().activate_sealed_package(package, "  " + code + "\n");
  ::umask(mask);
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_EQ(*activated, (json{{"document_id", id},
                              {"label", "Label of contract"},
                              {"new_device", true},
                              {"ok", true},
                              {"ready_to_open", true}}));

  // The device is registered in the sender's workspace, in remote mode, with the package kept.
  const auto state = recipient->state();
  EXPECT_EQ(state->base_url, cloud_base_url());
  EXPECT_EQ(current_workspace_id(*state).value(), current_workspace_id(*sender_->state()).value());
  EXPECT_TRUE(fs::exists(remote_device_file(recipient->folder)));
  const AppSettings settings = load_settings(recipient->folder);
  EXPECT_EQ(settings.server_mode, kRemoteMode);
  EXPECT_EQ(settings.remote_base_url, cloud_base_url());
  EXPECT_EQ(fs::file_size(recipient->folder / "org_secret.bin"), 32u);
  const LocalDoc entry = find_local_doc(recipient->folder, id).value();
  EXPECT_EQ(entry.label, "Label of contract");
  EXPECT_EQ(entry.file_name, "contract.pdf");
  EXPECT_EQ(entry.atom_count, 1u);
  EXPECT_EQ(read_file(entry.package_path).value(), read_file(package).value());
  EXPECT_EQ(fs::path(entry.package_path), recipient->folder / "packages" / id / "document.vxseal");
  EXPECT_TRUE(fs::exists(recipient->folder / "packages" / id / "document.sealed.pdf"));
  EXPECT_TRUE(fs::exists(recipient->folder / "packages" / id / "document.atoms"));
  // The user's alone, folders and files.
  for (const fs::path& kept :
       {recipient->folder, recipient->folder / "packages", recipient->folder / "packages" / id})
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all) << kept;
  for (const char* name : {"document.vxseal", "document.sealed.pdf", "document.atoms"})
    EXPECT_EQ(fs::status(recipient->folder / "packages" / id / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;

  // One view, then the server's own refusal.
  ASSERT_TRUE(recipient->lease(id).ok()) << recipient->lease(id).error();
  EXPECT_EQ(recipient->lease(id).error(), "열람 횟수를 모두 썼습니다");

  // The code enrolled one device: a second one is refused with the server's text, and keeps
  // no record.
  auto second = device("second");
  EXPECT_EQ(second->packages().activate_sealed_package(package, code).error(),
            "초대 코드의 사용 횟수를 모두 썼습니다");
  EXPECT_FALSE(fs::exists(remote_device_file(second->folder)));

  // Activating again on the same device, now known, sends no claim and changes nothing.
  const auto again = recipient->packages().activate_sealed_package(package, "");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["new_device"], false);
  EXPECT_EQ(load_registry(recipient->folder).size(), 1u);
}

// A recipient as its own program: its own HOME and XDG folders, its own session bus and keyring,
// the program's own broker slot, credential store and data folder. The sender's test starts this
// program with the package, the code and what it should see in its environment; only then is
// the recipient's half a test of the program (see main), and it is never one of ctest's.
constexpr const char* kChildPackage = "VX_RECIPIENT_PACKAGE";
constexpr const char* kChildCode = "VX_RECIPIENT_CODE";
constexpr const char* kChildExpect = "VX_RECIPIENT_EXPECT";  // "ok", or the refusal text
constexpr const char* kRecipientSuite = "RecipientProgram";
constexpr const char* kRecipientTest = "ActivatesAndViewsWithinTheLimits";

class RecipientProgram : public ::testing::Test {
 public:
  void TestBody() override;
};

void RecipientProgram::TestBody() {
  const char* package = std::getenv(kChildPackage);
  const std::string expect = std::getenv(kChildExpect);
  const auto activated =
      ReceivedPackages().activate_sealed_package(package, std::getenv(kChildCode));
  if (expect != "ok") {
    ASSERT_FALSE(activated.ok());
    EXPECT_EQ(activated.error(), expect);
    EXPECT_FALSE(fs::exists(remote_device_file(local_app_folder())));
    return;
  }
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_EQ((*activated)["new_device"], true);
  EXPECT_EQ(fs::path(std::getenv("XDG_DATA_HOME")) / "Vantrope", local_app_folder());
  const std::string id = (*activated)["document_id"];
  EXPECT_TRUE(find_local_doc(local_app_folder(), id).ok());
  const auto lease = [&] {
    return policy_post("/v1/documents/" + id + "/leases", json{{"purpose", "human_view"}});
  };
  ASSERT_TRUE(lease().ok()) << lease().error();
  EXPECT_EQ(lease().error(), "열람 횟수를 모두 썼습니다");
}

TEST_F(ReceivedPackageTest, RecipientsInProgramsOfTheirOwnActivateOnceEach) {
  const auto [id, package] = seal("contract");
  const std::string code = invite(id, 1, 1);
  const auto recipient = [&](const std::string& expect) {
    // A fresh program: env(1) drops the mark of a prepared session, so it makes its own.
    return vantrope::testing::run_program(
        {"env", "-u", "VX_SECRET_SERVICE_READY",
         std::string(kChildPackage) + "=" + package.string(), std::string(kChildCode) + "=" + code,
         std::string(kChildExpect) + "=" + expect, fs::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + kRecipientSuite + "." + kRecipientTest},
        {.timeout = std::chrono::seconds(120), .output = vantrope::testing::Output::Both});
  };
  const std::size_t devices = server_->device_count();
  for (const std::string expect : {"ok", "초대 코드의 사용 횟수를 모두 썼습니다"}) {
    SCOPED_TRACE(expect);
    const auto run = recipient(expect);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  }
  EXPECT_EQ(server_->device_count(), devices + 1);
}

TEST_F(ReceivedPackageTest, AKnownDeviceClaimsWithTheCodeWhichThenIsSpent) {
  const auto [first, first_package] = seal("first");
  const auto [id, package] = seal("second");
  auto recipient = device("recipient");
  ASSERT_TRUE(
      recipient->packages().activate_sealed_package(first_package, invite(first, 2, 0)).ok());
  auto other = device("other");
  ASSERT_TRUE(other->packages().activate_sealed_package(first_package, invite(first, 1, 0)).ok());

  // Not given yet and no code: only the context is asked for.
  EXPECT_EQ(recipient->packages().activate_sealed_package(package, " ").error(), kCodeNeededToOpen);

  const std::string code = invite(id, 1, 0);
  const auto claimed = recipient->packages().activate_sealed_package(package, code);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_EQ((*claimed)["new_device"], false);
  EXPECT_TRUE(recipient->lease(id).ok());
  EXPECT_EQ(load_registry(recipient->folder).size(), 2u);

  // A second claim beyond max_uses.
  EXPECT_EQ(other->packages().activate_sealed_package(package, code).error(),
            "초대 코드의 사용 횟수를 모두 썼습니다");
  EXPECT_FALSE(fs::exists(other->folder / "packages" / id));

  // A code past its expiry.
  const std::string late = invite(id, 5, 0);
  server_->change_store([&](policy::Store& store) {
    store.invitations.at(cloud::token_digest(late)).expires_at =
        UtcTime::from_unix(UtcTime::now().seconds - 3600);
  });
  EXPECT_EQ(other->packages().activate_sealed_package(package, late).error(),
            "만료된 초대 코드입니다");
}

TEST_F(ReceivedPackageTest, RevokedDevicesAndOtherWorkspacesAreRefusedWithTheServersText) {
  const auto [id, package] = seal("contract");
  auto recipient = device("recipient");
  ASSERT_TRUE(recipient->packages().activate_sealed_package(package, invite(id, 1, 0)).ok());
  ASSERT_TRUE(recipient->lease(id).ok());

  // A device of another workspace sees nothing of the document.
  auto stranger = device("stranger");
  stranger->start();
  const auto seen = stranger->get("/v1/documents/" + id);
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error(), "이 기기에 허용되지 않은 문서입니다");
  EXPECT_EQ(stranger->lease(id).error(), "이 기기에 허용되지 않은 문서입니다");
  EXPECT_EQ(stranger->packages().register_received_package(package).error(),
            "이 기기에 허용되지 않은 문서입니다");
  EXPECT_FALSE(fs::exists(stranger->folder / "packages"));

  const auto revoked =
      sender_->commands().revoke_device({{"device_id", recipient->state()->device_id}});
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(recipient->lease(id).error(), "철회된 장치입니다");
  EXPECT_EQ(recipient->packages().register_received_package(package).error(), "철회된 장치입니다");
}

TEST_F(ReceivedPackageTest,
       APackageNamingAnotherServerOrACraftedIdIsRefusedBeforeAnythingIsWritten) {
  const auto [id, package] = seal("contract");
  const std::string code = invite(id, 3, 0);
  const std::size_t devices = server_->device_count();

  struct Case {
    const char* name;
    std::function<void(core::PackageManifest&)> edit;
    std::optional<std::string> vault_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another server",
       [](core::PackageManifest& m) { m.policy_server_url = "https://policy.elsewhere.test"; },
       std::nullopt, std::string(kUntrustedPackageServer)},
      {"the built-in URL on another port",
       [](core::PackageManifest& m) { m.policy_server_url = std::string(cloud_base_url()) + "1"; },
       std::nullopt, std::string(kUntrustedPackageServer)},
      {"an id leaving the packages folder",
       [](core::PackageManifest& m) { m.document_id = "../../escape"; }, "../../escape",
       std::string(core::kInvalidDocumentId)},
      {"an id with a path inside", [](core::PackageManifest& m) { m.document_id = "doc_1/x"; },
       "doc_1/x", std::string(core::kInvalidDocumentId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path crafted = altered(package, c.edit, c.vault_id);
    auto fresh = device(std::string("fresh-") + c.name);
    EXPECT_EQ(fresh->packages().activate_sealed_package(crafted, code).error(), c.error);
    EXPECT_FALSE(fs::exists(fresh->folder));
    EXPECT_FALSE(fresh->slot.get().ok());
  }
  EXPECT_EQ(server_->device_count(), devices);

  // Imported on a device that has its state: refused before the server is asked or a file made.
  auto recipient = device("recipient");
  ASSERT_TRUE(recipient->packages().activate_sealed_package(package, code).ok());
  const auto before = load_registry(recipient->folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused =
        recipient->packages().register_received_package(altered(package, c.edit, c.vault_id));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(fs::exists(recipient->folder / "escape"));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  }
  EXPECT_EQ(load_registry(recipient->folder), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(recipient->folder / "packages"),
                          fs::directory_iterator()),
            1);
}

TEST_F(ReceivedPackageTest, TheStartUpTaskAndAnActivationAtOnceRegisterTheDeviceOnce) {
  const auto [id, package] = seal("contract");
  const std::string code = invite(id, 2, 0);
  auto both = device("both");
  AppSettings settings;
  settings.remote_base_url = std::string(cloud_base_url());
  fs::create_directories(both->folder);
  ASSERT_TRUE(save_settings(both->folder, settings).ok());
  const std::size_t devices = server_->device_count();

  Result<json> activated = err(std::string("not run"));
  std::thread activation(
      [&] { activated = both->packages().activate_sealed_package(package, code); });
  BrokerStartupOptions o;
  o.data_dir = both->folder;
  o.credentials = access_;
  o.slot = &both->slot;
  o.error_line = [&](const std::string& line) { both->lines.push_back(line); };
  broker_startup(o);
  activation.join();

  EXPECT_EQ(server_->device_count(), devices + 1);
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_TRUE(both->lines.empty()) << both->lines.front();
  const json record = read_device_record(access_, remote_device_file(both->folder)).value();
  EXPECT_EQ(record["device_id"], both->state()->device_id);
  EXPECT_TRUE(both->lease(id).ok());
}

TEST_F(ReceivedPackageTest, EnrolmentCreateJoinRevokeAndListWorkspaces) {
  const auto enrolment = sender_->commands().create_organization_enrollment(
      {{"role", "member"}, {"max_uses", 2}, {"expires_hours", 24}});
  ASSERT_TRUE(enrolment.ok()) << enrolment.error();
  const std::string token = (*enrolment)["enrollment_token"];
  const std::string team = current_workspace_id(*sender_->state()).value();

  // A device with a workspace of its own joins the team and has it selected, durably.
  auto member = device("member");
  member->start();
  const std::string own = current_workspace_id(*member->state()).value();
  ASSERT_NE(own, team);
  const auto joined = member->commands().join_workspace({{"enrollment_token", " " + token + "\n"}});
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ((*joined)["workspace"]["organization_id"], team);
  EXPECT_EQ(current_workspace_id(*member->state()).value(), team);
  EXPECT_EQ(
      read_device_record(access_, remote_device_file(member->folder)).value()["organization_id"],
      team);

  const auto listed = member->commands().list_workspaces({});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> ids;
  for (const json& w : (*listed)["workspaces"]) ids.push_back(w["organization_id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), own), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), team), ids.end());

  // Switching: back to its own, not to one it never joined (nothing changes then).
  const auto switched = member->commands().switch_workspace({{"organization_id", " " + own + " "}});
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(*switched, (json{{"ok", true}, {"organization_id", own}}));
  EXPECT_EQ(member->commands().switch_workspace({{"organization_id", "org_not_joined"}}).error(),
            kNotJoinedWorkspace);
  EXPECT_EQ(current_workspace_id(*member->state()).value(), own);
  EXPECT_EQ(
      read_device_record(access_, remote_device_file(member->folder)).value()["organization_id"],
      own);

  // A revoked token joins no one, with the server's text.
  ASSERT_TRUE(
      sender_->commands().revoke_organization_enrollment({{"enrollment_token", token}}).ok());
  auto late = device("late");
  late->start();
  EXPECT_EQ(late->commands().join_workspace({{"enrollment_token", token}}).error(),
            "철회된 등록 토큰입니다");

  // The arguments are read before anything is sent.
  EXPECT_EQ(late->commands()
                .create_organization_enrollment(
                    {{"role", "member"}, {"max_uses", 5.0}, {"expires_hours", 24}})
                .error()
                .rfind("invalid args `max_uses` for command `create_organization_enrollment`: ", 0),
            0u);
  EXPECT_EQ(late->commands().revoke_device(json::object()).error(),
            "invalid args `device_id` for command `revoke_device`: command revoke_device missing "
            "required key device_id");
}

}  // namespace
}  // namespace vantrope::desktop

int main(int argc, char** argv) {
  using vantrope::desktop::RecipientProgram;
  if (std::getenv(vantrope::desktop::kChildPackage) != nullptr)
    ::testing::RegisterTest(vantrope::desktop::kRecipientSuite, vantrope::desktop::kRecipientTest,
                            nullptr, nullptr, __FILE__, __LINE__,
                            []() -> RecipientProgram* { return new RecipientProgram; });
  return vantrope::testing::main_with_secret_service(argc, argv);
}
