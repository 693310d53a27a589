/*
 * Keeps the JSON list of session ids in the data folder. Adding or striking an id takes the lock,
 * reads the list, edits it in memory and replaces the file; the short overloads do the same on the
 * process's own broker slot.
 */
#include "viewer/active_sessions.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "broker/startup.hpp"
#include "vantrope/support/files.hpp"

namespace vantrope::desktop {
namespace {

// Each change reads the list, edits it and writes it whole: two at once (views closed together,
// as at the process's end) would otherwise each write back the other's id.
std::mutex list_mutex;

void write_active_sessions(const std::filesystem::path& data_dir,
                           const std::vector<std::string>& ids) {
  (void)write_file_atomic(data_dir / kActiveSessionsFile, nlohmann::json(ids).dump(), 0600);
}

}  // namespace

// Takes no lock: the functions below call it with `list_mutex` held, and locking that again on the
// same thread would be an error. The list is read whole or not at all, so ["a", 7] gives an empty
// list and not "a".
std::vector<std::string> read_active_sessions(const std::filesystem::path& data_dir) {
  const auto text = read_file(data_dir / kActiveSessionsFile);
  if (!text.ok()) return {};
  std::vector<std::string> ids;
  try {
    const nlohmann::json value = nlohmann::json::parse(*text);
    if (!value.is_array()) return {};
    for (const auto& id : value) {
      if (!id.is_string()) return {};
      ids.push_back(id.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return ids;
}

void remember_active_session(const BrokerSlot& slot, std::string_view session_id) {
  const auto state = slot.get();
  if (!state.ok()) return;
  // Held from the read to the end of the write, so that no other change falls between them.
  const std::lock_guard lock(list_mutex);
  std::vector<std::string> ids = read_active_sessions((*state)->data_dir);
  // An id already listed is not added again, so remembering a session twice leaves one entry.
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end()) ids.emplace_back(session_id);
  write_active_sessions((*state)->data_dir, ids);
}

void forget_active_session(const BrokerSlot& slot, std::string_view session_id) {
  const auto state = slot.get();
  if (!state.ok()) return;
  const std::lock_guard lock(list_mutex);
  std::vector<std::string> ids = read_active_sessions((*state)->data_dir);
  std::erase(ids, std::string(session_id));
  write_active_sessions((*state)->data_dir, ids);
}

void remember_active_session(std::string_view session_id) {
  remember_active_session(process_broker_slot(), session_id);
}

void forget_active_session(std::string_view session_id) {
  forget_active_session(process_broker_slot(), session_id);
}

}  // namespace vantrope::desktop
