#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

// Where an open folder is, for reports: a path (no name), or a name in the folder it was opened
// in. It holds no descriptor, so a deep walk keeps open only the folders it needs, and its path is
// put together once, on first use.
struct FolderLineage {
  std::shared_ptr<const FolderLineage> parent;
  std::string name;
  mutable std::once_flag once;
  mutable std::filesystem::path path;

  FolderLineage(std::shared_ptr<const FolderLineage> parent, std::string name);
  ~FolderLineage();
  FolderLineage(const FolderLineage&) = delete;
  FolderLineage& operator=(const FolderLineage&) = delete;
  const std::filesystem::path& resolved() const;
};

// An open folder, the one folder type of every tree walk and of the file manager's places. Every
// call on an item inside it is made relative to its descriptor, so a folder above the item swapped
// for a link is never followed and depth is not bounded by PATH_MAX. Copies share the descriptor,
// which closes with the last of them. The path is for reports only; a folder opened by the static
// calls below, which a walk that keeps its own paths uses, has none. Failures are the errno value.
class OpenFolder {
 public:
  OpenFolder() = default;
  // `judged`: what the act that opens it judged, for a folder reached by a path that act judged.
  OpenFolder(int descriptor, std::filesystem::path path, JudgedPlaces judged = {});
  // A folder opened as `name` inside `parent`: its path is put together only when asked for, so a
  // walk down a deep chain pays nothing for it per level. It is reached by the parent's act.
  OpenFolder(int descriptor, const OpenFolder& parent, std::string name);

  // A walk's root, following links: a root that is a link to a folder counts as that folder.
  static std::expected<OpenFolder, int> open(const std::filesystem::path& folder);
  // The folder open as `fd` (an O_PATH descriptor too), opened again for reading its entries.
  static std::expected<OpenFolder, int> reopen(int fd);
  // The folder `name` inside the folder open as `parentFD` (AT_FDCWD: a path), O_NOFOLLOW unless
  // `followLink`.
  static std::expected<OpenFolder, int> openAt(int parentFD, const char* name, bool followLink);

  int descriptor() const { return shared_ ? shared_->fd.get() : -1; }
  // What the act that reached it judged: while that judges, an item in it is opened for its data
  // on its mount only, or onto an object the act pins (DescriptorFacts::openWithoutLinks).
  const JudgedPlaces& judged() const { return judged_; }
  // For an act that judges: whether the folder stands where the act pinned it now
  // (JudgedPlaces::standsWherePinned), and neither it, a folder above it, nor what `also` watches
  // moved since it was opened. Asked once something in it has been read, it tells that what was
  // read lay there all the while, and the answer or copy made of it may be kept. Always, for an
  // act that judges nothing.
  bool stoodWhereJudged(const MoveWatch& also = {}) const;
  // Whether `name` in this folder holds the object open as `fd` now.
  bool namesObject(const char* name, int fd) const;
  const std::filesystem::path& path() const;
  const std::shared_ptr<const FolderLineage>& lineage() const { return lineage_; }
  // The same open folder, reported as `lineage`.
  OpenFolder named(std::shared_ptr<const FolderLineage> lineage) const {
    OpenFolder folder = *this;
    folder.lineage_ = std::move(lineage);
    return folder;
  }

  // A child folder (O_NOFOLLOW unless `followLink`), reached by this folder's act.
  std::expected<OpenFolder, int> openChild(const char* name, bool followLink) const;
  // A child regular file for reading its contents (see RegularFile).
  std::expected<RegularFile, int> openFile(const char* name, bool followLink) const;
  // The same for a child that is no link and no mount point (RegularFile::openOnFolderMount).
  std::expected<RegularFile, int> openFileOnItsMount(const char* name) const {
    return RegularFile::openOnFolderMount(descriptor(), name);
  }
  // A reader of this folder's entries that keeps using this descriptor.
  std::unique_ptr<DirectoryReader> reader() const;

  std::optional<FileIdentity> identity() const { return DescriptorFacts::identity(descriptor()); }
  // The folder that holds this one, as the kernel sees it now (itself at the root).
  std::optional<FileIdentity> parentIdentity() const;
  // The mount it was reached through.
  std::optional<std::uint64_t> mountID() const { return DescriptorFacts::mountID(descriptor()); }
  // Where it lies on its file system, by where the kernel says it is now (see FileSystemPlace).
  std::expected<FileSystemPlace, int> fileSystemPlace() const;
  // The table's entry of the mount it was reached through (FileSystemPlace::mountOf).
  std::expected<MountEntry, int> mount() const { return FileSystemPlace::mountOf(descriptor()); }
  // Where the kernel says this folder is now.
  std::optional<std::string> realPath() const { return DescriptorFacts::path(descriptor()); }
  // A watch on this folder and every folder above it (MoveWatch::above).
  MoveWatch watchMoves() const { return MoveWatch::above(descriptor()); }
  // The device of the child itself (a link is not followed).
  std::optional<std::uint64_t> deviceOf(const char* name) const;
  // What the child leads to through every link.
  std::optional<FileIdentity> identityFollowingLinks(const char* name) const;
  // Whether the child is, or leads through links to, a regular file.
  bool isRegularFileFollowingLinks(const char* name) const;

  // What a path leads to through every link (stat).
  static std::optional<FileIdentity> identityOfPath(const std::filesystem::path& path);
  // The device of a path itself (lstat).
  static std::optional<std::uint64_t> deviceOfPath(const std::filesystem::path& path);

 private:
  friend class SystemFileManager;
  // What the copies of one open folder share: the descriptor and what was learnt through it.
  struct Shared {
    OwnedFD fd;
    // A device whose files this folder's file system would not clone: copies from it skip the try.
    mutable std::atomic<std::uint64_t> cloneRefusedFrom{~std::uint64_t{0}};
    // A device whose files in this folder were watched (SourceWatch): its kind is not asked again.
    mutable std::atomic<std::uint64_t> watchedOn{~std::uint64_t{0}};
    // Whether the folder has a default ACL (-1: not asked yet): items made in it inherit one.
    mutable std::atomic<std::int8_t> defaultACL{-1};
    explicit Shared(int descriptor) : fd(descriptor) {}
  };
  explicit OpenFolder(int descriptor) : shared_(std::make_shared<const Shared>(descriptor)) {}

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const FolderLineage> lineage_;
  JudgedPlaces judged_;
  // For an act that judges: the folder and every folder above it, watched since it was opened.
  std::shared_ptr<const MoveWatch> moves_;
};

}  // namespace sorvex
