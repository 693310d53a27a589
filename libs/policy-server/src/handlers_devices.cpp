// Health, device registration and the organisation view.
#include "handlers.hpp"
#include "vantrope/policy-server/auth.hpp"

namespace vantrope::policy {

// Answers without authentication and without reading the store, so it takes no lock.
Response handle_health(AppState& state, const Request&) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["server_pubkey_b64"] = state.signing_key.public_key_b64();
  answer["time"] = time_text(UtcTime::now());
  return json_answer(answer);
}

Response handle_register_device(AppState& state, const Request&, const RegisterDeviceReq& body) {
  DeviceRec device;
  {
    StoreLock lock(state);
    // An empty device table makes the new device the admin; with one device already stored, the
    // next becomes a member. The test and the insert share one hold of the lock, or two first
    // registrations at once could both find the table empty and both become admins.
    device = new_device(*lock, body.device_name, lock->devices.empty() ? kRoleAdmin : kRoleMember);
    lock->devices.emplace(device.device_id, device);
    // The new device stands as the caller of its own audit line, which names no document. Its
    // secret is answered only once this save has succeeded.
    if (!lock.save({audit_record(audit_event::kDeviceRegistered, std::nullopt, device.device_id,
                                 body.device_name)}))
      return save_failed();
  }

  Json answer = Json::object();
  answer["device_id"] = device.device_id;
  answer["device_secret"] = device.device_secret;
  answer["role"] = device.role;
  answer["server_pubkey_b64"] = state.signing_key.public_key_b64();
  return json_answer(answer);
}

Response handle_org(AppState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller.ok()) return std::move(caller).error();

  Json answer = Json::object();
  answer["config"] = server_config_to_value(state.config);
  Json devices = Json::array();
  Json pending = Json::array();
  {
    // One hold covers both loops, so the devices and the pending destroys show the same moment. No
    // admin role is asked for here, and the summary leaves out device_secret.
    SavedStore store(state);
    for (const auto& [id, device] : store->devices) {
      Json summary = Json::object();
      summary["device_id"] = device.device_id;
      summary["device_name"] = device.device_name;
      summary["registered_at"] = time_text(device.registered_at);
      summary["role"] = device.role;
      devices.push_back(std::move(summary));
    }
    for (const auto& [id, destroy] : store->pending_destroys)
      pending.push_back(pending_destroy_to_value(destroy));
  }
  answer["devices"] = std::move(devices);
  answer["pending_destroys"] = std::move(pending);
  return json_answer(answer);
}

}  // namespace vantrope::policy
