#pragma once

#include <unistd.h>

namespace sorvex {

// One owned file descriptor, closed when the object goes away.
class OwnedFD {
 public:
  OwnedFD() = default;
  explicit OwnedFD(int fd) : fd_(fd) {}
  ~OwnedFD() { reset(); }
  OwnedFD(OwnedFD&& other) noexcept : fd_(other.release()) {}
  OwnedFD& operator=(OwnedFD&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;

  int get() const { return fd_; }
  bool isValid() const { return fd_ >= 0; }
  explicit operator bool() const { return isValid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result: a failed close may be the first sign of a failed write.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace sorvex
