/*
 * Reads names and home folders from the system's user database through the reentrant getpw*_r
 * calls. Every lookup runs through withEntryFrom, whose local buffer holds the strings the entry
 * points to, so the `take` callbacks copy what they need into an owned string or path before that
 * buffer goes away. No state is kept between calls.
 */
#include "SorvexCore/Platform/UserNames.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sorvex {

namespace {

// Looks the entry up with `lookUp` (a getpw*_r call bound to its key) and hands it to `take`
// (none when there is no entry).
template <class T, class LookUp, class Take>
std::optional<T> withEntryFrom(LookUp lookUp, Take take) {
  // sysconf gives -1 when the system names no size; 1024 is then the first try.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int error = lookUp(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles (1024, 2048, ...) until it holds at
    // least 1 MiB; ERANGE after that ends in none.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry is no error to getpw*_r: it returns 0 and leaves `found` null, hence both
    // tests.
    if (error != 0 || !found) return std::nullopt;
    return take(*found);
  }
}

template <class T, class Take>
std::optional<T> withEntry(uid_t uid, Take take) {
  return withEntryFrom<T>(
      [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
      },
      take);
}

std::optional<std::filesystem::path> homeOf(const passwd& entry) {
  // An empty or relative home gives none, so callers get absolute paths.
  if (!entry.pw_dir || entry.pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(entry.pw_dir);
}

}  // namespace

std::optional<std::string> userName(uid_t uid) {
  return withEntry<std::string>(uid, [](const passwd& entry) -> std::optional<std::string> {
    if (!entry.pw_name) return std::nullopt;
    return std::string(entry.pw_name);
  });
}

std::optional<std::filesystem::path> userHomeDirectory(uid_t uid) {
  return withEntry<std::filesystem::path>(uid, homeOf);
}

std::optional<std::filesystem::path> userHomeDirectory(const std::string& loginName) {
  // c_str() ends at the first NUL, so "ann\0x" would otherwise look up "ann".
  if (loginName.empty() || loginName.find('\0') != std::string::npos) return std::nullopt;
  return withEntryFrom<std::filesystem::path>(
      [&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(loginName.c_str(), entry, buffer, size, found);
      },
      homeOf);
}

std::optional<std::filesystem::path> currentUserHomeDirectory() { return userHomeDirectory(::getuid()); }

std::string currentUserFullName() {
  auto name = withEntry<std::string>(::getuid(), [](const passwd& entry) -> std::optional<std::string> {
    std::string full = entry.pw_gecos ? entry.pw_gecos : "";
    // Without a comma find() gives npos and the whole text stays; "Ann Lee,Room 4" becomes "Ann
    // Lee".
    full = full.substr(0, full.find(','));
    if (full.empty() && entry.pw_name) full = entry.pw_name;
    return full;
  });
  return name.value_or("");
}

}  // namespace sorvex
