// Stateless primitives of the sealing core: random bytes and identifiers, placeholder tokens,
// digests, AES-256-GCM with associated data, group keys and the two-share key split.
// Every function may run on any thread; none keeps state, touches a file or takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrope/seal-core/error.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::core {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

inline constexpr std::string_view kNonceLengthMessage = "nonce 길이 오류";
inline constexpr std::string_view kDecryptFailedMessage =
    "복호화 실패: 키·무결성·위치 바인딩 불일치";
inline constexpr std::string_view kShareLengthMessage = "키 조각 길이 불일치";

// `n` bytes from the system's cryptographic random source. A failing source ends the process:
// no caller could continue safely without randomness.
Bytes random_bytes(std::size_t n);

// 32 random bytes held as a key that is cleared when released, e.g. a fresh document key.
SecretKey random_secret_key();

// Lower-case hexadecimal, two characters a byte.
using vantrope::hex_encode;

// `hex_encode` of `n` random bytes: 2n characters.
std::string random_hex(std::size_t n);

// prefix + "_" + 16 lower-case hexadecimal characters, e.g. "doc_0123456789abcdef".
std::string random_id(std::string_view prefix);

// "VX:" + 8 upper-case hexadecimal characters; in sealed text it stands as "[" + token + "]".
std::string new_token();

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// HMAC-SHA256 (RFC 2104) of `message` under `key` of any length.
Sha256Digest hmac_sha256(ByteView key, ByteView message);
std::string hmac_sha256_hex(ByteView key, ByteView message);
inline std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hmac_sha256_hex(as_bytes(key), as_bytes(message));
}

// One AES-256-GCM encryption: a fresh 12-byte nonce and the ciphertext with its 16-byte tag
// appended.
struct GcmSealed {
  Bytes nonce;
  Bytes ciphertext;

  // The nonce followed by the ciphertext and tag, the form that wrapped key shares travel in.
  Bytes joined() const;
};

// Inputs of several MiB are sealed on several threads, all joined before the call returns; the
// result is the same as that of one GCM pass.
GcmSealed aes_gcm_encrypt(Key32 key, ByteView plaintext, ByteView associated_data);

// Crypto kNonceLengthMessage for a nonce that is not 12 bytes; Tampered kDecryptFailedMessage
// for any authentication failure (wrong key, altered data, a ciphertext shorter than the tag).
// Large inputs are opened on several threads too; the tag is checked before anything returns.
CoreResult<SecureBytes> aes_gcm_decrypt(Key32 key, ByteView nonce, ByteView ciphertext_with_tag,
                                        ByteView associated_data);

// HKDF-SHA256 (RFC 5869) of any output length up to 255 blocks.
SecureBytes hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length);

// The key of one risk group: HKDF-SHA256 with salt = document_id, input = the document key,
// info = the group-key label followed by the group in decimal, one 32-byte block.
SecretKey derive_group_key(ByteView document_key, std::string_view document_id,
                           std::uint32_t group);

struct KeyShares {
  SecureBytes share_a;  // random, travels in the package
  SecureBytes share_b;  // key XOR share_a, registered with the policy server
};

KeyShares split_key(ByteView key);

// share_a XOR share_b; Crypto kShareLengthMessage when the lengths differ.
CoreResult<SecureBytes> combine_key_shares(ByteView share_a, ByteView share_b);

}  // namespace vantrope::core
