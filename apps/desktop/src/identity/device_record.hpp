// The device record: the JSON object that the device registration answered, kept whole in a
// file of the data folder, one for the embedded policy server and one for the cloud server. The
// device secret itself lives in the credential store; a record file holds it only while the
// store refuses it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kEmbeddedDeviceFile = "device.json";
inline constexpr std::string_view kRemoteDeviceFilePrefix = "device-remote-";
inline constexpr std::string_view kDeviceSecretUserPrefix = "remote-device/";
// The file's mark of a secret moved into the credential store. Part of the file format: files
// written by every earlier version carry this very value.
inline constexpr std::string_view kCredentialStoreMarker = "windows-credential-manager";
inline constexpr std::string_view kUnknownDeviceName = "unknown-device";

inline constexpr std::string_view kNoDeviceCredential =
    "이 Windows 사용자에게 등록된 장치 자격 증명이 없습니다";
inline constexpr std::string_view kInvalidDeviceCredential =
    "정책 서버가 유효한 장치 자격 증명을 반환하지 않았습니다";

// data_dir / ("device-remote-" + the first 16 characters of sha256_hex(base_url) + ".json").
std::filesystem::path device_record_file_for(const std::filesystem::path& data_dir,
                                             std::string_view base_url);
// The cloud record's file, named from the built-in cloud URL.
std::filesystem::path remote_device_file(const std::filesystem::path& data_dir);

struct LoadedCredential {
  nlohmann::json record;  // with device_secret in place
  bool secret_was_in_file = false;
};

// Puts the secret into the record: the file's own when it holds a non-empty one, else the
// credential store's entry "remote-device/" + device_id.
Result<LoadedCredential> load_device_credential(const CredentialAccess& credentials,
                                                nlohmann::json record);
// The record as its file keeps it: the secret moved into the credential store and the marker in
// its place, or, when the store refuses, the secret kept.
Result<nlohmann::json> store_device_credential(const CredentialAccess& credentials,
                                               const nlohmann::json& record);

// The record with its secret in place. A secret still found in the file is moved into the
// credential store and the file rewritten; that rewrite may fail without failing the read.
Result<nlohmann::json> read_device_record(const CredentialAccess& credentials,
                                          const std::filesystem::path& path);
// Stores the secret and replaces the file atomically (0600, in a 0700 folder) with the record as
// pretty JSON, keys in ascending byte order, no final line break.
Result<void> write_device_record(const CredentialAccess& credentials,
                                 const std::filesystem::path& path, const nlohmann::json& record);

// The file's text for a record.
std::string device_record_text(const nlohmann::json& record);

// COMPUTERNAME when it is set and text (an empty value included), the host name when it is not
// set, else "unknown-device"; held to the server's bound for a device name (within_bound).
std::string default_device_name();

}  // namespace vantrope::desktop
