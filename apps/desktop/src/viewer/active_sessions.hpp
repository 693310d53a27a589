// active-sessions.json: the policy-server sessions of secure views not yet reported closed, so
// that the next start closes those a crash left open. Read and rewritten whole, atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker_state.hpp"

namespace vantrope::desktop {

// The listed ids; a missing, unreadable or damaged file is the empty list.
std::vector<std::string> read_active_sessions(const std::filesystem::path& data_dir);

// Adds the id once; nothing without a broker state; a failed write is ignored.
void remember_active_session(const BrokerSlot& slot, std::string_view session_id);
// Strikes every occurrence of the id; the file is written even when nothing changed.
void forget_active_session(const BrokerSlot& slot, std::string_view session_id);

void remember_active_session(std::string_view session_id);
void forget_active_session(std::string_view session_id);

}  // namespace vantrope::desktop
