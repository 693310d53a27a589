#include "vantrope/policy-server/records_devices.hpp"

namespace vantrope::policy {
namespace {

using json::FieldSpec;
using json::Presence;

namespace rules = json::rules;
constexpr auto kRequired = Presence::Required;

constexpr FieldSpec kDeviceFields[] = {
    {"device_id", kRequired, rules::text},     {"device_name", kRequired, rules::text},
    {"device_secret", kRequired, rules::text}, {"role", Presence::Default, rules::text},
    {"registered_at", kRequired, rules::time},
};

constexpr FieldSpec kPendingFields[] = {
    {"document_id", kRequired, rules::text},
    {"requested_by", kRequired, rules::text},
    {"approvals", kRequired, rules::list(rules::text)},
    {"required", kRequired, rules::u32},
    {"requested_at", kRequired, rules::time},
};

constexpr FieldSpec kConfigFields[] = {
    {"destroy_approvals_required", Presence::Default, rules::u32},
    {"require_signature", Presence::Default, rules::boolean},
};
constexpr json::RecordShape kConfigShape{"struct ServerConfig", kConfigFields};
constexpr json::Rule kConfig = rules::record(kConfigShape);

}  // namespace

constexpr json::RecordShape kDeviceShape{"struct DeviceRec", kDeviceFields};
constexpr json::RecordShape kPendingDestroyShape{"struct PendingDestroy", kPendingFields};

std::string default_role() { return std::string(kRoleAdmin); }

OrderedJson device_to_json(const DeviceRec& device) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = device.device_id;
  j["device_name"] = device.device_name;
  j["device_secret"] = device.device_secret;
  j["role"] = device.role;
  j["registered_at"] = time_text(device.registered_at);
  return j;
}

json::ReadResult<DeviceRec> read_device(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kDeviceShape));
  DeviceRec d;
  VX_TRY_ASSIGN(id, json::as_text(*f[0], "device_id"));
  VX_TRY_ASSIGN(name, json::as_text(*f[1], "device_name"));
  VX_TRY_ASSIGN(secret, json::as_text(*f[2], "device_secret"));
  d.device_id = std::move(id);
  d.device_name = std::move(name);
  d.device_secret = std::move(secret);
  if (f[3] != nullptr) {
    VX_TRY_ASSIGN(role, json::as_text(*f[3], "role"));
    d.role = std::move(role);
  } else {
    d.role = default_role();
  }
  VX_TRY_ASSIGN(at, json::as_time(*f[4], "registered_at"));
  d.registered_at = at;
  return d;
}

OrderedJson pending_destroy_to_json(const PendingDestroy& pending) {
  OrderedJson j = OrderedJson::object();
  j["document_id"] = pending.document_id;
  j["requested_by"] = pending.requested_by;
  j["approvals"] = pending.approvals;
  j["required"] = pending.required;
  j["requested_at"] = time_text(pending.requested_at);
  return j;
}

json::ReadResult<PendingDestroy> read_pending_destroy(const json::Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kPendingDestroyShape));
  PendingDestroy p;
  VX_TRY_ASSIGN(doc, json::as_text(*f[0], "document_id"));
  VX_TRY_ASSIGN(by, json::as_text(*f[1], "requested_by"));
  VX_TRY_ASSIGN(approvals, as_text_list(*f[2], "approvals"));
  VX_TRY_ASSIGN(required, json::as_u32(*f[3], "required"));
  VX_TRY_ASSIGN(at, json::as_time(*f[4], "requested_at"));
  p.document_id = std::move(doc);
  p.requested_by = std::move(by);
  p.approvals = std::move(approvals);
  p.required = required;
  p.requested_at = at;
  return p;
}

Json pending_destroy_to_value(const PendingDestroy& pending) {
  Json j = Json::object();
  j["approvals"] = pending.approvals;
  j["document_id"] = pending.document_id;
  j["requested_at"] = time_text(pending.requested_at);
  j["requested_by"] = pending.requested_by;
  j["required"] = pending.required;
  return j;
}

json::ReadResult<ServerConfig> read_server_config(std::string_view file_text) {
  VX_TRY_ASSIGN(root, parse_file_text(file_text, kConfig));
  VX_TRY_ASSIGN(f, json::read_record(root, kConfigShape));
  ServerConfig c;
  if (f[0] != nullptr) {
    VX_TRY_ASSIGN(n, json::as_u32(*f[0], "destroy_approvals_required"));
    c.destroy_approvals_required = n;
  }
  if (f[1] != nullptr) {
    VX_TRY_ASSIGN(b, json::as_bool(*f[1], "require_signature"));
    c.require_signature = b;
  }
  return c;
}

ServerConfig server_config_or_defaults(const std::optional<std::string>& file_text) {
  if (!file_text) return {};
  auto config = read_server_config(*file_text);
  return config ? config.value() : ServerConfig{};
}

Json server_config_to_value(const ServerConfig& config) {
  Json j = Json::object();
  j["destroy_approvals_required"] = config.destroy_approvals_required;
  j["require_signature"] = config.require_signature;
  return j;
}

}  // namespace vantrope::policy
