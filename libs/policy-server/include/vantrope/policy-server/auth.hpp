// Who may call the policy API: the request-signature middleware and the caller checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vantrope/policy-server/server.hpp"

namespace vantrope::policy {

// The text that a request signature covers: "<x-device-ts>|<method>|<path>".
std::string signed_text(const Request& request);

// Hands the request on (nothing) or refuses it with a 401 answer.
std::optional<Response> verify_request_signature(AppState& state, const Request& request);

// The caller's device id, or the 401 answer that the handler returns as its own.
Result<std::string, Response> authenticate(AppState& state, const Request& request);

// authenticate, then the demand that the device's role is "admin" (403 otherwise), for a
// route that controls the document `document_id` (which only access rules look at).
Result<std::string, Response> require_admin(AppState& state, const Request& request,
                                            std::string_view document_id = {});

// A new device record with a fresh id and secret, not yet in the store.
DeviceRec new_device(const Store& store, std::string_view device_name, std::string_view role);

}  // namespace vantrope::policy
