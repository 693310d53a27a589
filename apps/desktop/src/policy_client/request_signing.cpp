/*
 * Makes the timestamp, nonce and signature for one policy-server request. sign_request picks the
 * local or the cloud signing text from the base URL and keys both with the device secret; the
 * sender must pass on the same timestamp and nonce.
 */
#include "policy_client/request_signing.hpp"

#include "broker/broker_state.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

namespace {
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
constexpr std::string_view kLocalhostPrefix = "http://localhost:";
}  // namespace

bool is_local_base_url(std::string_view base_url) {
  return base_url.starts_with(kLoopbackPrefix) || base_url.starts_with(kLocalhostPrefix);
}

std::string sign_local_request(std::string_view key, std::string_view method, std::string_view path,
                               std::string_view ts) {
  return policy::sign_text(key, local_signing_text(ts, method, path));
}

std::string sign_remote_request(std::string_view key, std::string_view workspace_id,
                                std::string_view method, std::string_view path, std::string_view ts,
                                std::string_view nonce, ByteView body) {
  return policy::sign_text(key, remote_signing_text(workspace_id, method, path, ts, nonce, body));
}

RequestCredentials sign_request(const BrokerState& state, std::string_view method,
                                std::string_view path, ByteView body) {
  RequestCredentials credentials;
  credentials.ts = std::to_string(UtcTime::now().seconds);
  // 16 random bytes make the 32 hex characters. The local form makes a nonce too but leaves it out
  // of the signature.
  credentials.nonce = core::random_hex(16);
  // The fallback matters only to the cloud form; send_signed has already refused an unreadable id
  // by then.
  const std::string workspace_id = current_workspace_id(state).value_or(std::string());
  credentials.signature =
      is_local_base_url(state.base_url)
          ? sign_local_request(state.device_secret, method, path, credentials.ts)
          : sign_remote_request(state.device_secret, workspace_id, method, path, credentials.ts,
                                credentials.nonce, body);
  return credentials;
}

}  // namespace vantrope::desktop
