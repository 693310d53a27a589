// Audit log and receipt queries.
#include "audit_query.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/policy-server/handlers.hpp"

namespace vantrope::policy {

Response handle_audit(AppState& state, const Request& request, const AuditQuery& query) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // The log is read without the store lock: a line still being appended fails to parse and
  // is left out of this answer only.
  Json events = Json::array();
  for (const AuditEvent& event : read_audit(state.folder, query.document_id))
    events.push_back(audit_event_to_value(event));
  Json answer = Json::object();
  answer["events"] = std::move(events);
  return json_answer(answer);
}

Response handle_list_receipts(AppState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // No test that the document exists: an unknown id simply has no receipts.
  Json receipts = Json::array();
  {
    SavedStore store(state);
    for (const SignedReceipt& signed_receipt : store->receipts)
      if (signed_receipt.receipt.document_id == request.id)
        receipts.push_back(signed_receipt_to_value(signed_receipt));
  }
  Json answer = Json::object();
  answer["receipts"] = std::move(receipts);
  return json_answer(answer);
}

}  // namespace vantrope::policy
