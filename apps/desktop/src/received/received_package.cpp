/*
 * Reads received packages, activates them against the cloud server and registers them locally. An
 * activation checks the package's server URL and document id, obtains a broker state (registering
 * the device if needed), makes sure an already known device can reach the document, and then runs
 * the registration, which reads the package again and writes its files before the registry entry.
 * The operations share the broker slot from the options; the start-up package is a separate
 * process-wide value behind a mutex.
 */
#include "received/received_package.hpp"

#include <mutex>
#include <system_error>

#include "broker/startup.hpp"
#include "documents/doc_format.hpp"
#include "identity/device_enrolment.hpp"
#include "identity/device_record.hpp"
#include "integrity/local_integrity.hpp"
#include "platform/data_folder.hpp"
#include "policy_client/policy_requests.hpp"
#include "registry/local_registry.hpp"
#include "settings/app_settings.hpp"
#include "settings/cloud_url.hpp"
#include "vantrope/seal-core/document_id.hpp"
#include "vantrope/seal-core/package.hpp"
#include "vantrope/seal-core/vault.hpp"
#include "vantrope/seal-core/vault_json.hpp"
#include "vantrope/support/files.hpp"
#include "vantrope/support/json_cursor.hpp"
#include "vantrope/support/time.hpp"
#include "vantrope/support/utf8.hpp"
#include "workspaces/workspace_commands.hpp"

namespace vantrope::desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The fallback covers a value that is not an object, a missing key and a member that is not a
// string, so callers need no checks of their own.
std::string text_member(const json& value, const char* key, std::string fallback = {}) {
  if (value.is_object())
    if (const auto it = value.find(key); it != value.end() && it->is_string())
      return it->get<std::string>();
  return fallback;
}

std::string document_path(std::string_view document_id) {
  return "/v1/documents/" + std::string(document_id);
}

// The groups of the server's document answer: its non-negative whole numbers, each to 32 bits.
std::vector<std::uint32_t> answer_groups(const json& answer) {
  std::vector<std::uint32_t> groups;
  if (!answer.is_object()) return groups;
  const auto it = answer.find("groups");
  if (it == answer.end() || !it->is_array()) return groups;
  // Members of another kind are skipped without failing the answer: [3, -1, 2.5, "4"] gives just
  // 3.
  for (const json& group : *it)
    if (group.is_number_unsigned())
      groups.push_back(static_cast<std::uint32_t>(group.get<std::uint64_t>()));
    else if (group.is_number_integer() && group.get<std::int64_t>() >= 0)
      groups.push_back(static_cast<std::uint32_t>(group.get<std::int64_t>()));
  return groups;
}

// POST /v1/devices/register at the cloud server, unsigned, with the invitation code.
Result<json> register_with_code(const HttpClient& client, const std::string& code) {
  // Checked here, inside the registration, so that a device that already has its record can get by
  // without a code.
  if (code.empty()) return err(std::string(kCodeNeededToRegister));
  HttpRequest request{"POST",
                      std::string(cloud_base_url()) + std::string(kRegisterPath),
                      {{"content-type", "application/json"}},
                      {}};
  try {
    request.body = json{{"device_name", default_device_name()}, {"enrollment_token", code}}.dump();
  } catch (const json::exception& e) {
    return err(std::string(kBodyNotJson) + e.what());
  }
  const auto answer = client.send(request);
  if (!answer.ok()) return err(std::string(kConnectFailed) + answer.error().description);
  json value;
  try {
    // Parsed before the status is looked at, because a refusal carries its reason in the JSON too;
    // an answer that is not JSON gives the parse error whatever its status.
    value = json::parse(answer->body);
  } catch (const json::exception& e) {
    return err(vantrope::json::parse_error_text(e));
  }
  if (!is_success(answer->status))
    return err(text_member(value, "error", std::string(kInvalidInvitationCode)));
  return value;
}

// Function-local statics are built on first use, and their initialisation is thread-safe. Whoever
// touches startup_package_slot must hold this mutex.
std::mutex& startup_package_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<fs::path>& startup_package_slot() {
  static std::optional<fs::path> path;
  return path;
}

}  // namespace

// Reads the package without contacting the server or writing anything. The "path" member is made
// by path_text, which replaces bytes that are not UTF-8, so it may differ from the real path.
Result<json> package_info(const fs::path& path) {
  auto package = core::read_package(path);
  if (!package.ok()) return err(package.error().display());
  const core::PackageManifest& m = package->manifest;
  return json{{"document_id", m.document_id},
              {"label", m.label},
              {"original_extension", m.original_extension},
              {"original_file_name", m.original_file_name},
              {"path", path_text(path)},
              {"policy_server_url", m.policy_server_url},
              {"seal_mode", m.seal_mode}};
}

