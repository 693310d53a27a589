/*
 * Guards the state that broker threads share. Readers lock briefly and leave with a copy or a
 * shared pointer, so what they hold no longer depends on the lock. The slot publishes the state
 * once, as pointer to const; afterwards only the workspace id and the view map change, each under
 * its own lock.
 */
#include "broker/broker_state.hpp"

namespace vantrope::desktop {

Result<std::string> WorkspaceId::current() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return err(std::string(kWorkspaceLockBroken));
  return id_;
}

// A session id that is already listed gets the new path; the old path is forgotten and its file is
// not touched.
void NativeViews::insert(std::string session_id, std::filesystem::path copy) {
  std::lock_guard lock(mutex_);
  views_.insert_or_assign(std::move(session_id), std::move(copy));
}

std::optional<std::filesystem::path> NativeViews::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(session_id);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> NativeViews::session_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(views_.size());
  for (const auto& [id, copy] : views_) ids.push_back(id);
  return ids;
}

// Lookup and removal happen under one lock, so of two threads closing the same session only one
// gets the path.
std::optional<std::filesystem::path> NativeViews::take(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(session_id);
  if (it == views_.end()) return std::nullopt;
  std::filesystem::path copy = std::move(it->second);
  views_.erase(it);
  return copy;
}

// The shared pointer is declared before the lock, so a rejected state is destroyed after the mutex
// is released.
bool BrokerSlot::install(std::unique_ptr<BrokerState> state) {
  if (!state) return false;
  std::shared_ptr<const BrokerState> shared(std::move(state));
  std::lock_guard lock(mutex_);
  if (state_) return false;
  state_ = std::move(shared);
  return true;
}

Result<std::shared_ptr<const BrokerState>> BrokerSlot::get() const {
  std::lock_guard lock(mutex_);
  if (!state_) return err(std::string(kNotReady));
  return state_;
}

BrokerSlot& process_broker_slot() {
  // Never destroyed: the state lives until the process ends, past static destructors too.
  static BrokerSlot* slot = new BrokerSlot();
  return *slot;
}

void install_broker_state(std::unique_ptr<BrokerState> state) {
  (void)process_broker_slot().install(std::move(state));
}

Result<std::shared_ptr<const BrokerState>> broker_state() { return process_broker_slot().get(); }

Result<std::string> current_workspace_id(const BrokerState& state) {
  return state.workspace_id.current();
}

bool restart_needed(const AppSettings& installed, const AppSettings& saved) {
  return installed.server_mode != saved.server_mode ||
         installed.remote_base_url != saved.remote_base_url;
}

}  // namespace vantrope::desktop
