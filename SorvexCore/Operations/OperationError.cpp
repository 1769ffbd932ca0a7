/*
 * Builds the error values of file operations, each from a domain, a code, the path concerned and a
 * text for the user. A code has meaning only together with its domain: errno values go with posix,
 * the named constants with cocoa and verify. Callers should compare both.
 */
#include "SorvexCore/Operations/OperationError.h"

#include <cerrno>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

OperationError OperationError::cancelled() {
  return {Domain::cocoa, userCancelled, {}, "The operation was cancelled."};
}

OperationError OperationError::missingItem(std::filesystem::path path) {
  return {Domain::cocoa, noSuchFile, std::move(path), "The file doesn’t exist."};
}

// Takes a reference because the path is used twice: braces evaluate left to right, so a path moved
// into the error would be empty when the text is built.
OperationError OperationError::sameItem(const std::filesystem::path& path) {
  return {Domain::cocoa, fileExists, path, "Source and destination are the same: " + lastNamedComponent(path)};
}

OperationError OperationError::invalidName(std::filesystem::path path) {
  return {Domain::cocoa, invalidFileName, std::move(path), "The file name is invalid."};
}

// Keeps the errno value as the code and derives the text from it, so the two always match.
OperationError OperationError::system(int errnoValue, std::filesystem::path path) {
  return {Domain::posix, errnoValue, std::move(path), systemErrorText(errnoValue)};
}

OperationError OperationError::verificationFailed(const std::filesystem::path& source) {
  return {Domain::verify, verifyMismatch, source,
          "Verification failed: the copy of " + lastNamedComponent(source) +
              " differs from the source (SHA-256 mismatch). The copy was removed; Retry copies it again."};
}

// Shares its domain and ESTALE code with changedSinceCopy, so only the path and text tell the two
// apart.
OperationError OperationError::changedDuringMove(const std::filesystem::path& source) {
  return {Domain::posix, ESTALE, source,
          lastNamedComponent(source) +
              " changed while it was being moved, so it was kept; the moved copy holds it as it was before."};
}

OperationError OperationError::changedSinceCopy(const std::filesystem::path& copy) {
  return {Domain::posix, ESTALE, copy, lastNamedComponent(copy) + " changed since it was copied, so it was kept."};
}

// Nothing is derived here: the caller must pass a code that belongs to the domain.
OperationError OperationError::custom(Domain domain, int code, std::filesystem::path path, std::string text) {
  return {domain, code, std::move(path), std::move(text)};
}

std::string_view rawValue(OperationError::Domain domain) {
  switch (domain) {
    case OperationError::Domain::cocoa: return "Cocoa";
    case OperationError::Domain::posix: return "POSIX";
    case OperationError::Domain::verify: return "Sorvex.Verify";
  }
  return "Cocoa";
}

}  // namespace sorvex
