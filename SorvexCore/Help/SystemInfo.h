#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvex {

// The machine the file manager runs on, in four short texts for people (the field names are kept
// from the system's other platforms: `macOS` holds the operating system, `mac` the computer).
struct SystemInfo {
  struct OSVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
  };

  std::string macOS;
  std::string mac;
  std::string memory;
  std::string architecture;

  SystemInfo(std::string macOS, std::string mac, std::string memory, std::string architecture)
      : macOS(std::move(macOS)), mac(std::move(mac)), memory(std::move(memory)), architecture(std::move(architecture)) {}
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;

  // From /etc/os-release, the kernel, the DMI model, /proc/cpuinfo and the memory size.
  static SystemInfo current();
  // A kernel setting of /proc/sys by its dotted name ("kernel.hostname"), trimmed; none when it
  // cannot be read or is blank.
  static std::optional<std::string> sysctlString(std::string_view name);
  static std::string macOSDescription(OSVersion version, std::string_view versionString);
  static std::optional<std::string> marketingName(std::int64_t major);
  // Decimal megabytes or gigabytes: "17.18 GB".
  static std::string memoryDescription(std::uint64_t bytes);
  static std::string machine();
  static bool isTranslated();
  static std::string architectureDescription(std::string_view machine, bool translated);

  // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
  static std::string operatingSystem();
  // The DMI vendor and product ("LENOVO 20XW"); none when unreadable or blank.
  static std::optional<std::string> computerModel();
};

}  // namespace sorvex
