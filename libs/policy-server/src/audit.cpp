/*
 * Turns audit events into log lines and JSON values, reads lines back, and builds the detail texts
 * that events carry. An event goes out through audit_line and returns through read_audit_line,
 * which checks it against the record shape declared here, so writer and shape must change
 * together. The detail builders are plain concatenation and share the session prefix. The query
 * reader stands apart: it takes the document filter out of a URL query and refuses a repeated one.
 */
#include "vantrope/policy-server/audit.hpp"

#include "vantrope/support/bytes.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

// The order counts: read_audit_line picks the fields by position, f[0] for "at" through f[4] for
// "detail".
constexpr FieldSpec kEventFields[] = {
    {"at", Presence::Required, json::rules::time},
    {"event", Presence::Required, json::rules::text},
    {"document_id", Presence::Optional, json::rules::text},
    {"device_id", Presence::Optional, json::rules::text},
    {"detail", Presence::Required, json::rules::text},
};
constexpr json::RecordShape kEventShape{"struct AuditEvent", kEventFields};
constexpr json::Rule kEvent = json::rules::record(kEventShape);

// An upper bound: detail_ai_checkpoint keeps fewer bytes when a character straddles the cut.
constexpr std::size_t kCheckpointPrefixBytes = 16;
constexpr std::string_view kQueryRejection =
    "Failed to deserialize query string: duplicate field `document_id`";

// One name or value of URL-encoded form data: "+" is a blank, a "%" without two hexadecimal
// digits stays as written, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) { return utf8::lossy(percent_decode(s, true)); }

}  // namespace

// The key order is relied on elsewhere: audit_filing matches these keys in this sequence and falls
// back to a full parse when they differ. NewestEvents also measures its byte budget by the length
// of this line, line feed included.
std::string audit_line(const AuditEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["at"] = time_text(e.at);
  j["event"] = e.event;
  j["document_id"] = optional_text_json(e.document_id);
  j["device_id"] = optional_text_json(e.device_id);
  j["detail"] = e.detail;
  return to_compact(j) + "\n";
}

Json audit_event_to_value(const AuditEvent& e) {
  Json j = Json::object();
  j["at"] = time_text(e.at);
  j["detail"] = e.detail;
  // A missing id stays in the object as null, so the key is present either way.
  j["device_id"] = e.device_id ? Json(*e.device_id) : Json(nullptr);
  j["document_id"] = e.document_id ? Json(*e.document_id) : Json(nullptr);
  j["event"] = e.event;
  return j;
}

json::ReadResult<AuditEvent> read_audit_line(std::string_view line) {
  VX_TRY_ASSIGN(root, parse_file_text(line, kEvent));
  VX_TRY_ASSIGN(f, json::read_record(root, kEventShape));
  VX_TRY_ASSIGN(at, json::as_time(*f[0], "at"));
  VX_TRY_ASSIGN(event, json::as_text(*f[1], "event"));
  VX_TRY_ASSIGN(document_id, as_optional_text(f[2], "document_id"));
  VX_TRY_ASSIGN(device_id, as_optional_text(f[3], "device_id"));
  VX_TRY_ASSIGN(detail, json::as_text(*f[4], "detail"));
  return AuditEvent{at, std::move(event), std::move(document_id), std::move(device_id),
                    std::move(detail)};
}

// 3 and 7 give "[3, 7]"; an empty span gives "[]".
std::string detail_number_list(std::span<const std::uint32_t> numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

std::string detail_time(UtcTime t) {
  // The time text with a blank for "T" and " UTC" for "Z".
  std::string text = time_text(t);
  text.pop_back();
  const auto tee = text.find('T');
  if (tee != std::string::npos) text[tee] = ' ';
  return text + " UTC";
}

std::string detail_lease_issued(std::string_view lease_id, std::string_view purpose,
                                UtcTime expires_at) {
  std::string out = "lease=";
  out += lease_id;
  out += " purpose=";
  out += purpose;
  out += " expires=";
  out += detail_time(expires_at);
  return out;
}

// The counts are written as given, so 2 of 3 ends in "2/3" and nothing is capped at the quorum.
std::string detail_key_destroy_approval(std::uint64_t approvals, std::uint64_t quorum) {
  return "다중 승인 진행 " + std::to_string(approvals) + "/" + std::to_string(quorum);
}

std::string detail_session(std::string_view session_id) {
  return "session=" + std::string(session_id);
}

std::string detail_viewer_search(std::string_view session_id, std::string_view query_fp,
                                 std::uint64_t hits, std::span<const std::uint32_t> pages) {
  std::string out = detail_session(session_id);
  out += " query_fp=";
  out += query_fp;
  out += " hits=" + std::to_string(hits);
  out += " pages=" + detail_number_list(pages);
  return out;
}

std::string detail_ai_checkpoint(std::string_view session_id, std::uint32_t group,
                                 std::string_view checkpoint) {
  // Stepping back keeps the prefix valid UTF-8. If a three-byte character fills bytes 14 to 16,
  // the cut moves from 16 to 14 and drops it whole.
  std::size_t cut = std::min(checkpoint.size(), kCheckpointPrefixBytes);
  while (cut > 0 && !utf8::is_char_boundary(checkpoint, cut)) --cut;
  std::string out = detail_session(session_id);
  out += " group=" + std::to_string(group);
  out += " checkpoint=";
  out += checkpoint.substr(0, cut);
  return out;
}

std::string detail_ai_completed(std::string_view session_id, std::string_view connector_id,
                                std::span<const std::uint32_t> groups,
                                std::string_view resulting_state) {
  std::string out = detail_session(session_id);
  out += " connector=";
  out += connector_id;
  out += " groups=" + detail_number_list(groups);
  out += " \u2192 ";
  out += resulting_state;
  return out;
}

BodyResult<AuditQuery> read_audit_query(std::string_view query) {
  AuditQuery q;
  std::size_t start = 0;
  // An empty query or a trailing "&" yields one empty pair, which is skipped; start then passes
  // size and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Decoding comes before the comparison, so "document%5Fid" counts as the same key. Without
    // "=", the whole pair is the name.
    const std::string key = form_decode(pair.substr(0, eq));
    if (key != "document_id") continue;
    // A second occurrence is refused even when both values are equal.
    if (q.document_id) return err(Rejection{400, std::string(kQueryRejection)});
    // A bare "document_id" sets an empty string, which is still a filter, unlike an absent key.
    // Only the first "=" splits, so later ones stay in the value.
    q.document_id = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return q;
}

}  // namespace vantrope::policy
