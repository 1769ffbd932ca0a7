#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace sorvex {

// Nanoseconds in 128 bits: 64-bit nanoseconds end in 1677 and 2262, well inside what file systems
// store (ext4 keeps 1901 to 2446, statx gives 64-bit seconds).
__extension__ using DateTicks = __int128;

// A point in time to the nanosecond, covering every time statx can give: 64-bit seconds since
// 1970 with their nanoseconds (kEarliestDate ... kLatestDate). A value outside that range is no
// date: the checked conversions below refuse it. Stored JSON writes dates as seconds since
// 2001-01-01 00:00:00 UTC (the reference date).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<DateTicks, std::nano>>;
using Seconds = std::chrono::duration<double>;

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;
inline constexpr Date kEarliestDate{Date::duration(DateTicks{std::numeric_limits<std::int64_t>::min()} * kNanosecondsPerSecond)};
inline constexpr Date kLatestDate{Date::duration(DateTicks{std::numeric_limits<std::int64_t>::max()} * kNanosecondsPerSecond +
                                                 (kNanosecondsPerSecond - 1))};

inline constexpr bool isValidDate(Date date) { return date >= kEarliestDate && date <= kLatestDate; }

// A date as statx and utimensat give it: whole seconds since 1970 (floored) and 0...999999999
// nanoseconds past them.
struct DateParts {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const DateParts&, const DateParts&) = default;
};

inline constexpr Date dateFromParts(std::int64_t seconds, std::int64_t nanoseconds) {
  return Date(Date::duration(DateTicks{seconds} * kNanosecondsPerSecond + nanoseconds));
}

// None for a value outside kEarliestDate ... kLatestDate.
inline constexpr std::optional<DateParts> dateParts(Date date) {
  if (!isValidDate(date)) return std::nullopt;
  DateTicks ticks = date.time_since_epoch().count();
  DateTicks seconds = ticks / kNanosecondsPerSecond;
  DateTicks remainder = ticks % kNanosecondsPerSecond;
  if (remainder < 0) {
    remainder += kNanosecondsPerSecond;
    seconds -= 1;
  }
  return DateParts{static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(remainder)};
}

inline std::size_t hashDate(Date date) {
  const DateTicks ticks = date.time_since_epoch().count();
  return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(ticks) ^ (static_cast<std::uint64_t>(ticks >> 64) * 31));
}

namespace detail {
// Whole seconds and nanoseconds are converted apart, so that a value a double holds exactly (a
// half second in 1901) comes out exactly.
inline double secondsSince(Date date, std::int64_t epochSince1970) {
  if (auto parts = dateParts(date)) {
    return static_cast<double>(DateTicks{parts->seconds} - epochSince1970) +
           static_cast<double>(parts->nanoseconds) / static_cast<double>(kNanosecondsPerSecond);
  }
  return static_cast<double>(date.time_since_epoch().count() - DateTicks{epochSince1970} * kNanosecondsPerSecond) /
         static_cast<double>(kNanosecondsPerSecond);
}
}  // namespace detail

inline double secondsSince1970(Date date) { return detail::secondsSince(date, 0); }
inline double secondsSinceReferenceDate(Date date) { return detail::secondsSince(date, 978307200); }

namespace detail {
// Whole seconds and the fraction are converted apart so that far dates keep their second.
inline std::optional<Date> checkedDate(double seconds, std::int64_t epochSince1970) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double whole = std::floor(seconds);
  // -2^63 is exact in a double; every double below 2^63 converts to 64 bits without overflow.
  constexpr double kBound = 9223372036854775808.0;
  if (whole < -kBound || whole >= kBound) return std::nullopt;
  const DateTicks ticks = (DateTicks{static_cast<std::int64_t>(whole)} + epochSince1970) * kNanosecondsPerSecond +
                          std::llround((seconds - whole) * 1e9);
  const Date date{Date::duration(ticks)};
  if (!isValidDate(date)) return std::nullopt;
  return date;
}
}  // namespace detail

// None for a value that is not finite or beyond what a Date holds.
inline std::optional<Date> checkedDateFromSecondsSince1970(double seconds) { return detail::checkedDate(seconds, 0); }
inline std::optional<Date> checkedDateFromReferenceSeconds(double seconds) {
  return detail::checkedDate(seconds, 978307200);
}

// For values known to be good (constants, clocks): one that is not finite counts as 1970, one
// beyond the range as its nearest end.
inline Date dateFromSecondsSince1970(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  if (auto date = checkedDateFromSecondsSince1970(seconds)) return *date;
  return seconds < 0 ? kEarliestDate : kLatestDate;
}

inline Date dateFromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds)) seconds = -kReferenceDateUnixSeconds;
  if (auto date = checkedDateFromReferenceSeconds(seconds)) return *date;
  return seconds < 0 ? kEarliestDate : kLatestDate;
}

}  // namespace sorvex
