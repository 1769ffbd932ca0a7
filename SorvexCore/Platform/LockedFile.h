#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// A small file that tells other processes, and other threads of this one, that its owner is at
// work: the owner holds an exclusive lock on it, which ends with the object or with the process,
// however the process ends. Neither call follows a link at the file's name. Where the file system
// refuses locks (ENOLCK, as some network file systems answer) the file works all the same, holding
// none: `holdsLock` says so, and the caller judges by something else, such as an `OwnerMark` in
// the name. Some file systems grant every lock to everyone, so a lock alone never proves a file
// free.
class LockedFile {
 public:
  // Writes `data` to a new file `name` in `folder` (mode 0600), flushed to disk with its folder
  // entry. The file is locked before it takes its name, so no one sees it unlocked or half written.
  static std::expected<LockedFile, SystemError> create(const std::filesystem::path& folder, std::string_view name,
                                                       std::string_view data);
  // Opens an existing file and takes its lock without waiting: EWOULDBLOCK while another holds it.
  // Where locks are refused it is opened without one.
  static std::expected<LockedFile, SystemError> tryOpen(const std::filesystem::path& path);

  // Destroying it lets the lock go; the file stays.
  LockedFile(LockedFile&&) noexcept = default;
  LockedFile& operator=(LockedFile&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // False once removed or moved from.
  bool isOpen() const { return fd_.isValid(); }
  // False where the file system refused the lock.
  bool holdsLock() const { return locked_; }
  // Renames the file within its folder, replacing nothing, and fails with ESTALE when the name no
  // longer led to this file: the new name is then left as it was found.
  std::expected<void, SystemError> rename(std::string_view newName);
  // The whole file; larger than maxBytes fails with EFBIG.
  std::expected<std::string, SystemError> read(std::size_t maxBytes = SIZE_MAX) const;
  // Writes `data` over the bytes at `offset` and flushes them to disk before it returns; the file
  // keeps its size when they fall inside it. Only the file's creator may write (EBADF otherwise).
  std::expected<void, SystemError> overwrite(std::size_t offset, std::string_view data);
  // Removes the file while the lock is still held, then lets the lock go.
  std::expected<void, SystemError> remove();

 private:
  LockedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  OwnedFD fd_;
  std::filesystem::path path_;
  bool locked_ = false;
};

}  // namespace sorvex
