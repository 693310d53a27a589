// The texts that name who opened a view: the identity line drawn in the footer band of every
// page and stamped on read-only copies, and the short tile text repeated across each page.
#pragma once

#include <string>
#include <string_view>

#include "broker/broker_state.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kUnknownUser = "unknown-user";
inline constexpr std::string_view kUnknownDevice = "unknown-device";
inline constexpr std::string_view kUnknownValue = "unknown";

// The two texts of a view, owned.
struct ViewWatermark {
  std::string tile;
  std::string footer;
};

// "VIEWER=<user> | PC=<computer> | IP=<address> | DEVICE=<device id> | SESSION=<id> |
// UTC=<YYYY-MM-DD HH:MM:SSZ>", each part read afresh; never fails.
std::string identity_line(const BrokerSlot& slot, std::string_view session_id);

// The user name, " / " and what follows the session id's last "_" (the whole id without one).
std::string tile_text(std::string_view session_id);

ViewWatermark identity_watermark_text(const BrokerSlot& slot, std::string_view session_id);

// The same with the process's broker state.
std::string identity_line(std::string_view session_id);
ViewWatermark identity_watermark_text(std::string_view session_id);

// The address of the interface that the default route leaves by, dotted, or "unknown".
std::string local_ipv4_address();

}  // namespace vantrope::desktop
