/*
 * Builds short, readable texts about the machine from /proc, /sys, os-release and the machineInfo
 * calls. current gathers them: the operating system line, the computer model joined with the
 * processor name, the memory size and the architecture. Most file reads pass through
 * readSystemText, which cleans the bytes to valid UTF-8, then fieldOf, which picks one value by
 * its key, and nonEmpty, which turns blank values into none so that the next fallback applies. The
 * helpers keep no state, so calls may come in any order.
 */
#include "SorvexCore/Help/SystemInfo.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Help/HelpText.h"
#include "SorvexCore/Help/ProblemReport.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/MachineInfo.h"

namespace sorvex {
namespace {

// 1 MiB, the limit handed to readWholeFile by both readers here, readSystemText and sysctlString.
constexpr std::size_t kMaxSystemFileBytes = 1 << 20;

// Strips spaces and tabs only. A newline stays, so callers must cut the line end first.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> readSystemText(const std::string& path) {
  auto text = readWholeFile(path, kMaxSystemFileBytes);
  if (!text) return std::nullopt;
  return unicode::sanitizedUTF8(*text);
}

// A value of os-release: shell-like quoting, backslash escapes inside double quotes.
std::string osReleaseValue(std::string_view raw) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // quote; such a value is returned as it stands.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Skips the backslash so that the next character is taken literally: a\$b inside double
      // quotes gives a$b. A backslash that ends the value has nothing to escape and is kept, as
      // are all backslashes inside single quotes.
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return std::string(raw);
}

// Returns the value of the first line whose trimmed key equals the given one, so later repeats,
// such as the blocks of further processors in /proc/cpuinfo, are ignored. The key must match
// whole: NAME does not find PRETTY_NAME. Only the first separator splits the line, so a value may
// contain more of them.
std::optional<std::string> fieldOf(std::string_view text, std::string_view key, char separator) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    // Consumes the line together with its newline, so each pass shortens the text and the loop
    // ends even when the last line has no newline.
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    const std::size_t at = line.find(separator);
    if (at == std::string_view::npos || trimBlanks(line.substr(0, at)) != key) continue;
    const std::string_view value = trimBlanks(line.substr(at + 1));
    // The '=' separator also selects os-release unquoting; with ':' the trimmed value is returned
    // unchanged.
    return separator == '=' ? osReleaseValue(value) : std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && !unicode::trimmedWhitespace(*text).empty()) return std::string(unicode::trimmedWhitespace(*text));
  return std::nullopt;
}

// Drops trailing zeros after a decimal point, then a bare point: "17.50" gives "17.5" and "16.00"
// gives "16". Without the check for a point, "100" would shrink to "1"; with one, the point itself
// stops the loop before the string can run empty.
std::string trimmedZeros(std::string number) {
  if (number.find('.') == std::string::npos) return number;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

}  // namespace

