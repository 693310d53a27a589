// The settings record and its file config.json in the data folder. Reading never fails:
// anything unreadable gives the defaults, which select the cloud policy server.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantrope/support/json_reader.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kSettingsFile = "config.json";
inline constexpr std::string_view kRemoteMode = "remote";
// Eight U+2022 BULLET: how a stored secret is shown to the page, and what the page sends back
// to keep it.
inline constexpr std::string_view kMaskedSecret = "••••••••";
inline constexpr std::string_view kRemoteUrlRequired =
    "원격 모드에는 유효한 서버 주소(https://…)가 필요합니다";

// Nothing acts on these; they are always saved switched off and empty.
struct RemoteAiSettings {
  bool enabled = false;
  std::string endpoint;
  std::string api_key;

  bool operator==(const RemoteAiSettings&) const = default;
};

// A field missing from a given record takes the value written here.
struct AppSettings {
  std::string server_mode{kRemoteMode};  // exactly "remote" selects the cloud server
  std::string remote_base_url;
  std::string remote_enrollment_token;
  RemoteAiSettings remote_ai;

  bool operator==(const AppSettings&) const = default;
};

// Every field of both records may be left out; config.json keeps the declared order.

// What an unreadable config.json gives: remote mode at the built-in cloud URL.
AppSettings default_settings();

// The record from a JSON value in object or array form (the file and the page's argument).
json::ReadResult<AppSettings> settings_from_node(const json::Node& node);

// config.json in `folder`, or the defaults when it is missing or unparsable.
AppSettings load_settings(const std::filesystem::path& folder);

// Prepares the record the page wants saved: remote_ai switched off and emptied, the masked
// token replaced by the stored one, and in remote mode the URL (trailing "/" ignored) held to
// `cloud_url`. Fails with kRemoteUrlRequired.
Result<AppSettings> normalize_settings(AppSettings wanted, const AppSettings& stored,
                                       std::string_view cloud_url);

// The record as a JSON object with its fields in declared order, as the file and the page have it.
nlohmann::ordered_json settings_json(const AppSettings& settings);

// The pretty JSON text of the record: two-space indent, fields in declared order, raw UTF-8,
// no line break at the end.
std::string settings_to_pretty_json(const AppSettings& settings);

// Replaces folder/config.json atomically (mode 0600), creating a missing folder with mode 0700.
Result<void> save_settings(const std::filesystem::path& folder, const AppSettings& settings);

}  // namespace vantrope::desktop
