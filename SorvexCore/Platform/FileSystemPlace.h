#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/MountTable.h"

namespace sorvex {

// A place as its file system knows it: the mount's device and the path from that file system's
// root. Every mount of the file system shares it, so a folder bound elsewhere (mount --bind) is the
// same place under another path. The device is the mount's (mountinfo's major:minor), not the
// object's st_dev, which differs from it on btrfs subvolumes and on overlays without xino.
// Failures are errno values.
struct FileSystemPlace {
  std::uint64_t device = 0;
  std::string path;  // "/" for the file system's root

  // Whether `other` is this place or lies inside it.
  bool holds(const FileSystemPlace& other) const;

  // This process's mount table (MountTable), read now.
  static std::expected<std::vector<MountEntry>, int> currentMounts();
  // The place of the object open as `fd`, whose real path (no link in it) in this process's mount
  // namespace is `realPath`; `below` is appended: names inside it that do not exist yet. The mount
  // it was reached through is looked up in the table as it is now, read while `fd` holds the mount,
  // so a mount id the kernel has given again since names no other mount.
  static std::expected<FileSystemPlace, int> of(int fd, std::string_view realPath, std::string_view below);
  // The same in two steps: the table's entry of the mount `fd` was reached through, read so, and
  // the place within it.
  static std::expected<MountEntry, int> mountOf(int fd);
  static std::expected<FileSystemPlace, int> in(const MountEntry& mount, std::string_view realPath,
                                                std::string_view below);
  // The root of the mount `fd` was reached through.
  static std::expected<FileSystemPlace, int> mountRootOf(int fd);
  // The roots of the mounts whose mount point lies inside the folder `realPath`, read now.
  static std::expected<std::vector<FileSystemPlace>, int> mountsInside(std::string_view realPath);

  // Whether the folder open as `folderFD` is the folder open as `containerFD` or lies inside it,
  // judged on the way the kernel reaches it: by identity along its chain of parents (".."), and, at
  // each mount root met on that chain, by where that mount's folder lies in its file system, so a
  // view of a folder mounted elsewhere (mount --bind) is known for what it shows.
  static std::expected<bool, int> liesWithin(int folderFD, int containerFD);

  friend bool operator==(const FileSystemPlace&, const FileSystemPlace&) = default;
};

}  // namespace sorvex
