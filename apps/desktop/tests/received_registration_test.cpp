// The registration of a received package on what the server's document answer says (a scripted
// server gives the answers the real one never does), and the activation's refusals that come
// before any request. The package is sealed for real at the embedded policy server; it names
// the built-in cloud URL as every seal does.
#include "received/received_package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "identity/device_record.hpp"
#include "policy_fixture.hpp"
#include "registry/local_registry.hpp"
#include "sealing/seal_document.hpp"
#include "vantrope/doc-formats/pdf_cover.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"

int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrope::testing::TempDir;

class ReceivedRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
    auto client = std::make_shared<HttpClient>();
    const auto device = testing::register_device(*client, sender_server_.base_url(), "sender");
    auto state = testing::state_for(sender_server_.base_url(), device, client);
    state->data_dir = dir_.path() / "sender";
    sender_.install(std::move(state));
    const fs::path source = dir_.path() / "agreement.pdf";
    vantrope::testing::write_bytes(source, formats::build_sample_pdf().value());
    SealArguments args;
    args.path = source.string();
    args.mode = "full";
    ConversionOptions conversion;
    conversion.temp_dir = dir_.path();
    const auto sealed = Sealer(sender_, access_, conversion).seal_document(args);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    id_ = sealed->document_id;
    package_ = sealed->package_path;
    digest_ = core::read_package(package_).value().manifest.sealed_document_digest;
  }

  // A recipient whose state is at a server that answers every request with `answer`.
  struct Recipient {
    Recipient(const fs::path& folder, const json& answer, const CredentialAccess& access)
        : server(200, "application/json", answer.dump()) {
      auto state = testing::state_for(server.base_url(), {"dev_r", "secret", ""},
                                      std::make_shared<HttpClient>());
      state->data_dir = folder;
      slot.install(std::move(state));
      options.slot = &slot;
      options.credentials = access;
      options.app_folder = folder;
    }
    ReceivedPackages packages() const { return ReceivedPackages(options); }
    testing::ScriptedServer server;
    BrokerSlot slot;
    ReceivedPackageOptions options;
  };

  testing::EmbeddedServer sender_server_;
  TempDir dir_{"vx-received-registration"};
  CredentialAccess access_{std::make_shared<SecretServiceStore>()};
  BrokerSlot sender_;
  std::string id_;
  fs::path package_;
  std::string digest_;
};

