/*
 * Keeps a running count of bytes and files downloaded from cloud storage, split into a current and
 * a finished period, and mirrors it to a JSON file. One mutex guards the in-memory state; the file
 * is read at construction and afterwards only written, on a serial queue. Changes pass through a
 * single path that closes an ended period, applies the edit, then saves and announces it once the
 * lock is released. ICU calendars turn a date into the start of its day, week or month, and the
 * end of a period is worked out from the current start whenever it is needed, not stored.
 */
#include "SorvexCore/Integrations/CloudUsage.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/DisplayFormat.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

// The whole persisted state as one value, so that a change can be detected by comparing copies and
// a copy can be saved without holding the lock. Its equality must cover each field that is written
// to the file.
struct CloudUsage::Stored {
  Period period = Period::month;
  Totals current;
  std::optional<Totals> previous;
  friend bool operator==(const Stored&, const Stored&) = default;
};

namespace {

using Period = CloudUsage::Period;
using Totals = CloudUsage::Totals;

// Both the order handed out by allCases and the list that fromRaw searches; a new period missing
// here could be saved but would not decode again.
constexpr std::array kPeriods{Period::untilReset, Period::day, Period::week, Period::month};
constexpr std::size_t kMaxLedgerBytes = 1 << 20;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // passed: the largest value plus 1 stays the largest value.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// ICU counts milliseconds since 1970 as a floating-point number, hence the factor of 1000 here and
// its inverse below.
UDate udate(Date date) { return secondsSince1970(date) * 1000.0; }
Date fromUDate(UDate value) { return dateFromSecondsSince1970(value / 1000.0); }

std::unique_ptr<icu::Calendar> makeCalendar(const CloudUsage::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  // The host's zone is detected afresh on each call, so a ledger with an empty zone id follows a
  // change of the system zone while the program runs.
  icu::TimeZone* zone = calendar.timeZoneID.empty()
                            ? icu::TimeZone::detectHostTimeZone()
                            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZoneID));
  const icu::Locale locale = calendar.localeID.empty() ? icu::Locale::getDefault() : icu::Locale(calendar.localeID.c_str());
  // createInstance adopts the zone, so it must not be deleted here.
  std::unique_ptr<icu::Calendar> result(icu::Calendar::createInstance(zone, locale, status));
  if (U_FAILURE(status)) return nullptr;
  return result;
}

// Moves the calendar to the start of its day.
void toStartOfDay(icu::Calendar& calendar) {
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
}

// The start of the day, week or month holding `date`; none when the calendar cannot say.
std::optional<Date> intervalStart(const CloudUsage::Calendar& settings, Period unit, Date date, int advance = 0) {
  auto calendar = makeCalendar(settings);
  if (!calendar) return std::nullopt;
  // ICU calls do nothing once the status holds a failure, so the steps below share one status and
  // a single check at the end is enough.
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime(udate(date), status);
  toStartOfDay(*calendar);
  if (unit == Period::week) {
    const int weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    const int first = calendar->getFirstDayOfWeek(status);
    // Steps back to the locale's first weekday, with Sunday as 1. For a Sunday in a week that
    // starts on Monday (2), (1 - 2 + 7) % 7 = 6 days back; the added 7 keeps the remainder from
    // going negative.
    calendar->add(UCAL_DATE, -((weekday - first + 7) % 7), status);
  } else if (unit == Period::month) {
    // Going to day 1 before a month is added also keeps the addition exact: 31 January becomes 1
    // January, then 1 February, with no clipping to a shorter month.
    calendar->set(UCAL_DATE, 1);
  }
  if (advance != 0) {
    const UCalendarDateFields field = unit == Period::month ? UCAL_MONTH : UCAL_DATE;
    // Adds calendar days, not multiples of 24 hours, so a day lengthened or shortened by a clock
    // change still ends at the next day's start.
    calendar->add(field, unit == Period::week ? 7 * advance : advance, status);
  }
  toStartOfDay(*calendar);  // a day that began elsewhere than midnight
  const UDate result = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(result);
}

