// Document records and their policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

// The eight document states, compared byte for byte.
namespace doc_state {
inline constexpr std::string_view kLocked = "LOCKED";
inline constexpr std::string_view kSealed = "SEALED";
inline constexpr std::string_view kOpenHuman = "OPEN_HUMAN";
inline constexpr std::string_view kOpenAi = "OPEN_AI";
inline constexpr std::string_view kConsumed = "CONSUMED";
inline constexpr std::string_view kTampered = "TAMPERED";
inline constexpr std::string_view kRevoked = "REVOKED";
inline constexpr std::string_view kDestroyedKey = "DESTROYED_KEY";
}  // namespace doc_state

struct Policy {
  bool human_view_allowed = false;
  bool ai_allowed = false;
  std::string post_ai_state;
  std::int64_t lease_seconds = 0;
  bool progressive_disclosure = false;
  bool native_edit_allowed = false;  // false when absent
  bool capture_guard = false;        // false when absent

  bool operator==(const Policy&) const = default;
};

struct DocRec {
  std::string document_id;
  std::string label;
  std::string sealed_document_digest;
  std::string state;
  Policy policy;
  std::uint64_t policy_version = 1;
  std::optional<std::string> k_policy_b64;  // gone once the key share is destroyed
  std::vector<std::uint32_t> groups;
  std::string owner_device;
  UtcTime registered_at;

  bool operator==(const DocRec&) const = default;
};

// The reading rules of a policy, shared with the request-body reader.
extern const json::RecordShape kPolicyShape;

// Store form.
OrderedJson policy_to_json(const Policy& policy);
json::ReadResult<Policy> read_policy(const json::Node& node);
// Answer form: ai_allowed, capture_guard, human_view_allowed, lease_seconds,
// native_edit_allowed, post_ai_state, progressive_disclosure.
Json policy_to_value(const Policy& policy);

OrderedJson doc_to_json(const DocRec& doc);
json::ReadResult<DocRec> read_doc(const json::Node& node);
// Its reading rules, for the reader of the store that holds it.
extern const json::RecordShape kDocShape;

}  // namespace vantrope::policy
