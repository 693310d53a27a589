// AI sessions: checkpoints and completion with signed receipts.
#include <algorithm>

#include "handlers.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/bytes.hpp"

namespace vantrope::policy {
namespace {

// Records the progress of an AI session and closes it with a signed receipt. Both handlers
// authenticate the caller, take the store lock, find the session through open_ai_session and ask
// session_access before changing anything. Checkpoints gather in the session, and handle_complete
// compares them with the claimed groups when the document's policy asks for progressive
// disclosure. Completion then signs the receipt, stores it, closes the session and moves the
// document to its next state, saved together with one audit record.
bool groups_strictly_increasing(const std::vector<std::uint32_t>& groups) {
  // Looks for the first neighbouring pair that fails to rise: 1, 2, 2 stops at the equal pair,
  // while an empty or single-entry list has no pair and passes.
  return std::adjacent_find(groups.begin(), groups.end(), [](std::uint32_t a, std::uint32_t b) {
           return a >= b;
         }) == groups.end();
}

// Under progressive disclosure the groups must have been reported one checkpoint at a time,
// rising strictly, and be exactly the groups claimed (in any order). Returns the refusal.
std::optional<std::string> disclosure_violation(const SessionRec& session,
                                                const std::vector<std::uint32_t>& claimed) {
  std::vector<std::uint32_t> recorded;
  recorded.reserve(session.checkpoints.size());
  for (const CheckpointRec& checkpoint : session.checkpoints) recorded.push_back(checkpoint.group);
  // Sorted as a copy, so the claim keeps its order for the receipt. Checkpoints 1, 2, 3 match a
  // claim of 3, 1, 2, but a claim of 1, 1, 2 does not match checkpoints 1, 2, since duplicates
  // stay.
  std::vector<std::uint32_t> delivered = claimed;
  std::sort(delivered.begin(), delivered.end());
  if (groups_strictly_increasing(recorded) && recorded == delivered) return std::nullopt;

  std::string text(msg::kDisclosurePrefix);
  text += detail_number_list(recorded);
  text += msg::kDisclosureMiddle;
  text += detail_number_list(delivered);
  return text;
}

// The session of the path, when it is an open AI session under the body's lease; otherwise
// the refusal to answer. Called with the store lock held.
Result<SessionRec*, Response> open_ai_session(Store& store, const std::string& session_id,
                                              std::string_view lease_id) {
  // Refusals come in a fixed order: 404 for an unknown session, 409 for one that is not an open AI
  // session, 403 for another lease.
  const auto it = store.sessions.find(session_id);
  if (it == store.sessions.end()) return err(api_error(404, msg::kUnknownSession));
  SessionRec& session = it->second;
  if (session.status != session_status::kOpen || session.purpose != kPurposeAiProcess)
    return err(api_error(409, msg::kNotOpenAiSession));
  // Only the ids are compared: the lease's window and session count are not looked at.
  if (session.lease_id != lease_id) return err(api_error(403, msg::kSessionLeaseMismatch));
  // Points into the store's own record, so changes through it reach the store; use it only while
  // the lock is held.
  return &session;
}

}  // namespace

Response handle_checkpoint(AppState& state, const Request& request, const CheckpointReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  std::string document_id;
  {
    // Taken after authenticate has returned, since that call may open the store itself.
    StoreLock lock(state);
    auto session = open_ai_session(*lock, request.id, body.lease_id);
    if (!session.ok()) return std::move(session).error();
    if (auto refused = session_access(state, *lock, *caller, **session)) return std::move(*refused);
    (*session)->checkpoints.push_back(CheckpointRec{body.group, body.checkpoint, UtcTime::now()});
    document_id = (*session)->document_id;
    // The new checkpoint and its audit record go into one save, and the caller gets ok only when
    // that save succeeds.
    if (!lock.save({audit_record(audit_event::kAiCheckpoint, document_id, *caller,
                                 detail_ai_checkpoint(request.id, body.group, body.checkpoint))}))
      return save_failed();
  }
  Json answer = Json::object();
  answer["ok"] = true;
  return json_answer(answer);
}

Response handle_complete(AppState& state, const Request& request, const CompleteReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // Declared outside the locked block so that the answer can be built from it after the lock is
  // released.
  SignedReceipt signed_receipt;
  {
    StoreLock lock(state);
    auto found = open_ai_session(*lock, request.id, body.lease_id);
    if (!found.ok()) return std::move(found).error();
    SessionRec& session = **found;
    if (auto refused = session_access(state, *lock, *caller, session)) return std::move(*refused);
    const auto doc_it = lock->documents.find(session.document_id);
    if (doc_it == lock->documents.end()) return api_error(404, msg::kNoDocument);
    DocRec& doc = doc_it->second;
    // Without progressive disclosure the claimed groups enter the receipt without being compared
    // with the checkpoints.
    if (doc.policy.progressive_disclosure) {
      if (auto violation = disclosure_violation(session, body.atom_groups_delivered))
        return api_error(403, *violation);
    }

    Receipt& receipt = signed_receipt.receipt;
    receipt.receipt_id = core::random_id("rcpt");
    receipt.document_id = doc.document_id;
    receipt.sealed_digest = doc.sealed_document_digest;
    receipt.session_id = request.id;
    receipt.purpose = std::string(kPurposeAiProcess);
    receipt.connector_id = body.connector_id;
    receipt.model_identity = body.model_identity;
    receipt.atom_groups_delivered = body.atom_groups_delivered;  // as sent, unsorted
    receipt.input_commitment = body.input_commitment;
    receipt.output_commitment = body.output_commitment;
    receipt.fingerprint = body.fingerprint;
    receipt.started_at = session.opened_at;
    receipt.completed_at = UtcTime::now();
    receipt.resulting_state = doc.policy.post_ai_state;

    // The signature covers exactly these bytes, and the same bytes are handed out in base64, so a
    // verifier need not serialize the receipt again. Fill in every receipt field before this line;
    // a later change would not be signed.
    const std::string bytes = receipt_to_json_bytes(receipt);
    auto signature = sign_b64(state, bytes);
    // Signing comes before the first change to the store, so a failure here leaves the session
    // open and the document state as it was.
    if (!signature.ok()) return api_error(500, msg::kSigningFailed);
    signed_receipt.receipt_bytes_b64 = base64_encode(as_bytes(bytes));
    signed_receipt.signature_b64 = std::move(signature).value();
    // Stores a copy, because the answer below still reads signed_receipt.
    lock->receipts.push_back(signed_receipt);

    // From here on open_ai_session answers 409 for this session, so it takes no further checkpoint
    // or second completion.
    session.status = std::string(session_status::kCompleted);
    // Read anew, and never before completed_at even if the clock stepped back.
    session.closed_at = std::max(UtcTime::now(), receipt.completed_at);
    doc.state = receipt.resulting_state;
    if (!lock.save({audit_record(
            audit_event::kAiCompleted, receipt.document_id, *caller,
            detail_ai_completed(request.id, body.connector_id, body.atom_groups_delivered,
                                receipt.resulting_state))}))
      return save_failed();
  }
  const Receipt& receipt = signed_receipt.receipt;
  Json answer = Json::object();
  answer["receipt"] = signed_receipt_to_value(signed_receipt);
  answer["state"] = receipt.resulting_state;
  return json_answer(answer);
}

}  // namespace vantrope::policy
