/*
 * Formats and parses dates in two separate ways. DateFormatter wraps an ICU formatter in a shared
 * Engine: the factory methods configure it, and the other methods lock it before use. When ICU
 * could not supply a formatter the engine stays empty, and those methods return empty results
 * instead of failing. The ISO 8601 functions at the end use neither ICU nor a lock; they do
 * fixed-width UTC arithmetic with std::chrono.
 */
#include "SorvexCore/Foundation/DateFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <mutex>

namespace sorvex {

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// A UDate is a double counting milliseconds since 1970, hence the division by 1000 on the way
// back.
UDate toUDate(Date date) { return std::chrono::duration_cast<Milliseconds>(date.time_since_epoch()).count(); }

// Anything beyond what a Date holds is no date here.
std::optional<Date> fromUDate(UDate milliseconds) { return checkedDateFromSecondsSince1970(milliseconds / 1000); }

icu::Locale makeLocale(std::string_view id) {
  if (id.empty()) return icu::Locale::getDefault();
  // The copy supplies the terminating NUL that a string_view does not promise and ICU's
  // constructor needs.
  return icu::Locale(std::string(id).c_str());
}

// The caller owns the returned zone; both factories hand it to adoptTimeZone, which takes it over.
// For an unknown id ICU returns a zone that behaves as GMT, not null.
icu::TimeZone* makeTimeZone(std::string_view id) {
  // Detecting (not the cached default) so that a TZ set before this formatter is made counts.
  if (id.empty()) return icu::TimeZone::detectHostTimeZone();
  return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), id.size())));
}

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style) {
  switch (style) {
    case DateFormatter::Style::none: return icu::DateFormat::kNone;
    case DateFormatter::Style::shortStyle: return icu::DateFormat::kShort;
    case DateFormatter::Style::mediumStyle: return icu::DateFormat::kMedium;
    case DateFormatter::Style::longStyle: return icu::DateFormat::kLong;
    case DateFormatter::Style::fullStyle: return icu::DateFormat::kFull;
  }
  // Reached only by a value outside the enum.
  return icu::DateFormat::kNone;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// ICU formatters keep a working calendar, so one call at a time per engine.
struct DateFormatter::Engine {
  // Held even for calls that look read-only, since formatting also changes the calendar inside the
  // ICU object.
  std::mutex lock;
  std::unique_ptr<icu::DateFormat> format;  // null when ICU could not make one
};

DateFormatter DateFormatter::withPattern(std::string_view pattern, std::string_view localeID,
                                         std::string_view timeZoneID) {
  auto engine = std::make_shared<Engine>();
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), makeLocale(localeID), status);
  // On failure the local formatter is dropped and engine->format stays null, so a bad pattern
  // shows up as empty results later, not as an error here.
  if (U_SUCCESS(status)) {
    format->adoptTimeZone(makeTimeZone(timeZoneID));
    // Strict parsing refuses impossible fields; a lenient calendar would roll February 30 over
    // into March.
    format->setLenient(false);
    engine->format = std::move(format);
  }
  return DateFormatter(std::move(engine));
}

DateFormatter DateFormatter::withStyles(Style dateStyle, Style timeStyle, std::string_view localeID,
                                        std::string_view timeZoneID) {
  auto engine = std::make_shared<Engine>();
  // With both styles none there is nothing to show, so no formatter is made: string() then gives
  // "" and date() gives none.
  if (dateStyle != Style::none || timeStyle != Style::none) {
    engine->format.reset(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), makeLocale(localeID)));
    if (engine->format) {
      engine->format->adoptTimeZone(makeTimeZone(timeZoneID));
      engine->format->setLenient(false);
    }
  }
  return DateFormatter(std::move(engine));
}

std::string DateFormatter::string(Date date) const {
  std::lock_guard guard(engine_->lock);
  if (!engine_->format) return {};
  icu::UnicodeString out;
  engine_->format->format(toUDate(date), out);
  return toUTF8(out);
}

std::optional<Date> DateFormatter::date(std::string_view text) const {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  std::lock_guard guard(engine_->lock);
  if (!engine_->format || input.isEmpty()) return std::nullopt;
  icu::ParsePosition position(0);
  const UDate parsed = engine_->format->parse(input, position);
  // The whole text must be used. With the pattern "yyyy-MM-dd", "2024-01-05x" stops at index 10 of
  // 11 and is refused. Both numbers count UTF-16 units, so they compare directly.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return fromUDate(parsed);
}

