#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Platform/SystemError.h"

// A text file the user reviews and mails to support: the system, the end of the driver log and
// the newest crash reports. Nothing is sent; the files read are bounded in size and are opened
// only as regular files, never through a final link.
namespace sorvex::ProblemReport {

inline constexpr std::size_t maxCrashReports = 3;
inline constexpr std::size_t maxCrashBytes = 262144;
inline constexpr std::size_t logLines = 200;
inline constexpr std::size_t maxLogBytes = 131072;
inline constexpr std::string_view supportAddress = "support@sorvex.app";

struct Context {
  std::string appVersion;
  std::string build;
  std::string bundlePath;
  std::string theme;
  std::string keyboardProfile;
  std::vector<std::pair<std::string, std::string>> extra;
};

struct CrashReport {
  std::filesystem::path url;
  Date modified;
  friend bool operator==(const CrashReport&, const CrashReport&) = default;
};

// $SORVEX_DIAGNOSTIC_REPORTS_DIR ("~" expanded), else "DiagnosticReports" in the support folder.
std::filesystem::path diagnosticReportsDirectory();
// $SORVEX_DRIVER_LOG when set, else "sorvex-driver.log" in the per-user temporary folder (a shared
// temporary folder would let another user plant it); none when nothing is there.
std::optional<std::filesystem::path> appLogURL();

bool isCrashReport(std::string_view name, std::string_view appName);
// Newest first; equal dates keep the listing order. An unreadable folder gives none.
std::vector<CrashReport> crashReports(const std::filesystem::path& folder, std::string_view appName);
// The newest crash report when it is newer than `since` (or than a day before `now`).
std::optional<CrashReport> newCrash(std::optional<Date> since, const std::filesystem::path& folder, Date now);

// The last `lines` lines of the last `maxBytes` bytes (a partial first line dropped).
std::optional<std::string> tail(const std::filesystem::path& file, std::size_t lines, std::size_t maxBytes);
// The first `maxBytes` bytes, with a note of how many more there were.
std::optional<std::string> head(const std::filesystem::path& file, std::size_t maxBytes);

// The computer's model (DMI vendor and product), "unknown" when unreadable.
std::string macModel();

std::string build(const Context& context, const std::optional<std::filesystem::path>& logURL,
                  const std::filesystem::path& crashDirectory, Date now);
// Writes "Sorvex-Problem-Report-<local yyyyMMdd-HHmmss>.txt" atomically into the folder (created
// when missing), mode 0600; when that name is taken, by anything, "... 2.txt" and so on.
std::expected<std::filesystem::path, SystemError> write(std::string_view report, const std::filesystem::path& folder,
                                                        Date now);
std::string mailtoURL(std::string_view version, std::string_view reportName);

}  // namespace sorvex::ProblemReport
