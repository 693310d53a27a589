/*
 * Turns each command into one policy server request. The arguments are read first and the broker
 * state second, so a bad argument is the error reported even when the state is missing too, and
 * nothing is sent after either failure. Lock, unlock and revoke share one helper and differ only
 * in the route's suffix.
 */
#include "commands/document_state_commands.hpp"

#include "commands/command_arguments.hpp"
#include "mail/mailto.hpp"
#include "policy_client/policy_requests.hpp"

namespace vantrope::desktop {

namespace {

using nlohmann::json;

Result<json> post_state_change(const BrokerSlot& slot, const CommandArguments& args,
                               std::string_view suffix) {
  VX_TRY_ASSIGN(document_id, args.text("document_id"));
  VX_TRY_ASSIGN(state, slot.get());
  // Always a JSON object, never an empty body.
  return policy_post(*state, document_route(document_id, suffix), json::object());
}

}  // namespace

// Only the id is encoded; the suffix is appended as it stands, so its slash still separates
// segments. Id "a/b" with "/lock" gives "/v1/documents/a%2Fb/lock", and an empty suffix addresses
// the document itself, as the document list does.
std::string document_route(std::string_view document_id, std::string_view suffix) {
  std::string path = "/v1/documents/" + percent_encode(document_id);
  path += suffix;
  return path;
}

Result<json> lock_document(const BrokerSlot& slot, const CommandArguments& args) {
  return post_state_change(slot, args, "/lock");
}

Result<json> unlock_document(const BrokerSlot& slot, const CommandArguments& args) {
  return post_state_change(slot, args, "/unlock");
}

Result<json> revoke_document(const BrokerSlot& slot, const CommandArguments& args) {
  return post_state_change(slot, args, "/revoke");
}

// Doesn't use post_state_change because its body must carry the confirmation; both arguments have
// to be present before the state is fetched.
Result<json> destroy_policy_key(const BrokerSlot& slot, const CommandArguments& args) {
  VX_TRY_ASSIGN(document_id, args.text("document_id"));
  VX_TRY_ASSIGN(confirmation, args.text("confirmation"));
  VX_TRY_ASSIGN(state, slot.get());
  return policy_post(*state, document_route(document_id, "/destroy-key"),
                     json{{"confirmation", confirmation}});
}

Result<json> get_receipts(const BrokerSlot& slot, const CommandArguments& args) {
  VX_TRY_ASSIGN(document_id, args.text("document_id"));
  VX_TRY_ASSIGN(state, slot.get());
  return policy_get(*state, document_route(document_id, "/receipts"));
}

Result<json> get_audit(const BrokerSlot& slot, const CommandArguments& args) {
  VX_TRY_ASSIGN(document_id, args.optional_text("document_id"));
  VX_TRY_ASSIGN(state, slot.get());
  std::string path = "/v1/audit";
  // Tests whether the argument is there, not whether it has content: an empty text still yields
  // "/v1/audit?document_id=".
  if (document_id) path += "?document_id=" + percent_encode(*document_id);
  return policy_get(*state, path);
}

}  // namespace vantrope::desktop
