// The serving server's rules on documents, where the handlers meet one.
#include "vantrope/policy-server/access.hpp"

#include "handlers.hpp"

namespace vantrope::policy {

std::optional<Response> document_access(const AppState& state, const Store& store,
                                        std::string_view device_id, const DocRec& doc) {
  if (!state.access) return std::nullopt;
  return state.access->document_access(store, device_id, doc);
}

std::optional<Response> session_access(const AppState& state, const Store& store,
                                       std::string_view device_id, const SessionRec& session) {
  if (!state.access) return std::nullopt;
  const auto doc = store.documents.find(session.document_id);
  return state.access->session_access(store, device_id, session,
                                      doc == store.documents.end() ? nullptr : &doc->second);
}

void touch_document(AppState& state, std::optional<std::string_view> document_id) {
  if (state.access) state.access->touch_document(state, document_id);
}

void touch_lease_document(AppState& state, std::string_view lease_id) {
  if (!state.access) return;
  std::string document_id;
  {
    SavedStore store(state);
    const auto lease = store->leases.find(std::string(lease_id));
    if (lease == store->leases.end()) return;
    document_id = lease->second.lease.document_id;
  }
  state.access->touch_document(state, document_id);
}

}  // namespace vantrope::policy
