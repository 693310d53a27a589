// Instants in UTC with nanosecond precision and their RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 .. 999'999'999

  static UtcTime now();
  static UtcTime from_unix(std::int64_t seconds) { return {seconds, 0}; }
  auto operator<=>(const UtcTime&) const = default;
};

// Fraction digits written after the seconds.
enum class Fraction {
  Auto,  // none for 0 ns, else 3, 6 or 9 digits: the fewest that keep the value
  Nine,  // always 9 digits
  None,  // dropped
};
enum class Zone {
  Z,         // "Z"
  PlusZero,  // "+00:00"
};

// Years outside 0..9999 are written with a sign and at least four digits.
std::string format_rfc3339(UtcTime t, Fraction fraction = Fraction::Auto, Zone zone = Zone::Z);

// RFC 3339 date-time: "T", "t" or a space between date and time, a fraction of any length
// (digits after the ninth are dropped), "Z", "z" or a numeric offset, which is applied.
Result<UtcTime> parse_rfc3339(std::string_view text);

// Adds seconds; fails rather than overflowing.
Result<UtcTime> add_seconds(UtcTime t, std::int64_t seconds);

}  // namespace vantrope
