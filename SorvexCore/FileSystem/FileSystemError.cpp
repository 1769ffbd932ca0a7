/*
 * Builds the cancellation error and turns errors into display text.
 */
#include "SorvexCore/FileSystem/FileSystemError.h"

#include <cerrno>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

FileSystemError FileSystemError::cancelled() { return {Kind::cancelled, ECANCELED, {}}; }

std::string FileSystemError::description() const {
  if (kind == Kind::cancelled) return systemErrorText(ECANCELED);
  std::string name = path.filename().native();
  // A path such as "/" or "/T/dir/" has no filename, so it is shown whole.
  if (name.empty()) name = path.native();
  return name + ": " + systemErrorText(code);
}

}  // namespace sorvex
