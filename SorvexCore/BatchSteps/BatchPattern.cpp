/*
 * Turns typed text into folder names, paths, dates and time shifts for batch steps.
 * BatchPattern::expand() walks a pattern once, takes date parts from calendarParts() and item
 * parts from the folder-naming methods, and passes each token's value through sanitize() before
 * adding it. folder() then can make an absolute or relative path of such text, while BatchDate
 * reads and writes dates and shifts. No state is kept between calls, and input that cannot be read
 * comes back as an empty optional.
 */
#include "SorvexCore/BatchSteps/BatchPattern.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Platform/UserNames.h"

namespace sorvex {

namespace {

struct CalendarParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
};

// Writes the date as text such as "2024 3 7 9" and scans the four numbers back, which leaves the
// calendar and time zone work to DateFormatter. Gives none unless all four are read.
std::optional<CalendarParts> calendarParts(Date date) {
  // The extended year, so years before 1 stay ordered; fields apart by spaces to read back.
  auto text = DateFormatter::withPattern("u M d H", "en_US_POSIX").string(date);
  CalendarParts parts;
  if (std::sscanf(text.c_str(), "%d %d %d %d", &parts.year, &parts.month, &parts.day, &parts.hour) != 4) {
    return std::nullopt;
  }
  return parts;
}

// Pads with zeros but does not cut: with width 4, 33 becomes "0033" and 12024 stays "12024". A
// minus sign counts towards the width, so -5 becomes "-005".
std::string padded(int value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

std::string lowerExtension(const BatchItem& item) {
  return unicode::lowercased(FileKindClassifier::splitName(item.name()).ext);
}

}  // namespace

std::string BatchPattern::sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == ':') c = '-';
  }
  // Blanks must go before the dot test, so that " .. " is caught as ".." and becomes "_" instead
  // of stepping up a folder. Empty text stays empty.
  out = std::string(trimmedASCIIBlanks(out));
  return out == "." || out == ".." ? "_" : out;
}

// Directories are answered first, so the extension tests below see only items not marked as
// directories.
std::string BatchPattern::kindFolder(const BatchItem& item) {
  if (item.isDirectory) return "Folders";
  const std::string ext = lowerExtension(item);
  if (ext == "app" && FileKindClassifier::isPackageExtension(ext)) return "Applications";
  struct Row {
    const FileKindClassifier::ExtensionSet& (*set)();
    const char* folder;
  };
  // The rows are tried from top to bottom, so an extension found in two sets gets the folder of
  // the earlier row. They hold functions, not sets, which lets the table be constexpr.
  static constexpr Row kRows[] = {
      {&FileKindClassifier::archiveExtensions, "Archives"},   {&FileKindClassifier::imageExtensions, "Images"},
      {&FileKindClassifier::audioExtensions, "Music"},        {&FileKindClassifier::videoExtensions, "Videos"},
      {&FileKindClassifier::documentExtensions, "Documents"}, {&FileKindClassifier::codeExtensions, "Code"},
      {&FileKindClassifier::textExtensions, "Text"},          {&FileKindClassifier::executableExtensions, "Applications"},
  };
  if (ext.empty()) return "Other";
  for (const auto& row : kRows) {
    if (row.set().contains(ext)) return row.folder;
  }
  return "Other";
}

std::string BatchPattern::extensionFolder(const BatchItem& item) {
  if (item.isDirectory) return "Folders";
  auto ext = lowerExtension(item);
  return ext.empty() ? "No Extension" : ext;
}

// Skips blanks, dots and underscores, then lets the first other character decide: "_Élan" goes to
// "E", "2024.txt" to "0-9" and "(a)" to "#". A name made only of skipped characters also gives
// "#". The letter test precedes the number test, so a character such as 三, a letter with a numeric
// value, gets its own folder.
std::string BatchPattern::letterFolder(const BatchItem& item) {
  for (char32_t c : unicode::toUTF32(item.name())) {
    if (unicode::isWhitespace(c) || c == U'.' || c == U'_') continue;
    if (unicode::isLetter(c)) {
      return unicode::folded(unicode::uppercased(unicode::toUTF8(c)),
                             {.caseInsensitive = false, .diacriticInsensitive = true, .widthInsensitive = false});
    }
    return unicode::hasNumericValue(c) ? "0-9" : "#";
  }
  return "#";
}

