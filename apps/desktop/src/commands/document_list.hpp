// The document list: every entry of the local registry, newest first, joined with what the
// policy server says about the document now. One signed GET per document, one after the other;
// a document the server cannot tell about is listed all the same, as "UNKNOWN".
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "broker/broker_state.hpp"
#include "commands/command_arguments.hpp"
#include "registry/local_doc.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kUnknownState = "UNKNOWN";

// The thirteen keys of one listed document from its entry and the server's answer (none when
// the request failed): the server's state when it is a text, key_share_present only for the
// boolean true, policy and current_access as received or null.
nlohmann::json listed_document(const LocalDoc& entry, const Result<nlohmann::json>& server);

// {"documents": [...]}; fails only while the broker state is not installed. Arguments are not
// read.
Result<nlohmann::json> list_documents(const BrokerSlot& slot, const CommandArguments& args);

}  // namespace vantrope::desktop
