/*
 * Places a descriptor by matching its mount id to an entry of the mount table, cutting that
 * entry's mount point off the real path and putting the mount's root in front. Places then compare
 * by device and path. The containment test climbs from a folder by "..", comparing identities, and
 * turns to places only where the climb leaves a mount or ends.
 */
#include "SorvexCore/Platform/FileSystemPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/StatxSupport.h"

namespace sorvex {

namespace {

// A bare prefix test would take "/a/bc" for something inside "/a/b", so the path must end after
// the prefix or go on with '/'. "/" stands apart because it already ends in the separator: in
// "/usr", path[1] is 'u'.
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

}  // namespace

std::expected<MountEntry, int> FileSystemPlace::mountOf(int fd) {
  auto id = DescriptorFacts::tableMountID(fd);
  if (!id) return std::unexpected(EBADF);
  auto now = FileSystemPlace::currentMounts();
  if (!now) return std::unexpected(now.error());
  auto found = std::find_if(now->begin(), now->end(), [&](const MountEntry& entry) { return entry.id == *id; });
  // Detached since (umount -l): it can no longer be told where it lies.
  if (found == now->end()) return std::unexpected(ENOENT);
  return std::move(*found);
}

std::expected<FileSystemPlace, int> FileSystemPlace::in(const MountEntry& mount, std::string_view realPath,
                                                        std::string_view below) {
  const std::string& point = mount.mountPoint.native();
  // A mount point renamed or hidden since: where the object lies cannot be told.
  if (!isSameOrInside(realPath, point)) return std::unexpected(EXDEV);
  // With root "/data", mount point "/mnt/x" and real path "/mnt/x/a", the rest is "/a" and the
  // result "/data/a". The check above keeps the cut within realPath.
  std::string inside = joined(mount.root, realPath.substr(point == "/" ? 0 : point.size()));
  return FileSystemPlace{mount.device, joined(inside, below)};
}

std::expected<std::vector<MountEntry>, int> FileSystemPlace::currentMounts() {
  auto text = readMountInfo();
  if (!text) return std::unexpected(EIO);
  return parseMountInfo(*text);
}

bool FileSystemPlace::holds(const FileSystemPlace& other) const {
  return device == other.device && isSameOrInside(other.path, path);
}

std::expected<FileSystemPlace, int> FileSystemPlace::of(int fd, std::string_view realPath, std::string_view below) {
  auto mount = mountOf(fd);
  if (!mount) return std::unexpected(mount.error());
  return in(*mount, realPath, below);
}

std::expected<FileSystemPlace, int> FileSystemPlace::mountRootOf(int fd) {
  auto mount = mountOf(fd);
  if (!mount) return std::unexpected(mount.error());
  // For a bind mount of a subfolder this is that subfolder, not "/".
  return FileSystemPlace{mount->device, mount->root};
}

std::expected<std::vector<FileSystemPlace>, int> FileSystemPlace::mountsInside(std::string_view realPath) {
  auto mounts = currentMounts();
  if (!mounts) return std::unexpected(mounts.error());
  std::vector<FileSystemPlace> places;
  for (const auto& entry : *mounts) {
    const std::string& point = entry.mountPoint.native();
    // A mount point no longer than realPath cannot lie strictly inside it, so a mount on the
    // folder itself is left out: for "/mnt", "/mnt" is skipped and "/mnt/usb" kept.
    if (point.size() <= realPath.size() || !isSameOrInside(point, realPath)) continue;
    places.push_back(FileSystemPlace{entry.device, entry.root});
  }
  return places;
}

std::expected<bool, int> FileSystemPlace::liesWithin(int folderFD, int containerFD) {
  auto container = DescriptorFacts::identity(containerFD);
  if (!container) return std::unexpected(EBADF);
  // Where the container lies in its file system, read only once a mount root is met.
  std::optional<FileSystemPlace> containerPlace;
  // Only a success is kept; after a failure the next mount root tries again.
  auto place = [&]() -> std::expected<FileSystemPlace, int> {
    if (containerPlace) return *containerPlace;
    auto real = DescriptorFacts::path(containerFD);
    if (!real) return std::unexpected(ENOENT);
    auto found = of(containerFD, *real, {});
    if (found) containerPlace = *found;
    return found;
  };
  // O_PATH: the climb needs only identities and mounts, so a folder the user may not read is no stop.
  OwnedFD current(::openat(folderFD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.isValid()) return std::unexpected(errno);
  for (;;) {
    auto identity = DescriptorFacts::identity(current.get());
    if (!identity) return std::unexpected(EBADF);
    if (*identity == *container) return true;
    OwnedFD parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isValid()) return std::unexpected(errno);
    auto above = DescriptorFacts::identity(parent.get());
    if (!above) return std::unexpected(EBADF);
    const bool top = *above == *identity;
    // At the root ".." gives the same folder and the same mount id, so `top` is needed to have
    // that last mount checked too. If "/srv/data/sub" is bound on "/mnt/x", a climb from there
    // never meets "/srv/data"; only the mount's root, "/srv/data/sub" in the same file system,
    // shows that it lies inside.
    if (top || DescriptorFacts::mountID(current.get()) != DescriptorFacts::mountID(parent.get())) {
      // A mount's root: ".." leaves its file system here, so the mount says what folder it shows.
      auto mount = mountOf(current.get());
      auto containing = place();
      // A failed lookup is no error here: the climb goes on, and a later folder may still match.
      if (mount && containing && containing->holds(FileSystemPlace{mount->device, mount->root})) return true;
    }
    if (top) return false;
    current = std::move(parent);
  }
}

}  // namespace sorvex
