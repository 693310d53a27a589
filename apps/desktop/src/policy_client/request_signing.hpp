// Credentials of a signed policy-server request. Toward the embedded server the signature
// covers the timestamp, the method and the path without its query; toward the cloud server it
// also covers a fresh nonce, the workspace, the whole path and the digest of the body.
#pragma once

#include <string>
#include <string_view>

#include "vantrope/policy-server/request_signing.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::desktop {

struct BrokerState;

// The label and the two signing texts are the servers' own definitions: the cloud policy
// server checks the very text that is signed here.
using policy::kRequestSigningLabel;
using policy::local_signing_text;
using policy::remote_signing_text;

struct RequestCredentials {
  std::string ts;         // Unix seconds in decimal
  std::string nonce;      // 32 lower-case hex characters, made for every request
  std::string signature;  // 64 lower-case hex characters
};

// The embedded server's base URL: it begins with "http://127.0.0.1:" or "http://localhost:"
// (bytes compared exactly). Every other base URL is the cloud server's.
bool is_local_base_url(std::string_view base_url);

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
