// The process-wide broker state: where the policy server is, who this device is, its secrets,
// the shared HTTP client, the current workspace and the open native views. It is installed once
// and lives until the process ends; until then every broker command answers kNotReady.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy_client/http_client.hpp"
#include "settings/app_settings.hpp"
#include "vantrope/seal-core/secure_bytes.hpp"
#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kNotReady =
    "브로커가 아직 초기화되지 않았습니다. 잠시 후 다시 시도하세요.";
inline constexpr std::string_view kWorkspaceLockBroken = "워크스페이스 상태 잠금이 손상되었습니다";

// The current workspace id behind a read-write lock. A change that fails part-way through
// leaves the lock broken ("poisoned"): from then on every read fails with
// kWorkspaceLockBroken, as no one can tell what the id holds.
class WorkspaceId {
 public:
  explicit WorkspaceId(std::string id = {}) : id_(std::move(id)) {}

  // A copy, taken under the shared side of the lock.
  Result<std::string> current() const;

  // Runs change(id) under the exclusive side of the lock. A change that throws breaks the lock.
  template <class Change>
  Result<void> update(Change&& change) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return err(std::string(kWorkspaceLockBroken));
    try {
      std::forward<Change>(change)(id_);
    } catch (...) {
      poisoned_ = true;
      return err(std::string(kWorkspaceLockBroken));
    }
    return {};
  }

  Result<void> replace(std::string id) {
    return update([&id](std::string& current) { current = std::move(id); });
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string id_;
  bool poisoned_ = false;
};

// Session id of each open native human view to the path of its read-only copy.
class NativeViews {
 public:
  void insert(std::string session_id, std::filesystem::path copy);
  std::optional<std::filesystem::path> find(const std::string& session_id) const;
  // Removes the entry and gives its path.
  std::optional<std::filesystem::path> take(const std::string& session_id);
  // The listed session ids, in no particular order.
  std::vector<std::string> session_ids() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::filesystem::path> views_;
};

struct BrokerState {
  std::string base_url;  // no trailing "/"; every request goes to base_url + path
  std::filesystem::path data_dir;
  std::string device_id;
  std::string device_secret;  // the key of request signatures, as text
  std::string server_pubkey_b64;
  core::SecureBytes org_secret;
  AppSettings settings;  // as they stood at installation
  std::shared_ptr<HttpClient> http_client;
  // The two fields that change after installation; each locks on its own.
  mutable WorkspaceId workspace_id;
  mutable NativeViews native_views;
};

// Holds at most one state, installed once. The process has one (below); tests make their own.
class BrokerSlot {
 public:
  // The first installation wins; a later state is discarded and the installed one stays.
  // Returns whether `state` was installed.
  bool install(std::unique_ptr<BrokerState> state);
  // The installed state, or kNotReady.
  Result<std::shared_ptr<const BrokerState>> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const BrokerState> state_;
};

// The process's own slot.
BrokerSlot& process_broker_slot();

// install and get on the process's slot.
void install_broker_state(std::unique_ptr<BrokerState> state);
Result<std::shared_ptr<const BrokerState>> broker_state();

// A copy of the state's workspace id, or kWorkspaceLockBroken.
Result<std::string> current_workspace_id(const BrokerState& state);

// Whether saving `saved` needs a restart to take effect: its server_mode or remote_base_url
// differs, byte for byte, from the settings the state was built with.
bool restart_needed(const AppSettings& installed, const AppSettings& saved);

}  // namespace vantrope::desktop
