/*
 * Keeps the local half of a document key and joins it with the server half that a lease brings.
 * Storing tries the credential store first and turns to a key-share file when that fails; loading
 * looks in the same order, and the text that storing returns tells remove_device_key_share which
 * place to clear. Recovery takes the local share from the package or from this device and leaves
 * the decryption to combine_with_server_share. The free functions at the end run the same methods
 * on an object built for the call.
 */
#include "keys/device_key_share.hpp"

#include <system_error>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

// The prefix keeps shares apart from other entries of the same credential service: the id "abc"
// becomes "k_device/abc".
std::string share_user(std::string_view document_id) {
  return std::string(kDeviceShareUserPrefix) + std::string(document_id);
}

// One plain file name: no separator, no NUL, not "." or "..", not empty.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; a view made from the literal alone
  // would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

Result<std::filesystem::path> DeviceKeyShares::key_share_file(std::string_view document_id) const {
  VX_TRY_ASSIGN(state, slot_.get());
  const std::filesystem::path folder = state->data_dir / kKeySharesFolder;
  (void)create_private_dirs(folder);
  // The id must pass before it is joined to the folder, or "../x" would name a file outside it.
  if (!is_plain_file_name(document_id)) return err(std::string(kBadDocumentId));
  return folder / (std::string(document_id) + std::string(kKeyShareExtension));
}

Result<std::string> DeviceKeyShares::store_device_key_share(std::string_view document_id,
                                                            ByteView share) const {
  // The credential store takes text, so the share goes in as base64, 44 characters for 32 bytes,
  // while the file below holds the raw bytes. Loading has to mirror this difference.
  if (credentials_.write_credential(share_user(document_id), base64_encode(share)).ok())
    return std::string(kStoredInCredentialStore);
  VX_TRY_ASSIGN(path, key_share_file(document_id));
  // The share is a secret: the file is the owner's alone and replaced whole.
  VX_TRY(write_file_atomic(path, as_text(share), 0600));
  return std::string(kStoredInFile);
}

Result<void> DeviceKeyShares::remove_device_key_share(std::string_view document_id,
                                                      std::string_view stored) const {
  if (stored == kStoredInCredentialStore)
    return credentials_.remove_credential(share_user(document_id));
  VX_TRY_ASSIGN(path, key_share_file(document_id));
  std::error_code ec;
  // A file that is already gone leaves `ec` clear, so removing a share twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return err(ec.message());
  return {};
}

Result<Bytes> DeviceKeyShares::load_device_key_share(std::string_view document_id) const {
  if (const auto text = credentials_.read_credential(share_user(document_id))) {
    // An entry that is not valid base64 is treated like a missing one, and the file is tried next.
    if (auto share = base64_decode(*text); share.ok()) return std::move(share).value();
  }
  VX_TRY_ASSIGN(path, key_share_file(document_id));
  auto bytes = read_file(path);
  if (!bytes.ok()) return err(std::string(kMissingDeviceShare));
  return to_bytes(*bytes);
}

Result<core::SecureBytes> DeviceKeyShares::recover_document_key(
    std::string_view document_id, std::string_view lease_id, std::string_view wrapped_k_policy_b64,
    std::string_view package_key_share_b64) const {
  // The broker state comes first, so without one no share is brought into memory.
  VX_TRY_ASSIGN(state, slot_.get());
  core::SecureBytes local;
  if (!package_key_share_b64.empty()) {
    auto decoded = base64_decode(package_key_share_b64);
    if (!decoded.ok()) return err(std::string(kPackageShareEncoding));
    local = core::secure_copy(*decoded);
    // The plain buffer is wiped as soon as its copy is in SecureBytes; the other branch does the
    // same.
    core::secure_clear(decoded->data(), decoded->size());
  } else {
    VX_TRY_ASSIGN(loaded, load_device_key_share(document_id));
    local = core::secure_copy(loaded);
    core::secure_clear(loaded.data(), loaded.size());
  }
  return combine_with_server_share(local, lease_id, wrapped_k_policy_b64, state->device_secret);
}

Result<core::SecureBytes> combine_with_server_share(ByteView local_share, std::string_view lease_id,
                                                    std::string_view wrapped_k_policy_b64,
                                                    std::string_view device_secret) {
  // Loading does not measure a share, so a file cut short is caught here, before anything is
  // decrypted.
  if (local_share.size() != 32) return err(std::string(kLocalShareLength));
  auto wrapped = base64_decode(wrapped_k_policy_b64);
  if (!wrapped.ok()) return err(std::string(kWrappedShareEncoding));
  // The wrapped share is the nonce followed by the ciphertext. Requiring one byte more than the
  // nonce keeps both slices below in range.
  if (wrapped->size() < core::kGcmNonceSize + 1) return err(std::string(kWrappedShareFormat));

  const core::Sha256Digest key = core::sha256(as_bytes(device_secret));
  const ByteView sealed(*wrapped);
  // The lease id is authenticated with the ciphertext, so a share wrapped for one lease does not
  // open under the id of another.
  auto server_share =
      core::aes_gcm_decrypt(core::Key32(key.data(), key.size()), sealed.first(core::kGcmNonceSize),
                            sealed.subspan(core::kGcmNonceSize), as_bytes(lease_id));
  if (!server_share.ok()) return err(server_share.error().display());
  auto document_key = core::combine_key_shares(local_share, *server_share);
  if (!document_key.ok()) return err(document_key.error().display());
  return std::move(document_key).value();
}

namespace {
// The object keeps a reference to the slot, and the deleted constructor refuses a temporary, so
// process_broker_slot must go on returning a reference to a slot that outlives the call.
DeviceKeyShares process_shares() {
  return DeviceKeyShares(credential_access(), process_broker_slot());
}
}  // namespace

Result<std::filesystem::path> key_share_file(std::string_view document_id) {
  return process_shares().key_share_file(document_id);
}
Result<std::string> store_device_key_share(std::string_view document_id, ByteView share) {
  return process_shares().store_device_key_share(document_id, share);
}
Result<Bytes> load_device_key_share(std::string_view document_id) {
  return process_shares().load_device_key_share(document_id);
}
Result<core::SecureBytes> recover_document_key(std::string_view document_id,
                                               std::string_view lease_id,
                                               std::string_view wrapped_k_policy_b64,
                                               std::string_view package_key_share_b64) {
  return process_shares().recover_document_key(document_id, lease_id, wrapped_k_policy_b64,
                                               package_key_share_b64);
}

}  // namespace vantrope::desktop
