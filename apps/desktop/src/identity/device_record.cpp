/*
 * Moves a device record between its file, which normally lacks the secret, and its form in memory,
 * which has it. Writing puts the secret in the credential store and the rest in the file; reading
 * joins the two again through the entry name built from device_id. If the store refuses the
 * secret, it stays in the file, and the next read tries to move it out.
 */
#include "identity/device_record.hpp"

#include "platform/identity.hpp"
#include "policy_client/sent_texts.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/json_cursor.hpp"

namespace vantrope::desktop {

namespace {

// A value that is no object, a missing key and a member that is not a string all give the empty
// string, so callers need only test for empty.
std::string text_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string secret_user(const nlohmann::json& record) {
  return std::string(kDeviceSecretUserPrefix) + text_member(record, "device_id");
}

}  // namespace

// The name carries the first 16 hex digits (64 bits) of the hash of the URL's exact bytes, so each
// server has its own record; even an added trailing slash selects another file.
std::filesystem::path device_record_file_for(const std::filesystem::path& data_dir,
                                             std::string_view base_url) {
  return data_dir / (std::string(kRemoteDeviceFilePrefix) +
                     core::sha256_hex(base_url).substr(0, 16) + ".json");
}

std::filesystem::path remote_device_file(const std::filesystem::path& data_dir) {
  return device_record_file_for(data_dir, cloud_base_url());
}

Result<LoadedCredential> load_device_credential(const CredentialAccess& credentials,
                                                nlohmann::json record) {
  if (!text_member(record, "device_secret").empty())
    return LoadedCredential{std::move(record), true};
  // A value that is not an object has nowhere to keep a secret: it is no record of this device.
  if (!record.is_object()) return err(std::string(kNoDeviceCredential));
  // The entry name depends on device_id alone, so a record whose id was changed no longer finds
  // its secret.
  auto secret = credentials.read_credential(secret_user(record));
  if (!secret) return err(std::string(kNoDeviceCredential));
  record["device_secret"] = std::move(*secret);
  return LoadedCredential{std::move(record), false};
}

Result<nlohmann::json> store_device_credential(const CredentialAccess& credentials,
                                               const nlohmann::json& record) {
  const std::string id = text_member(record, "device_id");
  const std::string secret = text_member(record, "device_secret");
  if (id.empty() || secret.empty()) return err(std::string(kInvalidDeviceCredential));
  nlohmann::json copy = record;
  // The secret leaves the copy only after the store has accepted it; erasing it sooner would lose
  // it on a refusal.
  if (credentials.write_credential(secret_user(record), secret).ok()) {
    copy.erase("device_secret");
    copy["credential_store"] = std::string(kCredentialStoreMarker);
  }
  return copy;
}

// Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
std::string device_record_text(const nlohmann::json& record) {
  // Raw UTF-8; object members are kept sorted by key, so they come in ascending byte order.
  return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_device_record(const CredentialAccess& credentials,
                                 const std::filesystem::path& path, const nlohmann::json& record) {
  VX_TRY_ASSIGN(stored, store_device_credential(credentials, record));
  // A bare file name has an empty parent, for which there is no folder to make.
  if (path.has_parent_path()) VX_TRY(create_private_dirs(path.parent_path()));
  // The file may hold the secret when the store refused it: the owner's alone.
  return write_file_atomic(path, device_record_text(stored), 0600);
}

Result<nlohmann::json> read_device_record(const CredentialAccess& credentials,
                                          const std::filesystem::path& path) {
  VX_TRY_ASSIGN(text, read_file(path));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return err(json::parse_error_text(e));
  }
  VX_TRY_ASSIGN(loaded, load_device_credential(credentials, std::move(value)));
  // The result is dropped because the caller already has a usable record; if the rewrite fails, a
  // later read that still finds the secret in the file tries again.
  if (loaded.secret_was_in_file) (void)write_device_record(credentials, path, loaded.record);
  return std::move(loaded.record);
}

std::string default_device_name() {
  // COMPUTERNAME may say anything: the name is cut where the server would refuse it.
  return within_bound(computer_name().value_or(std::string(kUnknownDeviceName)),
                      policy::bounds::kDeviceNameChars);
}

}  // namespace vantrope::desktop
