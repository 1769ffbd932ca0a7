#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

// Device and inode: what makes two names the same folder.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// An open folder of a tree walk. Its children are opened relative to it, never by a path looked up
// again, so a folder swapped for a link mid-walk is not followed and depth is not bounded by
// PATH_MAX. Failures are the errno value.
class DirectoryHandle {
 public:
  // The walk's root, following links: a root that is a link to a folder counts as that folder.
  static std::expected<DirectoryHandle, int> open(const std::filesystem::path& folder);
  // A child folder (O_NOFOLLOW unless `followLink`).
  std::expected<DirectoryHandle, int> openChild(const char* name, bool followLink) const;
  // A child regular file for reading its contents (see RegularFile).
  std::expected<RegularFile, int> openFile(const char* name, bool followLink) const;
  // The device of the child itself (a link is not followed).
  std::optional<std::uint64_t> deviceOf(const char* name) const;
  // What the child leads to through every link.
  std::optional<FileIdentity> identityFollowingLinks(const char* name) const;
  // Whether the child is, or leads through links to, a regular file.
  bool isRegularFileFollowingLinks(const char* name) const;
  // The folder this handle holds open (fstat of the descriptor).
  std::optional<FileIdentity> identity() const;
  // A reader of this folder's entries that keeps using this descriptor.
  std::unique_ptr<DirectoryReader> reader() const;

  // The device of a path itself (lstat).
  static std::optional<std::uint64_t> deviceOfPath(const std::filesystem::path& path);

  DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();

 private:
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sorvex
