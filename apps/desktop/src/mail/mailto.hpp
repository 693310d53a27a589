// The mailto: address of an e-mail draft, so an invitation can be passed on from the default
// mail application.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

inline constexpr std::string_view kMailTooLong = "메일 내용이 너무 깁니다";
// Counted in Unicode code points.
inline constexpr std::size_t kMaxSubjectChars = 300;
inline constexpr std::size_t kMaxBodyChars = 4000;

// "mailto:?subject=" + subject + "&body=" + body, both percent-encoded; kMailTooLong when either
// is over its limit.
Result<std::string> mailto_url(std::string_view subject, std::string_view body);

// Every UTF-8 byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace vantrope::desktop
