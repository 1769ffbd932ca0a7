/*
 * Gathers facts about the app and computer, the end of the log and the newest crash files into one
 * plain-text report, stores such text in a new file and forms a mail link that asks the user to
 * attach it. These are separate steps that a caller joins: build returns the text, write takes
 * text and returns the path, and mailtoURL takes the file's name. Both newCrash and build rely on
 * crashReports returning the newest first. Log and crash contents pass through the same bounded
 * read and UTF-8 clean-up, and a source that can't be read becomes a placeholder line instead of
 * stopping the report.
 */
#include "SorvexCore/Help/ProblemReport.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>

#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Help/SystemInfo.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/MachineInfo.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex::ProblemReport {
namespace {

// Crash files are matched against this exact spelling, capitals included, so changing it changes
// which files newCrash and build find.
constexpr std::string_view kAppName = "Sorvex";

// The architecture this build is for.
constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// The file itself, never what a link there points to, and only a regular file (so a FIFO can
// neither block nor stream without end).
std::optional<RegularFile> openWithoutFollowing(const std::filesystem::path& file) {
  // An empty path or one ending in "/" names no file. A bare name has no parent path, so it is
  // looked up in the current folder.
  if (!file.has_filename()) return std::nullopt;
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  auto folder = OpenFolder::open(parent);
  if (!folder) return std::nullopt;
  auto opened = folder->openFile(file.filename().c_str(), false);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// Up to `count` bytes from `offset`; none when a read fails.
std::optional<std::string> readRange(const RegularFile& file, std::int64_t offset, std::size_t count) {
  // The whole buffer is allocated up front, so the caller's limit is also the memory used, even
  // for a small file.
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  // One read may return less than asked, so the loop goes on from the bytes already filled. Zero
  // means the end of the file; the result is then shorter than `count`, which is not a failure.
  while (filled < count) {
    const std::int64_t got = file.read(reinterpret_cast<std::byte*>(bytes.data() + filled),
                                       static_cast<std::int64_t>(count - filled), offset + static_cast<std::int64_t>(filled));
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Percent-encodes byte by byte, so a space becomes %20 and "é", two bytes in UTF-8, becomes
// %C3%A9. "&", "=", "+", "#" and "%" are not in the kept set, because they could end or alter a
// query value.
std::string queryEncoded(std::string_view text) {
  static constexpr std::string_view kKept = "-._~!$'()*,;:@/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte above 127 would be negative and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::filesystem::path diagnosticReportsDirectory() {
  // An empty variable counts as unset here, unlike in appLogURL.
  if (const char* value = std::getenv("SORVEX_DIAGNOSTIC_REPORTS_DIR"); value && *value) return expandTilde(value);
  return supportDirectory() / "DiagnosticReports";
}

std::optional<std::filesystem::path> appLogURL() {
  std::filesystem::path path;
  // A variable that is set but empty gives no log at all; the temporary folder is tried only when
  // it is unset.
  if (const char* value = std::getenv("SORVEX_DRIVER_LOG")) {
    path = value;
  } else {
    auto folder = perUserTemporaryDirectory();
    if (!folder) return std::nullopt;
    path = *folder / "sorvex-driver.log";
  }
  if (path.empty() || !fileStatus(path)) return std::nullopt;
  return path;
}

// The extension matches in either case, the app name only exactly, and a separator must follow it.
// With "Sorvex", "Sorvex-1.IPS" and "Sorvex.crash" match, while "SorvexHelper-1.ips" does not.
bool isCrashReport(std::string_view name, std::string_view appName) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (extension != "ips" && extension != "crash") return false;
  // Requiring a name longer than appName also ensures that the character read next exists.
  if (name.size() <= appName.size() || name.substr(0, appName.size()) != appName) return false;
  const char next = name[appName.size()];
  return next == '-' || next == '_' || next == '.';
}

std::vector<CrashReport> crashReports(const std::filesystem::path& folder, std::string_view appName) {
  std::vector<CrashReport> reports;
  auto names = SystemFileManager::shared().contents(folder);
  if (!names) return reports;
  for (const auto& name : *names) {
    if (!isCrashReport(name, appName)) continue;
    auto status = fileStatus(folder / name);
    // Without a modification time a file can't be placed in the order, so it is left out.
    if (!status || !status->modified) continue;
    reports.push_back({folder / name, *status->modified});
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const CrashReport& a, const CrashReport& b) { return a.modified > b.modified; });
  return reports;
}

std::optional<CrashReport> newCrash(std::optional<Date> since, const std::filesystem::path& folder, Date now) {
  // Without an earlier date, the last 24 hours count as new. The comparison is strict, so passing
  // the date of a crash already handled does not return it again.
  const Date cutoff = since ? *since : now - std::chrono::seconds(86400);
  auto reports = crashReports(folder, kAppName);
  if (reports.empty() || !(reports.front().modified > cutoff)) return std::nullopt;
  return reports.front();
}

std::optional<std::string> tail(const std::filesystem::path& file, std::size_t lines, std::size_t maxBytes) {
  auto opened = openWithoutFollowing(file);
  if (!opened) return std::nullopt;
  // A negative size would turn into a huge unsigned number, so it is raised to zero first.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(opened->size(), 0));
  // With 1000 bytes and a limit of 300, reading starts at 700.
  const std::uint64_t start = maxBytes < size ? size - maxBytes : 0;
  auto bytes = readRange(*opened, static_cast<std::int64_t>(start), maxBytes);
  if (!bytes) return std::nullopt;
  // `text` and `pieces` are views into this string, so it must outlive them.
  const std::string decoded = unicode::sanitizedUTF8(*bytes);
  std::string_view text = decoded;
  // A cut usually lands inside a line, so everything through the first line feed is dropped.
  // Without a line feed the partial line is kept.
  if (start > 0) {
    if (const std::size_t feed = text.find('\n'); feed != std::string_view::npos) text.remove_prefix(feed + 1);
  }
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t feed = text.find('\n');
    pieces.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  // A final line feed leaves an empty last piece that is not a line: "a\nb\nc\n" with two lines
  // wanted gives "b\nc". The loop adds a piece before it can stop, so back() exists even for an
  // empty file, whose result is an empty string, not nullopt.
  if (pieces.back().empty()) pieces.pop_back();
  const std::size_t first = pieces.size() > lines ? pieces.size() - lines : 0;
  std::string result;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) result += '\n';
    result += pieces[i];
  }
  return result;
}

