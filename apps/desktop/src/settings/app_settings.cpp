#include "settings/app_settings.hpp"

#include <nlohmann/json.hpp>

#include "settings/cloud_url.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {

namespace {

using json::Node;
using json::ReadResult;
using Ordered = nlohmann::ordered_json;

const json::RecordShape kRemoteAiShape{"struct RemoteAiSettings", kRemoteAiFields};
const json::RecordShape kAppSettingsShape{"struct AppSettings", kAppSettingsFields};

// A Default field: absent keeps what the record already holds; null and other types fail.
ReadResult<void> read_text(const Node* node, std::string_view what, std::string& into) {
  if (node == nullptr) return {};
  VX_TRY_ASSIGN(text, json::as_text(*node, what));
  into = std::move(text);
  return {};
}

ReadResult<RemoteAiSettings> remote_ai_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kRemoteAiShape));
  RemoteAiSettings ai;
  if (f[0] != nullptr) {
    VX_TRY_ASSIGN(enabled, json::as_bool(*f[0], kRemoteAiFields[0].name));
    ai.enabled = enabled;
  }
  VX_TRY(read_text(f[1], kRemoteAiFields[1].name, ai.endpoint));
  VX_TRY(read_text(f[2], kRemoteAiFields[2].name, ai.api_key));
  return ai;
}

}  // namespace

Ordered settings_json(const AppSettings& s) {
  Ordered ai = Ordered::object();
  ai[kRemoteAiFields[0].name] = s.remote_ai.enabled;
  ai[kRemoteAiFields[1].name] = s.remote_ai.endpoint;
  ai[kRemoteAiFields[2].name] = s.remote_ai.api_key;
  Ordered out = Ordered::object();
  out[kAppSettingsFields[0].name] = s.server_mode;
  out[kAppSettingsFields[1].name] = s.remote_base_url;
  out[kAppSettingsFields[2].name] = s.remote_enrollment_token;
  out[kAppSettingsFields[3].name] = std::move(ai);
  return out;
}

AppSettings default_settings() {
  AppSettings settings;
  settings.remote_base_url = std::string(cloud_base_url());
  return settings;
}

ReadResult<AppSettings> settings_from_node(const Node& node) {
  VX_TRY_ASSIGN(f, json::read_record(node, kAppSettingsShape));
  AppSettings settings;
  VX_TRY(read_text(f[0], kAppSettingsFields[0].name, settings.server_mode));
  VX_TRY(read_text(f[1], kAppSettingsFields[1].name, settings.remote_base_url));
  VX_TRY(read_text(f[2], kAppSettingsFields[2].name, settings.remote_enrollment_token));
  if (f[3] != nullptr) {
    VX_TRY_ASSIGN(ai, remote_ai_from_node(*f[3]));
    settings.remote_ai = std::move(ai);
  }
  return settings;
}

AppSettings load_settings(const std::filesystem::path& folder) {
  const auto text = read_file(folder / kSettingsFile);
  if (!text.ok()) return default_settings();
  const auto tree = json::parse_strict(*text);
  if (!tree.ok()) return default_settings();
  auto settings = settings_from_node(*tree);
  if (!settings.ok()) return default_settings();
  return std::move(settings).value();
}

Result<AppSettings> normalize_settings(AppSettings wanted, const AppSettings& stored,
                                       std::string_view cloud_url) {
  wanted.remote_ai = RemoteAiSettings{};
  if (wanted.remote_enrollment_token == kMaskedSecret)
    wanted.remote_enrollment_token = stored.remote_enrollment_token;
  if (wanted.server_mode == kRemoteMode) {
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
  VX_TRY(create_private_dirs(folder));
  return write_file_atomic(folder / kSettingsFile, settings_to_pretty_json(settings), 0600);
}

}  // namespace vantrope::desktop