std::string DateFormatter::pattern() const {
  std::lock_guard guard(engine_->lock);
  // The cast gives null both for a missing formatter and for one that is not pattern-based, so one
  // test covers both.
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(engine_->format.get());
  if (!simple) return {};
  icu::UnicodeString pattern;
  simple->toPattern(pattern);
  return toUTF8(pattern);
}

const DateFormatter& DateFormatter::posix() {
  // Made on the first call, which the language makes safe across threads. All callers share this
  // engine and so wait on the same lock.
  static const DateFormatter shared = withPattern("", "en_US_POSIX");
  return shared;
}

std::vector<std::string> DateFormatter::shortMonthSymbols() const {
  std::lock_guard guard(engine_->lock);
  auto* simple = dynamic_cast<icu::SimpleDateFormat*>(engine_->format.get());
  if (!simple || !simple->getDateFormatSymbols()) return {};
  int32_t count = 0;
  // The array belongs to the formatter, so the names are copied out while the lock is held.
  const icu::UnicodeString* months = simple->getDateFormatSymbols()->getShortMonths(count);
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) names.push_back(toUTF8(months[i]));
  return names;
}

// ---- ISO 8601 ----

namespace {

// Writes the value in decimal, padded with zeros to at least `width` digits; longer numbers are
// not cut. Digits come out lowest first and are then appended in reverse. The sign stands before
// the padding and is not counted: 7 at width 2 gives "07", -5 at width 4 gives "-0005".
void appendDigits(std::string& out, long long value, int width) {
  std::array<char, 24> digits{};
  int count = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive
  // counterpart does not fit the signed type.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  // Runs at least once, so that zero yields a digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (negative) out += '-';
  for (int i = count; i < width; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

// Exactly `width` ASCII digits at text[at...].
std::optional<int> readDigits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // The callers read at most four digits, so the int cannot overflow.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string iso8601String(Date date) {
  using namespace std::chrono;
  // Rounds down, not toward zero, which matters before 1970: half a second before the epoch
  // becomes -1, its day -1 and its time 86399 s, giving 1969-12-31T23:59:59Z. Truncation would
  // give 1970-01-01 instead. Fractions of a second are lost.
  const auto seconds = floor<std::chrono::seconds>(date);
  const auto day = floor<days>(seconds);
  const year_month_day ymd(day);
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  std::string out;
  out.reserve(20);
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, time.hours().count(), 2);
  out += ':';
  appendDigits(out, time.minutes().count(), 2);
  out += ':';
  appendDigits(out, time.seconds().count(), 2);
  out += 'Z';
  return out;
}

std::optional<Date> parseISO8601(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDThh:mm:ss is 19 characters; then "Z" or ±hh:mm.
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  // The length test above makes these fixed indexes valid.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto y = readDigits(text, 0, 4), mo = readDigits(text, 5, 2), d = readDigits(text, 8, 2);
  const auto h = readDigits(text, 11, 2), mi = readDigits(text, 14, 2), s = readDigits(text, 17, 2);
  // A leap second written as 60 and the hour 24 are both refused.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), std::chrono::day(static_cast<unsigned>(*d))};
  // Catches what the digit checks let through, such as month 13 or February 29 in 2023.
  if (!ymd.ok()) return std::nullopt;

  long long offsetSeconds = 0;
  // The length alone selects the form: 20 characters must end in a capital "Z", 25 must carry a
  // signed offset with its colon.
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
    const auto oh = readDigits(text, 20, 2), om = readDigits(text, 23, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // A positive offset means the local clock is ahead of UTC, so it is subtracted below:
    // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    offsetSeconds = (*oh * 3600LL + *om * 60LL) * (text[19] == '-' ? -1 : 1);
  }
  // Whole seconds since 1970 fit easily in 64 bits, and so in a Date, for years 0 to 9999.
  const long long unixSeconds = sys_days(ymd).time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *s -
                                offsetSeconds;
  return dateFromParts(unixSeconds, 0);
}

}  // namespace sorvex
