// Audit log and receipt queries.
#include "vantrope/policy-server/handlers.hpp"

namespace vantrope::policy {

Response handle_audit(AppState&, const Request&, const AuditQuery&) {
  return api_error(500, "not implemented");
}
Response handle_list_receipts(AppState&, const Request&) {
  return api_error(500, "not implemented");
}

}  // namespace vantrope::policy
