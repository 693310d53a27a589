// Device records, pending key destructions and the server configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrope/policy-server/records_json.hpp"

namespace vantrope::policy {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

// The role of a stored device record that names none.
std::string default_role();

struct DeviceRec {
  std::string device_id;
  std::string device_name;
  std::string device_secret;
  std::string role = std::string(kRoleAdmin);
  UtcTime registered_at;

  bool operator==(const DeviceRec&) const = default;
};

struct PendingDestroy {
  std::string document_id;
  std::string requested_by;
  std::vector<std::string> approvals;  // in order of approval, the requester first
  std::uint32_t required = 1;
  UtcTime requested_at;

  bool operator==(const PendingDestroy&) const = default;
};

struct ServerConfig {
  std::uint32_t destroy_approvals_required = 1;  // 0 counts as 1 where it is used
  bool require_signature = false;

  bool operator==(const ServerConfig&) const = default;
};

// Store form.
OrderedJson device_to_json(const DeviceRec& device);
json::ReadResult<DeviceRec> read_device(const json::Node& node);
// The reading rules of the two records, for the readers of what holds them.
extern const json::RecordShape kDeviceShape;
extern const json::RecordShape kPendingDestroyShape;

OrderedJson pending_destroy_to_json(const PendingDestroy& pending);
json::ReadResult<PendingDestroy> read_pending_destroy(const json::Node& node);
// Answer form: approvals, document_id, requested_at, requested_by, required.
Json pending_destroy_to_value(const PendingDestroy& pending);

// The whole text of config.json; a field left out takes its default.
json::ReadResult<ServerConfig> read_server_config(std::string_view file_text);
// Both defaults when the text is missing or invalid.
ServerConfig server_config_or_defaults(const std::optional<std::string>& file_text);
// Answer form: destroy_approvals_required, require_signature.
Json server_config_to_value(const ServerConfig& config);

}  // namespace vantrope::policy
