// The device key share of a sealed document: the local half of its key, kept on the sealing
// device in the credential store, or in a key-share file of the data folder when the store
// refuses it; and the recovery of a document key from a local share and the server share that
// a lease carries wrapped for this device.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kDeviceShareUserPrefix = "k_device/";
inline constexpr std::string_view kKeySharesFolder = "keys";
inline constexpr std::string_view kKeyShareExtension = ".key";

// Where a store put the share, as the seal reports it.
inline constexpr std::string_view kStoredInCredentialStore = "credential-manager";
inline constexpr std::string_view kStoredInFile = "file";

inline constexpr std::string_view kMissingDeviceShare =
    "장치 키 조각이 없습니다 — 파일과 sidecar만 다른 장치로 복사해도 의미를 복원할 수 "
    "없습니다(§5.4)";
inline constexpr std::string_view kPackageShareEncoding = "패키지 키 조각 인코딩 오류";
inline constexpr std::string_view kLocalShareLength = "패키지 키 조각 길이가 올바르지 않습니다";
inline constexpr std::string_view kWrappedShareEncoding = "키 조각 인코딩 오류";
inline constexpr std::string_view kWrappedShareFormat = "키 조각 형식 오류";
// A document id that is not one plain file name would put its key-share file elsewhere.
inline constexpr std::string_view kBadDocumentId = "문서 ID가 올바르지 않습니다";

// The shares of one device: its credential store and the broker state that gives the data
// folder and the device secret.
class DeviceKeyShares {
 public:
  DeviceKeyShares(CredentialAccess credentials, const BrokerSlot& slot)
      : credentials_(std::move(credentials)), slot_(slot) {}
  // The slot is kept by reference: a temporary one would be gone before its first use.
  DeviceKeyShares(CredentialAccess credentials, const BrokerSlot&& slot) = delete;

  // data_dir/keys/<document id>.key; the folder is made (0700) on the way, a failure ignored.
  Result<std::filesystem::path> key_share_file(std::string_view document_id) const;
  // kStoredInCredentialStore, or kStoredInFile when the store refused the share.
  Result<std::string> store_device_key_share(std::string_view document_id, ByteView share) const;
  // Takes back a share that store_device_key_share kept: from the credential store when
  // `stored` is kStoredInCredentialStore, else from its file. Nothing else is touched.
  Result<void> remove_device_key_share(std::string_view document_id, std::string_view stored) const;
  // The share from the credential store, else from its file; kMissingDeviceShare when neither.
  Result<Bytes> load_device_key_share(std::string_view document_id) const;
  // The document key from the sidecar's package share (or, when it is empty, this device's
  // share) and the lease's wrapped server share.
  Result<core::SecureBytes> recover_document_key(std::string_view document_id,
                                                 std::string_view lease_id,
                                                 std::string_view wrapped_k_policy_b64,
                                                 std::string_view package_key_share_b64) const;

 private:
  CredentialAccess credentials_;
  const BrokerSlot& slot_;
};

// Unwraps the server share (AES-256-GCM under the SHA-256 of the device secret, the lease id as
// associated data) and combines it with the local share.
Result<core::SecureBytes> combine_with_server_share(ByteView local_share, std::string_view lease_id,
                                                    std::string_view wrapped_k_policy_b64,
                                                    std::string_view device_secret);

// The same operations on the session's credential store and the process's broker state.
Result<std::filesystem::path> key_share_file(std::string_view document_id);
Result<std::string> store_device_key_share(std::string_view document_id, ByteView share);
Result<Bytes> load_device_key_share(std::string_view document_id);
Result<core::SecureBytes> recover_document_key(std::string_view document_id,
                                               std::string_view lease_id,
                                               std::string_view wrapped_k_policy_b64,
                                               std::string_view package_key_share_b64);

}  // namespace vantrope::desktop
