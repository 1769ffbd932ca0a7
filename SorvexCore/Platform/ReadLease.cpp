#include "SorvexCore/Platform/ReadLease.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>

#include <cerrno>

namespace sorvex {

namespace {

// Network file systems grant a lease only while the server has delegated the file to this client,
// and refuse it with EAGAIN otherwise: there the refusal says nothing of writers, and the caller
// falls back to what it judges without a lease (their files are compared by content, see
// SourceWatch). Every other file system with leases (disks in kernel drivers, tmpfs, FUSE) refuses
// only for an open for writing in this kernel.
bool refusesWithoutDelegation(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;
  constexpr unsigned long kCifs = 0xFF534D42;
  constexpr unsigned long kSmb2 = 0xFE534D42;
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == kCifs || type == kSmb2;
}

}  // namespace

std::expected<ReadLease, ReadLease::Refusal> ReadLease::take(int fd) {
  // A writer's open breaks the lease by signalling its holder, SIGIO unless told otherwise, whose
  // default ends the process: SIGURG's default is to ignore it, and the holder asks instead.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::unexpected(Refusal::unsupported);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return ReadLease(fd);
  // EINVAL: no leases on this file system, or leases turned off (fs.leases-enable); EACCES: the
  // file is another user's and the caller may not lease it; ENOLCK: out of lock records.
  if (errno == EAGAIN && !refusesWithoutDelegation(fd)) return std::unexpected(Refusal::writing);
  return std::unexpected(Refusal::unsupported);
}

ReadLease::~ReadLease() {
  if (fd_ >= 0) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool ReadLease::undisturbed() const { return ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

}  // namespace sorvex
