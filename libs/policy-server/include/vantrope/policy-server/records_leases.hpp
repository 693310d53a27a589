// Leases, their signed bytes and the store's lease records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

inline constexpr std::string_view kPurposeHumanView = "human_view";
inline constexpr std::string_view kPurposeAiProcess = "ai_process";

struct Lease {
  std::string lease_id;
  std::string document_id;
  std::string device_id;
  std::string purpose;
  std::optional<std::string> ai_connector_id;
  std::vector<std::uint32_t> allowed_groups;
  UtcTime not_before;
  UtcTime expires_at;
  std::uint32_t max_sessions = 1;
  std::uint64_t policy_version = 1;
  std::string nonce;

  bool operator==(const Lease&) const = default;
};

struct LeaseRec {
  Lease lease;
  std::uint32_t used_sessions = 0;
  UtcTime issued_at;

  bool operator==(const LeaseRec&) const = default;
};

// The compact UTF-8 bytes that the server signs and sends as lease_bytes_b64.
std::string lease_to_json_bytes(const Lease& lease);
// Answer form, carried under "lease" in the lease answer.
Json lease_to_value(const Lease& lease);

// Store form.
OrderedJson lease_to_json(const Lease& lease);
json::ReadResult<Lease> read_lease(const json::Node& node);
OrderedJson lease_rec_to_json(const LeaseRec& rec);
json::ReadResult<LeaseRec> read_lease_rec(const json::Node& node);
// Its reading rules, for the reader of the store that holds it.
extern const json::RecordShape kLeaseRecShape;

}  // namespace vantrope::policy
