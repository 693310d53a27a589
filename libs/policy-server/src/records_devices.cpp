/*
 * Converts device, pending-destroy and server-config records to and from JSON by means of constant
 * field tables. For each record a field list gives the specs, the specs give a shape, and shape
 * and fields together form the table that the functions at the end pass to the shared json
 * helpers. Each step uses the constants before it, so the order of definitions matters. Reading
 * and writing share one table, so a renamed key changes both directions at once.
 */
#include "vantrope/policy-server/records_devices.hpp"

#include "vantrope/support/json_fields.hpp"

namespace vantrope::policy {
namespace {

using json::field;
using json::Presence;

// A device registered before roles existed is an administrator.
constexpr json::Field<DeviceRec> kDeviceFields[] = {
    field<&DeviceRec::device_id>("device_id"),
    field<&DeviceRec::device_name>("device_name"),
    field<&DeviceRec::device_secret>("device_secret"),
    field<&DeviceRec::role>("role", Presence::Default),
    field<&DeviceRec::registered_at>("registered_at"),
};
constexpr auto kDeviceSpecs = json::specs_of(kDeviceFields);

constexpr json::Field<PendingDestroy> kPendingFields[] = {
    field<&PendingDestroy::document_id>("document_id"),
    field<&PendingDestroy::requested_by>("requested_by"),
    field<&PendingDestroy::approvals>("approvals"),
    field<&PendingDestroy::required>("required"),
    field<&PendingDestroy::requested_at>("requested_at"),
};
constexpr auto kPendingSpecs = json::specs_of(kPendingFields);

// Both rows are marked Presence::Default, so a config may name just one setting. A new member of
// ServerConfig needs a row here before the reader or the answer can carry it.
constexpr json::Field<ServerConfig> kConfigFields[] = {
    field<&ServerConfig::destroy_approvals_required>("destroy_approvals_required",
                                                     Presence::Default),
    field<&ServerConfig::require_signature>("require_signature", Presence::Default),
};
constexpr auto kConfigSpecs = json::specs_of(kConfigFields);
constexpr json::RecordShape kConfigShape{"struct ServerConfig", kConfigSpecs};
constexpr json::Table<ServerConfig> kConfigTable{kConfigShape, kConfigFields};
constexpr json::Rule kConfig = json::rules::record(kConfigShape);

}  // namespace

// These two shapes sit outside the unnamed namespace, unlike kConfigShape, which is used only
// here; the namespace then reopens for the tables built on them.
constexpr json::RecordShape kDeviceShape{"struct DeviceRec", kDeviceSpecs};
constexpr json::RecordShape kPendingDestroyShape{"struct PendingDestroy", kPendingSpecs};

namespace {
constexpr json::Table<DeviceRec> kDeviceTable{kDeviceShape, kDeviceFields};
constexpr json::Table<PendingDestroy> kPendingTable{kPendingDestroyShape, kPendingFields};
}  // namespace

std::string default_role() { return std::string(kRoleAdmin); }

// The table includes device_secret, so handle the result as secret. Devices have no answer_form
// function here, unlike pending destroys and the config.
OrderedJson device_to_json(const DeviceRec& device) {
  return json::store_form(device, kDeviceTable);
}

json::ReadResult<DeviceRec> read_device(const json::Node& node) {
  return json::read_table(node, kDeviceTable);
}

OrderedJson pending_destroy_to_json(const PendingDestroy& pending) {
  return json::store_form(pending, kPendingTable);
}

json::ReadResult<PendingDestroy> read_pending_destroy(const json::Node& node) {
  return json::read_table(node, kPendingTable);
}

Json pending_destroy_to_value(const PendingDestroy& pending) {
  return json::answer_form(pending, kPendingTable);
}

json::ReadResult<ServerConfig> read_server_config(std::string_view file_text) {
  // The text is first parsed under the kConfig rule, and the resulting root node is then read
  // through the table built on the same shape.
  VX_TRY_ASSIGN(root, parse_file_text(file_text, kConfig));
  return json::read_table(root, kConfigTable);
}

// Never reports an error: no file and a file that fails to read both give a default ServerConfig.
// Call read_server_config where the error matters.
ServerConfig server_config_or_defaults(const std::optional<std::string>& file_text) {
  if (!file_text) return {};
  auto config = read_server_config(*file_text);
  return config ? config.value() : ServerConfig{};
}

Json server_config_to_value(const ServerConfig& config) {
  return json::answer_form(config, kConfigTable);
}

}  // namespace vantrope::policy
