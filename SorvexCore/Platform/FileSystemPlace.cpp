#include "SorvexCore/Platform/FileSystemPlace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "SorvexCore/Platform/DescriptorFacts.h"

namespace sorvex {

namespace {

bool isSameOrInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string joined(std::string_view folder, std::string_view rest) {
  std::string path(folder);
  if (rest.empty()) return path;
  if (!path.ends_with('/')) path += '/';
  path += rest.starts_with('/') ? rest.substr(1) : rest;
  return path;
}

std::expected<FileSystemPlace, int> placeIn(const MountEntry& entry, const FileIdentity& identity,
                                            std::string_view realPath, std::string_view below) {
  const std::string& point = entry.mountPoint.native();
  // A mount point renamed or hidden since: where the object lies cannot be told.
  if (!isSameOrInside(realPath, point)) return std::unexpected(EXDEV);
  std::string inside = joined(entry.root, realPath.substr(point == "/" ? 0 : point.size()));
  return FileSystemPlace{identity.device, joined(inside, below)};
}

}  // namespace

std::expected<std::vector<MountEntry>, int> FileSystemPlace::currentMounts() {
  auto text = readMountInfo();
  if (!text) return std::unexpected(EIO);
  return parseMountInfo(*text);
}

bool FileSystemPlace::holds(const FileSystemPlace& other) const {
  return device == other.device && isSameOrInside(other.path, path);
}

std::expected<FileSystemPlace, int> FileSystemPlace::of(int fd, std::string_view realPath, std::string_view below,
                                                       const std::vector<MountEntry>& mounts) {
  auto identity = DescriptorFacts::identity(fd);
  auto mount = DescriptorFacts::mountID(fd);
  if (!identity || !mount) return std::unexpected(EBADF);
  auto known = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& entry) { return entry.id == *mount; });
  if (known != mounts.end()) return placeIn(*known, *identity, realPath, below);
  auto now = currentMounts();
  if (!now) return std::unexpected(now.error());
  auto found = std::find_if(now->begin(), now->end(), [&](const MountEntry& entry) { return entry.id == *mount; });
  if (found == now->end()) return std::unexpected(ENOENT);
  return placeIn(*found, *identity, realPath, below);
}

std::expected<std::vector<FileSystemPlace>, int> FileSystemPlace::mountsInside(std::string_view realPath,
                                                                               const std::vector<MountEntry>& mounts) {
  std::vector<FileSystemPlace> places;
  for (const auto& entry : mounts) {
    const std::string& point = entry.mountPoint.native();
    if (point.size() <= realPath.size() || !isSameOrInside(point, realPath)) continue;
    struct stat status;
    if (::lstat(point.c_str(), &status) != 0) {
      // A mount point removed since (mountinfo shows it "//deleted") can no longer be reached.
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    places.push_back(FileSystemPlace{static_cast<std::uint64_t>(status.st_dev), entry.root});
  }
  return places;
}

}  // namespace sorvex
