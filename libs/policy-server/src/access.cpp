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

}  // namespace vantrope::policy
