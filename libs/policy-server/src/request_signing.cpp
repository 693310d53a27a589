/*
 * Builds the texts that requests are signed over and computes their HMAC-SHA256 as hex. Signer and
 * verifier must produce the same bytes, so separators and order are fixed.
 */
#include "vantrope/policy-server/request_signing.hpp"

#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::policy {

std::string local_signing_text(std::string_view ts, std::string_view method,
                               std::string_view path) {
  std::string text(ts);
  text += '|';
  text += method;
  text += '|';
  // Drops the query: "/v1/audit?n=5" signs as "/v1/audit". Without a '?', find gives npos and the
  // whole path stays.
  text += path.substr(0, path.find('?'));
  return text;
}

std::string remote_signing_text(std::string_view workspace_id, std::string_view method,
                                std::string_view path, std::string_view ts, std::string_view nonce,
                                ByteView body) {
  std::string text(kRequestSigningLabel);
  for (const std::string_view line : {ts, nonce, workspace_id}) {
    text += '\n';
    text += line;
  }
  text += '\n';
  // Upper-cases ASCII letters only, independent of locale: 'g' (103) becomes 'G' (71).
  for (const char c : method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  text += '\n';
  text += path;
  text += '\n';
  text += core::sha256_hex(body);
  return text;
}

std::string sign_text(std::string_view key, std::string_view text) {
  return core::hmac_sha256_hex(key, text);
}

}  // namespace vantrope::policy
