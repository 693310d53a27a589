// The commands of the dispatcher's own groups over a real embedded policy server in this process
// and a real keyring: a document sealed, listed, viewed, searched and closed through the
// dispatcher; the key backup written and restored; the settings and start-up information.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "dispatch_fixture.hpp"
#include "keys/device_key_share.hpp"
#include "received/received_package.hpp"
#include "registry/local_registry.hpp"
#include "sealing_desk.hpp"
#include "settings/app_settings.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/seal-core/backup.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/testing/keyring.hpp"
#include "vantrope/testing/temp_dir.hpp"
#include "vantrope/testing/test_pdf.hpp"

// The tests keep device key shares in a real keyring, so they start through this wrapper instead
// of gtest's ready-made main.
int main(int argc, char** argv) { return vantrope::testing::main_with_secret_service(argc, argv); }

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::invoke;
using vantrope::testing::read_text;
using vantrope::testing::write_bytes;
using D = testing::ScriptedDialogs;

// The engine binds the libpdfium.so built beside the tests.
const bool kUsesBuiltEngine = [] {
  // Runs while statics are initialised, before main and so before a test can load the engine. The
  // final 0 keeps a value already set in the environment.
  setenv("VANTROPE_PDFIUM_DIR", VX_BINARY_DIR "/bin", 0);
  return true;
}();

// The tests rely on this content: "budget" stands once on the first page and twice on the second,
// and one page is upright while the other is wide.
std::string budget_pdf() {
  namespace tp = vantrope::test_pdf;
  return tp::document({
      tp::page("0 0 612 792", tp::text_content({{72, 700, 20, "Quarterly budget review"}})),
      tp::page("0 0 792 612", tp::text_content({{72, 500, 20, "budget and budget again"}})),
  });
}

class CommandBodiesTest : public ::testing::Test {
 protected:
  // The startup package lives outside the fixture, and choose_sealed_package sets it, so without
  // clearing it a package chosen in one test would show up in the next.
  void SetUp() override { set_startup_package(std::nullopt); }
  void TearDown() override { set_startup_package(std::nullopt); }

  // Seals a two-page PDF through the dispatcher as the seal wizard does.
  json seal(const std::string& name) {
    const fs::path source = desk_.docs_ / name;
    write_bytes(source, budget_pdf());
    const auto sealed = invoke(table_, "seal_document",
                               {{"path", source.string()},
                                {"selections", json::array()},
                                {"policy",
                                 {{"human_view_allowed", true},
                                  {"capture_guard", false},
                                  {"ai_allowed", false},
                                  {"post_ai_state", "LOCKED"}}},
                                {"label", "예산 " + name},
                                {"mode", "full"},
                                {"share", nullptr}});
    // Thrown because ASSERT cannot be used in a function that returns a value; gtest reports the
    // exception as a failure of the test that called seal.
    if (!sealed.ok()) throw std::runtime_error("seal: " + sealed.error());
    return *sealed;
  }

  // The order of the members matters: table_ is built from desk_ and views_, and installed_ from
  // dialogs_. Members are destroyed in reverse, so what the others were built on goes last.
  testing::SealingDesk desk_{"vx-command-bodies"};
  ViewSessionRegistry views_;
  std::shared_ptr<const CommandTable> table_ =
      testing::table_on(desk_.slot_, desk_.access_, views_, desk_.conversion());
  std::shared_ptr<D> dialogs_ = std::make_shared<D>();
  testing::DialogsInstalled installed_{dialogs_};
};

