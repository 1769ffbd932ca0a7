#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "SorvexCore/Platform/Date.h"

// Status and metadata changes of one item, never through a final symbolic link. Failures are the
// errno value.
namespace sorvex {

struct FileStatus {
  std::uint32_t mode = 0;  // file type and permission bits, as st_mode
  std::uint32_t uid = 0;
  std::int64_t size = 0;
  std::optional<Date> modified;
  std::optional<Date> created;  // the birth time, where the file system records one
  bool isImmutable = false;     // the immutable inode flag
  // Something is mounted on it (a file or folder bound there): what it shows is the mount's.
  bool isMountRoot = false;

  bool isDirectory() const;
  bool isSymlink() const;
};

// A path holding a NUL byte names another file once it reaches the system: every call here
// refuses one with EINVAL.
inline bool hasEmbeddedNul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// statx of `path` itself (a symbolic link is described, not its target).
std::expected<FileStatus, int> fileStatus(const std::filesystem::path& path);
// statx of whatever `path` leads to, links followed.
std::expected<FileStatus, int> fileStatusFollowingLinks(const std::filesystem::path& path);
// statx of the object open as `fd` (an O_PATH descriptor too).
std::expected<FileStatus, int> fileStatusOf(int fd);
// statx of `name` inside the open folder `directoryFD`, without following a link.
std::expected<FileStatus, int> fileStatusAt(int directoryFD, const char* name);
// True when `name` inside the folder is, or leads through links to, a folder.
bool isDirectoryFollowingLinks(int directoryFD, const char* name);

// Sets the twelve low mode bits. A symbolic link is refused with EOPNOTSUPP: its own mode means
// nothing on Linux and its target is not what was asked for.
std::expected<void, int> setPermissions(const std::filesystem::path& path, mode_t mode);
// The same for `name` inside the open folder `directoryFD`.
std::expected<void, int> setPermissionsAt(int directoryFD, const char* name, mode_t mode);
// Sets the content modification time, leaving the access time as it is. A date beyond what statx
// gives (see Date) is refused with EOVERFLOW.
std::expected<void, int> setModificationDate(const std::filesystem::path& path, Date date);
// Sets or clears FS_IMMUTABLE_FL; nothing is written when the flag is already as asked. Needs
// CAP_LINUX_IMMUTABLE. A symbolic link carries no flags: EOPNOTSUPP.
std::expected<void, int> setImmutable(const std::filesystem::path& path, bool on);
// The same for `name` inside the open folder `directoryFD`.
std::expected<void, int> setImmutableAt(int directoryFD, const char* name, bool on);

}  // namespace sorvex
