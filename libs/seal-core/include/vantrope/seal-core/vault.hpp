// The sidecar vault of a sealed document: its records, the binding of each sealed value to its
// place in the sealed document, encryption of sealed values and whole documents, and the
// sidecar file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::core {

inline constexpr std::string_view kMediaTypePdf = "application/pdf";
inline constexpr std::string_view kMediaTypeTextIndex = "application/x-vantrope-text-index";
inline constexpr std::string_view kSealModeSelective = "selective";
inline constexpr std::string_view kSealModeFullDocument = "full-document";
inline constexpr std::string_view kDigestSha256 = "sha256";
inline constexpr std::string_view kDigestHmacV1 = "hmac-sha256-v1";

// Value of seal_mode when a sidecar lacks it.
std::string default_seal_mode();
// Value of digest_algorithm when a sidecar lacks it.
std::string default_digest_algorithm();

// One encrypted blob; base64 texts are kept as read and decoded only at decryption.
struct EncryptedDocument {
  std::string nonce;
  std::string ciphertext;  // ciphertext followed by the 16-byte tag
  std::string media_type;  // part of the associated data

  bool operator==(const EncryptedDocument&) const = default;
};

// One sealed value of a selective seal.
struct VaultAtom {
  std::string token;  // "VX:" + 8 upper-case hex digits, without brackets
  std::string atom_type;
  std::uint32_t group = 0;  // chooses the group key
  std::string risk;
  std::string nonce;
  std::string ciphertext;
  std::string location_binding;

  bool operator==(const VaultAtom&) const = default;
};

struct VaultFile {
  std::uint32_t schema = 2;
  std::string document_id;
  std::string sealed_document_digest;
  std::string created_at;
  std::vector<VaultAtom> atoms;
  std::string digest_algorithm = std::string(kDigestHmacV1);
  std::string seal_mode = std::string(kSealModeSelective);
  std::string package_key_share_b64;
  std::optional<EncryptedDocument> encrypted_document;
  std::optional<EncryptedDocument> encrypted_original;
  std::string render_fidelity;
  std::optional<EncryptedDocument> encrypted_text_index;

  bool operator==(const VaultFile&) const = default;
};

// sha256_hex of document_id + "|" + token + "|" + offset in decimal; `offset` is the byte
// offset of the opening bracket of the token's first bracketed occurrence.
std::string location_binding(std::string_view document_id, std::string_view token,
                             std::uint64_t offset);

VaultAtom encrypt_atom(ByteView document_key, std::string_view document_id,
                       std::string_view sealed_document_digest, std::string_view token,
                       std::string_view atom_type, std::uint32_t group, std::string_view risk,
                       std::string_view value, std::string_view location_binding);

// The value's UTF-8 bytes, cleared when released.
CoreResult<SecureBytes> decrypt_atom(ByteView document_key, std::string_view document_id,
                                     std::string_view sealed_document_digest,
                                     const VaultAtom& atom);

// Encrypts under the document key itself; the 32-byte precondition is held by the key type.
EncryptedDocument encrypt_document(Key32 document_key, std::string_view document_id,
                                   std::string_view sealed_document_digest,
                                   std::string_view media_type, ByteView plaintext);

CoreResult<SecureBytes> decrypt_document(ByteView document_key, std::string_view document_id,
                                         std::string_view sealed_document_digest,
                                         const EncryptedDocument& blob);

// Format "의미 저장소(sidecar)를 찾을 수 없습니다: …" when the file cannot be read;
// Serialization when its bytes are not a sidecar.
CoreResult<VaultFile> load_vault(const std::filesystem::path& path);

// Replaces the file atomically, so a failed save leaves the previous sidecar whole.
CoreResult<void> save_vault(const std::filesystem::path& path, const VaultFile& vault);

}  // namespace vantrope::core
