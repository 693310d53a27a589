// Destruction of a document's server key share by approval.
#include <openssl/crypto.h>

#include <algorithm>

#include "handlers.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {
namespace {

std::string confirmation_refusal() {
  std::string text(msg::kConfirmPrefix);
  text += msg::kDestroyPhrase;
  text += msg::kConfirmSuffix;
  return text;
}

// A configured quorum of 0 still needs one approval.
std::uint32_t quorum(const ServerConfig& config) {
  return std::max<std::uint32_t>(config.destroy_approvals_required, 1);
}

// The document's state text, or the empty text when the store holds no such document.
std::string document_state(AppState& state, const std::string& document_id) {
  SavedStore store(state);
  const auto it = store->documents.find(document_id);
  return it == store->documents.end() ? std::string() : it->second.state;
}

void erase_key_share(DocRec& doc) {
  if (doc.k_policy_b64) OPENSSL_cleanse(doc.k_policy_b64->data(), doc.k_policy_b64->size());
  doc.k_policy_b64.reset();
}

Json destroy_answer(std::size_t approvals, bool pending, std::uint32_t required,
                    std::string_view doc_state) {
  Json answer = Json::object();
  answer["approvals"] = approvals;
  answer["ok"] = true;
  answer["pending"] = pending;
  answer["required"] = required;
  answer["state"] = std::string(doc_state);
  return answer;
}

}  // namespace

Response handle_destroy_key(AppState& state, const Request& request, const DestroyReq& body) {
  auto caller = require_admin(state, request, request.id);
  if (!caller.ok()) return std::move(caller).error();
  // Byte for byte: no trimming, no case or Unicode folding.
  if (body.confirmation != msg::kDestroyPhrase) return api_error(400, confirmation_refusal());
  const std::uint32_t required = quorum(state.config);

  std::size_t approvals = 0;
  bool destroyed = false;
  {
    StoreLock lock(state);
    const auto found = std::as_const(*lock).documents.find(request.id);
    if (found == lock->documents.end()) return api_error(404, msg::kNoDocument);
    if (auto refused = document_access(state, *lock, *caller, found->second))
      return std::move(*refused);
    const auto doc = lock->documents.find(request.id);

    auto [entry, created] = lock->pending_destroys.try_emplace(request.id);
    PendingDestroy& pending = entry->second;
    if (created) {
      pending.document_id = request.id;
      pending.requested_by = *caller;
      pending.required = required;
      pending.requested_at = UtcTime::now();
    }
    if (std::find(pending.approvals.begin(), pending.approvals.end(), *caller) ==
        pending.approvals.end())
      pending.approvals.push_back(*caller);
    approvals = pending.approvals.size();

    if (approvals >= required) {
      erase_key_share(doc->second);
      doc->second.state = std::string(doc_state::kDestroyedKey);
      ++doc->second.policy_version;
      lock->pending_destroys.erase(entry);
      destroyed = true;
    }
    // One line: the destruction at the quorum, an approval before it.
    const AuditEvent event =
        destroyed
            ? audit_record(audit_event::kKeyDestroyed, request.id, *caller, kDetailKeyDestroyed)
            : audit_record(audit_event::kKeyDestroyApproval, request.id, *caller,
                           detail_key_destroy_approval(approvals, required));
    // The answer may say DESTROYED_KEY only once store.json no longer holds the share; a
    // failed write undoes the change and the request fails as a whole.
    if (!lock.save({event})) return save_failed();
  }

  if (destroyed)
    return json_answer(destroy_answer(approvals, false, required, doc_state::kDestroyedKey));
  return json_answer(destroy_answer(approvals, true, required, document_state(state, request.id)));
}

}  // namespace vantrope::policy
