// Lease issue steps whose results clients and tests rely on byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::policy {

// The start plus that many whole seconds; fails when the end is no representable time.
Result<UtcTime> lease_expiry(UtcTime start, std::int64_t seconds);

// Standard base64 of nonce (12) | AES-256-GCM ciphertext | tag (16), keyed with SHA-256 of the
// device secret's text and bound to the lease id as associated data.
std::string wrap_k_policy(std::string_view device_secret, ByteView share,
                          std::string_view lease_id);

}  // namespace vantrope::policy
