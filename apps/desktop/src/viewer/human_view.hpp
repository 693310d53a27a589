// The human view: a document whose policy allows a native copy, shown as a watermarked
// read-only copy in its own application under a verified lease and a server session whose
// controls declare the copy and its clipboard guard. The view ends when the page closes it or
// when its lease ends; either way its session folder is removed once no program holds a file
// of it open, retried at a fixed interval for a bounded number of attempts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker/broker_state.hpp"
#include "platform/credential_store.hpp"
#include "registry/local_doc.hpp"
#include "vantrope/support/result.hpp"
#include "viewer/human_view_copy.hpp"
#include "viewer/secure_view.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNativeEditRefused =
    "이 문서는 보안 뷰어에서만 열 수 있습니다. 원본 앱 편집은 정책에서 허용되지 않았습니다.";
inline constexpr std::string_view kWholeDocumentOpened =
    "전체 문서가 인증된 기본 문서 앱에서 읽기 전용으로 열렸습니다.";
inline constexpr std::string_view kAtomRestoreDetail = "사람 열람 중 의미 복원 실패 [";
inline constexpr std::string_view kAtomRestoreTampered =
    "무결성 불일치(TAMPERED) — 의미 복원 실패 [";
inline constexpr std::string_view kOriginalRestoreTampered =
    "무결성 불일치(TAMPERED) — 전체문서 복원 실패: ";
// A session id that is not of the form views are given would name another request path.
inline constexpr std::string_view kBadSessionId = "세션 ID가 올바르지 않습니다";

struct HumanViewOptions {
  NativeCopyPrograms programs;
  // The clean-up of a finished view: tried at once, then after each interval.
  std::chrono::milliseconds retry_interval{10'000};
  int max_attempts = 540;
};

// Whether `id` has the form of random_id("sess"): "sess_" and 16 lower-case hexadecimal digits.
bool is_session_id(std::string_view id);

class HumanViewer {
 public:
  HumanViewer(const BrokerSlot& slot, CredentialAccess credentials, HumanViewOptions options = {})
      : slot_(slot), credentials_(std::move(credentials)), options_(std::move(options)) {}
  // The slot is kept by reference: a temporary one would be gone before its first use.
  HumanViewer(const BrokerSlot&& slot, CredentialAccess credentials,
              HumanViewOptions options = {}) = delete;

  // HumanViewInfo, or the text of the first failure.
  Result<nlohmann::json> open_human_view(std::string_view document_id) const;
  // The server's answer to the close request, or its text; the local clean-up runs either way.
  Result<nlohmann::json> close_session(std::string_view session_id) const;

  // The integrity check of a registry entry with the state's organisation secret.
  Result<std::vector<std::string>> verify_local_document(const LocalDoc& entry) const;
  // Tries to remove the view's copy and folder; true when nothing is left to wait for.
  bool view_session_finished(std::string_view session_id) const;
  // Retries view_session_finished until it succeeds or the attempts are spent.
  void watch_human_view(std::string_view session_id) const;
  // The lease's end: the close request, then the clean-up.
  void close_human_view_at_lease_end(std::string_view session_id) const;
  // For the process's end: the close request, then one attempt at the clean-up, which also
  // ends the copy's clipboard guard; nothing is retried.
  void close_at_exit(std::string_view session_id) const;

  // Scheduled lease ends and clean-up attempts not yet run.
  std::size_t pending_tasks() const { return tasks_.pending(); }

 private:
  void attempt_cleanup(std::string session_id, int attempt) const;

  const BrokerSlot& slot_;
  CredentialAccess credentials_;
  HumanViewOptions options_;
  mutable ExpiryTasks tasks_;
};

// The commands on the process's broker state and credential store.
Result<nlohmann::json> open_human_view(std::string_view document_id);
Result<nlohmann::json> close_session(std::string_view session_id);

}  // namespace vantrope::desktop
