// Leases: the signed permit to open one viewing session, with the key share wrapped for the
// calling device.
#include <openssl/crypto.h>

#include "handlers.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/policy-server/leases.hpp"
#include "vantrope/seal-core/crypto.hpp"

namespace vantrope::policy {
namespace {

bool at_rest(std::string_view state) {
  return state == doc_state::kLocked || state == doc_state::kSealed ||
         state == doc_state::kConsumed;
}

// The lease's end must be a time that the store can write and read back, or the next start
// would find the whole store unreadable.
std::optional<UtcTime> representable_expiry(UtcTime start, std::int64_t seconds) {
  auto end = lease_expiry(start, seconds);
  if (!end.ok()) return std::nullopt;
  auto back = parse_rfc3339(time_text(*end));
  if (!back.ok() || *back != *end) return std::nullopt;
  return *end;
}

}  // namespace

Result<UtcTime> lease_expiry(UtcTime start, std::int64_t seconds) {
  return add_seconds(start, seconds);
}

std::string wrap_k_policy(std::string_view device_secret, ByteView share,
                          std::string_view lease_id) {
  core::Sha256Digest key = core::sha256(as_bytes(device_secret));
  const core::GcmSealed sealed = core::aes_gcm_encrypt(core::Key32(key), share, as_bytes(lease_id));
  OPENSSL_cleanse(key.data(), key.size());
  return base64_encode(sealed.joined());
}

std::optional<Response> check_lease(const Store& store, std::string_view lease_id,
                                    std::string_view document_id, std::string_view device_id,
                                    std::string_view purpose) {
  const auto it = store.leases.find(std::string(lease_id));
  if (it == store.leases.end()) return api_error(403, msg::kUnknownLease);
  const LeaseRec& rec = it->second;
  if (rec.lease.document_id != document_id || rec.lease.device_id != device_id)
    return api_error(403, msg::kLeaseNotForCaller);
  if (rec.lease.purpose != purpose) return api_error(403, msg::kLeasePurpose);
  const UtcTime now = UtcTime::now();
  if (now < rec.lease.not_before || now > rec.lease.expires_at)
    return api_error(403, msg::kLeaseWindow);
  if (rec.used_sessions >= rec.lease.max_sessions) return api_error(403, msg::kLeaseUsed);
  return std::nullopt;
}

Response handle_issue_lease(AppState& state, const Request& request, const LeaseReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();

  Lease lease;
  std::string lease_bytes;
  std::string signature;
  std::string wrapped;
  // The random values are drawn before the store lock is taken: the random source is slow
  // enough, with many requests at once, to make the other holders of the lock queue.
  lease.lease_id = core::random_id("lease");
  lease.nonce = core::random_hex(16);
  {
    StoreLock lock(state);
    const auto device = lock->devices.find(*caller);
    if (device == lock->devices.end()) return api_error(401, msg::kAuthFailed);
    const auto found = std::as_const(*lock).documents.find(request.id);
    if (found == lock->documents.end()) return api_error(404, msg::kUnregisteredDocument);
    const DocRec& doc = found->second;
    if (auto refused = document_access(state, *lock, *caller, doc)) return std::move(*refused);

    if (doc.state == doc_state::kRevoked) return api_error(403, msg::kRevoked);
    if (doc.state == doc_state::kOpenHuman || doc.state == doc_state::kOpenAi)
      return api_error(409, msg::kSessionOpen);
    if (doc.state == doc_state::kTampered) return api_error(403, msg::kTampered);
    if (doc.state == doc_state::kDestroyedKey) return api_error(403, msg::kDestroyedKey);
    if (body.purpose == kPurposeAiProcess) return api_error(403, msg::kAiPurpose);
    if (body.purpose != kPurposeHumanView) return api_error(400, msg::kUnknownPurpose);
    if (!doc.policy.human_view_allowed) return api_error(403, msg::kHumanViewDenied);
    if (!at_rest(doc.state)) return api_error(403, msg::kStateDenies);
    if (!doc.k_policy_b64) return api_error(403, msg::kNoKeyShare);

    const UtcTime now = UtcTime::now();
    const auto expires_at = representable_expiry(now, doc.policy.lease_seconds);
    if (!expires_at) return api_error(403, msg::kLeaseSecondsRange);

    while (lock->leases.contains(lease.lease_id)) lease.lease_id = core::random_id("lease");
    lease.document_id = request.id;
    lease.device_id = *caller;
    lease.purpose = body.purpose;
    lease.ai_connector_id = body.connector_id;
    lease.allowed_groups = doc.groups;
    lease.not_before = now;
    lease.expires_at = *expires_at;
    lease.max_sessions = 1;
    lease.policy_version = doc.policy_version;

    auto share = base64_decode(*doc.k_policy_b64);
    if (!share.ok()) return api_error(500, msg::kKeyShareDamaged);
    std::string secret = device->second.device_secret;

    // The serving server's count of the use comes last, once nothing else refuses.
    if (state.access) {
      if (auto refused = state.access->issue_lease(*lock, *caller, doc)) {
        OPENSSL_cleanse(share->data(), share->size());
        OPENSSL_cleanse(secret.data(), secret.size());
        return std::move(*refused);
      }
    }
    lock->leases.emplace(lease.lease_id, LeaseRec{lease, 0, now});
    // Signing and wrapping need no lock: they run while the change, with its audit line, is
    // being written. A signature that cannot be made (the key is in memory: only a failed
    // allocation) leaves the lease and its line all the same, and the answer is 500.
    PendingSave saved = lock.save_later(
        audit_record(audit_event::kLeaseIssuedHuman, request.id, *caller,
                     detail_lease_issued(lease.lease_id, lease.purpose, lease.expires_at)));
    lease_bytes = lease_to_json_bytes(lease);
    auto signed_bytes = sign_b64(state, lease_bytes);
    wrapped = wrap_k_policy(secret, *share, lease.lease_id);
    OPENSSL_cleanse(share->data(), share->size());
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!signed_bytes.ok()) {
      if (!saved.wait()) return save_failed();
      return api_error(500, msg::kSigningFailed);
    }
    if (!saved.wait()) return save_failed();
    signature = std::move(signed_bytes).value();
  }

  Json answer = Json::object();
  answer["lease"] = lease_to_value(lease);
  answer["lease_bytes_b64"] = base64_encode(as_bytes(lease_bytes));
  answer["signature_b64"] = signature;
  answer["wrapped_k_policy_b64"] = wrapped;
  return json_answer(answer);
}

}  // namespace vantrope::policy
