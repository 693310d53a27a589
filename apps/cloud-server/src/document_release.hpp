// What frees a document from its open viewing sessions on the cloud server: a lease that has
// ended, so that a device that vanished in the middle of a view cannot block a shared document,
// and an administrator's restore.
#pragma once

#include <optional>
#include <string_view>

#include "vantrope/policy-server/server.hpp"

namespace vantrope::cloud {

// Ends every open session of an open document (this one, or every one) whose lease has ended,
// as a close would, and returns the document to LOCKED once no open session of it is left: the
// state that it had when the session opened. The change is saved, with one audit line for
// each session ended. Takes the store lock only when something has ended.
void end_lapsed_sessions(policy::AppState& state, std::optional<std::string_view> document_id);

// POST /v1/documents/:id/unlock: an administrator of the document's workspace returns it to
// LOCKED, whatever held it (an open session, AI processing, a tamper report), and its open
// sessions end. A revoked document and one whose key share is erased stay as they are.
policy::Response restore_document(policy::AppState& state, const policy::Request& request);

}  // namespace vantrope::cloud
