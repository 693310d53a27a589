// Who and where the broker is, and the settings file: bootstrap_info, get_settings and
// save_settings. Saving changes the file only; the running broker keeps what it was built with.
#include "commands/command_table.hpp"
#include "settings/app_settings.hpp"
#include "settings/cloud_url.hpp"

namespace vantrope::desktop {
namespace {

// The record with its secrets masked, keys in byte order as every answer has them.
nlohmann::json masked_settings_json(const AppSettings& settings) {
  // An unset secret stays empty, so the page can tell it from a set one. A set one becomes the
  // same mask whatever its length, so neither its text nor its size leaves the broker.
  const auto masked = [](const std::string& secret) {
    return secret.empty() ? std::string() : std::string(kMaskedSecret);
  };
  return nlohmann::json{
      {"remote_ai",
       {{"api_key", masked(settings.remote_ai.api_key)},
        {"enabled", settings.remote_ai.enabled},
        {"endpoint", settings.remote_ai.endpoint}}},
      {"remote_base_url", settings.remote_base_url},
      {"remote_enrollment_token", masked(settings.remote_enrollment_token)},
      {"server_mode", settings.server_mode},
  };
}

}  // namespace

void add_settings_commands(CommandTable& table) {
  // Only the pointer is taken here. Each handler asks the slot again when it runs, so the commands
  // can be registered before a state is installed.
  BrokerSlot* slot = table.context().slot;

  table.add("bootstrap_info",
            [slot](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(state, slot->get());
              VX_TRY_ASSIGN(workspace, current_workspace_id(*state));
              return nlohmann::json{{"ai_processing", "disabled"},
                                    {"base_url", state->base_url},
                                    {"data_dir", path_text(state->data_dir)},
                                    {"device_id", state->device_id},
                                    {"human_only", true},
                                    {"organization_id", workspace},
                                    {"server_pubkey_b64", state->server_pubkey_b64}};
            });

  table.add("get_settings",
            [slot](const CommandArguments&, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(state, slot->get());
              // The address is the one the running broker uses, while the settings are read afresh
              // from the file; after a save the two may differ until a restart.
              return nlohmann::json{
                  {"active_base_url", state->base_url},
                  {"settings", masked_settings_json(load_settings(state->data_dir))}};
            });

  table.add("save_settings",
            [slot](const CommandArguments& a, const CallingWindow*) -> Result<nlohmann::json> {
              VX_TRY_ASSIGN(wanted, a.settings("settings"));
              VX_TRY_ASSIGN(state, slot->get());
              // The page was sent masks in place of the secrets, so the stored record goes into
              // normalize_settings beside the wanted one. It has to be loaded before save_settings
              // replaces it.
              const AppSettings stored = load_settings(state->data_dir);
              VX_TRY_ASSIGN(prepared,
                            normalize_settings(std::move(wanted), stored, cloud_base_url()));
              VX_TRY(save_settings(state->data_dir, prepared));
              // The comparison gets the settings the broker runs with, not the file's previous
              // content: running with A and a file holding B, saving A again hands it A and A.
              return nlohmann::json{{"ok", true},
                                    {"restart_needed", restart_needed(state->settings, prepared)}};
            });
}

}  // namespace vantrope::desktop
