// Viewing sessions: opening under a lease, recorded searches, and the close.
#include <cstddef>

#include "handlers.hpp"
#include "vantrope/policy-server/auth.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {
namespace {

bool at_rest(std::string_view state) {
  return state == doc_state::kLocked || state == doc_state::kSealed ||
         state == doc_state::kConsumed;
}

// The first `count` characters of a UTF-8 text, or the whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < count && offset < text.size(); ++n) utf8::decode_at(text, offset);
  return text.substr(0, offset);
}

}  // namespace

// Only a fingerprint of the query reaches the audit log, never the query itself.
std::string query_fingerprint(std::string_view query_fp, std::string_view query) {
  if (!utf8::trim(query_fp).empty()) return std::string(first_chars(query_fp, 32));
  const std::string_view trimmed = utf8::trim(query);
  if (!trimmed.empty()) return core::sha256_hex(as_bytes(trimmed)).substr(0, 16);
  return "none";
}

Response handle_open_session(AppState& state, const Request& request, const OpenSessionReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();

  std::string document_id;
  {
    StoreLock lock(state);
    const auto lease = lock->leases.find(body.lease_id);
    if (lease == lock->leases.end()) return api_error(403, msg::kUnknownLease);
    document_id = lease->second.lease.document_id;
    if (auto refused = check_lease(*lock, body.lease_id, document_id, *caller, body.purpose))
      return std::move(*refused);
    const auto doc = lock->documents.find(document_id);
    if (doc == lock->documents.end()) return api_error(404, msg::kNoDocument);
    if (auto refused = document_access(state, *lock, *caller, doc->second))
      return std::move(*refused);
    if (body.purpose != kPurposeHumanView || !at_rest(doc->second.state)) {
      std::string message(msg::kOpenStatePrefix);
      message += doc->second.state;
      message += msg::kOpenStateSuffix;
      return api_error(409, message);
    }
    // An id already in use is refused, so that no earlier session record is overwritten; so is
    // the id of a session record dropped since, which the log still names.
    if (lock->sessions.contains(request.id) || lock->dropped_sessions.contains(request.id))
      return api_error(409, msg::kSessionIdTaken);

    lease->second.used_sessions += 1;
    doc->second.state = std::string(doc_state::kOpenHuman);
    SessionRec session;
    session.session_id = request.id;
    session.document_id = document_id;
    session.lease_id = body.lease_id;
    session.purpose = body.purpose;
    session.status = std::string(session_status::kOpen);
    session.opened_at = UtcTime::now();
    lock->sessions.emplace(request.id, std::move(session));
    if (!lock.save({audit_record(audit_event::kHumanViewOpened, document_id, *caller,
                                 detail_session(request.id))}))
      return save_failed();
  }
  return state_answer(doc_state::kOpenHuman);
}

Response handle_close_session(AppState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();

  std::string document_id;
  bool human_view = false;
  {
    StoreLock lock(state);
    const auto found = lock->sessions.find(request.id);
    if (found == lock->sessions.end()) return api_error(404, msg::kUnknownSession);
    SessionRec& session = found->second;
    if (auto refused = session_access(state, *lock, *caller, session)) return std::move(*refused);
    if (session.status != session_status::kOpen) return api_error(409, msg::kSessionClosed);
    human_view = session.purpose == kPurposeHumanView;
    session.status = std::string(human_view ? session_status::kClosed : session_status::kAborted);
    session.closed_at = UtcTime::now();
    document_id = session.document_id;
    const auto doc = lock->documents.find(document_id);
    if (doc != lock->documents.end() &&
        (doc->second.state == doc_state::kOpenHuman || doc->second.state == doc_state::kOpenAi))
      doc->second.state = std::string(doc_state::kLocked);
    if (!lock.save({audit_record(
            human_view ? audit_event::kHumanViewClosed : audit_event::kAiSessionAborted,
            document_id, *caller, detail_session(request.id))}))
      return save_failed();
  }
  return state_answer(doc_state::kLocked);
}

// The body's pages are those the line records: the router reads them into their bounded set
// (parse_search_body).
Response handle_search(AppState& state, const Request& request, const SearchAuditReq& body) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();

  std::string document_id;
  {
    SavedStore store(state);
    const auto found = store->sessions.find(request.id);
    if (found == store->sessions.end()) return api_error(404, msg::kUnknownSession);
    if (auto refused = session_access(state, *store, *caller, found->second))
      return std::move(*refused);
    if (found->second.status != session_status::kOpen) return api_error(409, msg::kSessionNotOpen);
    document_id = found->second.document_id;
  }
  // A search changes no record: its line alone is written, and a failure loses that line.
  (void)append_audit(state.folder, audit_event::kViewerSearch, document_id, *caller,
                     detail_viewer_search(request.id, query_fingerprint(body.query_fp, body.query),
                                          body.hits, body.pages));
  Json answer = Json::object();
  answer["ok"] = true;
  return json_answer(answer);
}

}  // namespace vantrope::policy