nlohmann::json encode(const Totals& totals) {
  nlohmann::json object = nlohmann::json::object();
  object["start"] = iso8601String(totals.start);
  if (totals.end) object["end"] = iso8601String(*totals.end);
  nlohmann::json bytes = nlohmann::json::object();
  for (const auto& [key, count] : totals.bytes) bytes[key] = count;
  object["bytes"] = std::move(bytes);
  object["files"] = totals.files;
  return object;
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
  // The unsigned case must come first, since is_number_integer is also true for unsigned values
  // and a number above the signed limit would then wrap. Fractions such as 3.0 are refused, not
  // rounded.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Date> dateMember(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parseISO8601(value.get_ref<const std::string&>());
}

// Strict by design: one bad member rejects the whole object, so no partly read totals get out. The
// presence test comes first because indexing a const object with an absent key is undefined. A
// null "end" counts as absent.
std::optional<Totals> decodeTotals(const nlohmann::json& object) {
  if (!object.is_object() || !object.contains("start") || !object.contains("bytes") || !object.contains("files")) {
    return std::nullopt;
  }
  Totals totals;
  auto start = dateMember(object["start"]);
  if (!start) return std::nullopt;
  totals.start = *start;
  if (auto end = object.find("end"); end != object.end() && !end->is_null()) {
    totals.end = dateMember(*end);
    if (!totals.end) return std::nullopt;
  }
  const auto& bytes = object["bytes"];
  if (!bytes.is_object()) return std::nullopt;
  for (const auto& [key, value] : bytes.items()) {
    auto count = wholeNumber(value);
    if (!count) return std::nullopt;
    totals.bytes[key] = *count;
  }
  auto files = wholeNumber(object["files"]);
  if (!files) return std::nullopt;
  totals.files = *files;
  return totals;
}

std::optional<CloudUsage::Stored> decode(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into none.
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto period = root.find("period");
  if (period == root.end() || !period->is_string()) return std::nullopt;
  auto kind = fromRaw<Period>(period->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  auto current = root.find("current");
  if (current == root.end()) return std::nullopt;
  CloudUsage::Stored stored;
  stored.period = *kind;
  auto totals = decodeTotals(*current);
  if (!totals) return std::nullopt;
  stored.current = std::move(*totals);
  if (auto previous = root.find("previous"); previous != root.end() && !previous->is_null()) {
    stored.previous = decodeTotals(*previous);
    if (!stored.previous) return std::nullopt;
  }
  return stored;
}

std::string encodeText(const CloudUsage::Stored& stored) {
  nlohmann::json root = nlohmann::json::object();
  root["period"] = std::string(rawValue(stored.period));
  root["current"] = encode(stored.current);
  if (stored.previous) root["previous"] = encode(*stored.previous);
  return JSONWriter::write(root, {.prettyPrinted = true, .sortedKeys = true}).value_or("{}");
}

}  // namespace

std::string_view rawValue(Period period) {
  switch (period) {
    case Period::untilReset: return "untilReset";
    case Period::day: return "day";
    case Period::week: return "week";
    case Period::month: return "month";
  }
  return "month";
}

template <>
std::optional<Period> fromRaw<Period>(std::string_view raw) {
  for (Period period : kPeriods) {
    if (rawValue(period) == raw) return period;
  }
  return std::nullopt;
}

template <>
std::span<const Period> allCases<Period>() {
  return kPeriods;
}

std::string_view title(Period period) {
  switch (period) {
    case Period::untilReset: return "Until I reset it";
    case Period::day: return "Each day";
    case Period::week: return "Each week";
    case Period::month: return "Each month";
  }
  return "Each month";
}

std::int64_t Totals::total() const {
  std::int64_t sum = 0;
  for (const auto& [key, count] : bytes) sum = saturatingAdd(sum, count);
  return sum;
}

std::vector<std::pair<std::string, std::int64_t>> Totals::byProvider() const {
  std::vector<std::pair<std::string, std::int64_t>> list;
  for (const auto& [key, count] : bytes) list.emplace_back(CloudUsage::providerName(key), count);
  // Two ids without a known provider both read "Other" and stay separate rows; when their bytes
  // are equal too, the stable sort leaves them in key order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return list;
}

const std::shared_ptr<CloudUsage>& CloudUsage::shared() {
  // The pointer is allocated and never freed, so the ledger stays usable while other static
  // objects are destroyed at exit.
  static const auto* ledger =
      new std::shared_ptr<CloudUsage>(make(SettingsStore::defaultDirectory() / "cloud-usage.json"));
  return *ledger;
}

