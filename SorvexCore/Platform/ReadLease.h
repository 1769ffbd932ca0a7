#pragma once

#include <expected>

namespace sorvex {

// A read lease on an open regular file. The kernel grants it only while no process holds the file
// open for writing (a writable shared mapping keeps its open file after the descriptor closes, so
// it counts), and while it is held an open for writing waits for it to be let go. So a file judged
// under the lease and removed before it is let go had no write in flight and none to come through
// an open made before the removal. Held only for the few calls of one judgement: a writer waits on
// it meanwhile.
class ReadLease {
 public:
  enum class Refusal {
    // Some process of this kernel holds the file open for writing.
    writing,
    // The file system, the file's owner or the system's settings allow no lease: the caller judges
    // without one.
    unsupported,
  };

  // Takes the lease on `fd`, a regular file opened read-only.
  static std::expected<ReadLease, Refusal> take(int fd);

  ReadLease(ReadLease&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();

  // False once a writer has asked to open the file since the lease was taken (it waits), or the
  // kernel took the lease back after its break time.
  bool undisturbed() const;

 private:
  explicit ReadLease(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sorvex
