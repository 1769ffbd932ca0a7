#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

// A path where the kernel would reach it, resolved name by name on descriptors: each name opened
// (O_PATH | O_NOFOLLOW) in the folder reached so far, each link read from the descriptor that
// opened it and followed from its own folder, "." skipped and ".." taken from the folder reached
// (so "link/.." is the target's parent). Nothing is looked up by a path text, so no length limits
// it; at most 40 links are followed, as the kernel does. Names that do not exist (ENOENT) stay
// text: where a new item would be made. As the kernel, it refuses ".." or "." after a name that
// does not exist (ENOENT) and any name, ".", ".." or final "/" after a file (ENOTDIR). /proc's
// links to open objects (a process's root, cwd, exe, fd/N, ns/…) and its fd and map_files folders
// are refused with ELOOP: they lead to objects, not names. Failures are errno values.
//
// The text follows the descriptors: a ".." whose folder is not the one the text names (a folder
// moved meanwhile) fails with ESTALE, and `isStillWhereWalked` tells afterwards whether every
// folder on the way still holds the next.
class ResolvedPath {
 public:
  // Told of every object the walk reaches, the root too, before any name in it is opened: its
  // descriptor, its status and the real path that leads to it. False stops the walk (`refused`).
  using Judge = std::function<bool(int fd, const struct stat& status, std::string_view path)>;
  // The failure of a walk its judge stopped.
  static constexpr int refused = -1;

  // `absolutePath` must begin with "/" (EINVAL otherwise, and for a NUL byte). Any failure but a
  // missing name fails the whole path. Without `followingLastLink` a link that is the last name
  // is the item itself (as lstat sees it), unless the path ends in "/".
  static std::expected<ResolvedPath, int> resolve(std::string_view absolutePath, bool followingLastLink = true,
                                                  const Judge& judge = {});
  // The same, but what cannot be resolved stays text: a name that cannot be opened or a link that
  // cannot be followed, and everything after it. For showing a path, never for judging one.
  static ResolvedPath resolveLeniently(std::string_view absolutePath);

  // The real path: no link, "." or ".." in it, no "/" doubled or at the end ("/" for the root).
  const std::string& path() const { return path_; }
  // The part of `path()` that exists, and the names below it that do not ("" when all exists).
  // Views into `path()`.
  std::string_view existingPath() const;
  std::string_view missing() const;
  bool exists() const { return existingLength_ == path_.size(); }
  // What the existing part is.
  std::optional<FileIdentity> identity() const { return DescriptorFacts::identity(item_ ? item_->get() : -1); }
  bool isDirectory() const { return S_ISDIR(type_); }
  bool isRegularFile() const { return S_ISREG(type_); }
  bool isSymbolicLink() const { return S_ISLNK(type_); }
  // The existing item's status, read from the object walked.
  std::expected<FileStatus, int> status() const;
  // Where the whole path lies on its file system, missing names included (see FileSystemPlace).
  std::expected<FileSystemPlace, int> fileSystemPlace() const;
  // Pins in `judged` the object walked as the existing part's path, and the folder it was named
  // in as that folder's path: an act that opens either by its text for that call reaches what was
  // walked or fails. The object, when it is the whole path, is pinned to `extent`; its folder only
  // itself.
  void pin(const JudgedPlaces& judged, JudgedPlaces::Extent extent = JudgedPlaces::Extent::itself) const;
  // Whether the existing item is still, as the kernel sees it now, where the walk found it: by its
  // name in its folder, and every folder by ".." in the one above. Costs a step per folder.
  bool isStillWhereWalked() const;
  // A watch on the existing item and every folder above it (MoveWatch), counted from a look, once
  // armed, at whether the item still stands where it was walked. Taken before a read and asked
  // after it, with isStillWhereWalked first, it tells that the item stood where it was walked all
  // the while the read lasted.
  MoveWatch watchMoves() const;

  // The folder the whole path names, opened from the descriptor that was resolved: ENOENT when
  // something is missing, ENOTDIR when it is no folder.
  std::expected<OpenFolder, int> openDirectory() const;
  // The regular file the whole path names, opened for reading (see RegularFile) by its name in the
  // folder that was resolved, and only when it is still the object resolved (ESTALE otherwise);
  // EISDIR for a folder, ENODEV (unopened) for anything else that is no regular file.
  std::expected<RegularFile, int> openFile() const;

 private:
  class Walk;

  std::string path_;
  std::size_t existingLength_ = 0;
  mode_t type_ = 0;  // of the existing part
  // The deepest existing object (O_PATH), and the folder it was opened in when its name was the
  // last step of the walk (none after a ".." or for the root).
  std::shared_ptr<const OwnedFD> item_;
  std::shared_ptr<const OwnedFD> folder_;
  // The identity of every object on the existing part, from the root to the item.
  std::vector<FileIdentity> trail_;
};

}  // namespace sorvex
