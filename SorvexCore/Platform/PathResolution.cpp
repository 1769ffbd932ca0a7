/*
 * Answers path questions through system calls whose result length is not known beforehand. The
 * link, current folder and user lookups each start with a modest buffer and double it while the
 * call finds it too small. Resolving a whole path is left to ResolvedPath.
 */
#include "SorvexCore/Platform/PathResolution.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "SorvexCore/Platform/ResolvedPath.h"

namespace sorvex {

std::optional<std::string> symbolicLinkDestination(std::string_view path) {
  std::string name(path);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    // readlink cuts a long target short without an error, so a completely filled buffer may hold
    // only part of it. A target of 256 bytes is therefore read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string currentDirectoryPath() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> homeDirectoryOfUser(std::string_view userName) {
  std::string name(userName);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int status = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // The limit ends the doubling once the buffer has reached 1 MiB; ERANGE then counts as a
    // failure.
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into the local buffer, so the text must be copied before returning.
    return std::string(found->pw_dir);
  }
}

std::string resolvingSymlinks(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos) {
    return std::string(absolutePath);
  }
  return ResolvedPath::resolveLeniently(absolutePath).path();
}

}  // namespace sorvex
