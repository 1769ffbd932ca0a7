#include "SorvexCore/Platform/SupportFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

std::filesystem::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return {};
  return std::filesystem::path(value);
}

// Without a home folder there is no per-user data folder; a shared temporary folder must never
// stand in for one, so the fallback is the runtime folder or the checked per-user folder.
std::filesystem::path homelessDataDirectory() {
  if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / "Sorvex";
  if (auto folder = perUserTemporaryDirectory()) return *folder;
  // The per-user folder belongs to someone else or is a link: name a folder that can never be
  // created, so that saves fail instead of writing into another user's folder.
  return std::filesystem::path("/dev/null") / ("sorvex-" + std::to_string(::getuid()));
}

}  // namespace

std::filesystem::path applicationDataDirectory() {
  auto data = xdgDataHome();
  if (data.empty()) return homelessDataDirectory();
  return data / "Sorvex";
}

std::filesystem::path supportDirectory() {
  const char* override = std::getenv("SORVEX_SUPPORT_DIR");
  if (override != nullptr && *override != '\0') {
    std::filesystem::path folder(expandTilde(override));
    if (folder.is_relative()) {
      std::error_code error;
      auto absolute = std::filesystem::absolute(folder, error);
      if (!error) folder = std::move(absolute);
    }
    return folder;
  }
  return applicationDataDirectory();
}

std::filesystem::path defaultUserThemesDirectory() { return applicationDataDirectory() / "Themes"; }

std::filesystem::path defaultUserProfilesDirectory() { return applicationDataDirectory() / "Profiles"; }

std::expected<void, SystemError> createDirectories(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return {};  // the current folder
  // Walk up to the first folder that exists, then create the missing ones top-down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = folder.lexically_normal();
  if (!current.has_filename() && current != current.root_path()) current = current.parent_path();  // "a/b/"
  while (true) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(SystemError::fromErrno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(SystemError::fromErrno(errno));
    missing.push_back(current);
    auto parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(SystemError::fromErrno(errno));
  }
  return {};
}

}  // namespace sorvex
