// The serving server's rules on documents, where the handlers meet one.
#include "vantrope/policy-server/access.hpp"

#include <algorithm>

#include "handlers.hpp"

namespace vantrope::policy {

// Returns nothing when the state has no access rules; otherwise the rules' own answer passes
// through unchanged.
std::optional<Response> document_access(const AppState& state, const Store& store,
                                        std::string_view device_id, const DocRec& doc) {
  if (!state.access) return std::nullopt;
  return state.access->document_access(store, device_id, doc);
}

DocumentSlice list_documents(const AppState& state, const Store& store, std::string_view device_id,
                             const std::optional<std::string>& after, std::size_t budget) {
  if (state.access) return state.access->list_documents(store, device_id, after, budget);
  // A budget of 0 becomes 1, so that `slice.keys.back()` below is never called on an empty list.
  budget = std::max<std::size_t>(budget, 1);
  DocumentSlice slice;
  // Starts strictly past `after`, which need not still be in the map, so a page never repeats the
  // key it continues from.
  auto it = after ? store.documents.upper_bound(*after) : store.documents.begin();
  for (; it != store.documents.end() && slice.keys.size() < budget; ++it)
    slice.keys.push_back(it->first);
  // With documents a, b, c and a budget of 2, the slice holds a and b, with `more` = b; the call
  // after b holds c and sets no `more`.
  if (it != store.documents.end()) slice.more = slice.keys.back();
  return slice;
}

std::optional<Response> session_access(const AppState& state, const Store& store,
                                       std::string_view device_id, const SessionRec& session) {
  if (!state.access) return std::nullopt;
  // A session may name a document the store lacks; the rules then get a null pointer.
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
    // The id is copied out and the block closed, so that the saved store is let go before the
    // rules touch the state.
    SavedStore store(state);
    const auto lease = store->leases.find(std::string(lease_id));
    if (lease == store->leases.end()) return;
    document_id = lease->second.lease.document_id;
  }
  state.access->touch_document(state, document_id);
}

}  // namespace vantrope::policy
