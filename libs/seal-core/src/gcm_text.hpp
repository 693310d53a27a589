// AES-256-GCM straight to and from base64 text, in pieces that stay in cache, so that a large
// document never needs a second buffer of its whole ciphertext.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::core::detail {

struct GcmText {
  std::string nonce_b64;
  std::string ciphertext_b64;  // base64 of the ciphertext followed by the tag
};

GcmText aes_gcm_encrypt_to_base64(Key32 key, ByteView plaintext, ByteView associated_data);

// The checks of decoding the ciphertext and then `aes_gcm_decrypt`, in that order: `invalid`
// for a ciphertext text that is not strict base64, then the errors of `aes_gcm_decrypt`.
CoreResult<SecureBytes> aes_gcm_decrypt_from_base64(Key32 key, ByteView nonce,
                                                    std::string_view ciphertext_b64,
                                                    ByteView associated_data,
                                                    const CoreError& invalid);

}  // namespace vantrope::core::detail
