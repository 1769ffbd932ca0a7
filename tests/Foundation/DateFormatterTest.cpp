/*
 * Checks the writing and reading of dates, by pattern, by locale style and as ISO 8601 text.
 * Expected instants come from utc(), which uses calendar arithmetic alone and so does not depend
 * on the formatter under test. Tests of the current time zone change TZ through ScopedTimeZone,
 * which must be in place before the formatter is made. The ISO tests add an outside reader,
 * date(1), and random round trips with fixed seeds.
 */
#include "SorvexCore/Foundation/DateFormatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

using Style = DateFormatter::Style;

// Counts days from 1970 and adds the time, with no time zone involved: utc(1970, 1, 1, 10, 20) is
// 37,200 seconds after the epoch.
Date utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

// Sets TZ for one test and restores the old value.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
  // belongs to the whole process, so no other thread should use the environment meanwhile.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to "": the destructor then removes
  // the variable.
  std::optional<std::string> old_;
};

TEST(DateFormatterTest, FixedPatternsInPosixEnglish) {
  const Date date = utc(2024, 5, 1, 10, 20, 30);
  struct Case {
    const char* pattern;
    const char* zone;
    const char* expected;
  };
  // One instant in several zones: 10:20 UTC is 12:20 in Berlin (+2 in summer), 06:20 in New York
  // (-4) and 15:50 in Kolkata (+5:30). The quotes around T make it plain text in the pattern.
  const std::vector<Case> cases = {
      {"yyyy-MM-dd", "UTC", "2024-05-01"},
      {"yyyy-MM-dd HH:mm", "UTC", "2024-05-01 10:20"},
      {"yyyy-MM-dd HH:mm", "Europe/Berlin", "2024-05-01 12:20"},
      {"yyyyMMdd-HHmmss", "America/New_York", "20240501-062030"},
      {"MMM d, EEE", "UTC", "May 1, Wed"},
      {"yyyy-MM-dd'T'HH:mm", "Asia/Kolkata", "2024-05-01T15:50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateFormatter::withPattern(c.pattern, "en_US_POSIX", c.zone).string(date), c.expected) << c.pattern;
  }
  EXPECT_EQ(DateFormatter::withPattern("yyyy-MM-dd", "en_US_POSIX", "UTC").pattern(), "yyyy-MM-dd");
}

TEST(DateFormatterTest, ReadsOnlyWholeValidTexts) {
  const auto formatter = DateFormatter::withPattern("yyyy-MM-dd HH:mm", "en_US_POSIX", "Europe/Berlin");
  EXPECT_EQ(formatter.date("2024-05-01 12:20"), utc(2024, 5, 1, 10, 20));
  // Berlin is one hour ahead in winter, so its New Year's midnight is still 23:00 of the old year
  // in UTC.
  EXPECT_EQ(formatter.date("2024-01-01 00:00"), utc(2023, 12, 31, 23, 0));
  // A lenient reader would roll 30 February over into March or stop quietly before the trailing
  // "x"; both must give no date.
  for (const char* text : {"", "2024-05-01", "2024-05-01 12:20x", "2024-02-30 10:00", "2024-13-01 10:00",
                           "2024-05-01 25:00", "yesterday", "2024-05-01 12:20:00"}) {
    EXPECT_EQ(formatter.date(text), std::nullopt) << text;
  }
  const auto day = DateFormatter::withPattern("yyyy-MM-dd", "en_US_POSIX", "UTC");
  EXPECT_EQ(day.date("2024-02-29"), utc(2024, 2, 29));
  EXPECT_EQ(day.date("2023-02-29"), std::nullopt);
}

// The texts come from ICU's locale data, including the narrow no-break space (U+202F) before AM,
// so another ICU release may word them differently.
TEST(DateFormatterTest, LocaleStyles) {
  const Date date = utc(2024, 5, 1, 10, 20, 30);
  EXPECT_EQ(DateFormatter::withStyles(Style::shortStyle, Style::none, "en_US_POSIX", "UTC").string(date), "5/1/24");
  EXPECT_EQ(DateFormatter::withStyles(Style::none, Style::shortStyle, "en_US_POSIX", "UTC").string(date),
            "10:20\u202FAM");
  EXPECT_EQ(DateFormatter::withStyles(Style::mediumStyle, Style::shortStyle, "en_US_POSIX", "UTC").string(date),
            "May 1, 2024, 10:20\u202FAM");
  EXPECT_EQ(DateFormatter::withStyles(Style::mediumStyle, Style::shortStyle, "de_DE", "UTC").string(date),
            "01.05.2024, 10:20");
  EXPECT_EQ(DateFormatter::withStyles(Style::none, Style::none, "en_US_POSIX", "UTC").string(date), "");
}

TEST(DateFormatterTest, CurrentTimeZoneIsReadFromTZWhenTheFormatterIsMade) {
  const Date date = utc(2024, 5, 1, 10, 20);
  {
    ScopedTimeZone zone("Asia/Tokyo");
    EXPECT_EQ(DateFormatter::withPattern("HH:mm").string(date), "19:20");
  }
  {
    ScopedTimeZone zone("UTC");
    const auto formatter = DateFormatter::withPattern("HH:mm");
    EXPECT_EQ(formatter.string(date), "10:20");
    // A pattern without a date leaves the day at 1 January 1970.
    EXPECT_EQ(formatter.date("10:20"), utc(1970, 1, 1, 10, 20));
  }
}

// ICU's formatters keep a working calendar: one engine shared by threads must not mix dates up.
TEST(DateFormatterTest, OneFormatterFromManyThreads) {
  const auto formatter = DateFormatter::withPattern("yyyy-MM-dd HH:mm:ss", "en_US_POSIX", "UTC");
  std::vector<std::thread> threads;
  // One counter for each thread, read only after the joins, so the counting needs no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has its own year, 2000 to 2003, so a mixed-up calendar shows. Days stop at
        // 28 and thus exist in every month.
        const Date date = utc(2000 + t, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28), i % 24);
        const std::string text = formatter.string(date);
        // Characters 0 to 9 of the ISO text are the date and 11 to 18 the time; the "T" and "Z"
        // are left out.
        if (text != iso8601String(date).substr(0, 10) + " " + iso8601String(date).substr(11, 8)) ++mismatches[t];
        if (formatter.date(text) != date) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(ISO8601Test, WritesUTCWholeSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(iso8601String(utc(1970, 1, 1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601String(utc(2024, 5, 1, 10, 20, 30) + milliseconds(999)), "2024-05-01T10:20:30Z");
  // Half a second before the epoch belongs to the second that began at -1. Cutting toward zero
  // would wrongly give 1970-01-01T00:00:00Z.
  EXPECT_EQ(iso8601String(utc(1970, 1, 1) - milliseconds(500)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso8601String(utc(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59Z");
  EXPECT_EQ(iso8601String(utc(1901, 12, 13, 20, 45, 52)), "1901-12-13T20:45:52Z");
}

// The system's own date(1) is the independent reader of the same instants.
TEST(ISO8601Test, AgreesWithDateCommand) {
  // The fixed seed repeats the same values on each run with one standard library. The range
  // reaches from about 1906 to 2191.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<long long> seconds(-2000000000LL, 7000000000LL);
  std::string command;
  // Picked edges come first: the epoch, the second before it, 29 February 2000 and 1 January 2100.
  std::vector<long long> values = {0, -1, 951782400, 4102444800};
  while (values.size() < 40) values.push_back(seconds(random));
  std::string expected;
  for (long long value : values) {
    command += "date -u -d @" + std::to_string(value) + " +%Y-%m-%dT%H:%M:%SZ;";
    expected += iso8601String(Date(std::chrono::seconds(value))) + "\n";
  }
  const auto result = testing::runShell(command);
  // The shell reports only the last command's exit code; a failure earlier in the list shows up as
  // a difference in the output.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, expected);
}

TEST(ISO8601Test, ReadsInternetDateTimes) {
  // The offset is subtracted to get UTC: 12:20:30+02:00 and 04:50:30-05:30 are both 10:20:30Z.
  EXPECT_EQ(parseISO8601("2024-05-01T10:20:30Z"), utc(2024, 5, 1, 10, 20, 30));
  EXPECT_EQ(parseISO8601("2024-05-01T12:20:30+02:00"), utc(2024, 5, 1, 10, 20, 30));
  EXPECT_EQ(parseISO8601("2024-05-01T04:50:30-05:30"), utc(2024, 5, 1, 10, 20, 30));
  EXPECT_EQ(parseISO8601("2024-02-29T00:00:00Z"), utc(2024, 2, 29));
  EXPECT_EQ(parseISO8601("1969-12-31T23:59:59Z"), utc(1969, 12, 31, 23, 59, 59));
  // The form is strict: no fraction, no missing zone, no second 60, a colon in the offset and a
  // capital Z. "+024" has four characters and would pass as a number, but is not four digits.
  for (const char* text : {"", "2024-05-01", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30", "2024-05-01T10:20:30.5Z",
                           "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-00-01T00:00:00Z",
                           "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:20:60Z",
                           "2024-05-01T10:20:30+0200", "2024-05-01T10:20:30+24:00", "2024-5-01T10:20:30Z",
                           "+024-05-01T10:20:30Z", "2024-05-01T10:20:30z", "2024-05-01T10:20:30Z\n"}) {
    EXPECT_EQ(parseISO8601(text), std::nullopt) << text;
  }
  // Every year of four digits is a date, far beyond the 64-bit nanosecond range.
  EXPECT_EQ(parseISO8601("9999-12-31T23:59:59Z"), dateFromParts(253'402'300'799, 0));
  EXPECT_EQ(parseISO8601("0001-01-01T00:00:00Z"), dateFromParts(-62'135'596'800, 0));
  EXPECT_EQ(parseISO8601("2446-05-10T22:38:55Z"), dateFromParts(15'032'385'535, 0));
  // Even the largest nanosecond part must not carry into the next second.
  EXPECT_EQ(iso8601String(dateFromParts(15'032'385'535, 999'999'999)), "2446-05-10T22:38:55Z");
  EXPECT_EQ(iso8601String(dateFromParts(-2'147'483'648, 0)), "1901-12-13T20:45:52Z");
}

TEST(ISO8601Test, RoundTrip) {
  std::mt19937_64 random(11);
  std::uniform_int_distribution<long long> milliseconds(-5000000000000LL, 9000000000000LL);
  for (int i = 0; i < 1000; ++i) {
    const Date date{std::chrono::milliseconds(milliseconds(random))};
    // The text holds whole seconds, so the date is floored before comparing: -1500 ms becomes -2
    // s, where duration_cast would give -1 s.
    EXPECT_EQ(parseISO8601(iso8601String(date)), std::chrono::floor<std::chrono::seconds>(date));
  }
}

}  // namespace
}  // namespace sorvex
