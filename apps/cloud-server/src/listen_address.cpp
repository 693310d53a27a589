/*
 * Splits a listen text into host and port and checks both; a URL only loses its scheme first, so
 * both forms pass the same checks.
 */
#include "listen_address.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace vantrope::cloud {

std::optional<ListenAddress> parse_listen(std::string_view text) {
  // The last colon starts the port, since an IPv6 address has colons of its own: "[::1]:48780"
  // gives "[::1]" and "48780".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  boost::system::error_code bad;
  // Only a numeric address parses; a name such as localhost is not resolved and is refused.
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad || !address.is_loopback()) return std::nullopt;
  ListenAddress out{std::string(host), 0};
  if (port_text.empty()) return std::nullopt;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
  // 65536 does not fit the 16-bit port and fails in ec; "80x" stops early and fails the end check.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  return out;
}

std::optional<ListenAddress> listen_of_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return parse_listen(rest);
}

}  // namespace vantrope::cloud