std::shared_ptr<CloudUsage> CloudUsage::make(std::optional<std::filesystem::path> fileURL, Calendar calendar,
                                             std::function<Date()> now) {
  // mutate calls shared_from_this, which needs an object already owned by a shared_ptr; creating
  // it here guarantees that.
  return std::make_shared<CloudUsage>(Private{}, std::move(fileURL), std::move(calendar), std::move(now));
}

CloudUsage::CloudUsage(Private, std::optional<std::filesystem::path> fileURL, Calendar calendar,
                       std::function<Date()> now)
    : fileURL_(std::move(fileURL)),
      calendar_(std::move(calendar)),
      now_(now ? std::move(now) : std::function<Date()>([] { return Clock::shared()->now(); })),
      saveQueue_(DispatchQueue::makeSerial("sorvex.cloud-usage.save", QualityOfService::utility)) {
  if (fileURL_) {
    if (auto text = readWholeFile(*fileURL_, kMaxLedgerBytes)) {
      // A loaded period may have ended long ago; it is taken as it stands, and the first roll-over
      // closes it.
      if (auto stored = decode(*text)) stored_ = std::make_unique<Stored>(std::move(*stored));
    }
  }
  if (!stored_) {
    stored_ = std::make_unique<Stored>();
    stored_->current = Totals(periodStart(Period::month, now_()));
  }
}

// Defined here because the unique_ptr member needs the complete Stored type, which the header only
// declares.
CloudUsage::~CloudUsage() = default;

// Until-reset periods begin at the given moment itself. If the calendar fails for the requested
// unit, the start of the day is tried, then the date is used unchanged, so there is always a
// start.
Date CloudUsage::periodStart(Period period, Date date) const {
  if (period == Period::untilReset) return date;
  if (auto start = intervalStart(calendar_, period, date)) return *start;
  return intervalStart(calendar_, Period::day, date).value_or(date);
}

// The caller holds the lock. The end is the next boundary after the stored start, even when that
// start lies inside a period: a month counted from 10 March ends at the start of 1 April.
std::optional<Date> CloudUsage::periodEndLocked() const {
  if (stored_->period == Period::untilReset) return std::nullopt;
  return intervalStart(calendar_, stored_->period, stored_->current.start, 1);
}

CloudUsage::Period CloudUsage::period() const {
  std::lock_guard lock(mutex_);
  return stored_->period;
}

std::optional<Date> CloudUsage::periodEnd() const {
  std::lock_guard lock(mutex_);
  return periodEndLocked();
}

CloudUsage::Totals CloudUsage::current() {
  std::lock_guard lock(mutex_);
  rollOver();
  return stored_->current;
}

std::optional<CloudUsage::Totals> CloudUsage::previous() {
  std::lock_guard lock(mutex_);
  rollOver();
  return stored_->previous;
}

// Closes the current period if its end has passed. A daily ledger with files from Monday, next
// touched on Thursday, gets Monday as the previous period, ending at Tuesday's start, and a
// current one that starts on Thursday; the idle days between leave no trace. A period without
// files is dropped and the older previous totals stay.
void CloudUsage::rollOver() {
  const Date now = now_();
  const auto end = periodEndLocked();
  if (!end || now < *end) return;
  if (stored_->current.files > 0) {
    stored_->previous = stored_->current;
    stored_->previous->end = *end;
  }
  stored_->current = Totals(periodStart(stored_->period, now));
  // Allowed under the lock because save does not take the mutex and leaves the disk work to its
  // queue.
  save(*stored_);
}

// Runs the change under the lock, so the change must not call a method that locks: the mutex is
// not recursive. An edit that leaves the state equal, such as choosing the period already set,
// causes no save and no notification of its own.
void CloudUsage::mutate(const std::function<void(Stored&)>& change) {
  Stored copy;
  {
    std::lock_guard lock(mutex_);
    rollOver();
    // Taken after the roll-over, which does its own saving, so only the caller's change is
    // compared.
    const Stored before = *stored_;
    change(*stored_);
    if (*stored_ == before) return;
    copy = *stored_;
  }
  save(copy);
  auto self = shared_from_this();
  // Posted later on the main queue and outside the lock, so observers may read the ledger from
  // their handlers. The captured pointer keeps the ledger alive until then.
  DispatchQueue::main().async([self] { NotificationCenter::shared().post(didChange, self); });
}