TEST_F(ReceivedRegistrationTest, TheEntryTakesTheServersLabelAndItsWholeNonNegativeGroups) {
  const fs::path folder = dir_.path() / "recipient";
  const Recipient r(folder,
                    {{"label", ""},
                     {"groups", json::parse("[3, \"x\", -1, 2.5, 1]")},
                     {"sealed_document_digest", digest_}},
                    access_);
  const auto answer = r.packages().register_received_package(package_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const fs::path kept = folder / "packages" / id_ / "document.vxseal";
  EXPECT_EQ(*answer, (json{{"document_id", id_},
                           {"label", ""},
                           {"ok", true},
                           {"package_path", kept.string()},
                           {"seal_mode", "full-document"}}));
  EXPECT_EQ(r.server.requests().at(0).target, "/v1/documents/" + id_);
  const LocalDoc entry = find_local_doc(folder, id_).value();
  EXPECT_EQ(entry.label, "");
  EXPECT_EQ(entry.groups, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(entry.file_name, "agreement.pdf");
  EXPECT_EQ(entry.sealed_path, (folder / "packages" / id_ / "document.sealed.pdf").string());
  const core::SealedPackage p = core::read_package(package_).value();
  EXPECT_EQ(read_file(entry.vault_path).value(), as_text(p.atoms));
  EXPECT_EQ(read_file(entry.sealed_path).value(), as_text(p.sealed_document));

  // The kept copy imported itself: nothing copied, still one entry.
  const auto again = r.packages().register_received_package(kept);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(load_registry(folder).size(), 1u);
  EXPECT_EQ(read_file(kept).value(), read_file(package_).value());
}

// Folders that an earlier run made open to others (0755) are closed to them when the package is
// kept there, as new ones are made: the data folder, packages and the document's own folder.
TEST_F(ReceivedRegistrationTest, TheKeptPackagesFoldersAreTheUsersAlone) {
  const fs::path folder = dir_.path() / "recipient";
  const fs::path own = folder / "packages" / id_;
  fs::create_directories(own);
  for (const fs::path& f : {folder, folder / "packages", own})
    fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::perms above = fs::status(dir_.path()).permissions();
  const Recipient r(folder, {{"sealed_document_digest", digest_}}, access_);
  const auto answer = r.packages().register_received_package(package_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  for (const fs::path& f : {folder, folder / "packages", own})
    EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_all) << f;
  for (const char* file : {"document.vxseal", "document.sealed.pdf", "document.atoms"})
    EXPECT_EQ(fs::status(own / file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  // The folder above the data folder is not the program's: it keeps its mode.
  EXPECT_EQ(fs::status(dir_.path()).permissions(), above);
}

TEST_F(ReceivedRegistrationTest, AnswerWithoutLabelOrDigestAndOneWithAnotherDigest) {
  const Recipient plain(dir_.path() / "plain", json{{"label", 7}}, access_);
  const auto answer = plain.packages().register_received_package(package_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["label"], kReceivedLabel);
  EXPECT_TRUE(find_local_doc(dir_.path() / "plain", id_).value().groups.empty());

  const Recipient other(dir_.path() / "other",
                        json{{"sealed_document_digest", std::string(64, 'a')}}, access_);
  EXPECT_EQ(other.packages().register_received_package(package_).error(), kServerDigestMismatch);
  EXPECT_FALSE(fs::exists(dir_.path() / "other"));
}

TEST_F(ReceivedRegistrationTest, ActivationRefusalsBeforeAnyRequest) {
  // A process on the embedded server cannot switch to the cloud server.
  ReceivedPackageOptions embedded;
  embedded.slot = &sender_;
  embedded.credentials = access_;
  embedded.app_folder = dir_.path() / "sender";
  EXPECT_EQ(ReceivedPackages(embedded).activate_sealed_package(package_, "code").error(),
            kCloudPackageInEmbeddedMode);
  EXPECT_FALSE(fs::exists(dir_.path() / "sender" / "packages" / id_ / "document.vxseal"));
  EXPECT_EQ(load_registry(dir_.path() / "sender").size(), 1u);

  // No cloud record and a code of blanks only: nothing is sent and no record or setting made.
  BrokerSlot none;
  ReceivedPackageOptions fresh;
  fresh.slot = &none;
  fresh.credentials = access_;
  fresh.app_folder = dir_.path() / "fresh";
  EXPECT_EQ(ReceivedPackages(fresh).activate_sealed_package(package_, " \t\u3000\n").error(),
            kCodeNeededToRegister);
  EXPECT_FALSE(fs::exists(remote_device_file(dir_.path() / "fresh")));
  EXPECT_FALSE(fs::exists(dir_.path() / "fresh" / "config.json"));
  EXPECT_FALSE(none.get().ok());

  EXPECT_EQ(package_info(dir_.path() / "absent.vxseal").error().empty(), false);
}

TEST(StartupPackage, HoldsOnePathUntilReplacedOrEmptied) {
  EXPECT_EQ(startup_package_path(), std::nullopt);
  set_startup_package(fs::path("/tmp/a.vxseal"));
  set_startup_package(fs::path("/tmp/b.vxseal"));
  EXPECT_EQ(startup_package_path(), fs::path("/tmp/b.vxseal"));
  set_startup_package(std::nullopt);
  EXPECT_EQ(startup_package_path(), std::nullopt);
}

}  // namespace
}  // namespace vantrope::desktop