Result<json> ReceivedPackages::register_received_package(const fs::path& path) const {
  auto package = core::read_package(path);
  if (!package.ok()) return err(package.error().display());
  const core::PackageManifest& manifest = package->manifest;
  // The package's atoms part is the vault's JSON text; the same bytes are stored unchanged as the
  // vault file below.
  auto vault = core::vault_from_json(as_text(package->atoms));
  if (!vault.ok()) return err(vault.error().detail());
  VX_TRY_ASSIGN(
      digest, check_received_package(manifest, *vault, package->sealed_document, cloud_base_url()));
  // The id names a URL path and a folder below: only the form the seal makes gets that far.
  VX_TRY(core::check_document_id(vault->document_id));
  // Needs a state already in the slot; an activation sees to that through ensure_cloud_broker
  // before it calls this.
  VX_TRY_ASSIGN(state, options_.slot->get());
  // Also the access check for a newly registered device: if the server refuses the document, this
  // returns before any folder or file is made.
  VX_TRY_ASSIGN(document, policy_get(*state, document_path(vault->document_id)));
  if (const std::string server_digest = text_member(document, "sealed_document_digest");
      !server_digest.empty() && server_digest != digest)
    return err(std::string(kServerDigestMismatch));

  // Only the extension counts, so a fixed stem stands in for the sender's file name: "docx" is
  // looked up as "document.docx".
  VX_TRY_ASSIGN(kind, document_format("document." + manifest.original_extension));
  VX_TRY_ASSIGN(files, document_files(state->data_dir, vault->document_id, kind));
  // Private, as the sender's own folders are: the files inside are the user's alone, also where
  // an earlier run left the folders open to others.
  VX_TRY(make_private_dirs(state->data_dir, files.folder.lexically_relative(state->data_dir)));
  VX_TRY(write_file_atomic(files.sealed, as_text(package->sealed_document), 0600));
  VX_TRY(write_file_atomic(files.vault, as_text(package->atoms), 0600));
  // Registering the kept copy itself needs no copying. The comparison is on the normalised
  // spelling of the paths and does not consult the disk.
  if (path.lexically_normal() != files.package_copy.lexically_normal()) {
    VX_TRY_ASSIGN(bytes, read_file(path));
    VX_TRY(write_file_atomic(files.package_copy, bytes, 0600));
  }

  // The entry is added last, after all its files are written, so a failure on the way leaves no
  // new entry pointing at missing files.
  LocalDoc entry;
  entry.document_id = vault->document_id;
  entry.label = text_member(document, "label", std::string(kReceivedLabel));
  entry.file_name = manifest.original_file_name;
  entry.sealed_path = path_text(files.sealed);
  entry.vault_path = path_text(files.vault);
  entry.package_path = path_text(files.package_copy);
  // A creation time that cannot be parsed does not stop the registration; the current time takes
  // its place.
  const auto created = parse_rfc3339(vault->created_at);
  entry.created_at = created.ok() ? *created : UtcTime::now();
  // A fully sealed document counts as one atom, whatever the length of the vault's list.
  entry.atom_count = vault->seal_mode == core::kSealModeFullDocument ? 1 : vault->atoms.size();
  entry.groups = answer_groups(document);
  // Copied first, because the entry is moved into the registry on the next line and the answer
  // still needs its label.
  const std::string label = entry.label;
  VX_TRY(add_received_document(state->data_dir, std::move(entry)));

  return json{{"document_id", vault->document_id},
              {"label", label},
              {"ok", true},
              {"package_path", path_text(files.package_copy)},
              {"seal_mode", vault->seal_mode}};
}

