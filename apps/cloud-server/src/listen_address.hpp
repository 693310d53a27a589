// The address and port that the cloud server listens on: "ADDR:PORT", an IPv6 address in
// brackets ("[::1]:48780"), and the default taken from the built-in cloud URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrope::cloud {

struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const ListenAddress&) const = default;
};

// "ADDR:PORT" or "[ADDR]:PORT", ADDR a numeric loopback address (127.0.0.0/8, ::1) and the port
// from 0 to 65535; nothing for any other text: the server never listens beyond this machine.
std::optional<ListenAddress> parse_listen(std::string_view text);

// The host and port of an "http://HOST:PORT" URL without a path; nothing for any other URL.
std::optional<ListenAddress> listen_of_url(std::string_view url);

}  // namespace vantrope::cloud
