#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvex {

// Device and inode: what makes two names the same file or folder.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// What an open descriptor is, asked of the descriptor itself rather than of a name that may since
// lead elsewhere.
struct DescriptorFacts {
  DescriptorFacts() = delete;

  static std::optional<FileIdentity> identity(int fd);
  // The mount the object was reached through (STATX_MNT_ID, else /proc/self/fdinfo); it tells two
  // mounts of one file system apart.
  static std::optional<std::uint64_t> mountID(int fd);
  // The path the kernel keeps for the object (from /proc/self/fd), without the " (deleted)" it
  // appends to a removed one; none when it cannot be read or is no path.
  static std::optional<std::string> path(int fd);

  // openat(2) with no symbolic link followed anywhere on the path, the last name included (ELOOP):
  // for acting on a place that was judged with every link resolved, so that a link swapped in
  // since makes the call fail instead of leading elsewhere. openat2 with RESOLVE_NO_SYMLINKS; where
  // the kernel has none, a sandbox refuses it (ENOSYS, EPERM) or the path is longer than it takes,
  // each name is opened in turn with O_NOFOLLOW. -1 with errno on failure.
  static int openWithoutLinks(int directoryFD, const char* path, int flags, mode_t mode = 0);

  // For tests: makes openat2 fail with `error` (ENOSYS or EPERM, as an old kernel or a container's
  // seccomp profile answers), or behave again with 0. Process-wide.
  static void refuseOpenat2(int error);
};

}  // namespace sorvex
