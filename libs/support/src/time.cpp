/*
 * Converts UTC times between seconds and nanoseconds since 1970 and RFC 3339 text, without the C
 * library's calendar functions. Both directions go through a day number: formatting splits the
 * seconds into days and time of day, and parsing checks the fields, counts the days and takes off
 * the zone offset. Seconds may be negative while nanoseconds always count forward, so divisions
 * must round down.
 */
#include "vantrope/support/time.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

namespace vantrope {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Cycles of 400 years, rounded down for negative years too: -1 gives -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Month lengths from March on follow 153 days in five months: April gives (153 + 2) / 5 = 31,
  // the days of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of a leap year does not spill into
  // the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February, which the return line moves to the
  // next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division in C++ rounds towards zero, so a negative inexact quotient goes one lower: -1 by
  // 86400 gives -1, not 0.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

UtcTime UtcTime::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 still gives nanos from 0 to 999999999: -1 ns becomes second -1 and
  // 999999999.
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return {s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

std::string format_rfc3339(UtcTime t, Fraction fraction, Zone zone) {
  // Second -1 gives day -1 and 86399 seconds, which is 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  const Civil c = civil_from_days(days);
  char buf[96];
  int n;
  if (c.year >= 0 && c.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  } else {
    // The sign marks a year that is not plain four digits, as parse_rfc3339 expects: +10000 or
    // -0005.
    n = std::snprintf(buf, sizeof buf, "%c%04lld", c.year < 0 ? '-' : '+',
                      static_cast<long long>(c.year < 0 ? -c.year : c.year));
  }
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", c.month, c.day,
                    static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                    static_cast<int>(secs % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (fraction == Fraction::Nine) {
    n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (fraction == Fraction::Auto && t.nanos != 0) {
    // Auto writes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500 and
    // 1500000 gives .001500.
    if (t.nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += zone == Zone::Z ? "Z" : "+00:00";
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly count digits and moves on only if all are there.
  const auto digits = [&](std::size_t count, unsigned& out) -> bool {
    if (i + count > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += count;
    return true;
  };
  const auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  // Years outside 0..9999 come back as written: a sign and at least four digits.
  std::int64_t year = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool negative = s[i] == '-';
    ++i;
    std::size_t count = 0;
    // Ten digits at most keep the seconds worked out below within 64 bits; an eleventh is refused
    // after the loop.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && count < 10) {
      year = year * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    if (count < 4 || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return err("time: no date");
    if (negative) year = -year;
  } else {
    unsigned four;
    if (!digits(4, four)) return err("time: no date");
    year = four;
  }
  unsigned month, day, hour, minute, second;
  if (!expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
    return err("time: no date");
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return err("time: no time");
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return err("time: no time of day");
  // The month is tested first, so days_in_month is not called with one outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return err("time: out of range");
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return err("time: empty fraction");
    // Scales a short fraction to nanoseconds: .5 becomes 500000000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59)
      return err("time: bad offset");
    // Subtracted at the end, as local time is ahead of UTC for a plus sign: 12:00+02:00 is 10:00
    // UTC.
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return err("time: no zone");
  }
  if (i != s.size()) return err("time: trailing text");
  // A leap second is held as the last second of its minute.
  if (second == 60) second = 59;
  const std::int64_t days = days_from_civil(year, month, day);
  return UtcTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

Result<UtcTime> add_seconds(UtcTime t, std::int64_t seconds) {
  std::int64_t out;
  // Catches 64-bit overflow, which would be undefined for a plain signed addition.
  if (__builtin_add_overflow(t.seconds, seconds, &out)) return err("time: out of range");
  // Keep within what the text form can carry (years up to 9999999).
  constexpr std::int64_t kLimit = 315537897600LL * 1000;
  if (out > kLimit || out < -kLimit) return err("time: out of range");
  return UtcTime{out, t.nanos};
}

}  // namespace vantrope
