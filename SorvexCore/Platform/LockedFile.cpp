/*
 * Creates, opens, reads, changes and removes files whose flock marks an owner at work. A
 * LockedFile owns the descriptor that carries the lock, so each early return after it is built
 * also closes the file and gives up the lock. Reading and writing go through that descriptor,
 * while rename and remove go by the stored path, which must therefore follow each successful
 * rename. System errors are returned as SystemError values.
 */
#include "SorvexCore/Platform/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "SorvexCore/Platform/Process.h"

namespace sorvex {
namespace {

std::unexpected<SystemError> lockedFileFailure(int code) { return std::unexpected(SystemError::fromErrno(code)); }

// On failure errno is left as flock set it, and callers read it at once to tell a lock held
// elsewhere from a file system without locks.
int lockWithoutWaiting(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The file system has no locks to give: the file is used without one.
bool locksRefused(int error) { return error == ENOLCK || error == EOPNOTSUPP; }

}  // namespace

std::expected<LockedFile, SystemError> LockedFile::create(const std::filesystem::path& folder, std::string_view name,
                                                          std::string_view data) {
  // The temporary name lies in the same folder, so the later rename stays within one file system.
  // For "job" it has the form ".job.XXXXXX", whose last six characters mkostemp replaces in place.
  std::string temporary = (folder / ("." + std::string(name) + ".XXXXXX")).native();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return lockedFileFailure(errno);
  LockedFile file(fd, std::filesystem::path(temporary));
  // The code is passed by value, so errno is saved before unlink can change it.
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return lockedFileFailure(code);
  };
  file.locked_ = lockWithoutWaiting(fd) == 0;
  if (!file.locked_ && !locksRefused(errno)) return fail(errno);
  // The data reaches the disk before the rename, so after a crash the final name does not lead to
  // a file whose contents were never flushed.
  if (!writeAll(fd, data) || ::fsync(fd) != 0) return fail(errno);
  const std::filesystem::path target = folder / name;
  // Callers pick names no one else uses; a plain rename works on every file system.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  file.path_ = target;
  // Flushing the folder makes the new entry itself durable. The file already has its name here, so
  // a failure in this step does not fail the call.
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)::fsync(directory);
    ::close(directory);
  }
  return file;
}

std::expected<LockedFile, SystemError> LockedFile::tryOpen(const std::filesystem::path& path) {
  // A device is never opened: opening one may already act. Checked again once open.
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return lockedFileFailure(errno);
  if (!S_ISREG(before.st_mode)) return lockedFileFailure(S_ISLNK(before.st_mode) ? ELOOP : EINVAL);
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put there, O_NONBLOCK keeps a
  // FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return lockedFileFailure(errno);
  LockedFile file(fd, path);
  struct stat info;
  if (::fstat(fd, &info) != 0) return lockedFileFailure(errno);
  if (!S_ISREG(info.st_mode)) return lockedFileFailure(EINVAL);
  file.locked_ = lockWithoutWaiting(fd) == 0;
  if (!file.locked_ && !locksRefused(errno)) return lockedFileFailure(errno);
  // Its owner may have removed it just before letting the lock go.
  if (::fstat(fd, &info) != 0) return lockedFileFailure(errno);
  // remove unlinks before it closes, so a file opened while its owner still held it can be locked
  // here with no name left. Such a file counts as missing.
  if (info.st_nlink == 0) return lockedFileFailure(ENOENT);
  return file;
}

std::expected<std::string, SystemError> LockedFile::read(std::size_t maxBytes) const {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    // pread takes its own offset, so each call reads from the start and leaves the descriptor's
    // position alone.
    ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return lockedFileFailure(errno);
    }
    if (got == 0) return text;
    // Checked before appending: with maxBytes 10 a file of 10 bytes is returned and one of 11
    // fails.
    if (text.size() + static_cast<std::size_t>(got) > maxBytes) return lockedFileFailure(EFBIG);
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

std::expected<void, SystemError> LockedFile::overwrite(std::size_t offset, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    // A short write goes on where it stopped: if 60 of 100 bytes at offset 8 were written, the
    // next call writes 40 at offset 68.
    ssize_t wrote = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return lockedFileFailure(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fdatasync(fd_.get()) != 0) return lockedFileFailure(errno);
  return {};
}

std::expected<void, SystemError> LockedFile::rename(std::string_view newName) {
  // A slash would lead out of the folder, and a NUL would cut the name short when it is handed on
  // as a C string.
  if (newName.empty() || newName.find('/') != std::string_view::npos || newName.find('\0') != std::string_view::npos)
    return lockedFileFailure(EINVAL);
  const std::filesystem::path target = path_.parent_path() / std::string(newName);
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // These codes can mean that the kernel or file system lacks RENAME_NOREPLACE. link also
    // refuses a name already taken, so the fallback replaces nothing either.
    if (errno != EINVAL && errno != ENOSYS) return lockedFileFailure(errno);
    if (::link(path_.c_str(), target.c_str()) != 0) return lockedFileFailure(errno);
    (void)::unlink(path_.c_str());
  }
  // The rename went by name, so the file now at the target is compared by inode and device with
  // the one held open.
  struct stat named, held;
  if (::lstat(target.c_str(), &named) != 0 || ::fstat(fd_.get(), &held) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    // Another file had taken the old name: it goes back where it was.
    (void)::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    return lockedFileFailure(ESTALE);
  }
  path_ = target;
  return {};
}

std::expected<void, SystemError> LockedFile::remove() {
  std::expected<void, SystemError> result;
  // A name already gone counts as removed. The descriptor is closed whatever the result, so the
  // object is no longer open even after a failure.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) result = lockedFileFailure(errno);
  fd_.reset();
  return result;
}

}  // namespace sorvex
