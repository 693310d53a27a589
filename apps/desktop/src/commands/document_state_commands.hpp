// The document state commands: lock, unlock, revoke and destroy the server's key share, and read
// the receipts and the audit log. Each is one signed request to the policy server whose answer,
// or the policy client's error text, goes back exactly as received; nothing local is read or
// written, so the device's own key share outlives a destroyed server share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// "/v1/documents/" + the id as one percent-encoded path segment + suffix.
std::string document_route(std::string_view document_id, std::string_view suffix = {});

Result<nlohmann::json> lock_document(const BrokerSlot& slot, const CommandArguments& args);
Result<nlohmann::json> unlock_document(const BrokerSlot& slot, const CommandArguments& args);
Result<nlohmann::json> revoke_document(const BrokerSlot& slot, const CommandArguments& args);
// Sends {"confirmation": the argument as received}: the server alone judges the phrase.
Result<nlohmann::json> destroy_policy_key(const BrokerSlot& slot, const CommandArguments& args);
Result<nlohmann::json> get_receipts(const BrokerSlot& slot, const CommandArguments& args);
// A missing or null document_id reads the whole log; a text, even an empty one, filters by it.
Result<nlohmann::json> get_audit(const BrokerSlot& slot, const CommandArguments& args);

}  // namespace vantrope::desktop
