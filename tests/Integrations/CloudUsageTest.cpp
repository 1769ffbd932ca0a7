/*
 * Checks the ledger that counts downloaded bytes and files per provider over a day, week, month or
 * until a reset. Each test makes a ledger with a fixed calendar and a clock that reads the
 * fixture's now_, so moving that field moves time for ledgers that already exist. Changes take
 * effect in memory at once, while saving and notifying happen later, so tests of those run the
 * main queue until the result shows up or a time limit passes. Tests that need no disk make the
 * ledger without a file.
 */
#include "SorvexCore/Integrations/CloudUsage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <any>
#include <fstream>
#include <limits>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/DisplayFormat.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "Support/TempDir.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using testing::TempDir;
using Period = CloudUsage::Period;
namespace fs = std::filesystem;

// The text must be a valid ISO 8601 date, as the parsed result is used without a check; pass
// literals only.
Date at(std::string_view iso) { return *parseISO8601(iso); }

class CloudUsageTest : public ::testing::Test {
 protected:
  std::shared_ptr<CloudUsage> ledger(std::optional<fs::path> file, CloudUsage::Calendar calendar = {"UTC", "en_GB"}) {
    // The lambda reads now_ at each call instead of copying it, which lets a test change the time
    // after the ledger is made.
    return CloudUsage::make(std::move(file), std::move(calendar), [this] { return now_; });
  }
  // The "support" folder is not made by the fixture, so a test that saves here also relies on the
  // ledger creating it.
  fs::path file() const { return dir_ / "support/cloud-usage.json"; }
  // Waits until the save queue has written the file with `files` current files.
  nlohmann::json awaitSaved(std::int64_t files) {
    nlohmann::json saved;
    EXPECT_TRUE(runMainUntil(
        [&] {
          std::ifstream in(file());
          // Passing false turns off exceptions: a missing or incomplete file gives a discarded
          // value and the poll simply tries again.
          saved = nlohmann::json::parse(in, nullptr, false);
          // The object check comes first because indexing another kind of JSON value with a key
          // throws. A missing "files" reads as null, which does not equal the number.
          return !saved.is_discarded() && saved.is_object() && saved["current"]["files"] == files;
        },
        30));
    return saved;
  }

  TempDir dir_;
  // A Wednesday at noon in mid-month, so the day (15th), the week (13th or 12th) and the month
  // (1st) start on different dates.
  Date now_ = at("2024-05-15T12:00:00Z");
};

TEST_F(CloudUsageTest, UnusableFilesGiveTheDefault) {
  // Most texts from the fifth on are right except for one detail: an unknown period, a date that
  // is no date, a missing, fractional or textual count, a byte count of 2^64 - 1 that does not fit
  // a signed 64-bit integer, or a bad "previous". One such detail discards the whole file: the
  // period comes back as month even where the text says "day".
  const std::vector<std::string> contents = {
      "",
      "not json",
      "[]",
      R"({"period": "month"})",
      R"({"period": "year", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {}, "files": 0}})",
      R"({"period": "day", "current": {"start": "yesterday", "bytes": {}, "files": 0}})",
      R"({"period": "day", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {}}})",
      R"({"period": "day", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {}, "files": 1.5}})",
      R"({"period": "day", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {"x": "1"}, "files": 1}})",
      R"({"period": "day", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {"x": 18446744073709551615},
          "files": 1}})",
      R"({"period": "day", "current": {"start": "2024-05-01T00:00:00Z", "bytes": {}, "files": 1},
          "previous": {"start": "2024-05-01T00:00:00Z", "end": 5, "bytes": {}, "files": 1}})",
  };
  for (const std::string& text : contents) {
    dir_.write("support/cloud-usage.json", text);
    auto usage = ledger(file());
    EXPECT_EQ(usage->period(), Period::month) << text;
    EXPECT_EQ(usage->current(), CloudUsage::Totals(at("2024-05-01T00:00:00Z"))) << text;
    EXPECT_EQ(usage->previous(), std::nullopt) << text;
    EXPECT_EQ(testing::readFile(file()), text);  // nothing written before the first change
  }
  fs::remove(file());
  EXPECT_EQ(ledger(file())->current().files, 0);
  EXPECT_FALSE(fs::exists(file()));
  // A folder in the place of the file is treated like a missing file.
  fs::create_directories(file());
  EXPECT_EQ(ledger(file())->period(), Period::month);
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // never waits for a writer
  EXPECT_EQ(ledger(file())->period(), Period::month);
}

