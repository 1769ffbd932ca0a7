#pragma once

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

inline Date dateFromSecondsSince1970(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  return Date(std::chrono::duration_cast<Date::duration>(Seconds(seconds)));
}

inline Date dateFromReferenceSeconds(double seconds) {
  return dateFromSecondsSince1970(seconds + kReferenceDateUnixSeconds);
}

}  // namespace sorvex