void CloudUsage::save(const Stored& stored) {
  if (!fileURL_) return;
  // The text is encoded before the block is queued and the block captures copies only, so it needs
  // neither the lock nor a living ledger. A failed write is logged and the counts in memory stay.
  saveQueue_->async([file = *fileURL_, text = encodeText(stored)] {
    std::expected<void, SystemError> written;
    if (auto folder = ensurePrivateDirectory(file.parent_path()); !folder) {
      written = std::unexpected(folder.error());
    } else {
      written = writeFileAtomically(file, text, 0600);
    }
    if (!written) logLine("Sorvex: failed to save cloud usage: " + written.error().message);
  });
}

void CloudUsage::record(std::int64_t bytes, const std::optional<CloudProvider>& provider) {
  if (bytes < 0) return;
  const std::string key = provider ? provider->id : "other";
  mutate([&](Stored& stored) {
    // A provider's first download creates its entry at zero. A file of zero bytes still adds one
    // to the file count.
    std::int64_t& count = stored.current.bytes[key];
    count = saturatingAdd(count, bytes);
    stored.current.files = saturatingAdd(stored.current.files, 1);
  });
}

void CloudUsage::reset() {
  mutate([this](Stored& stored) {
    // Unlike a roll-over, a reset replaces the previous totals even when no file was counted. The
    // new period starts now, not at a calendar boundary, but a day, week or month still ends at
    // its usual one.
    stored.previous = stored.current;
    stored.previous->end = now_();
    stored.current = Totals(now_());
  });
}

void CloudUsage::setPeriod(Period period) {
  mutate([this, period](Stored& stored) {
    if (stored.period == period) return;
    stored.period = period;
    if (period == Period::untilReset) return;
    // The counts so far are kept, and the start only moves forward. From a month begun on 1 March,
    // switching to days on 18 March gives 18 March; from a ledger reset on 10 March, switching to
    // months keeps 10 March, not 1 March.
    stored.current.start = std::max(stored.current.start, periodStart(period, now_()));
  });
}

std::string CloudUsage::periodTitle() {
  Period period;
  Date start;
  {
    // Only the copying happens under the lock; the date is formatted after it is released.
    std::lock_guard lock(mutex_);
    rollOver();
    period = stored_->period;
    start = stored_->current.start;
  }
  switch (period) {
    case Period::untilReset: return "since " + shortDate(start);
    case Period::day: return "today";
    case Period::week: return "this week";
    case Period::month: return "this month";
  }
  return "this month";
}

std::string CloudUsage::summary() {
  // The lock is taken and released inside this call and again in periodTitle, so it must not be
  // held here.
  const Totals totals = current();
  std::string line = "Downloaded " + periodTitle() + ": " + SizeFormatter::compact(totals.total());
  if (totals.files == 1) line += " (1 file)";
  if (totals.files > 1) line += " (" + std::to_string(totals.files) + " files)";
  return line;
}

std::string CloudUsage::shortDate(Date date, std::string_view localeID) {
  // The year test uses the system's calendar and the real present, not a ledger's.
  const auto system = makeCalendar({});
  bool sameYear = false;
  if (system) {
    UErrorCode status = U_ZERO_ERROR;
    system->setTime(udate(std::chrono::system_clock::now()), status);
    const int thisYear = system->get(UCAL_EXTENDED_YEAR, status);
    system->setTime(udate(date), status);
    sameYear = U_SUCCESS(status) && system->get(UCAL_EXTENDED_YEAR, status) == thisYear;
  }
  const icu::Locale locale = localeID.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(localeID).c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  // A skeleton for the generator, which reorders it for the locale, such as month before day in US
  // English. If ICU fails, it serves directly as the pattern.
  std::string pattern = sameYear ? "d MMM" : "d MMM yyyy";
  if (U_SUCCESS(status)) {
    const icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString::fromUTF8(pattern), status);
    if (U_SUCCESS(status)) {
      pattern.clear();
      best.toUTF8String(pattern);
    }
  }
  return DateFormatter::withPattern(pattern, locale.getName()).string(date);
}

std::string CloudUsage::providerName(std::string_view id) {
  // Tested apart from the loop, since iCloud Drive is not among the connectable providers' own
  // lookups by prefix.
  if (id == CloudProvider::iCloudDrive().id) return CloudProvider::iCloudDrive().name;
  for (const CloudProvider& provider : CloudProvider::connectable()) {
    if (id == provider.id) return provider.name;
  }
  return "Other";
}

}  // namespace sorvex
