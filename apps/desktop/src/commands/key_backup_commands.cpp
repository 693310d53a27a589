// The key backup: this device's embedded-mode device record, its organisation secret and the
// device key share of every registry document, sealed under a pass phrase into a .vxbackup
// file, and put back from one. A restore never replaces a device record or secret that exists.
#include <openssl/crypto.h>

#include <filesystem>
#include <memory>

#include "broker/startup.hpp"
#include "commands/command_table.hpp"
#include "commands/file_dialogs.hpp"
#include "keys/device_key_share.hpp"
#include "registry/local_registry.hpp"
#include "vantrope/seal-core/backup.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view kBackupCancelled = "백업이 취소되었습니다";
inline constexpr std::string_view kRestoreCancelled = "복구가 취소되었습니다";
inline constexpr std::string_view kEntryEncoding = "백업 항목 인코딩 오류";
inline constexpr std::string_view kDeviceRecordFile = "device.json";
inline constexpr std::string_view kKeyEntryPrefix = "keys/";

// The backup's entries carry secrets: wiped once they are no longer needed.
struct WipedEntries {
  std::vector<core::BackupEntry> entries;
  ~WipedEntries() {
    for (auto& entry : entries) OPENSSL_cleanse(entry.data_b64.data(), entry.data_b64.size());
  }
};

void wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }
void wipe(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

DialogResult run_dialog(DialogResult (FileDialogs::*operation)()) {
  const auto dialogs = file_dialogs();
  if (!dialogs) return err(std::string(kDialogUnavailable));
  return ((*dialogs).*operation)();
}

// The document id of a key entry's name, "keys/" + id + ".key", or nothing for any other name
// and for an id that could name a file elsewhere once it becomes a key-share file's name.
std::optional<std::string_view> key_entry_document(std::string_view name) {
  if (name.size() < kKeyEntryPrefix.size() + kKeyShareExtension.size() ||
      !name.starts_with(kKeyEntryPrefix) || !name.ends_with(kKeyShareExtension))
    return std::nullopt;
  const auto id = name.substr(kKeyEntryPrefix.size(),
                              name.size() - kKeyEntryPrefix.size() - kKeyShareExtension.size());
  if (id.find_first_of("/\\:") != std::string_view::npos || id.find("..") != std::string_view::npos)
    return std::nullopt;
  return id;
}

// Whether the data folder holds an item of this name; one whose details cannot be read
// counts as absent.
bool holds_item(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

class KeyBackup {
 public:
  explicit KeyBackup(const CommandContext& context)
      : slot_(*context.slot), shares_(context.credentials, *context.slot) {}

  Result<nlohmann::json> export_backup(const std::string& passphrase) const {
    VX_TRY_ASSIGN(state, slot_.get());
    WipedEntries backup;
    for (const std::string_view name : {kDeviceRecordFile, kOrgSecretFile}) {
      auto bytes = read_file(state->data_dir / name);
      if (!bytes.ok()) continue;
      backup.entries.push_back({std::string(name), base64_encode(as_bytes(*bytes))});
      wipe(*bytes);
    }
    int documents = 0;
    for (const LocalDoc& doc : load_registry(state->data_dir)) {
      auto share = shares_.load_device_key_share(doc.document_id);
      if (!share.ok()) continue;
      backup.entries.push_back(
          {std::string(kKeyEntryPrefix) + doc.document_id + std::string(kKeyShareExtension),
           base64_encode(*share)});
      wipe(*share);
      ++documents;
    }
    // Sealed before the dialog: a pass phrase that is too short never opens it.
    auto sealed = core::encrypt_backup_bundle(passphrase, backup.entries);
    if (!sealed.ok()) return err(sealed.error().display());
    VX_TRY_ASSIGN(chosen, run_dialog(&FileDialogs::save_backup_dialog));
    if (!chosen) return err(std::string(kBackupCancelled));
    VX_TRY(write_file_atomic(*chosen, *sealed));
    return nlohmann::json{{"documents", documents},
                          {"entries", backup.entries.size()},
                          {"ok", true},
                          {"path", path_text(*chosen)}};
  }

  Result<nlohmann::json> import_backup(const std::string& passphrase) const {
    VX_TRY_ASSIGN(state, slot_.get());
    VX_TRY_ASSIGN(chosen, run_dialog(&FileDialogs::open_backup_dialog));
    if (!chosen) return err(std::string(kRestoreCancelled));
    VX_TRY_ASSIGN(file, read_file(*chosen));
    auto opened = core::decrypt_backup_bundle(passphrase, file);
    if (!opened.ok()) return err(opened.error().display());
    WipedEntries backup{std::move(opened).value()};
    int restored_keys = 0;
    int restored_meta = 0;
    // One entry at a time and no rollback: what was restored before a failure stays.
    for (const auto& entry : backup.entries) {
      auto bytes = base64_decode(entry.data_b64);
      if (!bytes.ok()) return err(std::string(kEntryEncoding));
      struct Wipe {
        Bytes& b;
        ~Wipe() { wipe(b); }
      } wipe_bytes{*bytes};
      if (const auto document_id = key_entry_document(entry.name)) {
        VX_TRY(shares_.store_device_key_share(*document_id, *bytes));
        ++restored_keys;
      } else if (entry.name == kDeviceRecordFile || entry.name == kOrgSecretFile) {
        const fs::path target = state->data_dir / entry.name;
        if (holds_item(target)) continue;
        VX_TRY(write_file_atomic(target, as_text(*bytes)));
        ++restored_meta;
      }
    }
    return nlohmann::json{
        {"ok", true}, {"restored_keys", restored_keys}, {"restored_meta", restored_meta}};
  }

 private:
  const BrokerSlot& slot_;
  DeviceKeyShares shares_;
};

}  // namespace

void add_key_backup_commands(CommandTable& table) {
  const auto backup = std::make_shared<KeyBackup>(table.context());

  table.add("export_key_backup",
            [backup](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(passphrase, a.text("passphrase"));
              return backup->export_backup(passphrase);
            });

  table.add("import_key_backup",
            [backup](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(passphrase, a.text("passphrase"));
              return backup->import_backup(passphrase);
            });
}

}  // namespace vantrope::desktop
