#include "document_release.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud_routes.hpp"
#include "vantrope/policy-server/access.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::cloud {
namespace {

namespace pmsg = policy::msg;
namespace doc_state = policy::doc_state;
namespace session_status = policy::session_status;
using policy::api_error;
using policy::SessionRec;
using policy::Store;
using policy::StoreLock;

bool held_open(std::string_view state) {
  return state == doc_state::kOpenHuman || state == doc_state::kOpenAi;
}

// The end of the session's lease once it is over; nothing while it runs or when the lease is
// unknown.
std::optional<UtcTime> lapsed_at(const Store& store, const SessionRec& session, UtcTime now) {
  const auto lease = store.leases.find(session.lease_id);
  if (lease == store.leases.end() || !(now > lease->second.lease.expires_at)) return std::nullopt;
  return lease->second.lease.expires_at;
}

// The open sessions whose lease has ended, of the documents that are held open.
std::vector<std::string> lapsed_sessions(const Store& store,
                                         std::optional<std::string_view> document_id, UtcTime now) {
  std::vector<std::string> found;
  store.sessions.with_index([&](const policy::OpenSessionIndex& open) {
    const auto look_at = [&](const std::string& id, const std::set<std::string>& sessions) {
      const auto doc = store.documents.find(id);
      if (doc == store.documents.end() || !held_open(doc->second.state)) return;
      for (const std::string& session : sessions)
        if (lapsed_at(store, store.sessions.at(session), now)) found.push_back(session);
    };
    if (document_id) {
      const std::string id(*document_id);
      look_at(id, open.of_document(id));
    } else {
      for (const auto& [id, sessions] : open.by_document()) look_at(id, sessions);
    }
  });
  return found;
}

std::vector<std::string> open_sessions(const Store& store, std::string_view document_id) {
  return store.sessions.with_index([&](const policy::OpenSessionIndex& open) {
    const std::set<std::string>& ids = open.of_document(std::string(document_id));
    return std::vector<std::string>(ids.begin(), ids.end());
  });
}

// A session that the server ended, for its audit line.
struct Ended {
  std::string session_id;
  std::string document_id;
  std::string device_id;  // whose view it was
  bool human_view = false;
};

// Ends the session as a close does: "closed" for a human view, "aborted" for any other.
Ended end_session(Store& store, const std::string& session_id, UtcTime at) {
  SessionRec& session = store.sessions.at(session_id);
  Ended ended{session_id, session.document_id, {}, session.purpose == policy::kPurposeHumanView};
  session.status =
      std::string(ended.human_view ? session_status::kClosed : session_status::kAborted);
  session.closed_at = at;
  const auto lease = std::as_const(store).leases.find(session.lease_id);
  if (lease != store.leases.end()) ended.device_id = lease->second.lease.device_id;
  return ended;
}

std::string restore_detail(std::string_view from, const std::vector<std::string>& ended) {
  std::string detail = "from=" + std::string(from);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    detail += i == 0 ? " sessions=" : ",";
    detail += ended[i];
  }
  return detail;
}

}  // namespace

void end_lapsed_sessions(policy::AppState& state, std::optional<std::string_view> document_id) {
  // Nearly always nothing has lapsed, which the saved store tells without the store lock. A
  // session that is not saved yet has only just opened.
  {
    policy::SavedStore store(state);
    if (lapsed_sessions(*store, document_id, UtcTime::now()).empty()) return;
  }
  std::vector<Ended> ended;
  {
    StoreLock lock(state);
    const UtcTime now = UtcTime::now();
    for (const std::string& id : lapsed_sessions(*lock, document_id, now)) {
      // The view ended when its lease did.
      const UtcTime end = *lapsed_at(*lock, std::as_const(*lock).sessions.at(id), now);
      ended.push_back(end_session(*lock, id, end));
    }
    if (ended.empty()) return;
    // Only an opening moves a document to OPEN_HUMAN, and only from LOCKED (what start-up and
    // registration leave), so LOCKED is the state it had before.
    for (const Ended& session : ended) {
      if (!open_sessions(*lock, session.document_id).empty()) continue;
      if (held_open(std::as_const(*lock).documents.at(session.document_id).state))
        lock->documents.at(session.document_id).state = std::string(doc_state::kLocked);
    }
    std::vector<policy::AuditEvent> events;
    for (const Ended& session : ended)
      events.push_back(policy::audit_record(
          session.human_view ? audit_event::kHumanViewExpired
                             : policy::audit_event::kAiSessionAborted,
          session.document_id, session.device_id, policy::detail_session(session.session_id)));
    (void)lock.save(events);
  }
}

policy::Response restore_document(policy::AppState& state, const policy::Request& request) {
  auto caller = policy::require_admin(state, request, request.id);
  if (!caller.ok()) return std::move(caller).error();
  std::string from;
  std::vector<std::string> ended;
  {
    StoreLock lock(state);
    const auto found = std::as_const(*lock).documents.find(request.id);
    if (found == lock->documents.end()) return api_error(404, pmsg::kNoDocument);
    if (auto refused = state.access->document_access(*lock, *caller, found->second))
      return std::move(*refused);
    from = found->second.state;
    // A withdrawal is undone only by a lock, and an erased key share never comes back.
    if (from == doc_state::kRevoked) return api_error(409, pmsg::kRevoked);
    if (from == doc_state::kDestroyedKey) return api_error(409, pmsg::kDestroyedKey);
    const UtcTime now = UtcTime::now();
    ended = open_sessions(*lock, request.id);
    for (const std::string& id : ended) (void)end_session(*lock, id, now);
    lock->documents.at(request.id).state = std::string(doc_state::kLocked);
    if (!lock.save({policy::audit_record(audit_event::kDocumentRestored, request.id, *caller,
                                         restore_detail(from, ended))}))
      return policy::save_failed();
  }
  return policy::state_answer(doc_state::kLocked);
}

}  // namespace vantrope::cloud
