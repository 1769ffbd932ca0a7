#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Integrations/CloudProvider.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

class DispatchQueue;

// The ledger of bytes downloaded from cloud storage: per provider and a file count for the
// current period and the one before, kept in "cloud-usage.json" in the support folder. An ended
// period is closed when the ledger is next read or changed, never by a timer.
class CloudUsage : public std::enable_shared_from_this<CloudUsage> {
 public:
  enum class Period { untilReset, day, week, month };

  struct Totals {
    Date start;
    std::optional<Date> end;  // only on finished totals
    std::map<std::string, std::int64_t> bytes;  // by provider id, "other" without a provider
    std::int64_t files = 0;

    explicit Totals(Date start = {}) : start(start) {}
    // The sum of all byte counts, held at the largest 64-bit value.
    std::int64_t total() const;
    // (provider name, bytes), largest first, equal bytes by name.
    std::vector<std::pair<std::string, std::int64_t>> byProvider() const;
    friend bool operator==(const Totals&, const Totals&) = default;
  };

  // The calendar that periods are measured in: a time zone and the locale whose first weekday
  // starts a week. Empty ids are the system's current zone and the user's locale.
  struct Calendar {
    std::string timeZoneID;
    std::string localeID;
  };

  static constexpr const char* didChange = "SorvexCloudUsageDidChange";

  // The ledger on "cloud-usage.json" in the support folder, made on first use.
  static const std::shared_ptr<CloudUsage>& shared();
  // Loads the file when it decodes in full, else starts a month from the default; writes nothing.
  // Without a file the ledger lives in memory.
  static std::shared_ptr<CloudUsage> make(std::optional<std::filesystem::path> fileURL, Calendar calendar = {},
                                          std::function<Date()> now = {});

  CloudUsage(const CloudUsage&) = delete;
  CloudUsage& operator=(const CloudUsage&) = delete;
  ~CloudUsage();

  const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
  Period period() const;                // no roll-over
  Totals current();                     // after a roll-over
  std::optional<Totals> previous();     // after a roll-over
  std::optional<Date> periodEnd() const;  // no roll-over; none until reset

  // A negative count does nothing; otherwise adds the bytes and counts one file.
  void record(std::int64_t bytes, const std::optional<CloudProvider>& provider);
  void reset();
  void setPeriod(Period period);

  std::string periodTitle();  // "today", "this week", "this month", "since 3 Mar"
  std::string summary();      // "Downloaded this month: 1.5 MB (2 files)"

  // "d MMM" for a date of this year, else "d MMM yyyy", in the locale's own layout.
  static std::string shortDate(Date date, std::string_view localeID = {});
  static std::string providerName(std::string_view id);

  struct Stored;

 private:
  struct Private {};

 public:
  CloudUsage(Private, std::optional<std::filesystem::path> fileURL, Calendar calendar, std::function<Date()> now);

 private:
  void rollOver();  // with the lock held
  void mutate(const std::function<void(Stored&)>& change);
  void save(const Stored& stored);
  Date periodStart(Period period, Date date) const;
  std::optional<Date> periodEndLocked() const;

  const std::optional<std::filesystem::path> fileURL_;
  const Calendar calendar_;
  const std::function<Date()> now_;
  const std::shared_ptr<DispatchQueue> saveQueue_;
  mutable std::mutex mutex_;
  std::unique_ptr<Stored> stored_;
};

std::string_view rawValue(CloudUsage::Period period);
template <>
std::optional<CloudUsage::Period> fromRaw<CloudUsage::Period>(std::string_view raw);
template <>
std::span<const CloudUsage::Period> allCases<CloudUsage::Period>();
// "Until I reset it", "Each day", "Each week", "Each month".
std::string_view title(CloudUsage::Period period);

}  // namespace sorvex
