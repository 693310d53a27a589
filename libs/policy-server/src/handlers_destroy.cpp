// Destruction of a document's server key share by approval.
#include "vantrope/policy-server/handlers.hpp"

namespace vantrope::policy {

Response handle_destroy_key(AppState&, const Request&, const DestroyReq&) {
  return api_error(500, "not implemented");
}

}  // namespace vantrope::policy
