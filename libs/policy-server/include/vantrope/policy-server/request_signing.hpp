// The texts that a device's request signature covers, one definition for the desktop that signs
// and the servers that check. Toward the embedded server: the timestamp, the method and the
// path without its query. Toward the cloud server: a label, the timestamp, a fresh nonce, the
// workspace, the method, the whole path and the digest of the body.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/support/bytes.hpp"

namespace vantrope::policy {

// The first line of every cloud signing text.
inline constexpr std::string_view kRequestSigningLabel = "vantrope-request-v1";
static_assert(kRequestSigningLabel.size() == 19);

// ts "|" method "|" the path up to its first "?".
std::string local_signing_text(std::string_view ts, std::string_view method, std::string_view path);

// Seven lines joined with "\n": the label, ts, nonce, workspace id, the method in ASCII
// capitals, the path with its query, and the SHA-256 hex digest of the body.
std::string remote_signing_text(std::string_view workspace_id, std::string_view method,
                                std::string_view path, std::string_view ts, std::string_view nonce,
                                ByteView body);

// HMAC-SHA256 hex of a signing text, keyed with the secret's own text bytes.
std::string sign_text(std::string_view key, std::string_view text);

}  // namespace vantrope::policy
