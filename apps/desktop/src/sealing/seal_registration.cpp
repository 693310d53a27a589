/*
 * Builds the JSON bodies of the two policy server requests and sends them through policy_post. The
 * two differ in how a failure travels: register_document returns it as an error, while
 * request_invitation folds it into the JSON it returns, so its caller reads one value in every
 * case.
 */
#include "sealing/seal_registration.hpp"

#include "policy_client/policy_requests.hpp"

namespace vantrope::desktop {

nlohmann::json registration_body(const DocumentRegistration& r) {
  nlohmann::json policy = nlohmann::json::object();
  policy["ai_allowed"] = false;
  policy["capture_guard"] = r.policy.capture_guard;
  policy["human_view_allowed"] = r.policy.human_view_allowed;
  policy["lease_seconds"] = kPolicyLeaseSeconds;
  policy["native_edit_allowed"] = r.policy.native_edit_allowed;
  policy["post_ai_state"] = kPolicyPostAiState;
  policy["progressive_disclosure"] = true;

  nlohmann::json body = nlohmann::json::object();
  body["document_id"] = r.document_id;
  body["groups"] = r.groups;
  // server_share is a view, so the bytes behind it must live until this call returns; the body
  // holds an encoded text of its own.
  body["k_policy_b64"] = base64_encode(r.server_share);
  body["label"] = r.label;
  body["policy"] = std::move(policy);
  body["sealed_document_digest"] = r.digest;
  return body;
}

nlohmann::json invitation_body(std::string_view document_id, const ShareReq& share) {
  nlohmann::json body = nlohmann::json::object();
  body["access_duration_hours"] = share.access_hours;
  body["code_expires_hours"] = share.code_hours == 0 ? 1u : share.code_hours;
  body["document_id"] = document_id;
  body["max_uses"] = share.max_devices == 0 ? 1u : share.max_devices;
  body["max_views"] = share.max_views;
  return body;
}

Result<void> register_document(const BrokerState& state, const DocumentRegistration& registration) {
  VX_TRY(policy_post(state, kRegisterDocumentPath, registration_body(registration)));
  return {};
}

nlohmann::json request_invitation(const BrokerState& state, std::string_view document_id,
                                  const std::optional<ShareReq>& share) {
  // JSON null means no invitation was asked for, which keeps it apart from a request that failed.
  if (!share) return nullptr;
  PolicyResult answer =
      policy_post(state, kDeviceInvitationsPath, invitation_body(document_id, *share));
  // A braced pair that starts with a string becomes the object {"error": text}, not an array.
  if (!answer.ok()) return {{"error", answer.error()}};
  return std::move(answer).value();
}

}  // namespace vantrope::desktop