TEST_F(CloudUsageTest, FileFormatAndReadingBack) {
  auto usage = ledger(file());
  usage->record(5, CloudProvider::dropbox());
  usage->record(7, CloudProvider::dropbox());
  // Zero bytes still count as a file and create the "other" entry, which is where downloads
  // without a provider go.
  usage->record(0, std::nullopt);
  auto saved = awaitSaved(3);
  const std::string text = testing::readFile(file());
  // Pins the exact layout: sorted keys, two spaces of indent, a space on both sides of the colon
  // and no newline at the end. "previous" is left out while there is none.
  EXPECT_EQ(text,
            "{\n"
            "  \"current\" : {\n"
            "    \"bytes\" : {\n"
            "      \"dropbox\" : 12,\n"
            "      \"other\" : 0\n"
            "    },\n"
            "    \"files\" : 3,\n"
            "    \"start\" : \"2024-05-01T00:00:00Z\"\n"
            "  },\n"
            "  \"period\" : \"month\"\n"
            "}");
  EXPECT_EQ(usage->current().total(), 12);
  usage->reset();
  // The reset moved the three files into the previous totals, so a saved count of 0 shows that the
  // file holds the state after it.
  awaitSaved(0);
  auto second = ledger(file());
  EXPECT_EQ(second->current(), usage->current());
  EXPECT_EQ(second->previous(), usage->previous());
  ASSERT_TRUE(second->previous());
  EXPECT_EQ(second->previous()->end, now_);
  EXPECT_EQ(second->previous()->files, 3);
}

TEST_F(CloudUsageTest, ChangesNotifyOnceOnTheMainQueue) {
  auto usage = ledger(std::nullopt);
  int posts = 0;
  auto token = NotificationCenter::shared().addObserver(CloudUsage::didChange, &DispatchQueue::main(),
                                                        [&](const Notification& note) {
                                                          EXPECT_TRUE(isMainThread());
                                                          // Ledgers of earlier tests may still post.
                                                          auto object = std::any_cast<std::shared_ptr<CloudUsage>>(note.object);
                                                          if (object == usage) ++posts;
                                                        });
  // A negative size and a switch to the period already set change nothing and post nothing. The
  // two calls after them do change something, hence the two posts awaited below.
  usage->record(-1, std::nullopt);
  usage->setPeriod(Period::month);
  usage->record(0, std::nullopt);
  usage->setPeriod(Period::day);
  ASSERT_TRUE(runMainUntil([&] { return posts == 2; }, testing::kPatience));
  // The condition is never true, so this runs the queue for the full time and gives a surplus post
  // the chance to arrive.
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(usage->current().bytes, (std::map<std::string, std::int64_t>{{"other", 0}}));
  EXPECT_EQ(usage->fileURL(), std::nullopt);
}

TEST_F(CloudUsageTest, RollOver) {
  auto usage = ledger(std::nullopt);
  usage->setPeriod(Period::day);
  EXPECT_EQ(usage->current().start, at("2024-05-15T00:00:00Z"));
  EXPECT_EQ(usage->periodEnd(), at("2024-05-16T00:00:00Z"));
  usage->record(10, CloudProvider::box());

  // One second before midnight the day is still open.
  now_ = at("2024-05-15T23:59:59Z");
  EXPECT_EQ(usage->current().files, 1);
  now_ = at("2024-05-16T00:00:00Z");  // midnight ends the day
  // Nothing was recorded since the clock moved: reading the totals is enough to close a period
  // that has ended.
  ASSERT_TRUE(usage->previous());
  EXPECT_EQ(usage->previous()->end, at("2024-05-16T00:00:00Z"));
  EXPECT_EQ(usage->previous()->files, 1);
  EXPECT_EQ(usage->current(), CloudUsage::Totals(at("2024-05-16T00:00:00Z")));

  // Empty days leave no trace and the previous totals stay; several at once roll over once.
  now_ = at("2024-05-20T08:00:00Z");
  EXPECT_EQ(usage->previous()->end, at("2024-05-16T00:00:00Z"));
  EXPECT_EQ(usage->current().start, at("2024-05-20T00:00:00Z"));
  usage->record(1, std::nullopt);
  now_ = at("2024-06-02T08:00:00Z");
  // The previous totals end with the day that had the download, 20 May, and not at the moment of
  // reading in June.
  EXPECT_EQ(usage->previous()->end, at("2024-05-21T00:00:00Z"));
  EXPECT_EQ(usage->previous()->bytes, (std::map<std::string, std::int64_t>{{"other", 1}}));
  EXPECT_EQ(usage->current().start, at("2024-06-02T00:00:00Z"));
}

