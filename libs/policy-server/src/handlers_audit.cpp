// Audit log and receipt queries.
#include "audit_index.hpp"
#include "audit_query.hpp"
#include "handlers.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {

namespace {

// The documents that one hold of the store lists for the sources of an audit read.
constexpr std::size_t kSourceSlice = 1024;

// Where the events of the caller's answer lie: the lines of the queried document when the
// caller may see it, or of every document the caller may see and of the devices whose events
// without a document it may read. None when the read's time ran out first.
std::optional<AuditSources> audit_sources(AppState& state, const std::string& caller,
                                          const AuditQuery& query,
                                          const AuditIndex::ReadTurn& turn) {
  AuditSources sources;
  if (query.document_id) {
    SavedStore store(state);
    const auto doc = store->documents.find(*query.document_id);
    if (doc != store->documents.end() &&
        !state.access->document_access(*store, caller, doc->second))
      sources.documents.push_back(*query.document_id);
    return sources;
  }
  std::optional<std::string> after;
  do {
    if (turn.over()) return std::nullopt;
    SavedStore store(state);
    if (!after) sources.devices = state.access->audit_devices(*store, caller);
    DocumentSlice slice = state.access->list_documents(*store, caller, after, kSourceSlice);
    for (std::string& key : slice.keys) sources.documents.push_back(std::move(key));
    after = std::move(slice.more);
  } while (after);
  return sources;
}

}  // namespace

void index_audit_log(AppState& state) {
  state.audit_index = std::make_shared<AuditIndex>(state.folder / kAuditFile);
}

Response handle_audit(AppState& state, const Request& request, const AuditQuery& query) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();
  // The log is read without the store lock: a line still being appended fails to parse and
  // is left out of this answer only.
  Json events = Json::array();
  if (const auto limit = state.access ? state.access->audit_limit() : std::nullopt) {
    // The newest events alone: the answer costs what it holds, and, through the index, what
    // the caller may see rather than the whole log.
    const auto keep = [&](std::vector<AuditEvent>& block) {
      SavedStore store(state);
      std::erase_if(block, [&](const AuditEvent& event) {
        return !state.access->audit_visible(*store, *caller, event);
      });
    };
    std::optional<std::vector<AuditEvent>> found;
    if (state.audit_index) {
      const AuditIndex::ReadTurn turn(*state.audit_index);
      if (const auto sources = audit_sources(state, *caller, query, turn))
        found =
            read_indexed_audit_tail(state.folder, *state.audit_index, *sources, query.document_id,
                                    limit->events, limit->bytes, keep, [&] { return turn.over(); });
      // Reads past their time give way: other requests find handlers free.
      if (!found) return api_error(503, msg::kBusy);
    } else {
      found = read_audit_tail(state.folder, query.document_id, limit->events, limit->bytes, keep);
    }
    for (const AuditEvent& event : *found) events.push_back(audit_event_to_value(event));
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
