#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// A regular file opened for reading its contents from start to end. Opening never blocks and
// never keeps anything but a regular file: a FIFO without a writer, a socket or a device reached
// through a link would stall the reader or stream without end, so they fail with ENODEV.
class RegularFile {
 public:
  // open(O_RDONLY | O_NONBLOCK | O_CLOEXEC) following links, then fstat, then sequential read-ahead
  // for a file larger than the kernel reads ahead by itself.
  static std::expected<RegularFile, int> open(const std::filesystem::path& path);
  // The same for `name` inside an open folder; a final link is followed only when asked.
  static std::expected<RegularFile, int> openAt(int directoryFD, const char* name, bool followLink);
  // The same for a name that is no link and no mount point: a file bound over it is another
  // file system's (EXDEV), a link fails with ELOOP.
  static std::expected<RegularFile, int> openOnFolderMount(int directoryFD, const char* name);
  // The same for a name in a folder an act reached by what it judged: on the folder's mount, or
  // onto an object the act holds (DescriptorFacts::openWithoutLinks).
  static std::expected<RegularFile, int> openJudged(int directoryFD, const char* name, const JudgedPlaces& judged);

  std::optional<FileIdentity> identity() const { return DescriptorFacts::identity(fd_.get()); }
  // A watch on this file alone (MoveWatch::of).
  MoveWatch watchMoves() const { return MoveWatch::of(fd_.get()); }

  RegularFile(RegularFile&&) noexcept = default;
  RegularFile& operator=(RegularFile&&) noexcept = default;

  // A positioned read: the bytes stored, 0 at the end, negative on failure.
  std::int64_t read(std::byte* destination, std::int64_t count, std::int64_t offset) const;
  // The size when it was opened.
  std::int64_t size() const { return size_; }
  // Whether the file had fewer blocks than its size needs when it was opened: it has holes.
  bool isSparse() const { return allocated_ < size_; }

  // The first stretch of data at or after `offset`: its start and end (where a hole or the end of
  // the file begins); none when only a hole is left. A file system that keeps no holes gives the
  // rest of the file, so reading what it names is always right.
  struct Extent {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  std::optional<Extent> dataFrom(std::int64_t offset) const;

 private:
  // Keeps a just-opened descriptor when it is a regular file; closes it otherwise.
  static std::expected<RegularFile, int> adopt(int fd);
  RegularFile(int fd, std::int64_t size, std::int64_t allocated) : fd_(fd), size_(size), allocated_(allocated) {}
  OwnedFD fd_;
  std::int64_t size_ = 0;
  std::int64_t allocated_ = 0;
};

}  // namespace sorvex
