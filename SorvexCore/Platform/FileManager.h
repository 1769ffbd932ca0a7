#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

// An item's status with the identity that tells two names of one file apart from two files.
struct ItemStatus {
  FileStatus status;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mountID = 0;  // tells two mounts of one device apart (bind mounts); 0 when unknown

  bool isDirectory() const { return status.isDirectory(); }
  bool isSymlink() const { return status.isSymlink(); }
  bool isRegular() const;
};

// Every file-system call the file-operation engine makes. It is the engine's one seam: a test
// hands in its own to fail a chosen call or corrupt a byte. Failures are errno values. No call
// follows a final symbolic link unless it says so, and none replaces an existing item unless it says so.
class FileManager {
 public:
  // Told of each chunk of file data written; false stops the copy (with ECANCELED).
  using ChunkCallback = std::function<bool(std::int64_t bytes)>;

  virtual ~FileManager() = default;

  virtual std::expected<ItemStatus, int> status(const std::filesystem::path& path) = 0;
  virtual std::expected<ItemStatus, int> statusFollowingLinks(const std::filesystem::path& path) = 0;
  // The names in a folder, without "." and "..", in the order the system gives.
  virtual std::expected<std::vector<std::string>, int> contents(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, int> createDirectory(const std::filesystem::path& path) = 0;
  // Renames without replacing: EEXIST when `to` exists, EXDEV across file systems.
  virtual std::expected<void, int> moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Swaps two existing items atomically.
  virtual std::expected<void, int> exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // Renames `from` over an existing non-folder `to` atomically.
  virtual std::expected<void, int> replaceItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes an item and everything in a folder, never through a link.
  virtual std::expected<void, int> removeItem(const std::filesystem::path& path) = 0;
  // Moves an item to the user's Trash; returns where it went.
  virtual std::expected<std::filesystem::path, int> trashItem(const std::filesystem::path& path) = 0;
  // Copies one non-folder item to the free name `to`: file data (reported chunk by chunk), then
  // permission bits, times and user attributes. Links stay links; FIFOs, sockets and devices are
  // recreated, never opened. Nothing appears under `to` until the copy is whole.
  virtual std::expected<void, int> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const ChunkCallback& chunk) = 0;
  // Copies permission bits and times (folders, after their content).
  virtual std::expected<void, int> copyMetadata(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Opens a regular file for reading (O_NONBLOCK, never through a link); the caller closes it.
  virtual std::expected<int, int> openForReading(const std::filesystem::path& path) = 0;
};

// A hidden name beside `path` that no one else picks (".sorvex-copy-" and 16 random hex digits):
// where an item is built before it takes its final name.
std::filesystem::path hiddenTemporarySibling(const std::filesystem::path& path);

class SystemFileManager final : public FileManager {
 public:
  static FileManager& shared();

  std::expected<ItemStatus, int> status(const std::filesystem::path& path) override;
  std::expected<ItemStatus, int> statusFollowingLinks(const std::filesystem::path& path) override;
  std::expected<std::vector<std::string>, int> contents(const std::filesystem::path& folder) override;
  std::expected<void, int> createDirectory(const std::filesystem::path& path) override;
  std::expected<void, int> moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, int> exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::expected<void, int> replaceItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<void, int> removeItem(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, int> trashItem(const std::filesystem::path& path) override;
  std::expected<void, int> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const ChunkCallback& chunk) override;
  std::expected<void, int> copyMetadata(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<int, int> openForReading(const std::filesystem::path& path) override;
};

}  // namespace sorvex
