#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Foundation/DateFormatter.h"

namespace sorvex {

// The short texts that panels, info lines and summaries show. All of it may be called from any
// thread; the shared formatters are made once, on first use, in the user's current locale.
namespace PathDisplay {

// The path with the home folder written as "~": home itself gives "~", a path inside it "~/…",
// anything else (a sibling that only begins with home's name, too) stays as it is.
std::string abbreviate(std::string_view path);
std::string abbreviate(std::string_view path, std::string_view home);

}  // namespace PathDisplay

namespace SizeFormatter {

// A file-style byte count in decimal units: "0 bytes", "1 byte", "999 bytes", "12 KB", "1.5 MB",
// "2.25 GB" (KB whole, MB one decimal, larger two; trailing zeros dropped; rounded half to even,
// moving up a unit at 1000). Digits and decimal mark follow the locale (the user's current one
// unless named).
std::string compact(std::int64_t bytes);
std::string compact(std::int64_t bytes, std::string_view localeID);

// All digits, grouped in threes by U+202F (narrow no-break space): 1024 gives "1 024".
std::string full(std::int64_t bytes);

}  // namespace SizeFormatter

namespace DateFormatting {

// Shared formatters in the user's locale and the time zone current when first used.
const DateFormatter& date();      // short date, no time
const DateFormatter& time();      // short time, no date
const DateFormatter& dateTime();  // medium date, short time

}  // namespace DateFormatting

// "rwxr-xr-x": the nine access bits (set-id and sticky bits are not shown); empty without
// permissions.
std::string permissionString(std::optional<std::uint16_t> permissions);

}  // namespace sorvex
