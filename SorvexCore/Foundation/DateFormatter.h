#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// Writes and reads dates in one locale and time zone, laid out either by a pattern of Unicode
// date-field letters ("yyyy-MM-dd HH:mm") or by the locale's own date and time styles.
// Immutable once made; copies share one engine, and every member may be called from any thread.
class DateFormatter {
 public:
  enum class Style { none, shortStyle, mediumStyle, longStyle, fullStyle };

  // A fixed layout. The default locale "en_US_POSIX" gives English names and the Gregorian
  // calendar whatever the user's settings. An empty time zone id is the system's current zone
  // (TZ, else /etc/localtime), read when the formatter is made; "UTC" or any Olson id otherwise.
  // A pattern the engine cannot lay out gives empty texts and reads no dates.
  static DateFormatter withPattern(std::string_view pattern, std::string_view localeID = "en_US_POSIX",
                                   std::string_view timeZoneID = {});

  // The locale's layout for these styles; the empty locale is the user's current locale.
  static DateFormatter withStyles(Style dateStyle, Style timeStyle, std::string_view localeID = {},
                                  std::string_view timeZoneID = {});

  std::string string(Date date) const;
  // The date that the whole text spells in this layout (strictly: no rolling over of fields);
  // none when any of it does not fit.
  std::optional<Date> date(std::string_view text) const;

  // The pattern in use (for styles, the one the locale chose).
  std::string pattern() const;

  // One process-wide "en_US_POSIX" formatter without a pattern, made on first use.
  static const DateFormatter& posix();
  // The abbreviated month names of the locale's calendar, first month first ("Jan" ... "Dec").
  std::vector<std::string> shortMonthSymbols() const;

 private:
  struct Engine;
  explicit DateFormatter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// ISO 8601 internet date-time in UTC, whole seconds: "2024-05-01T10:20:30Z" (sub-seconds are
// dropped toward the past, so a time never reads as later than it was).
std::string iso8601String(Date date);
// Reads "YYYY-MM-DDThh:mm:ss" followed by "Z" or a "+hh:mm"/"-hh:mm" offset; none for anything
// else (other layouts, impossible fields, a date outside what Date holds).
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace sorvex