Result<ReceivedPackages::CloudBroker> ReceivedPackages::ensure_cloud_broker(
    const std::string& code) const {
  // An installed state is used as it is or refused, never replaced: one for another base URL, such
  // as the embedded server's, ends the activation with a text asking for a restart.
  if (auto installed = options_.slot->get(); installed.ok()) {
    if (without_trailing_slashes((*installed)->base_url) != cloud_base_url())
      return err(std::string(kCloudPackageInEmbeddedMode));
    return CloudBroker{std::move(installed).value(), false};
  }

  const fs::path folder = options_.app_folder ? *options_.app_folder : local_app_folder();
  VX_TRY(make_private_dirs(folder));
  auto client = std::make_shared<HttpClient>();
  // The callback holds the only use of the code here. identity.registered is passed on as
  // new_device, which decides whether the document claim is skipped.
  VX_TRY_ASSIGN(identity, ensure_device_record(options_.credentials, remote_device_file(folder),
                                               [&] { return register_with_code(*client, code); }));

  // Saved only once the device record is in hand, so a failed registration leaves the stored
  // settings as they were.
  AppSettings settings;
  settings.server_mode = std::string(kRemoteMode);
  settings.remote_base_url = std::string(cloud_base_url());
  VX_TRY(save_settings(folder, settings));
  VX_TRY_ASSIGN(org_secret, organisation_secret(folder));

  auto state = std::make_unique<BrokerState>();
  state->base_url = std::string(cloud_base_url());
  state->data_dir = folder;
  state->device_id = text_member(identity.record, "device_id");
  state->device_secret = text_member(identity.record, "device_secret");
  state->server_pubkey_b64 = text_member(identity.record, "server_pubkey_b64");
  state->org_secret = std::move(org_secret);
  state->settings = settings;
  state->http_client = std::move(client);
  // A record without an organization_id falls back to kLegacyOrg; a failure to store the id
  // returns before the state is installed.
  VX_TRY(state->workspace_id.replace(
      text_member(identity.record, "organization_id", std::string(kLegacyOrg))));
  // The start-up task may have installed its state meanwhile; that one then serves.
  options_.slot->install(std::move(state));
  VX_TRY_ASSIGN(installed, options_.slot->get());
  return CloudBroker{std::move(installed), identity.registered};
}

// Succeeds at once when the document can already be read. Otherwise it learns the document's
// workspace, by claiming with the code or from the document's context, selects that workspace and
// tries again.
Result<void> ReceivedPackages::ensure_document_access(const BrokerState& state,
                                                      const std::string& document_id,
                                                      const std::string& code) const {
  const std::string path = document_path(document_id);
  // Any failure leads on to the next step, a lost connection included; the error the user sees
  // then comes from the claim or the context request.
  if (policy_get(state, path).ok()) return {};
  json answer;
  if (!code.empty()) {
    VX_TRY_ASSIGN(claimed, policy_post(state, path + "/claim", json{{"invitation_code", code}}));
    answer = std::move(claimed);
  } else {
    // The context request's own error is dropped: without a code, the useful answer is to ask for
    // one.
    auto context = policy_get(state, path + "/context");
    if (!context.ok()) return err(std::string(kCodeNeededToOpen));
    answer = std::move(context).value();
  }
  if (!answer.is_object() || !answer.contains("organization_id") ||
      !answer["organization_id"].is_string())
    return err(std::string(kNoDocumentWorkspace));
  const WorkspaceCommands commands(*options_.slot, options_.credentials);
  VX_TRY(commands.select_joined_workspace(answer["organization_id"].get<std::string>(), false));
  // Repeats the first request after the workspace selection, so success means the document really
  // answers, not merely that the claim was accepted.
  VX_TRY(policy_get(state, path));
  return {};
}

Result<json> ReceivedPackages::activate_sealed_package(const fs::path& path,
                                                       std::string_view invitation_code) const {
  // Trimmed once here, so a code of nothing but white space counts as empty in every later check.
  const std::string code(utf8::trim(invitation_code));
  VX_TRY_ASSIGN(info, package_info(path));
  // Compared before the device is registered or the code is sent. Trailing slashes are dropped
  // from the package's URL only, so cloud_base_url() has to be without one.
  if (without_trailing_slashes(text_member(info, "policy_server_url")) != cloud_base_url())
    return err(std::string(kUntrustedPackageServer));
  if (!info["document_id"].is_string()) return err(std::string(kNoDocumentId));
  const std::string document_id = info["document_id"].get<std::string>();
  // Checked before anything is written or sent: the id names a URL path and a folder.
  VX_TRY(core::check_document_id(document_id));

  VX_TRY_ASSIGN(broker, ensure_cloud_broker(code));
  // A device registered just now has already spent the code on its registration, so no claim is
  // made; the document request in register_received_package still has to succeed.
  if (!broker.new_device) VX_TRY(ensure_document_access(*broker.state, document_id, code));
  VX_TRY_ASSIGN(registered, register_received_package(path));
  // Cleared only after everything has succeeded, so a failed activation can be tried again with
  // the same package.
  set_startup_package(std::nullopt);
  return json{{"document_id", document_id},
              {"label", registered["label"]},
              {"new_device", broker.new_device},
              {"ok", true},
              {"ready_to_open", true}};
}

// Answers a copy taken under the lock, which stays valid if another thread replaces the path
// afterwards.
std::optional<fs::path> startup_package_path() {
  std::lock_guard lock(startup_package_mutex());
  return startup_package_slot();
}

void set_startup_package(std::optional<fs::path> path) {
  std::lock_guard lock(startup_package_mutex());
  startup_package_slot() = std::move(path);
}

}  // namespace vantrope::desktop
