// Credentials of a signed policy-server request. Toward the embedded server the signature
// covers the timestamp, the method and the path without its query; toward the cloud server it
// also covers a fresh nonce, the workspace, the whole path and the digest of the body.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/support/bytes.hpp"

namespace vantrope::desktop {

struct BrokerState;

// The first line of every cloud signing text; the cloud policy server expects the same.
inline constexpr std::string_view kRequestSigningLabel = "vantrope-request-v1";
static_assert(kRequestSigningLabel.size() == 19);

struct RequestCredentials {
  std::string ts;         // Unix seconds in decimal
  std::string nonce;      // 32 lower-case hex characters, made for every request
  std::string signature;  // 64 lower-case hex characters
};

// The embedded server's base URL: it begins with "http://127.0.0.1:" or "http://localhost:"
// (bytes compared exactly). Every other base URL is the cloud server's.
bool is_local_base_url(std::string_view base_url);

// ts "|" method "|" the path up to its first "?".
std::string local_signing_text(std::string_view ts, std::string_view method, std::string_view path);

// Seven lines joined with "\n": the label, ts, nonce, workspace id, the method in ASCII
// capitals, the path with its query, and the SHA-256 hex digest of the body.
std::string remote_signing_text(std::string_view workspace_id, std::string_view method,
                                std::string_view path, std::string_view ts, std::string_view nonce,
                                ByteView body);

// HMAC-SHA256 hex of the signing text, keyed with the secret's own text bytes.
std::string sign_local_request(std::string_view key, std::string_view method, std::string_view path,
                               std::string_view ts);
std::string sign_remote_request(std::string_view key, std::string_view workspace_id,
                                std::string_view method, std::string_view path, std::string_view ts,
                                std::string_view nonce, ByteView body);

// The credentials for one request, in the form the state's base URL calls for. A workspace id
// that cannot be read signs as empty. Never fails.
RequestCredentials sign_request(const BrokerState& state, std::string_view method,
                                std::string_view path, ByteView body);

}  // namespace vantrope::desktop