std::optional<std::string> SystemInfo::sysctlString(std::string_view name) {
  // A dotted name only: no slashes and no empty parts, so nothing outside /proc/sys is read.
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = "/proc/sys/";
  // Each dot becomes a folder step: net.ipv4.ip_forward reads /proc/sys/net/ipv4/ip_forward.
  for (char c : name) path += c == '.' ? '/' : c;
  auto bytes = readWholeFile(path, kMaxSystemFileBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string_view raw = *bytes;
  // Keeps the text before the first NUL, or all of it when there is none. The newline has to go
  // before trimBlanks, which would otherwise stop at it and leave blanks in front of it.
  raw = raw.substr(0, raw.find('\0'));
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  const std::string text = unicode::sanitizedUTF8(raw);
  const std::string_view trimmed = trimBlanks(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> SystemInfo::marketingName(std::int64_t major) {
  switch (major) {
    case 14: return "Sonoma";
    case 15: return "Sequoia";
    case 26: return "Tahoe";
    default: return std::nullopt;
  }
}

// Version 15.1.0 with the string "Version 15.1 (Build 24B83)" gives "macOS Sequoia 15.1 (24B83)".
// A zero patch is left out, and a major version without a known name shows the number alone.
std::string SystemInfo::macOSDescription(OSVersion version, std::string_view versionString) {
  std::string number = std::to_string(version.major) + "." + std::to_string(version.minor);
  if (version.patch > 0) number += "." + std::to_string(version.patch);
  std::string text = "macOS ";
  if (auto name = marketingName(version.major)) text += *name + " ";
  text += number;
  if (const std::size_t at = versionString.find("Build "); at != std::string_view::npos) {
    // The 6 is the length of "Build ". The run of letters and digits after it is the build, so the
    // closing bracket ends it; an empty run adds nothing.
    const helpText::Clusters after(versionString.substr(at + 6));
    std::size_t run = 0;
    while (run < after.size() && helpText::isLetterOrNumber(after[run])) ++run;
    if (run > 0) text += " (" + std::string(after.slice(0, run)) + ")";
  }
  return text;
}

// Units are powers of ten: 17179869184 bytes give "17.18 GB", 512000000 give "512 MB" and 0 gives
// "0 MB". The unit is chosen before rounding, so 999999999 bytes read "1000 MB", not "1 GB".
std::string SystemInfo::memoryDescription(std::uint64_t bytes) {
  const auto clipped = static_cast<double>(
      std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  char text[64];
  if (clipped >= 1e9) {
    std::snprintf(text, sizeof text, "%.2f", clipped / 1e9);
    return trimmedZeros(text) + " GB";
  }
  std::snprintf(text, sizeof text, "%.1f", clipped / 1e6);
  return trimmedZeros(text) + " MB";
}

std::string SystemInfo::machine() { return machineInfo::machine(); }

// Constant, so current never adds the "(Rosetta)" suffix.
bool SystemInfo::isTranslated() { return false; }

std::string SystemInfo::architectureDescription(std::string_view machine, bool translated) {
  std::string text = machine.empty() ? "unknown" : std::string(machine);
  if (translated) text += " (Rosetta)";
  return text;
}

std::string SystemInfo::operatingSystem() {
  std::string name = "Linux";
  auto release = readSystemText("/etc/os-release");
  // The second path is tried only when the first cannot be read, not when it lacks the wanted
  // keys.
  if (!release) release = readSystemText("/usr/lib/os-release");
  if (release) {
    if (auto pretty = nonEmpty(fieldOf(*release, "PRETTY_NAME", '='))) {
      name = *pretty;
    } else if (auto plain = nonEmpty(fieldOf(*release, "NAME", '='))) {
      name = *plain;
      // VERSION_ID is added only to the plain NAME; a PRETTY_NAME is used alone.
      if (auto version = nonEmpty(fieldOf(*release, "VERSION_ID", '='))) name += " " + *version;
    }
  }
  return name + ", Linux " + machineInfo::kernelRelease();
}

std::optional<std::string> SystemInfo::computerModel() {
  std::vector<std::string> parts;
  // Vendor comes first because the parts are joined in this order. If just one can be read and is
  // not blank, it stands alone.
  for (const char* file : {"/sys/devices/virtual/dmi/id/sys_vendor", "/sys/devices/virtual/dmi/id/product_name"}) {
    if (auto part = nonEmpty(readSystemText(file))) parts.push_back(*part);
  }
  if (parts.empty()) return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
}

SystemInfo SystemInfo::current() {
  std::vector<std::string> pieces;
  // macModel reports a missing model as the word "unknown"; dropping it here lets the processor
  // name stand alone instead of following that word.
  if (const std::string model = ProblemReport::macModel(); model != "unknown") pieces.push_back(model);
  if (auto cpu = readSystemText("/proc/cpuinfo")) {
    if (auto name = nonEmpty(fieldOf(*cpu, "model name", ':'))) pieces.push_back(*name);
  }
  std::string mac = pieces.empty() ? "Unknown" : pieces[0];
  if (pieces.size() == 2) mac += " · " + pieces[1];
  return SystemInfo(operatingSystem(), std::move(mac), memoryDescription(machineInfo::physicalMemory()),
                    architectureDescription(machine(), isTranslated()));
}

}  // namespace sorvex
