#pragma once

// Platform-internal pieces shared by the files that read statx and hold descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex::platform {

// Through the date's own parts: 64-bit seconds in nanoseconds would wrap past 2262.
inline Date dateFromStatx(const struct statx_timestamp& stamp) { return dateFromParts(stamp.tv_sec, stamp.tv_nsec); }

inline FileStatus fileStatusFromStatx(const struct statx& sx) {
  FileStatus status;
  status.mode = sx.stx_mode;
  status.uid = sx.stx_uid;
  status.size = static_cast<std::int64_t>(sx.stx_size);
  if (sx.stx_mask & STATX_MTIME) status.modified = dateFromStatx(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) status.created = dateFromStatx(sx.stx_btime);
  status.isImmutable = (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE);
  status.isMountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return status;
}

// An owned file descriptor, closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace sorvex::platform
