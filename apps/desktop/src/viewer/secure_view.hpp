// The secure viewer's three commands: opening a whole-document seal into memory (integrity
// check, lease, permit, server session, key recovery, decryption, registration of the view),
// searching it with rectangles only, and closing it with its counters. Each view is closed by
// a task when its lease ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/broker_state.hpp"
#include "platform/capture_exclusion.hpp"
#include "platform/credential_store.hpp"
#include "vantrope/seal-view/search.hpp"
#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"
#include "viewer/view_sessions.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNotWholeDocument =
    "이 문서는 전체 봉인 형식이 아닙니다. 발신자가 최신 앱으로 다시 봉인해야 합니다.";
inline constexpr std::string_view kRestoreTamperedPrefix = "무결성 불일치(TAMPERED) — 복원 실패: ";
inline constexpr std::string_view kRestoreFailedDetail = "전체문서 복원 실패: ";
inline constexpr std::string_view kHumanViewPurpose = "human_view";
inline constexpr std::string_view kSessionIdPrefix = "sess";
inline constexpr std::int64_t kDefaultViewSeconds = 300;
// The server's answer (409) to a close of a session it has closed already: to a close sent
// again after an answer was lost, it means that the first close was taken.
inline constexpr std::string_view kSessionClosedAnswer = "이미 닫힌 세션";

// The lease's expiry when it is RFC 3339 text with "T" or "t" between date and time, else now
// plus 300 seconds.
UtcTime expiry_or_five_minutes(const std::optional<UtcTime>& expiry);
std::optional<UtcTime> strict_rfc3339(std::string_view text);

// {page, left, top, width, height} per hit; each fraction the double of the same value, null
// when not finite.
nlohmann::json hits_to_json(const std::vector<view::SearchHit>& hits);

// The first 16 hexadecimal digits of the SHA-256 of the query without white space at its ends.
std::string query_fingerprint(std::string_view query);

// Runs each scheduled action once its time has come, on one thread of its own. Actions still
// waiting when it is destroyed are dropped, as they are when the process ends.
class ExpiryTasks {
 public:
  ExpiryTasks() = default;
  ExpiryTasks(const ExpiryTasks&) = delete;
  ExpiryTasks& operator=(const ExpiryTasks&) = delete;
  ~ExpiryTasks();

  void schedule(std::chrono::steady_clock::duration delay, std::function<void()> action);
  std::size_t pending() const;

 private:
  void run();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

class SecureViewer {
 public:
  SecureViewer(const BrokerSlot& slot, CredentialAccess credentials, ViewSessionRegistry& registry)
      : slot_(slot), credentials_(std::move(credentials)), registry_(registry) {}
  // The slot is kept by reference: a temporary one would be gone before its first use.
  SecureViewer(const BrokerSlot&& slot, CredentialAccess credentials,
               ViewSessionRegistry& registry) = delete;

  // SecureViewInfo, or the text of the first failure. `window` is the calling window, none when
  // the shell cannot name one.
  Result<nlohmann::json> open_secure_view(std::string_view document_id,
                                          const CallingWindow* window) const;
  // {hits, pages, total, capped}; the server learns the query's fingerprint only.
  Result<nlohmann::json> search_secure_view(std::string_view view_token,
                                            std::string_view query) const;
  // {ok, document_id, pages_viewed, page_count, searches} or {ok, already_closed}.
  nlohmann::json close_secure_view(std::string_view view_token, const CallingWindow* window) const;
  // What the expiry task does when the lease ends: removes the view and reports its counters,
  // or sends an empty close when it was closed already.
  void close_secure_view_at_expiry(std::string_view view_token, std::string_view session_id) const;
  // For the process's end: takes every open view out of the registry, and the views closed
  // whose report failed, each to be reported closed with report_closed.
  std::vector<ViewCounters> take_all_views() const;
  // What the close of a view reports: its counters to the server, then active-sessions.json
  // forgets its session. When the server does not take the close, the session stays listed and
  // the registry keeps the counters for another try; the answer is whether it took it. A server
  // that has the session closed already took an earlier close.
  bool report_closed(const ViewCounters& counters) const;

  std::size_t pending_expiries() const { return tasks_.pending(); }

 private:
  const BrokerSlot& slot_;
  CredentialAccess credentials_;
  ViewSessionRegistry& registry_;
  mutable ExpiryTasks tasks_;
};

// The commands on the process's broker state, credential store and view registry.
Result<nlohmann::json> open_secure_view(std::string_view document_id, const CallingWindow* window);
Result<nlohmann::json> search_secure_view(std::string_view view_token, std::string_view query);
nlohmann::json close_secure_view(std::string_view view_token, const CallingWindow* window);

}  // namespace vantrope::desktop
