// The digests that request signatures are checked against, computed with OpenSSL's one-shot
// calls rather than the code under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "vantrope/support/bytes.hpp"

namespace vantrope::desktop::testing {

inline std::string reference_hmac(std::string_view key, std::string_view text) {
  unsigned char out[32];
  unsigned int length = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &length);
  return hex_encode(ByteView(out, length));
}

inline std::string reference_sha256(std::string_view bytes) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return hex_encode(ByteView(out, sizeof out));
}

}  // namespace vantrope::desktop::testing
