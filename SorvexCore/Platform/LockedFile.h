#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// A small file that tells other processes, and other threads of this one, that its owner is at
// work: the owner holds an exclusive lock on it, which ends with the object or with the process,
// however the process ends. Neither call follows a link at the file's name.
class LockedFile {
 public:
  // Writes `data` to a new file `name` in `folder` (mode 0600), flushed to disk with its folder
  // entry. The file is locked before it takes its name, so no one sees it unlocked or half written.
  static std::expected<LockedFile, SystemError> create(const std::filesystem::path& folder, std::string_view name,
                                                       std::string_view data);
  // Opens an existing file and takes its lock without waiting: EWOULDBLOCK while another holds it.
  static std::expected<LockedFile, SystemError> tryOpen(const std::filesystem::path& path);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  // Lets the lock go; the file stays.
  ~LockedFile();

  const std::filesystem::path& path() const { return path_; }
  // The whole file; larger than maxBytes fails with EFBIG.
  std::expected<std::string, SystemError> read(std::size_t maxBytes = SIZE_MAX) const;
  // Writes `data` over the bytes at `offset` and flushes them to disk before it returns; the file
  // keeps its size when they fall inside it. Only the file's creator may write (EBADF otherwise).
  std::expected<void, SystemError> overwrite(std::size_t offset, std::string_view data);
  // Removes the file while the lock is still held, then lets the lock go.
  std::expected<void, SystemError> remove();

 private:
  LockedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace sorvex
