/*
 * Finds the user's folders and login shell, converts paths to and from their tilde form, and
 * creates folders private to the user. Lookups prefer an environment variable, then fall back to
 * the passwd entry or a fixed default. A home that cannot be found is an empty path, which the
 * functions built on it pass on or treat as nothing to expand. The environment is read anew at
 * each call, so results follow changes to it.
 */
#include "SorvexCore/Platform/UserFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "SorvexCore/Platform/PathResolution.h"

namespace sorvex {
namespace {

// "/home/ann//" becomes "/home/ann"; the size check keeps "/" from becoming empty.
std::string withoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// An environment variable that holds an absolute path; relative values are ignored.
std::string absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return withoutTrailingSlashes(value);
}

// A field of this user's passwd entry (absolute paths only), or empty.
std::string passwdPath(char* passwd::*field) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int status = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small: from 4096 it doubles up to 1 MiB, and if that still
    // does not do, the result is empty.
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    const char* value = status == 0 && found ? found->*field : nullptr;
    if (!value || value[0] != '/') return {};
    // The field points into `buffer`, so it is copied into a string before the buffer goes.
    return withoutTrailingSlashes(value);
  }
}

std::string passwdHome() { return passwdPath(&passwd::pw_dir); }

bool isExecutable(const std::string& path) {
  struct stat status;
  // The regular-file test matters because a folder with search permission passes X_OK too.
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path homeRelative(const char* relative) {
  auto home = homeDirectory();
  // Without a home the result stays empty; joining would give a relative path that depends on the
  // working directory.
  return home.empty() ? home : home / relative;
}

SystemError refusal(int code, const std::filesystem::path& path, std::string_view reason) {
  return SystemError{code, path.native() + " " + std::string(reason)};
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = absoluteFromEnvironment("HOME"); !home.empty()) return home;
  return passwdHome();
}

std::filesystem::path loginShell() {
  if (auto shell = absoluteFromEnvironment("SHELL"); isExecutable(shell)) return shell;
  if (auto shell = passwdPath(&passwd::pw_shell); isExecutable(shell)) return shell;
  // The last resort is returned without a check, so callers get a non-empty path.
  return "/bin/sh";
}

std::filesystem::path xdgDataHome() {
  if (auto data = absoluteFromEnvironment("XDG_DATA_HOME"); !data.empty()) return data;
  return homeRelative(".local/share");
}

std::filesystem::path xdgConfigHome() {
  if (auto config = absoluteFromEnvironment("XDG_CONFIG_HOME"); !config.empty()) return config;
  return homeRelative(".config");
}

std::filesystem::path xdgCacheHome() {
  if (auto cache = absoluteFromEnvironment("XDG_CACHE_HOME"); !cache.empty()) return cache;
  return homeRelative(".cache");
}

std::filesystem::path temporaryDirectory() {
  if (auto temporary = absoluteFromEnvironment("TMPDIR"); !temporary.empty()) return temporary;
  return "/tmp";
}

std::string expandTildeAndUser(std::string_view text) {
  if (!text.starts_with('~')) return std::string(text);
  std::size_t slash = text.find('/');
  // For "~ann/x" the slash is at 4, so the user is "ann" and the rest "/x"; without a slash the
  // whole remainder is the user.
  std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  std::string home;
  if (user.empty()) {
    home = homeDirectory().string();
  } else if (auto found = homeDirectoryOfUser(user)) {
    home = std::move(*found);
  }
  // An unknown user or a missing home leaves the text as it was, tilde included.
  if (home.empty()) return std::string(text);
  if (!rest.empty() && home.size() > 1 && home.back() == '/') home.pop_back();
  return home + std::string(rest);
}

std::string expandTilde(std::string_view path) {
  // Takes only "~" and "~/..."; "~ann/x" comes back unchanged, unlike in expandTildeAndUser.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
  std::string home = homeDirectory().native();
  if (home.empty()) return std::string(path);
  if (path.size() == 1) return home;
  if (home == "/") home.clear();  // "~/x" with home "/" is "/x"
  return home + std::string(path.substr(1));
}

std::string abbreviateWithTilde(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string home = homeDirectory().native();
  // A home of "/" is left out because it is a prefix of any absolute path. A text shorter than
  // home fails the comparison and is returned whole.
  if (home.empty() || home == "/" || text.compare(0, home.size(), home) != 0) return text;
  if (text.size() == home.size()) return "~";
  if (text[home.size()] != '/') return text;  // "/home/ann" is not inside "/home/an"
  return "~" + text.substr(home.size());
}

std::expected<std::filesystem::path, SystemError> ensurePrivateDirectory(const std::filesystem::path& path) {
  // A trailing "/" would make the open below follow a symlink.
  std::filesystem::path folder = withoutTrailingSlashes(path.native());
  if (folder.empty()) return std::unexpected(SystemError::fromErrno(ENOENT));

  // Missing parents are created private too, as the XDG rules ask.
  std::filesystem::path parent;
  for (auto it = folder.begin(); it != folder.end(); ++it) {
    // The last part is made separately below, so that `created` tells about the folder itself. For
    // "/run/a/b" this loop tries "/", "/run" and "/run/a", and those already there give EEXIST.
    if (std::next(it) == folder.end()) break;
    parent /= *it;
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SystemError::fromErrno(errno));
  }

  bool created = ::mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return std::unexpected(SystemError::fromErrno(errno));

  // Checked through a descriptor opened without following symlinks, so what is checked is what
  // the path names.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since the lstat below can change errno.
    int code = errno;
    // The kernel reports a symlink as ENOTDIR or ELOOP depending on its target.
    struct stat link;
    if ((code == ELOOP || code == ENOTDIR) && ::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return std::unexpected(refusal(ELOOP, folder, "is a symbolic link, not a private folder"));
    return std::unexpected(SystemError::fromErrno(code));
  }
  struct stat info;
  int statStatus = ::fstat(fd, &info);
  int statError = errno;
  // mkdir subtracts the umask: 0277 would leave 0500, which the owner cannot write to. The mask
  // 07777 also catches a set-group-ID bit inherited from the parent.
  if (statStatus == 0 && created && (info.st_mode & 07777) != 0700) (void)::fchmod(fd, 0700);  // past the umask
  ::close(fd);
  if (statStatus != 0) return std::unexpected(SystemError::fromErrno(statError));
  // EEXIST above accepts a folder somebody else made, so ownership is checked before the path is
  // handed out.
  if (info.st_uid != ::geteuid())
    return std::unexpected(refusal(EPERM, folder, "belongs to another user (uid " + std::to_string(info.st_uid) + ")"));
  return folder;
}

std::expected<std::filesystem::path, SystemError> perUserTemporaryDirectory() {
  // The user id keeps users of a shared "/tmp" apart, as in "/tmp/sorvex-1000". If another user
  // already holds that name, the call fails with EPERM.
  return ensurePrivateDirectory(temporaryDirectory() / ("sorvex-" + std::to_string(::geteuid())));
}

}  // namespace sorvex
