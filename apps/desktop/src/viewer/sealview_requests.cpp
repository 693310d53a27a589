/*
 * Parses the target of a page request and answers it from a view session registry.
 * parse_view_request accepts or refuses the token and page as a whole, while an unusable width
 * only falls back to the default. serve_sealview_request renders only after the parse succeeds and
 * turns each outcome into a status, headers and body, so callers get a response in every case.
 */
#include "viewer/sealview_requests.hpp"

namespace vantrope::desktop {
namespace {

// An optional "+", then one or more digits, at most 65535; leading zeros allowed.
std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The limit is checked after each digit, so the value never exceeds 655359 before it is refused,
  // and a long run of digits cannot overflow 32 bits.
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string sealview_target(std::string_view path, std::optional<std::string_view> query) {
  std::string target = path.empty() ? std::string("/") : std::string(path);
  if (query) {
    target += '?';
    target += *query;
  }
  return target;
}

std::optional<std::uint16_t> split_query_pairs(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A "w" pair that does not read as a number is passed over, not refused: "w=abc&w=800" gives
    // 800.
    if (eq != std::string_view::npos && pair.substr(0, eq) == "w")
      if (const auto width = read_u16(pair.substr(eq + 1))) return width;
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<ViewRequest> parse_view_request(std::string_view target) {
  // "/0123456789abcdef/2?w=800" splits into that token, page 2 and width 800. Without a "?" the
  // position is npos, and substr then takes the whole target as the path.
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view token = path.substr(0, first);
  const std::string_view page = path.substr(first + 1);
  // Length and digits are checked before the registry is asked, so a token of another shape gets
  // 400 and not 403.
  if (token.size() < kMinTokenChars) return std::nullopt;
  for (const char c : token)
    if (hex_digit_value(c) < 0) return std::nullopt;
  // A further slash, even a trailing one as in "<token>/2/", makes the target malformed.
  if (page.find('/') != std::string_view::npos) return std::nullopt;
  const auto index = read_u16(page);
  if (!index) return std::nullopt;

  ViewRequest request{std::string(token), *index, kDefaultPageWidth};
  if (question != std::string_view::npos)
    if (const auto width = split_query_pairs(target.substr(question + 1))) request.width = *width;
  return request;
}

SealviewResponse text_response(unsigned status, std::string_view message) {
  return {status,
          {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}},
          Bytes(message.begin(), message.end())};
}

SealviewResponse serve_sealview_request(ViewSessionRegistry& registry, std::string_view target) {
  const auto request = parse_view_request(target);
  if (!request) return text_response(400, kMalformedViewRequest);
  // The page is not compared with the document's page count here; that is left to the registry,
  // whose refusal becomes the 403 text.
  auto png = registry.render_session_page(request->token, request->page, request->width);
  if (!png.ok()) return text_response(403, png.error());
  // The caching header asks for no stored copy of the page image, and the policy header lets the
  // answer load nothing else.
  return {200,
          {{"content-type", "image/png"},
           {"cache-control", "no-store, no-cache, must-revalidate"},
           {"content-security-policy", "default-src 'none'"}},
          std::move(png).value()};
}

SealviewResponse serve_sealview_request(std::string_view target) {
  return serve_sealview_request(process_view_sessions(), target);
}

}  // namespace vantrope::desktop