TEST_F(CommandBodiesTest, SealListViewAndCloseThroughTheDispatcher) {
  const json sealed = seal("budget.pdf");
  const std::string id = sealed["document_id"];
  EXPECT_EQ(sealed["label"], "예산 budget.pdf");
  EXPECT_EQ(sealed["invitation"], json(nullptr));  // no share terms
  EXPECT_EQ(sealed["state"], "LOCKED");
  EXPECT_TRUE(fs::exists(sealed["package_path"].get<std::string>()));

  // The list belongs to the document commands; without them the registry shows the entry.
  if (table_->has("list_documents")) {
    const auto listed = invoke(table_, "list_documents");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["documents"].size(), 1u);
    EXPECT_EQ((*listed)["documents"][0]["document_id"], id);
  } else {
    const auto entries = load_registry(desk_.data_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].document_id, id);
  }

  const auto opened = invoke(table_, "open_secure_view", {{"document_id", id}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string token = (*opened)["view_token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ((*opened)["page_count"], 2);
  EXPECT_EQ((*opened)["aspect_ratios"].size(), 2u);
  EXPECT_EQ((*opened)["label"], "예산 budget.pdf");

  const auto found =
      invoke(table_, "search_secure_view", {{"view_token", token}, {"query", "budget"}});
  ASSERT_TRUE(found.ok()) << found.error();
  // Pages count from 0 and are listed once however many hits they have, while total counts hits: 1
  // on page 0 and 2 on page 1 make 3.
  EXPECT_EQ((*found)["pages"], json::array({0, 1}));
  EXPECT_EQ((*found)["total"], 3);
  EXPECT_EQ((*found)["capped"], false);
  EXPECT_EQ(invoke(table_, "search_secure_view", {{"view_token", "unknown"}, {"query", "budget"}})
                .error(),
            "열람 세션이 없습니다");

  const auto closed = invoke(table_, "close_secure_view", {{"view_token", token}});
  ASSERT_TRUE(closed.ok());
  // searches is 1 although two were sent, since the one with the unknown token reached no session.
  // pages_viewed is 0 because no page was asked for, only the search.
  EXPECT_EQ(*closed, (json{{"document_id", id},
                           {"ok", true},
                           {"page_count", 2},
                           {"pages_viewed", 0},
                           {"searches", 1}}));
  // Closing twice is no error, so a caller may repeat the call; the second answer carries no
  // figures, as the session is gone.
  EXPECT_EQ(invoke(table_, "close_secure_view", {{"view_token", token}}).value(),
            (json{{"already_closed", true}, {"ok", true}}));

  // The package beside the source describes itself before any activation.
  dialogs_->script(D::Package, std::optional<fs::path>(sealed["package_path"].get<std::string>()));
  const auto chosen = invoke(table_, "choose_sealed_package");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ((*chosen)["document_id"], id);
  EXPECT_EQ((*chosen)["path"], sealed["package_path"]);
  EXPECT_EQ((*chosen)["seal_mode"], "full-document");
  // Choosing a package also makes it the startup package, so both commands have to describe it in
  // the same words.
  EXPECT_EQ(invoke(table_, "get_startup_package").value(), *chosen);
}

TEST_F(CommandBodiesTest, KeyBackupRoundTrip) {
  const json sealed = seal("budget.pdf");
  const std::string id = sealed["document_id"];
  const DeviceKeyShares shares(desk_.access_, desk_.slot_);
  // Read before anything is removed, to be compared first with the entry in the backup and later
  // with the restored share.
  const Bytes share = shares.load_device_key_share(id).value();
  // These two files in the data folder go into a backup beside the key shares. With the one sealed
  // document they make the 3 entries expected below.
  write_bytes(desk_.data_ / "device.json", R"({"device":"embedded"})");
  write_bytes(desk_.data_ / "org_secret.bin", std::string(32, '\x07'));

  const fs::path backup = desk_.dir_ / "out" / "keys.vxbackup";
  fs::create_directories(backup.parent_path());
  dialogs_->script(D::SaveBackup, std::optional<fs::path>(backup));
  const auto exported = invoke(table_, "export_key_backup", {{"passphrase", "correct horse"}});
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(*exported,
            (json{{"documents", 1}, {"entries", 3}, {"ok", true}, {"path", backup.string()}}));
  // Opened with the core function and not through the import command, so that names, order and
  // content are seen as written: the files first, then the keys.
  const auto entries = core::decrypt_backup_bundle("correct horse", read_text(backup)).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "device.json");
  EXPECT_EQ(entries[1].name, "org_secret.bin");
  EXPECT_EQ(entries[2].name, "keys/" + id + ".key");
  // The entry holds the raw share in base64, with no further wrapping inside the encrypted bundle.
  EXPECT_EQ(entries[2].data_b64, base64_encode(share));

  // The share and the secret are lost; the device record was replaced since.
  ASSERT_TRUE(
      shares.remove_device_key_share(id, sealed["device_key_store"].get<std::string>()).ok());
  // Makes sure that the share is really gone; otherwise finding it after the import would prove
  // nothing.
  ASSERT_FALSE(shares.load_device_key_share(id).ok());
  fs::remove(desk_.data_ / "org_secret.bin");
  // One file is now missing and the other differs from the backup, so a single import shows both
  // the restoring and the leaving alone.
  write_bytes(desk_.data_ / "device.json", "newer");

  // The dialog is scripted anew before each import, as each one asks for the file again.
  dialogs_->script(D::OpenBackup, std::optional<fs::path>(backup));
  EXPECT_EQ(invoke(table_, "import_key_backup", {{"passphrase", "wrong horse"}}).error(),
            "암호화 오류: 패스프레이즈가 틀렸거나 백업이 손상되었습니다");
  dialogs_->script(D::OpenBackup, std::optional<fs::path>(backup));
  // restored_meta is 1 and not 2: org_secret.bin was missing and is written, while device.json
  // exists and is left as it is.
  EXPECT_EQ(invoke(table_, "import_key_backup", {{"passphrase", "correct horse"}}).value(),
            (json{{"ok", true}, {"restored_keys", 1}, {"restored_meta", 1}}));
  EXPECT_EQ(shares.load_device_key_share(id).value(), share);
  EXPECT_EQ(read_text(desk_.data_ / "org_secret.bin"), std::string(32, '\x07'));
  EXPECT_EQ(read_text(desk_.data_ / "device.json"), "newer");  // never replaced
  // Again: the key again, no file.
  dialogs_->script(D::OpenBackup, std::optional<fs::path>(backup));
  // Keys are written and counted whether or not they are there already, files only when missing,
  // hence 1 and 0.
  EXPECT_EQ(invoke(table_, "import_key_backup", {{"passphrase", "correct horse"}}).value(),
            (json{{"ok", true}, {"restored_keys", 1}, {"restored_meta", 0}}));

  // The document opens again with the restored share.
  const auto opened = invoke(table_, "open_secure_view", {{"document_id", id}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  (void)invoke(table_, "close_secure_view", {{"view_token", (*opened)["view_token"]}});
}

TEST_F(CommandBodiesTest, ThePassPhraseIsJudgedBeforeTheDialogAndCancelsWriteNothing) {
  // Seven characters, one fewer than the eight that the message asks for.
  EXPECT_EQ(invoke(table_, "export_key_backup", {{"passphrase", "1234567"}}).error(),
            "암호화 오류: 패스프레이즈는 8자 이상이어야 합니다");
  EXPECT_EQ(invoke(table_, "export_key_backup", {{"passphrase", ""}}).error(),
            "암호화 오류: 패스프레이즈는 8자 이상이어야 합니다");
  // Neither refused passphrase got as far as the dialog, so nobody picks a place for a backup that
  // cannot be written.
  EXPECT_EQ(dialogs_->shown(D::SaveBackup), 0);
  // Eight characters, 24 bytes: long enough; the cancelled dialog writes nothing.
  EXPECT_EQ(invoke(table_, "export_key_backup", {{"passphrase", "가나다라마바사아"}}).error(),
            "백업이 취소되었습니다");
  EXPECT_EQ(dialogs_->shown(D::SaveBackup), 1);
  // No answer was scripted for this dialog, which counts as cancelling it.
  EXPECT_EQ(invoke(table_, "import_key_backup", {{"passphrase", "가나다라마바사아"}}).error(),
            "복구가 취소되었습니다");
  // An empty registry and no data-folder files still give a valid, empty backup.
  const fs::path backup = desk_.dir_ / "empty.vxbackup";
  dialogs_->script(D::SaveBackup, std::optional<fs::path>(backup));
  EXPECT_EQ(invoke(table_, "export_key_backup", {{"passphrase", "가나다라마바사아"}}).value(),
            (json{{"documents", 0}, {"entries", 0}, {"ok", true}, {"path", backup.string()}}));
  // Decrypting without an error shows a well-formed bundle; an empty file would fail here and not
  // pass as a backup with no entries.
  EXPECT_TRUE(core::decrypt_backup_bundle("가나다라마바사아", read_text(backup)).value().empty());
}

TEST_F(CommandBodiesTest, ImportPassesOverNamesOfNoKindButNeedsTheirBase64) {
  const std::string id = "doc_0123456789abcdef0123456789abcdef";
  const std::string share_b64 = base64_encode(as_bytes(std::string(32, 's')));
  fs::create_directories(desk_.data_);
  // Builds a backup with the core function, so that entries can carry names and contents that the
  // export command would not write, and imports it through the dispatcher.
  const auto import_of = [&](const std::vector<core::BackupEntry>& entries) {
    const fs::path file = desk_.dir_ / "crafted.vxbackup";
    write_bytes(file, core::encrypt_backup_bundle("passphrase!", entries).value());
    dialogs_->script(D::OpenBackup, std::optional<fs::path>(file));
    return invoke(table_, "import_key_backup", {{"passphrase", "passphrase!"}});
  };
  // Of the seven entries two count as keys: "keys/.key", whose id is empty, and the last one. The
  // others are passed over for a capital in the file name or the suffix, for ".." or ":" in the
  // id, or for a name outside the known kinds.
  EXPECT_EQ(import_of({{"Device.json", base64_encode(as_bytes("x"))},
                       {"keys/doc_other.KEY", share_b64},
                       {"keys/a..b.key", share_b64},
                       {"keys/a:b.key", share_b64},
                       {"keys/.key", share_b64},  // a key entry, of the empty id
                       {"notes.txt", share_b64},
                       {"keys/" + id + ".key", share_b64}})
                .value(),
            (json{{"ok", true}, {"restored_keys", 2}, {"restored_meta", 0}}));
  // Both spellings are looked for, since the entry could have been written under its own name or
  // under the one it resembles.
  EXPECT_FALSE(fs::exists(desk_.data_ / "Device.json"));
  EXPECT_FALSE(fs::exists(desk_.data_ / "device.json"));
  // A bad entry of no kind still fails the import; what came before it stays restored.
  EXPECT_EQ(import_of({{"org_secret.bin", base64_encode(as_bytes("secret"))},
                       {"notes.txt", "not base64!"}})
                .error(),
            "백업 항목 인코딩 오류");
  EXPECT_EQ(read_text(desk_.data_ / "org_secret.bin"), "secret");
}

TEST_F(CommandBodiesTest, StartupInformationAndSettings) {
  const auto info = invoke(table_, "bootstrap_info");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, (json{{"ai_processing", "disabled"},
                         {"base_url", desk_.server_.base_url()},
                         {"data_dir", desk_.data_.string()},
                         {"device_id", desk_.device_.id},
                         {"human_only", true},
                         {"organization_id", "local-org"},
                         {"server_pubkey_b64", desk_.device_.server_pubkey_b64}}));

  // Copied into a string because slashes are appended to it below, which a string view does not
  // allow.
  const std::string cloud(cloud_base_url());
  // No config.json: the start-up defaults.
  EXPECT_EQ(invoke(table_, "get_settings").value(),
            (json{{"active_base_url", desk_.server_.base_url()},
                  {"settings",
                   {{"remote_ai", {{"api_key", ""}, {"enabled", false}, {"endpoint", ""}}},
                    {"remote_base_url", cloud},
                    {"remote_enrollment_token", ""},
                    {"server_mode", "remote"}}}}));

  // The command expects the settings nested under a "settings" key; the wrapper adds that level.
  const auto save = [&](json settings) {
    return invoke(table_, "save_settings", {{"settings", std::move(settings)}});
  };
  // The state was built with remote mode and an empty address.
  EXPECT_EQ(save({{"server_mode", "embedded"},
                  {"remote_base_url", ""},
                  {"remote_enrollment_token", "token-1"},
                  {"remote_ai", {{"enabled", true}, {"endpoint", "https://ai"}, {"api_key", "k"}}}})
                .value(),
            (json{{"ok", true}, {"restart_needed", true}}));
  const AppSettings stored = load_settings(desk_.data_);
  EXPECT_EQ(stored.remote_enrollment_token, "token-1");
  // The AI settings were sent enabled with an endpoint and a key, yet the defaults are what is
  // stored.
  EXPECT_EQ(stored.remote_ai, RemoteAiSettings{});
  // The stored token is not handed out; the answer carries a mask of eight dots in its place.
  EXPECT_EQ(invoke(table_, "get_settings").value()["settings"]["remote_enrollment_token"],
            "••••••••");
  // The mask keeps the stored token; remote mode takes the built-in address only.
  EXPECT_EQ(save({{"server_mode", "remote"},
                  {"remote_base_url", cloud + "//"},
                  {"remote_enrollment_token", "••••••••"}})
                .value(),
            (json{{"ok", true}, {"restart_needed", true}}));
  EXPECT_EQ(load_settings(desk_.data_).remote_enrollment_token, "token-1");
  EXPECT_EQ(load_settings(desk_.data_).remote_base_url, cloud + "//");
  // Another address is refused before anything is written, which the reading of the stored address
  // below confirms.
  EXPECT_EQ(
      save({{"server_mode", "remote"}, {"remote_base_url", "https://on-premises.example"}}).error(),
      "원격 모드에는 유효한 서버 주소(https://…)가 필요합니다");
  EXPECT_EQ(load_settings(desk_.data_).remote_base_url, cloud + "//");  // left as it was
  // Same mode and address as the state: only the token changes.
  EXPECT_EQ(save({{"server_mode", "remote"}, {"remote_base_url", ""}}).error(),
            "원격 모드에는 유효한 서버 주소(https://…)가 필요합니다");
  // The same empty address passes once the mode is embedded. The comparison is with the mode the
  // state was built with, not with the last saved one, so a restart is still needed.
  EXPECT_EQ(save({{"server_mode", "embedded"}, {"remote_base_url", ""}}).value()["restart_needed"],
            true);
}

}  // namespace
}  // namespace vantrope::desktop
