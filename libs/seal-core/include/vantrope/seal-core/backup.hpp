// The .vxbackup key backup: named items encrypted under a key derived from a pass phrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::core {

inline constexpr std::uint32_t kBackupIterations = 310'000;
inline constexpr std::string_view kBackupKdf = "pbkdf2-hmac-sha256";

struct BackupEntry {
  std::string name;      // a relative file name chosen by the caller
  std::string data_b64;  // standard base64 of the item's bytes

  bool operator==(const BackupEntry&) const = default;
};

struct BundleFile {
  std::uint32_t schema = 1;
  std::string kdf = std::string(kBackupKdf);
  std::uint32_t iterations = kBackupIterations;
  std::string salt_b64;
  std::string nonce_b64;
  std::string ciphertext_b64;

  bool operator==(const BundleFile&) const = default;
};

// PBKDF2-HMAC-SHA256 with the fixed 310000 iterations, one 32-byte block.
SecretKey pbkdf2_hmac_sha256(ByteView password, ByteView salt);

// Crypto "패스프레이즈는 8자 이상이어야 합니다" for fewer than 8 characters (Unicode scalar
// values); Format when two names are equal, or equal but for ASCII case, or a name is absolute,
// climbs out ("../x") or holds a zero byte, since such a bundle would not open; otherwise the
// bytes of the whole .vxbackup file.
CoreResult<std::string> encrypt_backup_bundle(std::string_view pass_phrase,
                                              const std::vector<BackupEntry>& entries);

// The entries in stored order. The stored kdf and iterations are never consulted. Names are
// judged as on export, after decryption, and refused with Format.
CoreResult<std::vector<BackupEntry>> decrypt_backup_bundle(std::string_view pass_phrase,
                                                           std::string_view bundle_bytes);

}  // namespace vantrope::core
