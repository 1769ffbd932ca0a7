#pragma once

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvexCore/Operations/ChecksumAlgorithm.h"

namespace sorvex {

// One line of a checksum list. `name` keeps the list's bytes (relative to the list's folder, "/"
// reaching into subfolders), so a name that is not UTF-8 still names its file.
struct ChecksumEntry {
  std::string name;
  std::string expected;  // lower-case hexadecimal
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::md5;

  ChecksumEntry(std::string name, std::string expected, ChecksumAlgorithm algorithm);
  friend bool operator==(const ChecksumEntry&, const ChecksumEntry&) = default;
};

// Checksum list files: hash lists ("<digest>  <name>"), BSD tagged lines ("SHA256 (<name>) =
// <digest>", read only) and SFV files ("<name> <CRC>").
struct ChecksumFile {
  // "md5", "sha1", "sha256", "sfv".
  static const std::set<std::string>& extensions();
  static bool isChecksumFile(const std::filesystem::path& file);

  // The whole text of a list of (name, digest) items in the caller's order: an SFV file for
  // CRC-32, a hash list otherwise. A hash-list name holding a backslash, a line feed or a carriage
  // return is escaped as the standard tools escape it; SFV has no escape.
  static std::string format(std::span<const std::pair<std::string, std::string>> items, ChecksumAlgorithm algorithm);
  // Every entry the text holds, in line order; lines that fit no form are skipped. Never fails.
  // `fileExtension` is the list's own ("sha256", "SFV", ""). Bytes that are not UTF-8 pass
  // through into names untouched.
  static std::vector<ChecksumEntry> parse(std::string_view text, std::string_view fileExtension);
  // Not empty, and every character a hexadecimal digit, ASCII or full-width.
  static bool isHex(std::string_view text);
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::ChecksumEntry> {
  std::size_t operator()(const sorvex::ChecksumEntry& entry) const noexcept;
};
