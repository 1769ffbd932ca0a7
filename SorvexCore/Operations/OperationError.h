#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvex {

// The one error value of the file-operation engine. Codes keep the desktop's error domains so that
// callers and journals compare codes, never texts; the texts of the desktop domain are ours.
struct OperationError {
  enum class Domain { cocoa, posix, verify };

  // Codes of the desktop domain.
  static constexpr int userCancelled = 3072;
  static constexpr int noSuchFile = 4;
  static constexpr int fileExists = 516;
  static constexpr int invalidFileName = 642;
  // The one code of the verify domain: a copy that differs from its source.
  static constexpr int verifyMismatch = 1;

  Domain domain = Domain::cocoa;
  int code = 0;
  std::filesystem::path path;  // the item concerned; empty when none
  std::string text;            // the localized description

  static OperationError cancelled();
  static OperationError missingItem(std::filesystem::path path = {});
  // "Source and destination are the same: " and the item's name.
  static OperationError sameItem(const std::filesystem::path& path);
  static OperationError invalidName(std::filesystem::path path = {});
  // A system call's failure: the errno value with the system's text.
  static OperationError system(int errnoValue, std::filesystem::path path);
  static OperationError verificationFailed(const std::filesystem::path& source);
  // A moved item's source that is no longer the object copied (saved over, written to, or another
  // item under its name): kept, under ESTALE.
  static OperationError changedDuringMove(const std::filesystem::path& source);
  // A copy that is no longer the object the copy made (saved over, written to, or another item
  // under its name) when the copy is taken back: kept, under ESTALE.
  static OperationError changedSinceCopy(const std::filesystem::path& copy);
  // Our own text under a desktop code (an item that must not be touched, for example).
  static OperationError custom(Domain domain, int code, std::filesystem::path path, std::string text);

  bool isCancellation() const { return domain == Domain::cocoa && code == userCancelled; }
  const std::string& localizedDescription() const { return text; }

  friend bool operator==(const OperationError&, const OperationError&) = default;
};

// "Cocoa", "POSIX", "Sorvex.Verify".
std::string_view rawValue(OperationError::Domain domain);

}  // namespace sorvex
