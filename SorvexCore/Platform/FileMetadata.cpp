/*
 * Reads an item's status through statx and changes its permission bits, modification time or
 * immutable flag, each with a system call whose errno becomes the error value. The calls by path
 * first refuse an embedded NUL, since c_str() would end there. Status, permission and flag calls
 * by path then hand AT_FDCWD to the same code that serves names in an open folder, so both forms
 * behave alike. Nothing is kept between calls.
 */
#include "SorvexCore/Platform/FileMetadata.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/StatxSupport.h"

namespace sorvex {

namespace {


// The inode attribute bits need no request here: statx reports them whatever the mask asks for.
constexpr unsigned kStatusMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE | STATX_MTIME | STATX_BTIME;
constexpr int kStatusFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;

}  // namespace

bool FileStatus::isDirectory() const { return S_ISDIR(mode); }
bool FileStatus::isSymlink() const { return S_ISLNK(mode); }

std::expected<FileStatus, int> fileStatus(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  return fileStatusAt(AT_FDCWD, path.c_str());
}

std::expected<FileStatus, int> fileStatusFollowingLinks(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  struct statx sx;
  // Clearing the no-follow bit is the sole difference from fileStatusAt, so a dangling link fails
  // with ENOENT here but is described there.
  if (::statx(AT_FDCWD, path.c_str(), kStatusFlags & ~AT_SYMLINK_NOFOLLOW, kStatusMask, &sx) != 0)
    return std::unexpected(errno);
  return platform::fileStatusFromStatx(sx);
}

std::expected<FileStatus, int> fileStatusAt(int directoryFD, const char* name) {
  struct statx sx;
  if (::statx(directoryFD, name, kStatusFlags, kStatusMask, &sx) != 0) return std::unexpected(errno);
  return platform::fileStatusFromStatx(sx);
}

std::expected<FileStatus, int> fileStatusOf(int fd) {
  struct statx sx;
  // The empty name with AT_EMPTY_PATH makes statx describe `fd` itself, so a rename in the
  // meantime cannot switch the object.
  if (::statx(fd, "", kStatusFlags | AT_EMPTY_PATH, kStatusMask, &sx) != 0) return std::unexpected(errno);
  return platform::fileStatusFromStatx(sx);
}

// False also covers a failed statx, such as a dangling link or a missing name, so it does not
// prove that a non-folder is there.
bool isDirectoryFollowingLinks(int directoryFD, const char* name) {
  struct statx sx;
  if (::statx(directoryFD, name, AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, STATX_TYPE, &sx) != 0) return false;
  return S_ISDIR(sx.stx_mode);
}

std::expected<void, int> setPermissions(const std::filesystem::path& path, mode_t mode) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  return setPermissionsAt(AT_FDCWD, path.c_str(), mode);
}

// The mask lets a caller pass a whole st_mode: 0100644 is applied as 0644.
std::expected<void, int> setPermissionsAt(int directoryFD, const char* name, mode_t mode) {
  // With AT_SYMLINK_NOFOLLOW the C library refuses a link with EOPNOTSUPP instead of following it.
  if (::fchmodat(directoryFD, name, mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> setModificationDate(const std::filesystem::path& path, Date date) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  auto parts = dateParts(date);
  if (!parts) return std::unexpected(EOVERFLOW);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT makes the kernel skip the access time; the zero seconds beside it are ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(parts->seconds);
  times[1].tv_nsec = static_cast<long>(parts->nanoseconds);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> setImmutable(const std::filesystem::path& path, bool on) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  return setImmutableAt(AT_FDCWD, path.c_str(), on);
}

std::expected<void, int> setImmutableAt(int directoryFD, const char* name, bool on) {
  // The flag ioctls need a really opened descriptor, not an O_PATH one. O_NONBLOCK keeps a FIFO
  // without a writer from blocking the open.
  OwnedFD fd(::openat(directoryFD, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    // ELOOP can also come from too many links earlier in the path, so the item itself is looked at
    // before the error becomes EOPNOTSUPP.
    if (error == ELOOP) {
      auto status = fileStatusAt(directoryFD, name);
      if (status && status->isSymlink()) return std::unexpected(EOPNOTSUPP);
    }
    return std::unexpected(error);
  }
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(errno == ENOTTY ? EOPNOTSUPP : errno);
  // FS_IOC_SETFLAGS writes the whole set, so the other flags just read are carried over.
  int wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Returning here lets a request that changes nothing succeed even without the capability.
  if (wanted == flags) return {};
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &wanted) != 0) return std::unexpected(errno == ENOTTY ? EOPNOTSUPP : errno);
  return {};
}

}  // namespace sorvex
