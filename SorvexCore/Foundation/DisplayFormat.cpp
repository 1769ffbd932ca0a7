/*
 * Turns paths, byte counts, dates and permission bits into short display text. Byte counts are
 * scaled and rounded in integer arithmetic, and only the finished decimal text goes to ICU for the
 * locale's digits and marks, so no floating-point error enters. The number formatter for the
 * current locale and the date formatters are function-local statics: the first call fixes their
 * settings, and later calls share the same object.
 */
#include "SorvexCore/Foundation/DisplayFormat.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <array>

#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

// ---- PathDisplay ----

std::string PathDisplay::abbreviate(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // Trailing slashes are trimmed from home down to a single character, so a home of "/" remains
  // and matches only the path "/" itself; "/usr" stays unchanged. An empty home abbreviates
  // nothing.
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The size test keeps path[home.size()] in bounds, and the slash test demands a whole folder
  // name. With home "/home/me", "/home/me/docs" gives "~/docs".
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string PathDisplay::abbreviate(std::string_view path) {
  return abbreviate(path, homeDirectory().native());
}

// ---- SizeFormatter ----

namespace {

// Writes a plain decimal number ("1.25", "-3") in the locale's digits and marks.
class LocaleNumbers {
 public:
  explicit LocaleNumbers(const icu::Locale& locale)
      : formatter_(icu::number::NumberFormatter::withLocale(locale).grouping(UNUM_GROUPING_OFF)) {}

  // If ICU reports an error or yields no text, the plain decimal input is returned, so a size is
  // still shown.
  std::string format(const std::string& decimal) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::number::FormattedNumber number = formatter_.formatDecimal(decimal, status);
    std::string out;
    if (U_SUCCESS(status)) number.toString(status).toUTF8String(out);
    return U_SUCCESS(status) && !out.empty() ? out : decimal;
  }

 private:
  icu::number::LocalizedNumberFormatter formatter_;  // immutable, safe from any thread
};

const LocaleNumbers& currentLocaleNumbers() {
  // Initialised once even when threads race here; a later change of the default locale has no
  // effect on it.
  static const LocaleNumbers numbers(icu::Locale::getDefault());
  return numbers;
}

struct Unit {
  const char* name;
  int fractionDigits;
};
constexpr std::array<Unit, 7> kUnits = {{{"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

std::string compactText(std::int64_t bytes, const LocaleNumbers& numbers) {
  const bool negative = bytes < 0;
  // Negating in unsigned arithmetic also covers the smallest Int64, whose magnitude
  // 9223372036854775808 has no signed counterpart.
  const std::uint64_t magnitude = negative ? 0ULL - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  if (magnitude < 1000) return numbers.format(sign + std::to_string(magnitude)) + (magnitude == 1 ? " byte" : " bytes");

  std::size_t unit = 1;
  std::uint64_t unitSize = 1000;
  while (unit + 1 < kUnits.size() && magnitude / unitSize >= 1000) {
    ++unit;
    unitSize *= 1000;
  }
  for (;;) {
    // Exact long division to the unit's fraction digits, then half to even; no step overflows
    // since the remainder stays below unitSize (at most 10^18).
    const int digits = kUnits[unit].fractionDigits;
    // scaled counts steps of 1/scale of the unit. For 1250000 bytes in MB it becomes 12 with
    // remainder 500000, an exact tie; 12 is even, so the result is 1.2 MB. 1350000 ties at 13 and
    // goes up to 1.4 MB.
    std::uint64_t scale = 1;
    std::uint64_t scaled = magnitude / unitSize;
    std::uint64_t remainder = magnitude % unitSize;
    for (int i = 0; i < digits; ++i) {
      remainder *= 10;
      scaled = scaled * 10 + remainder / unitSize;
      remainder %= unitSize;
      scale *= 10;
    }
    if (remainder * 2 > unitSize || (remainder * 2 == unitSize && scaled % 2 == 1)) ++scaled;
    // The retry divides the original magnitude again, not the rounded figure, so rounding is not
    // compounded. 999500 bytes round to 1000 KB, then come out as 1 MB; 999499 stays 999 KB.
    if (scaled >= 1000 * scale && unit + 1 < kUnits.size()) {  // 999.5 KB and up shows as 1 MB
      ++unit;
      unitSize *= 1000;
      continue;
    }
    std::string decimal = sign + std::to_string(scaled / scale);
    std::string fraction = std::to_string(scaled % scale);
    // Restores leading zeros lost by to_string: 2050000000 bytes give scaled 205, whose fraction
    // "5" becomes "05", hence 2.05 GB. The min keeps the unsigned subtraction from wrapping when
    // the unit has no fraction digits.
    fraction.insert(0, static_cast<std::size_t>(digits) - std::min(fraction.size(), static_cast<std::size_t>(digits)), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) decimal += "." + fraction;
    return numbers.format(decimal) + " " + kUnits[unit].name;
  }
}

}  // namespace

std::string SizeFormatter::compact(std::int64_t bytes) { return compactText(bytes, currentLocaleNumbers()); }

std::string SizeFormatter::compact(std::int64_t bytes, std::string_view localeID) {
  // Builds a new ICU formatter on each call, unlike the overload above, which reuses the shared
  // one.
  return compactText(bytes, LocaleNumbers(icu::Locale(std::string(localeID).c_str())));
}

std::string SizeFormatter::full(std::int64_t bytes) {
  static constexpr std::string_view kGroupSeparator = "\u202F";
  const std::string digits = std::to_string(bytes);
  const std::size_t signLength = bytes < 0 ? 1 : 0;
  std::string out(digits, 0, signLength);
  for (std::size_t i = signLength; i < digits.size(); ++i) {
    // A separator goes where the digits left are a multiple of three: 1234567 is split before 2
    // and before 5. The first condition keeps one from following the minus sign, as in -123.
    if (i > signLength && (digits.size() - i) % 3 == 0) out += kGroupSeparator;
    out += digits[i];
  }
  return out;
}

// ---- DateFormatting ----

const DateFormatter& DateFormatting::date() {
  // The static lives until the process ends, so callers may keep the reference; time() and
  // dateTime() work the same way.
  static const DateFormatter formatter =
      DateFormatter::withStyles(DateFormatter::Style::shortStyle, DateFormatter::Style::none);
  return formatter;
}

const DateFormatter& DateFormatting::time() {
  static const DateFormatter formatter =
      DateFormatter::withStyles(DateFormatter::Style::none, DateFormatter::Style::shortStyle);
  return formatter;
}

const DateFormatter& DateFormatting::dateTime() {
  static const DateFormatter formatter =
      DateFormatter::withStyles(DateFormatter::Style::mediumStyle, DateFormatter::Style::shortStyle);
  return formatter;
}

// ---- Permissions ----

std::string permissionString(std::optional<std::uint16_t> permissions) {
  // Absent permissions give an empty text, whereas a present value of 0 gives nine dashes.
  if (!permissions) return {};
  static constexpr std::string_view kLetters = "rwxrwxrwx";
  std::string text(9, '-');
  for (int i = 0; i < 9; ++i) {
    // The mask moves from owner read (0400) down to others' execute (0001), in step with the
    // letters: 0640 gives "rw-r-----".
    if (*permissions & (0400 >> i)) text[static_cast<std::size_t>(i)] = kLetters[static_cast<std::size_t>(i)];
  }
  return text;
}

}  // namespace sorvex
