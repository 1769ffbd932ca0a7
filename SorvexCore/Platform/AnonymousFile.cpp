/*
 * Keeps bytes in a nameless temporary file and reaches them by explicit offset. create opens the
 * descriptor that the other methods then work on through positioned calls, so there is no file
 * position for them to share or disturb. Reads, writes and truncation start again when a signal
 * cuts them off and report other failures as a SystemError, while release drops its result.
 */
#include "SorvexCore/Platform/AnonymousFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "SorvexCore/Platform/RandomBytes.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

std::expected<AnonymousFile, SystemError> AnonymousFile::create() {
  auto folder = perUserTemporaryDirectory();
  if (!folder) return std::unexpected(folder.error());
  // The loop condition reads the errno this call leaves, so nothing that may change errno can go
  // between the two.
  int fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // File systems without unnamed files: a random name, removed before anything is written.
  for (int attempt = 0; fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EEXIST) && attempt < 16;
       ++attempt) {
    unsigned long long random = 0;
    fillRandomBytes(std::as_writable_bytes(std::span(&random, 1)));
    char name[40];
    std::snprintf(name, sizeof name, "/.sorvex-spill-%016llx", random);
    std::string path = folder->native() + name;
    // O_EXCL refuses a name that already exists, and the EEXIST it gives sends the loop round with
    // a new random name, at most 16 times in all.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return std::unexpected(SystemError::fromErrno(errno));
  return AnonymousFile(fd);
}

std::expected<void, SystemError> AnonymousFile::write(std::string_view bytes, std::uint64_t offset) const {
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::fromErrno(errno));
    }
    // pwrite may take fewer bytes than asked: if 4 of 10 go in at offset 100, the next turn writes
    // the other 6 at 104.
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::expected<std::size_t, SystemError> AnonymousFile::read(std::span<char> into, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t got = ::pread(fd_.get(), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::fromErrno(errno));
    }
    // The end of the file is no error: the caller sees it as a count smaller than the span.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, SystemError> AnonymousFile::truncate(std::uint64_t size) const {
  while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(SystemError::fromErrno(errno));
  }
  return {};
}

void AnonymousFile::release(std::uint64_t offset, std::uint64_t length) const {
  // fallocate refuses a length of zero. With KEEP_SIZE the file's size stays, so offsets beyond
  // the hole remain valid.
  if (length > 0) {
    (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
  }
}

}  // namespace sorvex
