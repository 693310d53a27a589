/*
 * Reads how long closed sessions are kept and drops leases and sessions that are past their time.
 * A sweep claims its turn through an atomic due time and lists candidates from the saved store. It
 * then walks that list under the store lock, a portion at a time, and puts each record through the
 * same test again before erasing it. One time serves both tests, so a record cannot become due
 * halfway through a pass.
 */
#include "record_retention.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrope/support/files.hpp"

namespace vantrope::cloud {
namespace {

using policy::Store;
using policy::StoreLock;

// Records dropped in one hold of the store lock, so that no hold grows with the history.
constexpr std::size_t kDropsPerHold = 4096;

std::set<std::string> leases_of_open_sessions(const Store& store) {
  std::set<std::string> leases;
  store.sessions.with_index([&](const policy::OpenSessionIndex& open) {
    for (const auto& [document, sessions] : open.by_document())
      for (const std::string& id : sessions) leases.insert(store.sessions.at(id).lease_id);
  });
  return leases;
}

// A lease that ended at second 1000 stays through 87400 and may go from 87401. One that an open
// session uses stays however old it is: lapsed_at reads the session's end from it, and without the
// record end_lapsed_sessions would not end that session.
bool past_lease(const policy::LeaseRec& rec, const std::set<std::string>& in_use,
                std::int64_t now) {
  return rec.lease.expires_at.seconds + kLeaseGraceSeconds < now &&
         !in_use.contains(rec.lease.lease_id);
}

// A session without a closing time is kept, since its age cannot be told.
bool past_session(const policy::SessionRec& session, const Retention& retention, std::int64_t now) {
  return session.status != policy::session_status::kOpen && session.closed_at &&
         session.closed_at->seconds + retention.closed_session_seconds < now;
}

// Holds ids and not iterators, because the records are looked up again in the locked store after
// the saved one is let go.
struct Found {
  std::vector<std::string> leases;
  std::vector<std::string> sessions;
};

Found find_past_records(const Store& store, const Retention& retention, std::int64_t now) {
  Found found;
  const std::set<std::string> in_use = leases_of_open_sessions(store);
  for (const auto& [id, rec] : store.leases)
    if (past_lease(rec, in_use, now)) found.leases.push_back(id);
  for (const auto& [id, session] : store.sessions)
    if (past_session(session, retention, now)) found.sessions.push_back(id);
  return found;
}

}  // namespace

Retention read_retention(const std::filesystem::path& folder) {
  Retention retention;
  auto text = read_file(folder / policy::kConfigFile);
  if (!text.ok()) return retention;
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so leaves the default.
  const nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return retention;
  const auto it = config.find(std::string(kRetentionKey));
  if (it == config.end() || !it->is_number_unsigned()) return retention;
  const auto days = it->get<std::uint64_t>();
  // The bound keeps the product near 3.7e14 at most, far inside 64 bits; a larger number leaves
  // the default. Zero days is accepted: a session may then go one second after it closed.
  if (days <= 0xFFFFFFFFu)
    retention.closed_session_seconds = static_cast<std::int64_t>(days) * 86400;
  return retention;
}

std::size_t drop_past_records(policy::AppState& state, const Retention& retention, UtcTime now) {
  Found found;
  {
    policy::SavedStore store(state);
    found = find_past_records(*store, retention, now.seconds);
  }
  std::size_t dropped = 0;
  std::size_t next_lease = 0;
  std::size_t next_session = 0;
  while (next_lease < found.leases.size() || next_session < found.sessions.size()) {
    StoreLock lock(state);
    // What changed since the saved store was read is judged again: a session that opened on
    // a lease keeps it.
    const std::set<std::string> in_use = leases_of_open_sessions(*lock);
    // held counts records looked at, here those dropped. Both loops share held: with 5000 leases
    // and 100 sessions, the first hold takes 4096 leases and the second 904 leases and all the
    // sessions.
    std::size_t held = 0;
    std::size_t here = 0;
    for (; next_lease < found.leases.size() && held < kDropsPerHold; ++next_lease, ++held) {
      const std::string& id = found.leases[next_lease];
      const auto it = std::as_const(*lock).leases.find(id);
      if (it != lock->leases.end() && past_lease(it->second, in_use, now.seconds)) {
        lock->leases.erase(id);
        ++here;
      }
    }
    for (; next_session < found.sessions.size() && held < kDropsPerHold; ++next_session, ++held) {
      const std::string& id = found.sessions[next_session];
      const auto it = std::as_const(*lock).sessions.find(id);
      if (it != lock->sessions.end() && past_session(it->second, retention, now.seconds)) {
        // Its id stays taken: a later view under it would make two views of one id in the log.
        lock->dropped_sessions.insert_or_assign(id,
                                                policy::DroppedSessionRec{it->second.document_id});
        // Erased last, since the line above still reads the document id through the iterator.
        lock->sessions.erase(id);
        ++here;
      }
    }
    if (here == 0) continue;
    // A write that fails undoes this hold's drops; the next sweep finds them again.
    if (!lock.save()) break;
    // Counted only after the save, so that drops that were undone are not reported.
    dropped += here;
  }
  return dropped;
}

void RetentionSweep::run_if_due(policy::AppState& state) const {
  const std::int64_t now = UtcTime::now().seconds;
  std::int64_t due = next_.load();
  if (now < due) return;
  // Of the callers that read the same due time, one swaps in the next and goes on. The turn is
  // taken before the work, so a pass that fails is not tried again for 600 seconds.
  if (!next_.compare_exchange_strong(due, now + kSweepSeconds)) return;
  (void)drop_past_records(state, retention_, UtcTime::now());
}

}  // namespace vantrope::cloud
