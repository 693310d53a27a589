/*
 * Makes random tokens and codes, and hashes a text that comes back after dropping the dashes that
 * were put into the code for reading.
 */
#include "cloud_tokens.hpp"

#include <openssl/crypto.h>

#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::cloud {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string new_enrollment_token() { return "vxe_" + core::random_hex(16); }

std::string new_invitation_code() {
  Bytes random = core::random_bytes(10);
  std::string code;
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t byte : random) {
    bits = (bits << 8) | byte;
    held += 8;
    // After the first byte 8 bits are held: 5 make a character and 3 wait for the next byte. Ten
    // bytes are 80 bits, so none are left over.
    while (held >= 5) {
      held -= 5;
      // The size counts dashes too: a group is full at 4, 9 and 14.
      if (!code.empty() && code.size() % 5 == 4) code += '-';
      code += kCrockford[(bits >> held) & 31];
    }
  }
  OPENSSL_cleanse(random.data(), random.size());
  return code;
}

std::string token_digest(std::string_view text) {
  std::string canonical;
  for (const char c : utf8::trim(text)) {
    if (c == '-' || c == ' ') continue;
    canonical += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string digest = core::sha256_hex(std::string_view(canonical));
  OPENSSL_cleanse(canonical.data(), canonical.size());
  return digest;
}

}  // namespace vantrope::cloud
