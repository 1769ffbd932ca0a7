#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// One entry of a folder: its name and the folder's DT_* hint of its type (DT_UNKNOWN when the file
// system gives none).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};

// Every entry but "." and ".." of the folder open as `folderFD`, the whole folder at once, read in
// bulk (getdents64, into `buffer`) from where the descriptor's offset stands: a folder just opened
// is read from its start. Fails with the errno value.
std::expected<std::vector<FolderEntry>, int> entriesIn(int folderFD, std::span<std::byte> buffer);
// The names alone, read from the folder's start on a descriptor of its own (the caller's keeps its
// offset).
std::expected<std::vector<std::string>, int> namesIn(int folderFD);

// One entry of a bulk read. `name` points into the caller's buffer, is NUL-terminated and stays
// valid until the next read into that buffer. `type` is the directory's DT_* hint (DT_UNKNOWN when
// the file system gives none).
struct RawDirectoryEntry {
  const char* name = nullptr;
  std::size_t length = 0;
  unsigned char type = 0;

  std::string_view view() const { return {name, length}; }
};

// The entries of bulk reads, in memory the reader's caller chooses: a listing keeps them beside
// its read buffer, in memory it has touched already.
using RawDirectoryEntries = std::pmr::vector<RawDirectoryEntry>;

// One entry of the slower whole-folder listing: its name (bytes) and, when it could be read, its
// status and whether it leads to a folder.
struct FallbackDirectoryEntry {
  std::string name;
  std::optional<FileStatus> status;
  bool isDirectoryFollowingLinks = false;
};

// Reads one folder: bulk reads of its entries (getdents64), the status of each entry relative to
// the open folder, and the whole-folder listing that serves when a file system refuses bulk reads.
// Every failure is the errno value. A test wraps the system reader to make a chosen call fail.
class DirectoryReader {
 public:
  virtual ~DirectoryReader() = default;

  // Opens the folder read-only as a directory (O_RDONLY | O_DIRECTORY | O_CLOEXEC).
  virtual std::expected<void, int> open(const std::filesystem::path& folder) = 0;
  // One bulk read: as many entries as fit into `buffer`, appended to `entries` ("." and ".."
  // included, as the folder gives them). Returns the bytes used; 0 at the end of the folder.
  virtual std::expected<std::size_t, int> read(std::span<std::byte> buffer,
                                               RawDirectoryEntries& entries) = 0;
  // The entry's own status (statx without following a link). This and the next are called from
  // several threads at once, between two reads.
  virtual std::expected<FileStatus, int> status(const char* name) = 0;
  // Whether the entry is, or links to, a folder (one stat that follows links).
  virtual bool isDirectoryFollowingLinks(const char* name) = 0;
  // `status` for the helper thread `lane` (1 and up; one thread per lane at a time, 0 is the
  // reading thread's), on a descriptor of the lane's own where the reader has one.
  virtual std::expected<FileStatus, int> laneStatus(const char* name, unsigned lane) {
    (void)lane;
    return status(name);
  }
  // Every entry but "." and "..", read from the start of the folder with readdir.
  virtual std::expected<std::vector<FallbackDirectoryEntry>, int> contents() = 0;
};

class SystemDirectoryReader : public DirectoryReader {
 public:
  SystemDirectoryReader() = default;
  // Reads a folder its caller has open and keeps open: `open` then takes this descriptor and
  // ignores the path, so a walk lists exactly the folder it opened relative to its parent.
  explicit SystemDirectoryReader(int borrowedFD) : fd_(borrowedFD), borrowed_(true) {}
  SystemDirectoryReader(const SystemDirectoryReader&) = delete;
  SystemDirectoryReader& operator=(const SystemDirectoryReader&) = delete;

  std::expected<void, int> open(const std::filesystem::path& folder) override;
  // Opens the entry `name` of the folder `parent` has open, relative to it and never through a
  // symbolic link (O_NOFOLLOW), so a walk cannot be led out of its tree by a swapped-in link.
  std::expected<void, int> openSubfolder(const SystemDirectoryReader& parent, const char* name);
  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override;
  // Lane 0's: every status this reader reads goes through `laneStatus`, which is what a reader
  // built on this one overrides to see or change them.
  std::expected<FileStatus, int> status(const char* name) final { return laneStatus(name, 0); }
  bool isDirectoryFollowingLinks(const char* name) override;
  // Threads that share one open folder share its reference count, which every status call takes
  // and drops: each lane opens "." of the folder once, the same folder whatever its name now, and
  // keeps to that descriptor (the shared one where it cannot open it).
  std::expected<FileStatus, int> laneStatus(const char* name, unsigned lane) override;
  std::expected<std::vector<FallbackDirectoryEntry>, int> contents() override;

  static constexpr unsigned laneCount = 4;

 private:
  OwnedFD owned_;  // none while it reads a borrowed descriptor
  int fd_ = -1;
  bool borrowed_ = false;
  // A lane's descriptor belongs to the folder open now: a new one closes them.
  void closeLanes();

  std::array<OwnedFD, laneCount> lanes_;
  std::array<bool, laneCount> laneOpened_{};
};

}  // namespace sorvex
