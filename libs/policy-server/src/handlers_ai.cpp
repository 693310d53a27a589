// AI sessions: checkpoints and completion with signed receipts.
#include "vantrope/policy-server/handlers.hpp"

namespace vantrope::policy {

Response handle_checkpoint(AppState&, const Request&, const CheckpointReq&) {
  return api_error(500, "not implemented");
}
Response handle_complete(AppState&, const Request&, const CompleteReq&) {
  return api_error(500, "not implemented");
}

}  // namespace vantrope::policy
