// The seal's requests to the policy server: the registration of the new document with the
// server's share of its key and its policy, and the first invitation, which only the cloud
// server offers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker_state.hpp"
#include "sealing/seal_arguments.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kRegisterDocumentPath = "/v1/documents/register";
inline constexpr std::string_view kDeviceInvitationsPath = "/v1/device-invitations";

// What every registered policy fixes, whatever the page chose.
inline constexpr std::int64_t kPolicyLeaseSeconds = 300;
inline constexpr std::string_view kPolicyPostAiState = "LOCKED";

struct DocumentRegistration {
  std::string document_id;
  std::string label;
  std::string digest;  // of the sealed bytes, 64 lower-case hex characters
  ByteView server_share;
  std::vector<std::uint32_t> groups;  // ascending
  PolicyReq policy;
};

// The registration body, keys in byte order; the server share in padded standard base64.
nlohmann::json registration_body(const DocumentRegistration& registration);

// The invitation body: max_devices and code_hours of 0 are sent as 1, the rest unchanged.
nlohmann::json invitation_body(std::string_view document_id, const ShareReq& share);

// POSTs the registration; the text of the policy client when it fails. A successful answer is
// not read.
Result<void> register_document(const BrokerState& state, const DocumentRegistration& registration);

// Null without share terms; else the server's answer unchanged, or {"error": text} when the
// request failed (always so toward the embedded server, which has no such route).
nlohmann::json request_invitation(const BrokerState& state, std::string_view document_id,
                                  const std::optional<ShareReq>& share);

}  // namespace vantrope::desktop
