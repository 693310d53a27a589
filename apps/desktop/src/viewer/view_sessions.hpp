// The open secure views, in memory only: each holds the decrypted PDF rendition with the page
// engine's open document over it, its two watermark texts, its page geometry, the lines of a
// composed rendition and its counters, and is reached by its view token. One mutex guards the
// table and is held for a whole render or search (the page engine's own lock is taken inside
// it), which also keeps each open document to one user at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/seal-view/compose.hpp"
#include "vantrope/seal-view/engine.hpp"
#include "vantrope/seal-view/search.hpp"
#include "vantrope/support/bytes.hpp"
#include "vantrope/support/result.hpp"
#include "vantrope/support/time.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNotViewable =
    "이 문서는 아직 보안 뷰어로 열 수 없습니다. 발신자가 최신 앱으로 다시 봉인하면(발신자측 PDF "
    "변환) 뷰어에서 열립니다.";
inline constexpr std::string_view kPageCountOutOfRange = "지원 범위를 벗어난 페이지 수입니다: ";
inline constexpr std::string_view kNoViewSession = "열람 세션이 없습니다";
inline constexpr std::string_view kViewExpired = "열람 허가가 만료되었습니다";
inline constexpr std::string_view kNoSuchPage = "존재하지 않는 페이지입니다";
inline constexpr std::string_view kRegistryPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::uint16_t kMaxViewPages = 2000;
inline constexpr std::size_t kViewTokenBytes = 24;

struct ViewSession {
  std::string document_id;
  std::string session_id;
  core::SecureBytes pdf;  // cleared over its whole capacity when released
  // Opened once over `pdf` at registration and closed before `pdf` is cleared.
  std::optional<view::LoadedDocument> document;
  std::string tile;
  std::string footer;
  std::vector<float> aspect_ratios;
  std::vector<std::uint16_t> viewed_pages;  // distinct, in the order first rendered
  std::vector<view::ComposedLine> lines;
  std::uint64_t searches = 0;
  UtcTime expires_at;
  std::uint16_t page_count = 0;
};

struct RegisteredView {
  std::string view_token;
  std::vector<float> aspect_ratios;
  UtcTime expires_at;
  std::uint16_t page_count = 0;
};

struct ViewHits {
  std::vector<view::SearchHit> hits;
  std::string session_id;
};

struct ViewCounters {
  std::string document_id;
  std::string session_id;
  std::uint64_t pages_viewed = 0;
  std::uint16_t page_count = 0;
  std::uint64_t searches = 0;
};

class ViewSessionRegistry {
 public:
  using Clock = std::function<UtcTime()>;
  explicit ViewSessionRegistry(Clock clock = &UtcTime::now) : clock_(std::move(clock)) {}

  // Takes `pdf` and `lines`; on failure the PDF is cleared and nothing is kept.
  Result<RegisteredView> register_view_session(std::string document_id, std::string session_id,
                                               core::SecureBytes pdf, std::string tile,
                                               std::string footer, UtcTime expires_at,
                                               std::vector<view::ComposedLine> lines);
  Result<Bytes> render_session_page(std::string_view view_token, std::uint16_t page,
                                    std::uint16_t width);
  Result<ViewHits> search_view_session(std::string_view view_token, std::string_view query);
  std::optional<ViewCounters> remove_view_session(std::string_view view_token);
  // Takes every view out, as remove_view_session does one, for the process's end.
  std::vector<ViewCounters> remove_all_view_sessions();

  // The counters of views taken out whose close the server did not take: their sessions are
  // still open there, to be reported at the lease's end or at the process's end.
  void keep_unreported(ViewCounters counters);
  std::optional<ViewCounters> take_unreported(std::string_view session_id);
  std::vector<ViewCounters> take_all_unreported();
  std::size_t unreported() const;

  // The number of open views.
  std::size_t size() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ViewSession> sessions_;
  std::vector<ViewCounters> unreported_;
  bool poisoned_ = false;
};

// The process's registry, made empty on first use.
ViewSessionRegistry& process_view_sessions();

}  // namespace vantrope::desktop
