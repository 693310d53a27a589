// Document state controls: lock, unlock, revoke, report-tamper.
#include "vantrope/policy-server/handlers.hpp"

namespace vantrope::policy {

Response handle_lock(AppState&, const Request&) { return api_error(500, "not implemented"); }
Response handle_unlock(AppState&, const Request&) { return api_error(500, "not implemented"); }
Response handle_revoke(AppState&, const Request&) { return api_error(500, "not implemented"); }
Response handle_report_tamper(AppState&, const Request&, const TamperReq&) {
  return api_error(500, "not implemented");
}

}  // namespace vantrope::policy