std::optional<std::string> head(const std::filesystem::path& file, std::size_t maxBytes) {
  auto opened = openWithoutFollowing(file);
  if (!opened) return std::nullopt;
  auto bytes = readRange(*opened, 0, maxBytes);
  if (!bytes) return std::nullopt;
  std::string text = unicode::sanitizedUTF8(*bytes);
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(opened->size(), 0));
  // Counts raw bytes, not the cleaned text, whose length can differ: 5000 bytes with 2000 read
  // reports 3000 more.
  if (bytes->size() < size) {
    text += "\n[… " + std::to_string(size - bytes->size()) + " more bytes not included]";
  }
  return text;
}

std::string macModel() { return SystemInfo::computerModel().value_or("unknown"); }

std::string build(const Context& context, const std::optional<std::filesystem::path>& logURL,
                  const std::filesystem::path& crashDirectory, Date now) {
  const SystemInfo system = SystemInfo::current();
  // The memory shift divides by 2^30 and rounds down, so 16500000000 shows as 15 GB.
  std::vector<std::string> lines{
      "Sorvex problem report",
      "Created " + iso8601String(now) + ". Nothing has been sent: review this file, then attach it to your email.",
      "It contains file paths from your computer (in the log and crash reports); delete anything you prefer not to "
      "share.",
      "",
      "== System ==",
      "Sorvex: " + context.appVersion + " (" + context.build + ")",
      "App: " + context.bundlePath,
      "OS: " + system.macOS,
      "Computer: " + macModel() + ", " + std::string(kArchitecture) + ", " +
          std::to_string(machineInfo::processorCount()) + " cores, " +
          std::to_string(machineInfo::physicalMemory() >> 30) + " GB",
      "Locale: " + std::string(icu::Locale::getDefault().getName()),
      "Theme: " + context.theme,
      "Keyboard profile: " + context.keyboardProfile,
  };
  for (const auto& [key, value] : context.extra) lines.push_back(key + ": " + value);
  lines.emplace_back();
  lines.push_back("== Log (last " + std::to_string(logLines) + " lines) ==");
  std::optional<std::string> log;
  if (logURL) log = tail(*logURL, logLines, maxLogBytes);
  // Both a missing path and a failed read end in the placeholder, while an empty log still prints
  // its path.
  if (log) {
    lines.push_back("(" + logURL->string() + ")");
    lines.push_back(std::move(*log));
  } else {
    lines.emplace_back("(no log)");
  }
  lines.emplace_back();
  auto reports = crashReports(crashDirectory, kAppName);
  // Cut before the heading is written, so that its number matches the reports listed below.
  if (reports.size() > maxCrashReports) reports.resize(maxCrashReports);
  lines.push_back("== Crash reports (" + std::to_string(reports.size()) + " newest) ==");
  for (const auto& report : reports) {
    lines.emplace_back();
    lines.push_back("--- " + report.url.filename().string() + " (" + iso8601String(report.modified) + ") ---");
    // A crash file that can't be read keeps its heading, so its name and time still reach the
    // reader.
    lines.push_back(head(report.url, maxCrashBytes).value_or("(unreadable)"));
  }
  if (reports.empty()) lines.push_back("(none in " + crashDirectory.string() + ")");

  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::expected<std::filesystem::path, SystemError> write(std::string_view report, const std::filesystem::path& folder,
                                                        Date now) {
  if (auto created = createDirectories(folder); !created) return std::unexpected(created.error());
  const DateFormatter stamp = DateFormatter::withPattern("yyyyMMdd-HHmmss");
  const std::string base = "Sorvex-Problem-Report-" + stamp.string(now);
  // The report holds private paths and log lines: readable by its owner alone, in a file of its
  // own, never one that a link or an earlier report holds.
  return createFileAtomically(folder, report, 0600, [&](unsigned attempt) {
    // The stamp is only exact to the second, so two reports can share a base name; attempt 2 then
    // ends in " 2.txt".
    return attempt == 1 ? base + ".txt" : base + " " + std::to_string(attempt) + ".txt";
  });
}

// The body says the file has just been shown, so the caller must do that first. The version and
// file name are encoded with the body, while supportAddress goes in unchanged and must already be
// valid in a URL.
std::string mailtoURL(std::string_view version, std::string_view reportName) {
  const std::string body = "Describe what happened and what you expected:\n\n\n---\nSorvex " + std::string(version) +
                           ". Please attach the file " + std::string(reportName) +
                           ", which Sorvex has just shown in the file manager. Review it first: nothing was sent "
                           "automatically.";
  return "mailto:" + std::string(supportAddress) + "?subject=" + queryEncoded("Sorvex problem") +
         "&body=" + queryEncoded(body);
}

}  // namespace sorvex::ProblemReport
