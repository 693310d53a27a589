// Audit log and receipt queries.
#include "audit_query.hpp"
#include "handlers.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {

Response handle_audit(AppState& state, const Request& request, const AuditQuery& query) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // The log is read without the store lock: a line still being appended fails to parse and
  // is left out of this answer only.
  Json events = Json::array();
  if (const auto limit = state.access ? state.access->audit_limit() : std::nullopt) {
    // The newest events alone, read from the log's end: the answer costs what it holds.
    const std::vector<AuditEvent> found =
        read_audit_tail(state.folder, query.document_id, limit->events, limit->bytes,
                        [&](std::vector<AuditEvent>& block) {
                          SavedStore store(state);
                          std::erase_if(block, [&](const AuditEvent& event) {
                            return !state.access->audit_visible(*store, *caller, event);
                          });
                        });
    for (const AuditEvent& event : found) events.push_back(audit_event_to_value(event));
    Json answer = Json::object();
    answer["events"] = std::move(events);
    return json_answer(answer);
  }
  const std::vector<AuditEvent> found = read_audit(state.folder, query.document_id);
  if (state.access) {
    SavedStore store(state);
    for (const AuditEvent& event : found)
      if (state.access->audit_visible(*store, *caller, event))
        events.push_back(audit_event_to_value(event));
  } else {
    for (const AuditEvent& event : found) events.push_back(audit_event_to_value(event));
  }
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
    if (const auto doc = store->documents.find(request.id); doc != store->documents.end()) {
      if (auto refused = document_access(state, *store, *caller, doc->second))
        return std::move(*refused);
    }
    for (const SignedReceipt& signed_receipt : store->receipts)
      if (signed_receipt.receipt.document_id == request.id)
        receipts.push_back(signed_receipt_to_value(signed_receipt));
  }
  Json answer = Json::object();
  answer["receipts"] = std::move(receipts);
  return json_answer(answer);
}

}  // namespace vantrope::policy