TEST_F(CloudUsageTest, UntilResetNeverRollsOver) {
  auto usage = ledger(std::nullopt);
  usage->setPeriod(Period::untilReset);
  EXPECT_EQ(usage->current().start, at("2024-05-01T00:00:00Z"));  // kept
  EXPECT_EQ(usage->periodEnd(), std::nullopt);
  now_ = at("2030-01-01T00:00:00Z");
  EXPECT_EQ(usage->current().start, at("2024-05-01T00:00:00Z"));
  EXPECT_EQ(usage->periodTitle(), "since " + CloudUsage::shortDate(at("2024-05-01T00:00:00Z")));
}

TEST_F(CloudUsageTest, ResetAndSetPeriod) {
  auto usage = ledger(std::nullopt);
  usage->record(3, std::nullopt);
  usage->reset();
  usage->reset();  // with no files it still replaces the previous totals
  ASSERT_TRUE(usage->previous());
  EXPECT_EQ(usage->previous()->files, 0);
  // A reset starts the new totals at the exact moment, here noon, not at the start of the month.
  EXPECT_EQ(usage->current().start, now_);

  // month → day in mid-month keeps the counts and moves the start to today.
  auto other = ledger(std::nullopt);
  other->record(4, std::nullopt);
  other->setPeriod(Period::day);
  EXPECT_EQ(other->current().start, at("2024-05-15T00:00:00Z"));
  EXPECT_EQ(other->current().files, 1);

  // untilReset → month keeps a reset made this month, moves one made in an earlier month.
  auto later = ledger(std::nullopt);
  later->setPeriod(Period::untilReset);
  later->reset();
  now_ = at("2024-05-20T00:00:00Z");
  // The start becomes the later of the old start and the start of the new period. The reset of 15
  // May at noon is later than 1 May, so it stays.
  later->setPeriod(Period::month);
  EXPECT_EQ(later->current().start, at("2024-05-15T12:00:00Z"));
  later->setPeriod(Period::untilReset);
  later->record(2, std::nullopt);
  now_ = at("2024-07-04T00:00:00Z");
  // Now 1 July is later than the reset in May, so the start moves there; the file recorded before
  // the switch still counts.
  later->setPeriod(Period::month);
  EXPECT_EQ(later->current().start, at("2024-07-01T00:00:00Z"));
  EXPECT_EQ(later->current().files, 1);
}

TEST_F(CloudUsageTest, SetPeriodWithTheSamePeriodStillSavesADueRollOver) {
  auto usage = ledger(file());
  usage->record(1, std::nullopt);
  // The first save must be on disk before time moves, so that the later count of 0 can only come
  // from the rollover.
  awaitSaved(1);
  now_ = at("2024-06-03T00:00:00Z");
  usage->setPeriod(Period::month);
  auto saved = awaitSaved(0);
  // The old month ends at its own boundary, not on 3 June when the change was noticed.
  EXPECT_EQ(saved["previous"]["end"], "2024-06-01T00:00:00Z");
}

TEST_F(CloudUsageTest, WeeksStartOnTheLocalesFirstWeekday) {
  // 12 May 2024 is a Sunday, the first weekday in en_US; en_GB begins on Monday the 13th.
  for (const auto& [locale, start, end] : {std::tuple{"en_GB", "2024-05-13T00:00:00Z", "2024-05-20T00:00:00Z"},
                                           std::tuple{"en_US", "2024-05-12T00:00:00Z", "2024-05-19T00:00:00Z"}}) {
    auto usage = ledger(std::nullopt, {"UTC", locale});
    usage->setPeriod(Period::week);
    EXPECT_EQ(usage->current().start, at(start)) << locale;
    EXPECT_EQ(usage->periodEnd(), at(end)) << locale;
  }
  // The day is the calendar's own: a day in Tokyo starts at 15:00 UTC.
  auto tokyo = ledger(std::nullopt, {"Asia/Tokyo", "en_GB"});
  // Noon UTC is 21:00 on 15 May in Tokyo, and that day began nine hours ahead of UTC, at 15:00 on
  // the 14th.
  tokyo->setPeriod(Period::day);
  EXPECT_EQ(tokyo->current().start, at("2024-05-14T15:00:00Z"));
}

