#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

// An open folder of a tree walk. Its children are opened relative to it, never by a path looked up
// again, so a folder swapped for a link mid-walk is not followed and depth is not bounded by
// PATH_MAX. Failures are the errno value.
class DirectoryHandle {
 public:
  // The walk's root, following links: a root that is a link to a folder counts as that folder.
  static std::expected<DirectoryHandle, int> open(const std::filesystem::path& folder);
  // The folder open as `fd` (an O_PATH descriptor too), opened again for reading its entries.
  static std::expected<DirectoryHandle, int> reopen(int fd);
  // The folder `name` inside the folder open as `parentFD` (AT_FDCWD: a path), O_NOFOLLOW unless
  // `followLink`.
  static std::expected<DirectoryHandle, int> openAt(int parentFD, const char* name, bool followLink);
  // For the calls a walk makes on the folder's entries; valid while the handle lives.
  int descriptor() const { return fd_.get(); }
  // The folder that holds this one, as the kernel sees it now (itself at the root).
  std::optional<FileIdentity> parentIdentity() const;
  std::optional<FileIdentity> identity() const { return DescriptorFacts::identity(fd_.get()); }
  // The mount it was reached through.
  std::optional<std::uint64_t> mountID() const { return DescriptorFacts::mountID(fd_.get()); }
  // Where it lies on its file system, by where the kernel says it is now (see FileSystemPlace).
  std::expected<FileSystemPlace, int> fileSystemPlace() const;
  // The table's entry of the mount it was reached through (FileSystemPlace::mountOf).
  std::expected<MountEntry, int> mount() const { return FileSystemPlace::mountOf(fd_.get()); }
  // Where the kernel says this folder is now.
  std::optional<std::string> realPath() const { return DescriptorFacts::path(fd_.get()); }
  // A watch on this folder and every folder above it (MoveWatch::above).
  MoveWatch watchMoves() const { return MoveWatch::above(fd_.get()); }
  // A child folder (O_NOFOLLOW unless `followLink`).
  std::expected<DirectoryHandle, int> openChild(const char* name, bool followLink) const;
  // A child regular file for reading its contents (see RegularFile).
  std::expected<RegularFile, int> openFile(const char* name, bool followLink) const;
  // The same for a child that is no link and no mount point (RegularFile::openOnFolderMount).
  std::expected<RegularFile, int> openFileOnItsMount(const char* name) const {
    return RegularFile::openOnFolderMount(fd_.get(), name);
  }
  // The device of the child itself (a link is not followed).
  std::optional<std::uint64_t> deviceOf(const char* name) const;
  // What the child leads to through every link.
  std::optional<FileIdentity> identityFollowingLinks(const char* name) const;
  // Whether the child is, or leads through links to, a regular file.
  bool isRegularFileFollowingLinks(const char* name) const;
  // A reader of this folder's entries that keeps using this descriptor.
  std::unique_ptr<DirectoryReader> reader() const;

  // What a path leads to through every link (stat).
  static std::optional<FileIdentity> identityOfPath(const std::filesystem::path& path);
  // The device of a path itself (lstat).
  static std::optional<std::uint64_t> deviceOfPath(const std::filesystem::path& path);

  DirectoryHandle(DirectoryHandle&&) noexcept = default;
  DirectoryHandle& operator=(DirectoryHandle&&) noexcept = default;

 private:
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  OwnedFD fd_;
};

}  // namespace sorvex
