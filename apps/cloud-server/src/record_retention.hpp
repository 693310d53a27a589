// What the cloud server stops keeping as time passes, so that its store holds the live state
// and not every view ever made: leases that have ended and whose sessions are closed, and
// closed sessions once their retention period is over, of which the store keeps the id alone
// (Store::dropped_sessions), so that it is never given again. The audit log keeps their history.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vantrope/policy-server/server.hpp"

namespace vantrope::cloud {

// The key of config.json that sets, in days, how long a closed session is kept.
inline constexpr std::string_view kRetentionKey = "closed_session_retention_days";
inline constexpr std::uint32_t kDefaultRetentionDays = 30;
// How long an ended lease is kept, so that a late opening still hears that it has ended.
inline constexpr std::int64_t kLeaseGraceSeconds = 86400;
// How often requests look for records to drop.
inline constexpr std::int64_t kSweepSeconds = 600;

struct Retention {
  std::int64_t closed_session_seconds = std::int64_t{kDefaultRetentionDays} * 86400;
};

// The retention that folder/config.json sets beside the server's own settings; the default
// when the file is missing, does not parse or holds no whole number of days.
Retention read_retention(const std::filesystem::path& folder);

// Drops, as of `now`, every lease that ended more than kLeaseGraceSeconds ago and has no open
// session, and every closed session closed more than the retention period ago. The records are
// found in the saved store and dropped in holds of the store lock of a bounded size, each saved
// through the journal like a handler's change. Returns how many were dropped.
std::size_t drop_past_records(policy::AppState& state, const Retention& retention, UtcTime now);

// drop_past_records at most once every kSweepSeconds: the first caller after that time drops,
// the others go on at once.
class RetentionSweep {
 public:
  explicit RetentionSweep(Retention retention) : retention_(retention) {}
  void run_if_due(policy::AppState& state) const;
  const Retention& retention() const { return retention_; }

 private:
  Retention retention_;
  mutable std::atomic<std::int64_t> next_{0};  // Unix seconds
};

}  // namespace vantrope::cloud
