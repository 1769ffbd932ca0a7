#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sorvex {

// A point in time with sub-second precision. Stored JSON writes dates as seconds since
// 2001-01-01 00:00:00 UTC (the reference date).
using Date = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

inline double secondsSinceReferenceDate(Date date) {
  return std::chrono::duration_cast<Seconds>(date.time_since_epoch()).count() - kReferenceDateUnixSeconds;
}

inline double secondsSince1970(Date date) {
  return std::chrono::duration_cast<Seconds>(date.time_since_epoch()).count();
}

// Whole seconds and the fraction are converted apart so that far dates keep their second, and
// values outside what a Date holds are clamped instead of overflowing.
inline Date dateFromSecondsSince1970(double seconds) {
  using std::chrono::duration_cast;
  constexpr double kLimit = 9.2e9;  // about year 2262, inside the nanosecond range of Date
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  const double whole = std::floor(seconds);
  const auto nanos = std::llround((seconds - whole) * 1e9);
  return Date(duration_cast<Date::duration>(std::chrono::seconds(static_cast<long long>(whole)) +
                                            std::chrono::nanoseconds(nanos)));
}

inline Date dateFromReferenceSeconds(double seconds) {
  return dateFromSecondsSince1970(seconds + kReferenceDateUnixSeconds);
}

}  // namespace sorvex