TEST_F(CloudUsageTest, Texts) {
  auto usage = ledger(std::nullopt);
  const std::vector<std::pair<Period, std::string>> titles = {
      {Period::day, "today"}, {Period::week, "this week"}, {Period::month, "this month"}};
  for (const auto& [period, text] : titles) {
    usage->setPeriod(period);
    EXPECT_EQ(usage->periodTitle(), text);
  }
  usage->setPeriod(Period::month);
  // With no files recorded the summary leaves out the count in parentheses.
  EXPECT_EQ(usage->summary(), "Downloaded this month: " + SizeFormatter::compact(0));
  usage->record(1500, CloudProvider::iCloudDrive());
  EXPECT_EQ(usage->summary(), "Downloaded this month: " + SizeFormatter::compact(1500) + " (1 file)");
  // Eleven empty downloads raise the count from 1 to 12 and leave the size alone, which separates
  // the plural from the amount.
  for (int i = 0; i < 11; ++i) usage->record(0, std::nullopt);
  EXPECT_EQ(usage->summary(), "Downloaded this month: " + SizeFormatter::compact(1500) + " (12 files)");

  std::vector<std::string> periodTitles;
  for (Period period : allCases<Period>()) {
    periodTitles.emplace_back(title(period));
    EXPECT_EQ(fromRaw<Period>(rawValue(period)), period);
  }
  EXPECT_EQ(periodTitles, (std::vector<std::string>{"Until I reset it", "Each day", "Each week", "Each month"}));
  EXPECT_EQ(fromRaw<Period>("year"), std::nullopt);

  // Uses the system time and not now_, because shortDate is called without a ledger and so cannot
  // see the fixture's clock. A date in the current year is shown without its year.
  const Date thisYear = std::chrono::system_clock::now();
  EXPECT_EQ(CloudUsage::shortDate(thisYear, "en_GB").find(DateFormatter::withPattern("yyyy").string(thisYear)),
            std::string::npos);
  EXPECT_EQ(CloudUsage::shortDate(at("2020-03-03T12:00:00Z"), "en_GB"), "3 Mar 2020");
  EXPECT_EQ(CloudUsage::shortDate(at("2020-03-03T12:00:00Z"), "en_US"), "Mar 3, 2020");

  EXPECT_EQ(CloudUsage::providerName("icloud"), "iCloud Drive");
  EXPECT_EQ(CloudUsage::providerName("googledrive"), "Google Drive");
  EXPECT_EQ(CloudUsage::providerName("other"), "Other");
  // The lookup takes ids, and case matters: "dropbox" is known, the display name "Dropbox" is not.
  EXPECT_EQ(CloudUsage::providerName("Dropbox"), "Other");
  CloudUsage::Totals totals(now_);
  totals.bytes = {{"dropbox", 5}, {"icloud", 5}, {"x", 10}, {"y", 5}};
  // Larger amounts come first, and equal ones are ordered by display name with capitals before
  // small letters, so "iCloud Drive" follows "Other". The unknown ids "x" and "y" share a name but
  // keep separate rows.
  EXPECT_EQ(totals.byProvider(), (std::vector<std::pair<std::string, std::int64_t>>{
                                     {"Other", 10}, {"Dropbox", 5}, {"Other", 5}, {"iCloud Drive", 5}}));
  EXPECT_EQ(totals.total(), 25);
}

TEST_F(CloudUsageTest, CountsStayAtTheLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto usage = ledger(std::nullopt);
  usage->record(kMax, CloudProvider::box());
  // A plain addition would overflow here. The sum stops at the largest value instead, both for one
  // provider and for the total across providers, while the file count goes on.
  usage->record(kMax, CloudProvider::box());
  usage->record(kMax, CloudProvider::dropbox());
  EXPECT_EQ(usage->current().bytes.at("box"), kMax);
  EXPECT_EQ(usage->current().total(), kMax);
  EXPECT_EQ(usage->current().files, 3);
}

TEST_F(CloudUsageTest, FailedSaveLogsOnceAndKeepsTheTotals) {
  // A plain file where the ledger needs a folder makes saving fail whatever rights the test runs
  // with.
  dir_.write("blocker", "x");
  std::mutex mutex;
  std::vector<std::string> lines;
  auto previous = setLogSink([&](std::string_view line) {
    // The line may be logged from another thread than the one polling below, so both take the
    // lock.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto usage = CloudUsage::make(dir_ / "blocker/cloud-usage.json", {"UTC", "en_GB"}, [this] { return now_; });
  usage->record(9, std::nullopt);
  ASSERT_TRUE(runMainUntil(
      [&] {
        std::lock_guard lock(mutex);
        return !lines.empty();
      },
      30));
  runMainUntil([] { return false; }, 0.05);
  // Put back before the ASSERT that follows, as an early return would leave a sink that refers to
  // local variables already gone.
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: failed to save cloud usage: ")) << lines[0];
  EXPECT_EQ(usage->current().bytes.at("other"), 9);
}

}  // namespace
}  // namespace sorvex
