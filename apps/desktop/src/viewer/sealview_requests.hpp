// Page images over the sealview scheme: the request target names a view token, a 0-based page
// and optionally a width ("/<token>/<page>?w=<pixels>"), and the answer is the watermarked PNG or
// a short text. A plain function from target to answer, so that the shell only registers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrope/support/bytes.hpp"
#include "viewer/view_sessions.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kMalformedViewRequest = "malformed view request";
inline constexpr std::uint16_t kDefaultPageWidth = 1200;
inline constexpr std::size_t kMinTokenChars = 16;

struct ViewRequest {
  std::string token;
  std::uint16_t page = 0;
  std::uint16_t width = kDefaultPageWidth;

  bool operator==(const ViewRequest&) const = default;
};

struct SealviewResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  Bytes body;
};

// The request's path (an empty one counts as "/"), and "?" and the query when the URI has one.
// Nothing is percent-decoded.
std::string sealview_target(std::string_view path, std::optional<std::string_view> query);

// Nothing when the target is malformed.
std::optional<ViewRequest> parse_view_request(std::string_view target);

// The first pair "w=<unsigned 16-bit decimal>" of the query.
std::optional<std::uint16_t> split_query_pairs(std::string_view query);

// A plain-text answer with content-type and cache-control.
SealviewResponse text_response(unsigned status, std::string_view message);

// 400 for a malformed target, 403 with the registry's text when it refuses or the render fails,
// else 200 with the PNG.
SealviewResponse serve_sealview_request(ViewSessionRegistry& registry, std::string_view target);
// The same on the process's registry.
SealviewResponse serve_sealview_request(std::string_view target);

}  // namespace vantrope::desktop
