/*
 * Turns a path or a name in a folder into an open regular file, then reads it by position. Each
 * way of opening ends in `adopt`, which takes the raw descriptor or, when that is negative, the
 * errno the open left, so nothing that may change errno can come between. `read` leaves the
 * descriptor's file position alone, while `dataFrom` moves it.
 */
#include "SorvexCore/Platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

std::expected<RegularFile, int> RegularFile::open(const std::filesystem::path& path) {
  // `c_str()` would end at the NUL and open another, shorter path.
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  return openAt(AT_FDCWD, path.c_str(), true);
}

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return, so that `adopt` can turn it down by
// type.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr off_t kReadAheadHintFrom = 256 * 1024;

}  // namespace

std::expected<RegularFile, int> RegularFile::openAt(int directoryFD, const char* name, bool followLink) {
  const int flags = kReadFlags | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(directoryFD, name, flags);
  } while (fd < 0 && errno == EINTR);
  return adopt(fd);
}

std::expected<RegularFile, int> RegularFile::openOnFolderMount(int directoryFD, const char* name) {
  return adopt(DescriptorFacts::openOnSameMount(directoryFD, name, kReadFlags | O_NOFOLLOW));
}

std::expected<RegularFile, int> RegularFile::openJudged(int directoryFD, const char* name,
                                                        const JudgedPlaces& judged) {
  return adopt(DescriptorFacts::openWithoutLinks(directoryFD, name, kReadFlags, 0, judged));
}

std::expected<RegularFile, int> RegularFile::adopt(int fd) {
  if (fd < 0) return std::unexpected(errno);
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(ENODEV);
  }
  // The kernel's own read-ahead already covers a small file; the hint would cost a system call each.
  if (status.st_size > kReadAheadHintFrom) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // `st_blocks` counts units of 512 bytes: 8 blocks are 4096 bytes allocated.
  return RegularFile(fd, static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_blocks) * 512);
}

std::optional<RegularFile::Extent> RegularFile::dataFrom(std::int64_t offset) const {
  if (!fd_ || offset < 0) return std::nullopt;
  const off_t start = ::lseek(fd_.get(), offset, SEEK_DATA);
  if (start < 0) {
    if (errno == ENXIO) return std::nullopt;
    return Extent{offset, size_};  // no answer about holes: all of it is data
  }
  // The end of the file counts as a hole: with 12288 bytes, the first 8192 a hole, offset 0 gives
  // 8192 to 12288.
  const off_t end = ::lseek(fd_.get(), start, SEEK_HOLE);
  if (end < 0) return Extent{start, size_};
  return Extent{start, end};
}

std::int64_t RegularFile::read(std::byte* destination, std::int64_t count, std::int64_t offset) const {
  if (!fd_ || count < 0 || offset < 0) return -1;
  ssize_t bytes;
  do {
    // A short count is returned as it is; only an interrupted call is repeated.
    bytes = ::pread(fd_.get(), destination, static_cast<std::size_t>(count), static_cast<off_t>(offset));
  } while (bytes < 0 && errno == EINTR);
  return bytes;
}

}  // namespace sorvex
