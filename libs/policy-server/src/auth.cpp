// Request signatures and the caller checks.
#include "vantrope/policy-server/auth.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>

#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/request_signing.hpp"
#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::policy {
namespace {

// Decides whether a request comes from a registered device. verify_request_signature recomputes an
// HMAC over signed_text with the stored device secret, while authenticate compares a secret sent
// in a header and yields the device id, which require_admin then checks for the admin role. When
// state.access is set, authenticate and require_admin leave their decision to it. A refusal is a
// ready response that the caller can return as it is.
constexpr std::int64_t kTimestampWindow = 300;

bool same_secret(std::string_view given, std::string_view stored) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  // Its running time does not depend on where the bytes differ.
  return given.size() == stored.size() &&
         CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

// An optional sign and one or more digits within 64 bits; anything else counts as 0.
std::int64_t timestamp_value(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars takes no leading plus, so the sign comes off here and only a minus is put back. A
    // second sign, as in "+-5", then fails the digit test.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (const char c : digits)
    if (c < '0' || c > '9') return 0;
  // Parsed with its sign so that the most negative value still fits.
  std::string signed_digits = negative ? "-" : "";
  signed_digits += digits;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return 0;
  return value;
}

bool within_window(std::int64_t timestamp) {
  const std::int64_t now = UtcTime::now().seconds;
  // In 128 bits the difference cannot overflow, even for the most negative timestamp. The window
  // covers both directions: at now = 1000, 700 and 1300 pass while 699 and 1301 do not.
  __int128 difference = static_cast<__int128>(now) - timestamp;
  if (difference < 0) difference = -difference;
  return difference <= kTimestampWindow;
}

}  // namespace

std::string signed_text(const Request& request) {
  return local_signing_text(header_value(request, "x-device-ts").value_or(std::string_view()),
                            request.method,
                            request.path.empty() ? std::string_view("/") : request.path);
}

DeviceRec new_device(const Store& store, std::string_view device_name, std::string_view role) {
  DeviceRec device;
  // Draws ids until one is free in the store. The record is only returned, so the caller has to
  // insert it while that store is still held.
  do {
    device.device_id = core::random_id("device");
  } while (store.devices.contains(device.device_id));
  device.device_name = std::string(device_name);
  device.device_secret = core::random_hex(32);
  device.role = std::string(role);
  device.registered_at = UtcTime::now();
  return device;
}

std::optional<Response> verify_request_signature(AppState& state, const Request& request) {
  const auto signature = header_value(request, "x-device-sig");
  const auto device_id = header_value(request, "x-device-id");
  if (!signature && !state.config.require_signature) return std::nullopt;
  // Reached with a missing signature only when signatures are required, but a signature sent
  // without a device id lands here under either setting.
  if (!signature || !device_id) {
    if (request.path == "/v1/health" || request.path == "/v1/devices/register") return std::nullopt;
    return api_error(401, msg::kSignatureRequired);
  }

  // The secret is copied out so that the store is released before the HMAC is computed; the copy
  // is wiped right after use.
  std::string secret;
  {
    SavedStore store(state);
    const auto it = store->devices.find(std::string(*device_id));
    if (it == store->devices.end()) return api_error(401, msg::kUnknownDevice);
    secret = it->second.device_secret;
  }
  const std::string expected =
      core::hmac_sha256_hex(as_bytes(secret), as_bytes(signed_text(request)));
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!same_secret(*signature, expected)) return api_error(401, msg::kSignatureMismatch);
  return std::nullopt;
}

Result<std::string, Response> authenticate(AppState& state, const Request& request) {
  if (state.access) return state.access->authenticate(state, request);
  const std::string device_id(header_value(request, "x-device-id").value_or(std::string_view()));
  const std::string_view secret =
      header_value(request, "x-device-secret").value_or(std::string_view());
  // The age is checked only when the header is present. Text that does not parse counts as 0, far
  // outside the window, and is refused as stale.
  if (const auto timestamp = header_value(request, "x-device-ts")) {
    if (!within_window(timestamp_value(*timestamp)))
      return err(api_error(401, msg::kStaleTimestamp));
  }
  SavedStore store(state);
  const auto it = store->devices.find(device_id);
  // An unknown device and a wrong secret get the same answer.
  if (it == store->devices.end() || !same_secret(secret, it->second.device_secret))
    return err(api_error(401, msg::kAuthFailed));
  return device_id;
}

Result<std::string, Response> require_admin(AppState& state, const Request& request,
                                            std::string_view document_id) {
  VX_TRY_ASSIGN(device_id, authenticate(state, request));
  SavedStore store(state);
  if (state.access) {
    if (auto refused = state.access->require_admin(*store, device_id, document_id))
      return err(std::move(*refused));
    return device_id;
  }
  // Looked up again because authenticate has released its own hold on the store, and the device
  // may have changed since.
  const auto it = store->devices.find(device_id);
  if (it == store->devices.end() || it->second.role != kRoleAdmin)
    return err(api_error(403, msg::kAdminRequired));
  return device_id;
}

}  // namespace vantrope::policy
