#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/MountTable.h"

namespace sorvex {

// A place as its file system knows it: the device and the path from that file system's root. Every
// mount of the file system shares it, so a folder bound elsewhere (mount --bind) is the same place
// under another path. Failures are errno values.
struct FileSystemPlace {
  std::uint64_t device = 0;
  std::string path;  // "/" for the file system's root

  // Whether `other` is this place or lies inside it.
  bool holds(const FileSystemPlace& other) const;

  // This process's mount table (MountTable), read now: what the places below are told by.
  static std::expected<std::vector<MountEntry>, int> currentMounts();
  // The place of the object open as `fd`, whose real path (no link in it) in this process's mount
  // namespace is `realPath`; `below` is appended: names inside it that do not exist yet. `mounts`
  // tells where the mount it was reached through shows its file system; one it does not hold yet
  // is looked up in the table as it is now.
  static std::expected<FileSystemPlace, int> of(int fd, std::string_view realPath, std::string_view below,
                                                const std::vector<MountEntry>& mounts);
  // The roots of the mounts of `mounts` whose mount point lies inside the folder `realPath`.
  static std::expected<std::vector<FileSystemPlace>, int> mountsInside(std::string_view realPath,
                                                                       const std::vector<MountEntry>& mounts);

  friend bool operator==(const FileSystemPlace&, const FileSystemPlace&) = default;
};

}  // namespace sorvex
