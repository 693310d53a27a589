#include "broker/startup.hpp"

#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/run_lock.hpp"
#include "conversion/conversion.hpp"
#include "identity/device_enrolment.hpp"
#include "identity/device_record.hpp"
#include "platform/data_folder.hpp"
#include "policy_client/policy_requests.hpp"
#include "registry/local_registry.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/seal-core/crypto.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/json_cursor.hpp"
#include "vantrope/support/utf8.hpp"

namespace vantrope::desktop {

namespace {

constexpr std::size_t kOrgSecretSize = 32;

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string system_text(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

// Whether `path` names anything, a dangling link included; a path that cannot be looked at is
// the system's text, so that nothing stored there is taken for missing and replaced.
Result<bool> exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return err(system_text(path, ec));
  return true;
}

// Probes GET base_url/v1/health until a 2xx answer, at most kHealthTries times.
Result<void> wait_for_server(const HttpClient& client, const std::string& base_url) {
  const HttpRequest request{"GET", base_url + std::string(kHealthPath), {}, {}};
  for (int attempt = 0; attempt < kHealthTries; ++attempt) {
    const auto answer = client.send(request);
    if (answer.ok() && is_success(answer->status)) return {};
    std::this_thread::sleep_for(kHealthPause);
  }
  return err(std::string(kServerSilent));
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (known != boost::beast::http::status::unknown)
    text += " " + std::string(boost::beast::http::obsolete_reason(known));
  return text;
}

// POST base_url/v1/devices/register, unsigned: the device's name and the enrolment token.
Result<nlohmann::json> register_device(const HttpClient& client, const std::string& base_url,
                                       const AppSettings& settings) {
  const nlohmann::json body = {{"device_name", default_device_name()},
                               {"enrollment_token", settings.remote_enrollment_token}};
  HttpRequest request{
      "POST", base_url + std::string(kRegisterPath), {{"content-type", "application/json"}}, {}};
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(std::string(e.what()));
  }
  const auto answer = client.send(request);
  if (!answer.ok()) return err(answer.error().description);
  if (!is_success(answer->status))
    return err(std::string(kRegistrationFailed) + status_text(answer->status) +
               "): " + utf8::lossy(answer->body));
  try {
    return nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return err(json::parse_error_text(e));
  }
}

std::string text_member(const nlohmann::json& record, const char* key, std::string fallback = {}) {
  if (record.is_object())
    if (const auto it = record.find(key); it != record.end() && it->is_string())
      return it->get<std::string>();
  return fallback;
}

// Closes at the server the view sessions that an earlier run left in active-sessions.json.
void close_leftover_sessions(const BrokerState& state,
                             const std::function<void(const std::string&)>& line) {
  const std::filesystem::path path = state.data_dir / kActiveSessionsFile;
  const auto text = read_file(path);
  if (!text.ok()) return;
  std::vector<std::string> ids;
  try {
    const nlohmann::json value = nlohmann::json::parse(*text);
    if (value.is_array()) {
      for (const auto& id : value) {
        if (!id.is_string()) {
          ids.clear();
          break;
        }
        ids.push_back(id.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  int closed = 0;
  for (const std::string& id : ids)
    if (policy_post(state, "/v1/sessions/" + id + "/close", nlohmann::json::object()).ok())
      ++closed;
  (void)write_file_atomic(path, "[]", 0600);
  if (closed > 0)
    line(std::string(kLeftoverSessionsBefore) + std::to_string(closed) +
         std::string(kLeftoverSessionsAfter));
}

void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Steps up to the installation; the failure is the text after kStartupFailed.
Result<void> run_startup(const BrokerStartupOptions& options,
                         const std::function<void(const std::string&)>& line) {
  const std::filesystem::path dir = options.data_dir ? *options.data_dir : data_dir();
  VX_TRY(make_private_dirs(dir));
  // What an earlier run, a copy or an older version left open to others becomes the user's
  // alone, as the program makes it now.
  close_folder_tree(dir);

  // Another program running on this folder still uses what it holds there: only what a run that
  // has ended left behind is cleared. A holder that is ending, as the program that gave this
  // one its bus name may still be, lets go within the wait.
  const bool sole_run = wait_for_run_lock(dir, options.run_lock_wait);
  if (sole_run) {
    std::error_code ignored;
    std::filesystem::remove_all(dir / kViewSessionsFolder, ignored);
    (void)remove_abandoned_document_folders(dir);
    // No other program converts here but one started beside this one's predecessor: every copy
    // a conversion made in the data folder is a leftover, however young, unless its run is alive.
    (void)cleanup_conversion_leftovers(dir);
  } else {
    // A conversion folder names its run: those of runs that have ended go all the same.
    (void)cleanup_conversion_folders(dir / kConversionsFolder);
  }
  // The system's temporary folder may hold an earlier version's, or a test's.
  if (options.conversion_temp_dir.empty())
    (void)cleanup_conversion_folders();
  else
    (void)cleanup_conversion_folders(options.conversion_temp_dir);

  AppSettings settings = load_settings(dir);
  const bool remote = settings.server_mode == kRemoteMode;
  const std::string base_url = startup_base_url(settings);
  auto client = std::make_shared<HttpClient>(options.timeouts);

  VX_TRY(wait_for_server(*client, base_url));
  VX_TRY_ASSIGN(org_secret, organisation_secret(dir));

  const std::filesystem::path record_file =
      remote ? device_record_file_for(dir, base_url) : dir / kEmbeddedDeviceFile;
  VX_TRY_ASSIGN(ensured, ensure_device_record(options.credentials, record_file, [&] {
                  return register_device(*client, base_url, settings);
                }));
  if (ensured.registered && remote && !settings.remote_enrollment_token.empty()) {
    // The token is spent; the record stays even when the settings cannot be rewritten.
    settings.remote_enrollment_token.clear();
    VX_TRY(save_settings(dir, settings));
  }
  const nlohmann::json record = std::move(ensured.record);

  auto state = std::make_unique<BrokerState>();
  state->base_url = base_url;
  state->data_dir = dir;
  state->device_id = text_member(record, "device_id");
  state->device_secret = text_member(record, "device_secret");
  state->server_pubkey_b64 = text_member(record, "server_pubkey_b64");
  state->org_secret = std::move(org_secret);
  state->settings = settings;
  state->http_client = std::move(client);
  VX_TRY(state->workspace_id.replace(
      text_member(record, "organization_id", std::string(remote ? kLegacyOrg : kLocalOrg))));
  // A package activated meanwhile may have installed its state first; that one stays.
  options.slot->install(std::move(state));

  VX_TRY_ASSIGN(installed, options.slot->get());
  // The installed state may be an activation's, on another folder.
  if (installed->data_dir == dir ? sole_run : hold_run_lock(installed->data_dir))
    close_leftover_sessions(*installed, line);
  return {};
}

}  // namespace

Result<core::SecureBytes> organisation_secret(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kOrgSecretFile;
  VX_TRY_ASSIGN(exists, exists_here(path));
  if (!exists) {
    const Bytes fresh = core::random_bytes(kOrgSecretSize);
    core::SecureBytes secret = core::secure_copy(fresh);
    VX_TRY_ASSIGN(staged, stage_file(path, as_text(fresh), 0600));
    // link() puts the new file in place only where none is: another start that wrote its
    // secret first keeps it, and this one reads it below.
    const int linked = ::link(staged.temp().c_str(), path.c_str());
    const int error = errno;
    discard_staged(staged);
    if (linked == 0) return secret;
    if (error != EEXIST) return err(path.string() + ": " + std::strerror(error));
  }
  VX_TRY_ASSIGN(bytes, read_file(path));
  core::SecureBytes secret = core::secure_copy(as_bytes(bytes));
  core::secure_clear(bytes.data(), bytes.size());
  return secret;
}

std::string startup_base_url(const AppSettings& settings) {
  std::string_view wanted = settings.remote_base_url;
  while (!wanted.empty() && wanted.back() == '/') wanted.remove_suffix(1);
  if (settings.server_mode == kRemoteMode && wanted == cloud_base_url())
    return std::string(cloud_base_url());
  return std::string(kEmbeddedBaseUrl);
}

void broker_startup(const BrokerStartupOptions& options) {
  const std::function<void(const std::string&)> line =
      options.error_line ? options.error_line : write_stderr_line;
  if (auto done = run_startup(options, line); !done.ok())
    line(std::string(kStartupFailed) + done.error());
}

void broker_startup() { broker_startup(BrokerStartupOptions{}); }

}  // namespace vantrope::desktop
