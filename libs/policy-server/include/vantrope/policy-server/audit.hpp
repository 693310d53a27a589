// Audit events: the line of audit.jsonl, its answer value, the composed details, and the
// query of the audit route.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrope/policy-server/body_reader.hpp"
#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

namespace audit_event {
inline constexpr std::string_view kDeviceRegistered = "device_registered";
inline constexpr std::string_view kDocumentRegistered = "document_registered";
inline constexpr std::string_view kLeaseIssuedHuman = "lease_issued_human";
inline constexpr std::string_view kFuseLocked = "fuse_locked";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kTamperReported = "tamper_reported";
inline constexpr std::string_view kKeyDestroyApproval = "key_destroy_approval";
inline constexpr std::string_view kKeyDestroyed = "key_destroyed";
inline constexpr std::string_view kHumanViewOpened = "human_view_opened";
inline constexpr std::string_view kHumanViewClosed = "human_view_closed";
inline constexpr std::string_view kAiSessionAborted = "ai_session_aborted";
inline constexpr std::string_view kViewerSearch = "viewer_search";
inline constexpr std::string_view kAiCheckpoint = "ai_checkpoint";
inline constexpr std::string_view kAiCompleted = "ai_completed";
}  // namespace audit_event

// Fixed details.
inline constexpr std::string_view kDetailDocumentRegistered = "LOCKED_AT_REST";
inline constexpr std::string_view kDetailFuseLocked = "의미 퓨즈 작동: 새 의미 복원 금지";
inline constexpr std::string_view kDetailRevoked = "관리자 철회: 모든 새 허가 중단";
inline constexpr std::string_view kDetailKeyDestroyed = "서버 키 조각 영구 폐기 — 복구 불가";

struct AuditEvent {
  UtcTime at;
  std::string event;
  std::optional<std::string> document_id;
  std::optional<std::string> device_id;
  std::string detail;

  bool operator==(const AuditEvent&) const = default;
};

// One line of audit.jsonl: the compact record and a line feed.
std::string audit_line(const AuditEvent& event);
// Answer form: at, detail, device_id, document_id, event.
Json audit_event_to_value(const AuditEvent& event);
// One line's text (without or with its line feed), object or five-element array form.
json::ReadResult<AuditEvent> read_audit_line(std::string_view line);

// Forms inside a detail.
std::string detail_number_list(std::span<const std::uint32_t> numbers);  // "[3, 1, 4]"
std::string detail_time(UtcTime t);  // "2026-03-02 09:20:04.123456700 UTC"

// Composed details.
std::string detail_lease_issued(std::string_view lease_id, std::string_view purpose,
                                UtcTime expires_at);
std::string detail_key_destroy_approval(std::uint64_t approvals, std::uint64_t quorum);
// human_view_opened, human_view_closed, ai_session_aborted.
std::string detail_session(std::string_view session_id);
std::string detail_viewer_search(std::string_view session_id, std::string_view query_fp,
                                 std::uint64_t hits, std::span<const std::uint32_t> pages);
// Keeps at most the first 16 bytes of the checkpoint, never half a character.
std::string detail_ai_checkpoint(std::string_view session_id, std::uint32_t group,
                                 std::string_view checkpoint);
std::string detail_ai_completed(std::string_view session_id, std::string_view connector_id,
                                std::span<const std::uint32_t> groups,
                                std::string_view resulting_state);

struct AuditQuery {
  std::optional<std::string> document_id;
  bool operator==(const AuditQuery&) const = default;
};

// The query string (without "?"; empty when there is none) as URL-encoded form data.
// A repeated document_id is a 400 rejection.
BodyResult<AuditQuery> read_audit_query(std::string_view query);

}  // namespace vantrope::policy
