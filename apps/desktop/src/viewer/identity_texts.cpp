/*
 * Gathers the user, computer, route address, device id and time into one footer line, and the user
 * with the end of the session id into a shorter tile. Names, address and device id each fall back
 * to a fixed word, so a part that cannot be read reaches the caller as text and not as an error.
 * Nothing is cached: two calls for one session can differ in time or address.
 */
#include "viewer/identity_texts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "platform/identity.hpp"

namespace vantrope::desktop {
namespace {

// A public address: a UDP connect sends nothing, it only makes the system pick the route.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 80;

std::string utc_stamp() {
  const std::time_t now = static_cast<std::time_t>(UtcTime::now().seconds);
  std::tm parts{};
  // A time that does not convert gives an empty stamp, and the identity line then ends in "UTC=".
  if (::gmtime_r(&now, &parts) == nullptr) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  return std::string(text, n);
}

std::string viewer_name() { return user_name().value_or(std::string(kUnknownUser)); }

}  // namespace

std::string local_ipv4_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(kUnknownValue);
  std::string address(kUnknownValue);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRouteProbePort);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::inet_pton(AF_INET, kRouteProbeAddress, &remote.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
    address = text;
  ::close(fd);
  return address;
}

std::string identity_line(const BrokerSlot& slot, std::string_view session_id) {
  const auto state = slot.get();
  std::string line = "VIEWER=" + viewer_name();
  line += " | PC=" + computer_name().value_or(std::string(kUnknownDevice));
  line += " | IP=" + local_ipv4_address();
  line += " | DEVICE=" + (state.ok() ? (*state)->device_id : std::string(kUnknownValue));
  line += " | SESSION=";
  line += session_id;
  line += " | UTC=" + utc_stamp();
  return line;
}

std::string tile_text(std::string_view session_id) {
  // The id "a_b_77" gives the tail "77"; an id that ends in "_" gives an empty one.
  const std::size_t last = session_id.rfind('_');
  const std::string_view tail =
      last == std::string_view::npos ? session_id : session_id.substr(last + 1);
  return viewer_name() + " / " + std::string(tail);
}

ViewWatermark identity_watermark_text(const BrokerSlot& slot, std::string_view session_id) {
  return {tile_text(session_id), identity_line(slot, session_id)};
}

std::string identity_line(std::string_view session_id) {
  return identity_line(process_broker_slot(), session_id);
}

ViewWatermark identity_watermark_text(std::string_view session_id) {
  return identity_watermark_text(process_broker_slot(), session_id);
}

}  // namespace vantrope::desktop
