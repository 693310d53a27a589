/*
 * Reads, prepares and writes the settings record. Reading and writing share one field table, so a
 * new member of the struct is neither loaded nor saved until it has an entry there. save_settings
 * writes whatever record it is given; the rules for the token, the URL and remote_ai hold only if
 * normalize_settings ran before it.
 */
#include "settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include "settings/cloud_url.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/json_fields.hpp"

namespace vantrope::desktop {

namespace {

using json::field;
using json::Node;
using json::ReadResult;
using Ordered = nlohmann::ordered_json;
constexpr auto kDefault = json::Presence::Default;

constexpr json::Field<RemoteAiSettings> kRemoteAiFields[] = {
    field<&RemoteAiSettings::enabled>("enabled", kDefault),
    field<&RemoteAiSettings::endpoint>("endpoint", kDefault),
    field<&RemoteAiSettings::api_key>("api_key", kDefault),
};
constexpr auto kRemoteAiSpecs = json::specs_of(kRemoteAiFields);
constexpr json::RecordShape kRemoteAiShape{"struct RemoteAiSettings", kRemoteAiSpecs};
// RecordCodec takes this table as a template argument below, so it must be a constant defined
// ahead of kAppSettingsFields.
constexpr json::Table<RemoteAiSettings> kRemoteAiTable{kRemoteAiShape, kRemoteAiFields};

constexpr json::Field<AppSettings> kAppSettingsFields[] = {
    field<&AppSettings::server_mode>("server_mode", kDefault),
    field<&AppSettings::remote_base_url>("remote_base_url", kDefault),
    field<&AppSettings::remote_enrollment_token>("remote_enrollment_token", kDefault),
    field<&AppSettings::remote_ai, json::RecordCodec<kRemoteAiTable>>("remote_ai", kDefault),
};
constexpr auto kAppSettingsSpecs = json::specs_of(kAppSettingsFields);
constexpr json::RecordShape kAppSettingsShape{"struct AppSettings", kAppSettingsSpecs};
constexpr json::Table<AppSettings> kAppSettingsTable{kAppSettingsShape, kAppSettingsFields};

}  // namespace

Ordered settings_json(const AppSettings& s) { return json::store_form(s, kAppSettingsTable); }

// Differs from a plain AppSettings, whose remote_base_url is empty. A config.json that reads well
// but lacks that field therefore loads with an empty URL, not with this one.
AppSettings default_settings() {
  AppSettings settings;
  settings.remote_base_url = std::string(cloud_base_url());
  return settings;
}

ReadResult<AppSettings> settings_from_node(const Node& node) {
  return json::read_table(node, kAppSettingsTable);
}

AppSettings load_settings(const std::filesystem::path& folder) {
  const auto text = read_file(folder / kSettingsFile);
  if (!text.ok()) return default_settings();
  const auto tree = json::parse_strict(*text);
  if (!tree.ok()) return default_settings();
  auto settings = settings_from_node(*tree);
  // One failure discards the whole record; fields that could be read are not kept.
  if (!settings.ok()) return default_settings();
  return std::move(settings).value();
}

Result<AppSettings> normalize_settings(AppSettings wanted, const AppSettings& stored,
                                       std::string_view cloud_url) {
  wanted.remote_ai = RemoteAiSettings{};
  // Only the exact mask keeps the stored token. An empty text is not the mask, so it replaces the
  // token and clears it.
  if (wanted.remote_enrollment_token == kMaskedSecret)
    wanted.remote_enrollment_token = stored.remote_enrollment_token;
  if (wanted.server_mode == kRemoteMode) {
    // The slashes are trimmed from a view for the comparison alone; the returned record keeps the
    // URL as it was given. cloud_url is not trimmed, so it must come without a trailing slash to
    // match.
    std::string_view url = wanted.remote_base_url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url != cloud_url) return err(std::string(kRemoteUrlRequired));
  }
  return wanted;
}

std::string settings_to_pretty_json(const AppSettings& settings) {
  // Texts read from JSON are valid UTF-8; a record built otherwise gets U+FFFD for a bad byte
  // rather than a failed save.
  return settings_json(settings).dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Result<void> save_settings(const std::filesystem::path& folder, const AppSettings& settings) {
  // The folder must exist before the file can be written into it, and a failure here ends the save
  // with config.json untouched.
  VX_TRY(create_private_dirs(folder));
  return write_file_atomic(folder / kSettingsFile, settings_to_pretty_json(settings), 0600);
}

}  // namespace vantrope::desktop
