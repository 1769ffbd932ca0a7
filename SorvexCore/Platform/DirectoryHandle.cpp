/*
 * Opens folders and answers questions about their entries relative to an open descriptor, so a
 * folder renamed during a walk is still the one being read. The ways of opening share one helper
 * and turn its errno into the error value. Questions about a single child use fstatat, which opens
 * nothing, and the two static lookups take a full path instead.
 */
#include "SorvexCore/Platform/DirectoryHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

int openDirectory(int parent, const char* name, bool followLink) {
  // O_NOFOLLOW guards only the last name; links earlier in a longer path are still followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<DirectoryHandle, int> DirectoryHandle::open(const std::filesystem::path& folder) {
  // c_str() would end at the first NUL, so a path "a", NUL, "b" would open "a" instead.
  if (hasEmbeddedNul(folder)) return std::unexpected(EINVAL);
  int fd = openDirectory(AT_FDCWD, folder.c_str(), true);
  if (fd < 0) return std::unexpected(errno);
  return DirectoryHandle(fd);
}

std::expected<DirectoryHandle, int> DirectoryHandle::reopen(int fd) {
  // Opening "." gives a new open file description with its own read position, and also works from
  // an O_PATH descriptor, which cannot list entries itself.
  int reopened = openDirectory(fd, ".", false);
  if (reopened < 0) return std::unexpected(errno);
  return DirectoryHandle(reopened);
}

std::expected<DirectoryHandle, int> DirectoryHandle::openAt(int parentFD, const char* name, bool followLink) {
  int fd = openDirectory(parentFD, name, followLink);
  if (fd < 0) return std::unexpected(errno);
  return DirectoryHandle(fd);
}

std::optional<FileIdentity> DirectoryHandle::parentIdentity() const {
  struct stat status;
  if (::fstatat(fd_.get(), "..", &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<FileSystemPlace, int> DirectoryHandle::fileSystemPlace() const {
  auto path = realPath();
  // realPath gives no cause for its failure, so each one is reported as ENAMETOOLONG.
  if (!path) return std::unexpected(ENAMETOOLONG);
  return FileSystemPlace::of(fd_.get(), *path, {});
}

std::expected<DirectoryHandle, int> DirectoryHandle::openChild(const char* name, bool followLink) const {
  return openAt(fd_.get(), name, followLink);
}

std::expected<RegularFile, int> DirectoryHandle::openFile(const char* name, bool followLink) const {
  return RegularFile::openAt(fd_.get(), name, followLink);
}

std::optional<std::uint64_t> DirectoryHandle::deviceOf(const char* name) const {
  struct stat status;
  // For a link this is the device holding the link, not that of its target.
  if (::fstatat(fd_.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}

std::optional<FileIdentity> DirectoryHandle::identityFollowingLinks(const char* name) const {
  struct stat status;
  // Flag 0 follows links, so a dangling one yields nullopt.
  if (::fstatat(fd_.get(), name, &status, 0) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool DirectoryHandle::isRegularFileFollowingLinks(const char* name) const {
  struct stat status;
  return ::fstatat(fd_.get(), name, &status, 0) == 0 && S_ISREG(status.st_mode);
}

std::unique_ptr<DirectoryReader> DirectoryHandle::reader() const {
  return std::make_unique<SystemDirectoryReader>(fd_.get());
}

std::optional<FileIdentity> DirectoryHandle::identityOfPath(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::nullopt;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<std::uint64_t> DirectoryHandle::deviceOfPath(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::nullopt;
  struct stat status;
  // Unlike identityOfPath, this stops at a final link, so the two can describe different objects
  // for one path.
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}

}  // namespace sorvex
