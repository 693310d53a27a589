// Request bodies and the audit query come from any local program. Feeds arbitrary bytes to the
// body reader of each route and to the query reader. The first byte picks the reader (its low
// four bits, modulo 10: the nine bodies, then the audit query) and whether the input begins
// with a Content-Type value ended by a line feed (bit 4); the rest is the body or query.
// The readers may not crash, hang or run out of memory, and:
// - a refusal has one of the statuses and message beginnings that clients are told of;
// - the whole reader answers as the text reader does once the content type names JSON, and
//   415 otherwise;
// - a body read, written back as JSON, reads as the same body (every field lands in its own
//   member); a query read, written back, reads as the same query;
// - the search route's reader, which keeps only the pages that a line records, accepts and
//   refuses exactly the bodies that the body reader does, with the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "bodies.hpp"
#include "vantrope/policy-server/audit.hpp"

namespace {

namespace policy = vantrope::policy;
using Ordered = nlohmann::ordered_json;

void check(bool holds) {
  if (!holds) std::abort();
}

bool starts(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

void check_rejection(const policy::Rejection& r) {
  switch (r.status) {
    case 400:
      check(starts(r.message, "Failed to parse the request body as JSON: ") ||
            starts(r.message, "Failed to buffer the request body: "));
      return;
    case 413:
      check(r.message == "Failed to buffer the request body: length limit exceeded");
      return;
    case 415:
      check(r.message == "Expected request with `Content-Type: application/json`");
      return;
    case 422:
      check(starts(r.message, "Failed to deserialize the JSON body into the target type: "));
      return;
    default:
      std::abort();
  }
}

Ordered optional_text(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

// Each body as a client writes it, fields in declared order.
Ordered to_json(const policy::RegisterDeviceReq& r) { return {{"device_name", r.device_name}}; }
Ordered to_json(const policy::RegisterDocReq& r) {
  return {{"document_id", r.document_id},
          {"label", r.label},
          {"sealed_document_digest", r.sealed_document_digest},
          {"k_policy_b64", r.k_policy_b64},
          {"groups", r.groups},
          {"policy", policy::policy_to_json(r.policy)}};
}
Ordered to_json(const policy::LeaseReq& r) {
  return {{"purpose", r.purpose}, {"connector_id", optional_text(r.connector_id)}};
}
Ordered to_json(const policy::OpenSessionReq& r) {
  return {{"lease_id", r.lease_id}, {"purpose", r.purpose}};
}
Ordered to_json(const policy::CheckpointReq& r) {
  return {{"lease_id", r.lease_id}, {"group", r.group}, {"checkpoint", r.checkpoint}};
}
Ordered to_json(const policy::CompleteReq& r) {
  return {{"lease_id", r.lease_id},
          {"connector_id", r.connector_id},
          {"model_identity", r.model_identity},
          {"atom_groups_delivered", r.atom_groups_delivered},
          {"input_commitment", r.input_commitment},
          {"output_commitment", r.output_commitment},
          {"fingerprint", r.fingerprint}};
}
Ordered to_json(const policy::DestroyReq& r) { return {{"confirmation", r.confirmation}}; }
Ordered to_json(const policy::TamperReq& r) { return {{"detail", r.detail}}; }
Ordered to_json(const policy::SearchAuditReq& r) {
  return {{"query_fp", r.query_fp}, {"query", r.query}, {"hits", r.hits}, {"pages", r.pages}};
}

// The search route's reader against the body reader's answer to the same text.
void check_search_reader(std::string_view body,
                         const policy::BodyResult<policy::SearchAuditReq>& text) {
  const auto bounded = policy::parse_search_body(body);
  if (!text.ok()) {
    check(!bounded.ok() && bounded.error() == text.error());
    return;
  }
  check(bounded.ok());
  policy::SearchPages pages;
  for (const std::uint32_t page : text->pages) pages.add(page);
  policy::SearchAuditReq expected = *text;
  expected.pages = pages.pages();
  check(*bounded == expected);
}

template <class T>
void check_body(std::optional<std::string_view> content_type, std::string_view body) {
  const auto text = policy::parse_body<T>(body);
  if constexpr (std::is_same_v<T, policy::SearchAuditReq>) check_search_reader(body, text);
  if (content_type) {
    const auto whole = policy::read_body<T>(content_type, body);
    if (!policy::is_json_content_type(*content_type)) {
      check(!whole.ok() && whole.error().status == 415);
    } else if (text.ok()) {
      check(whole.ok() && *whole == *text);
    } else {
      check(!whole.ok() && whole.error() == text.error());
    }
  }
  if (!text.ok()) {
    check_rejection(text.error());
    return;
  }
  const auto again = policy::parse_body<T>(to_json(*text).dump());
  check(again.ok() && *again == *text);
}

// A query value written as URL-encoded form data: every byte but the unreserved ones escaped.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void check_query(std::string_view query) {
  const auto read = policy::read_audit_query(query);
  if (!read.ok()) {
    check(read.error().status == 400 &&
          read.error().message ==
              "Failed to deserialize query string: duplicate field `document_id`");
    return;
  }
  const std::string again =
      read->document_id ? "document_id=" + form_encode(*read->document_id) : std::string("x=1");
  const auto reread = policy::read_audit_query(again);
  check(reread.ok() && *reread == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned which = (data[0] & 15) % 10;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string_view> content_type;
  if ((data[0] & 16) != 0) {
    const std::size_t end = rest.find('\n');
    content_type = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  switch (which) {
    case 0:
      check_body<policy::RegisterDeviceReq>(content_type, rest);
      break;
    case 1:
      check_body<policy::RegisterDocReq>(content_type, rest);
      break;
    case 2:
      check_body<policy::LeaseReq>(content_type, rest);
      break;
    case 3:
      check_body<policy::OpenSessionReq>(content_type, rest);
      break;
    case 4:
      check_body<policy::CheckpointReq>(content_type, rest);
      break;
    case 5:
      check_body<policy::CompleteReq>(content_type, rest);
      break;
    case 6:
      check_body<policy::DestroyReq>(content_type, rest);
      break;
    case 7:
      check_body<policy::TamperReq>(content_type, rest);
      break;
    case 8:
      check_body<policy::SearchAuditReq>(content_type, rest);
      break;
    default:
      check_query(rest);
      break;
  }
  return 0;
}
