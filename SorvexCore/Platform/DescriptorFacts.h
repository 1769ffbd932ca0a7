#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/JudgedPlaces.h"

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
  // The mount the object was reached through, by an id the kernel never gives another mount
  // (STATX_MNT_ID_UNIQUE); where the kernel has none, the id mountinfo shows (tableMountID). It
  // tells two mounts of one file system apart, and a mount from one made since at the same place.
  static std::optional<std::uint64_t> mountID(int fd);
  // The id of the same mount in this process's mountinfo (STATX_MNT_ID, else /proc/self/fdinfo).
  // The kernel reuses it once a mount is gone; while `fd` is open its mount is not gone, so a table
  // read after the descriptor was opened names it truly.
  static std::optional<std::uint64_t> tableMountID(int fd);
  // The path the kernel keeps for the object (from /proc/self/fd), without the " (deleted)" it
  // appends to a removed one; none when it cannot be read or is no path.
  static std::optional<std::string> path(int fd);

  // openat(2) with no symbolic link followed anywhere on the path, the last name included (ELOOP):
  // for acting on a place that was judged with every link resolved, so that a link swapped in
  // since makes the call fail instead of leading elsewhere. openat2 with RESOLVE_NO_SYMLINKS; where
  // the kernel has none, a sandbox refuses it (ENOSYS, EPERM) or the path is longer than it takes,
  // each name is opened in turn with O_NOFOLLOW (and its mount compared where one must not be
  // crossed). -1 with errno on failure.
  //
  // With `judged` judging (the objects one call judged and pins, JudgedPlaces), what is opened is
  // what that call judged, or fails with EXDEV; no other call's pins play a part:
  //  - an absolute path (from AT_FDCWD) that the call judged leads to the object it pins for it;
  //    a name below a folder it judged, but not judged itself, lies on that folder's mount (a new
  //    name, or an old one, never a mount point); any other absolute path is opened as it leads;
  //  - a relative path from a folder the act reached (`directoryFD`, a walk's) stays beneath it on
  //    its mount (RESOLVE_BENEATH | RESOLVE_NO_XDEV: no "..", no mount point), but for a last name
  //    that leads onto another mount to an object the call pins (a mount it judged);
  //  - once the call's pins are released, nothing is opened.
  static int openWithoutLinks(int directoryFD, const char* path, int flags, mode_t mode = 0,
                              const JudgedPlaces& judged = {});
  // The same below the open folder `directoryFD`, never onto another mount, the last name
  // included (EXDEV): a file bound over a name in a folder is not the folder's.
  static int openOnSameMount(int directoryFD, const char* path, int flags);

  // For tests: makes openat2 fail with `error` (ENOSYS or EPERM, as an old kernel or a container's
  // seccomp profile answers), or behave again with 0. Process-wide.
  static void refuseOpenat2(int error);
};

}  // namespace sorvex
