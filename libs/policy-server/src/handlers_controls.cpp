// Document state controls: lock, unlock, revoke, report-tamper.
#include "handlers.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {
namespace {

// What one control does to a registered document.
struct Control {
  std::string_view to;     // the state it sets
  bool raises_version;     // lock and revoke raise policy_version, tamper does not
  bool refuses_destroyed;  // lock leaves a destroyed key share's document alone
  std::string_view event;
};

// Applies `control` to the document of the path under one hold of the store lock and saves it
// with its audit line; nothing when the change is on disk, else the refusal or the save
// failure to answer.
std::optional<Response> apply(AppState& state, const Request& request, std::string_view caller,
                              const Control& control, std::string_view detail) {
  StoreLock lock(state);
  const auto found = std::as_const(*lock).documents.find(request.id);
  if (found == lock->documents.end()) return api_error(404, msg::kNoDocument);
  if (auto refused = document_access(state, *lock, caller, found->second)) return refused;
  DocRec& doc = lock->documents.at(request.id);
  if (control.refuses_destroyed && doc.state == doc_state::kDestroyedKey)
    return api_error(409, msg::kKeyAlreadyDestroyed);
  doc.state = std::string(control.to);
  if (control.raises_version) ++doc.policy_version;
  if (!lock.save({audit_record(control.event, request.id, caller, detail)})) return save_failed();
  return std::nullopt;
}

constexpr Control kLock{doc_state::kLocked, true, true, audit_event::kFuseLocked};
constexpr Control kRevoke{doc_state::kRevoked, true, false, audit_event::kRevoked};
constexpr Control kTamper{doc_state::kTampered, false, false, audit_event::kTamperReported};

}  // namespace

Response handle_lock(AppState& state, const Request& request) {
  auto caller = require_admin(state, request, request.id);
  if (!caller.ok()) return std::move(caller).error();
  if (auto refusal = apply(state, request, *caller, kLock, kDetailFuseLocked))
    return std::move(*refusal);
  return state_answer(kLock.to);
}

Response handle_unlock(AppState& state, const Request& request) {
  auto caller = require_admin(state, request, request.id);
  if (!caller.ok()) return std::move(caller).error();
  SavedStore store(state);
  const auto found = store->documents.find(request.id);
  if (found == store->documents.end()) return api_error(404, msg::kNoDocument);
  if (auto refused = document_access(state, *store, *caller, found->second))
    return std::move(*refused);
  // Never unlocked: reading a locked document takes a human-view lease.
  return api_error(403, msg::kUnlockRefused);
}

Response handle_revoke(AppState& state, const Request& request) {
  auto caller = require_admin(state, request, request.id);
  if (!caller.ok()) return std::move(caller).error();
  if (auto refusal = apply(state, request, *caller, kRevoke, kDetailRevoked))
    return std::move(*refusal);
  return state_answer(kRevoke.to);
}

Response handle_report_tamper(AppState& state, const Request& request, const TamperReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  if (auto refusal = apply(state, request, *caller, kTamper, body.detail))
    return std::move(*refusal);
  return state_answer(kTamper.to);
}

}  // namespace vantrope::policy