// Values are added to the output and not scanned again, so an item named "[YYYY]" is not expanded
// a second time through "[N]". Without a date, or for a group that does not exist, a token becomes
// empty text while the slashes around it remain: "[YYYY]/[MM]" then gives "/".
std::string BatchPattern::expand(std::string_view pattern, const BatchItem& item, std::optional<Date> date,
                                 const std::vector<std::string>& groups, int selectedGroup) {
  if (pattern.find('[') == std::string_view::npos) return std::string(pattern);
  std::optional<CalendarParts> parts;
  if (date) parts = calendarParts(*date);
  auto number = [&](int CalendarParts::*field, int width) {
    return parts ? padded((*parts).*field, width) : std::string();
  };
  auto group = [&](long long index) {
    return index >= 0 && static_cast<std::size_t>(index) < groups.size() ? groups[static_cast<std::size_t>(index)]
                                                                           : std::string();
  };
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') {
      out += pattern[i];
      continue;
    }
    const auto close = pattern.find(']', i + 1);
    if (close == std::string_view::npos) {
      out += '[';
      continue;
    }
    const std::string name = unicode::uppercased(pattern.substr(i + 1, close - i - 1));
    std::optional<std::string> value;
    // The arithmetic for YY keeps the two digits positive in years before 0: for year -5, -5 % 100
    // is -5, adding 100 gives 95, and the last remainder leaves "95".
    if (name == "YYYY") value = number(&CalendarParts::year, 4);
    else if (name == "YY") value = parts ? padded(((parts->year % 100) + 100) % 100, 2) : std::string();
    else if (name == "MM") value = number(&CalendarParts::month, 2);
    else if (name == "MMM") {
      value = std::string();
      if (parts) {
        auto months = DateFormatter::posix().shortMonthSymbols();
        if (parts->month >= 1 && static_cast<std::size_t>(parts->month) <= months.size()) {
          value = months[static_cast<std::size_t>(parts->month - 1)];
        }
      }
    } else if (name == "DD") value = number(&CalendarParts::day, 2);
    else if (name == "HH") value = number(&CalendarParts::hour, 2);
    else if (name == "KIND") value = kindFolder(item);
    else if (name == "EXT") value = extensionFolder(item);
    else if (name == "L") value = letterFolder(item);
    else if (name == "N") value = item.isDirectory ? item.name() : FileKindClassifier::splitName(item.name()).base;
    else if (name == "NAME") value = item.name();
    else if (name == "P") value = item.url.parent_path().filename().native();
    else if (name == "R") value = group(selectedGroup);
    else if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') value = group(name[0] - '0');
    // Only the bracket is copied, and the scan goes on right behind it, so a token nested in
    // unknown text is still found: "[a[YYYY]" becomes "[a2024" in 2024.
    if (!value) {
      out += '[';
      continue;
    }
    out += sanitize(*value);
    i = close;
  }
  return out;
}

std::filesystem::path BatchPattern::folder(std::string_view text, const std::filesystem::path& base) {
  std::string path(trimmedASCIIBlanks(text));
  if (path.empty()) return base;
  if (path[0] == '~') {
    const auto slash = path.find('/');
    // For "~ann/x" the slash is at 4, so the user is the 3 characters after the tilde. The rest,
    // "/x", keeps its slash and can be appended to the home folder as it is.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::filesystem::path> home;
    if (user.empty()) {
      if (auto current = homeDirectory(); !current.empty()) home = current;
    } else {
      home = userHomeDirectory(user);
    }
    // An unknown user keeps the text as written, a folder named "~user" below the base.
    if (home) path = home->native() + (slash == std::string::npos ? std::string() : path.substr(slash));
  }
  if (path[0] == '/') return standardizedPath(std::filesystem::path(path));
  return standardizedPath(base / std::filesystem::path(path));
}

// Tries the patterns in order, those with a time before the bare date, and takes the first that
// reads the text.
std::optional<Date> BatchDate::parse(std::string_view text) {
  const std::string trimmed(trimmedASCIIBlanks(text));
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view pattern : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd'T'HH:mm:ss",
                                   "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd"}) {
    if (auto date = DateFormatter::withPattern(pattern, "en_US_POSIX").date(trimmed)) return date;
  }
  return std::nullopt;
}

// Writes a form that parse() reads, but without seconds, so they are lost when a date goes through
// both.
std::string BatchDate::format(Date date) {
  return DateFormatter::withPattern("yyyy-MM-dd HH:mm", "en_US_POSIX").string(date);
}

// A sign holds until the next one: "-1d 2h" is -86400 - 7200 = -93600 seconds, while "+1d -2h" is
// 86400 - 7200 = 79200. Only spaces are dropped beforehand; a tab or another letter makes the
// whole text unreadable.
std::optional<double> BatchDate::parseShift(std::string_view text) {
  // Beyond this a shift leaves every date a file system can hold; reading it as none lets the
  // caller say so instead of overflowing a date.
  constexpr double kLargestShift = 1e10;
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (compact.empty()) return std::nullopt;
  double total = 0;
  double sign = 1;
  std::string buffer;
  bool sawUnit = false;
  // from_chars may stop early, for example at a second point, so the number counts only when the
  // whole buffer was used.
  auto read = [&](double& value) {
    if (buffer.empty() || buffer.find('.') != buffer.rfind('.')) return false;
    if (buffer == ".") return false;
    auto [end, error] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return error == std::errc() && end == buffer.data() + buffer.size() && std::isfinite(value);
  };
  for (char c : compact) {
    if (c == '+' || c == '-') {
      sign = c == '+' ? 1 : -1;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      buffer += c;
    } else if (c == 'd' || c == 'h' || c == 'm') {
      double value = 0;
      if (!read(value)) return std::nullopt;
      total += sign * value * (c == 'd' ? 86400 : c == 'h' ? 3600 : 60);
      buffer.clear();
      sawUnit = true;
    } else {
      return std::nullopt;
    }
  }
  // Digits left over at the end are days: "2" gives 172800. With none left over, at least one unit
  // must have been seen, which refuses a lone "+".
  if (!buffer.empty()) {
    double value = 0;
    if (!read(value)) return std::nullopt;
    total += sign * value * 86400;
  } else if (!sawUnit) {
    return std::nullopt;
  }
  if (!std::isfinite(total) || std::fabs(total) > kLargestShift) return std::nullopt;
  return total;
}

}  // namespace sorvex
