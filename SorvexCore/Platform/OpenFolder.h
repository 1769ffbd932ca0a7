#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"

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

// An open folder that a walk reaches its children from. Every call on an item inside it is made
// relative to its descriptor, so a folder above the item swapped for a link is never followed and
// depth is not bounded by PATH_MAX. Copies share the descriptor. The path is for reports only.
class OpenFolder {
 public:
  OpenFolder() = default;
  // `judged`: what the act that opens it judged, for a folder reached by a path that act judged.
  OpenFolder(int descriptor, std::filesystem::path path, JudgedPlaces judged = {});
  // A folder opened as `name` inside `parent`: its path is put together only when asked for, so a
  // walk down a deep chain pays nothing for it per level. It is reached by the parent's act.
  OpenFolder(int descriptor, const OpenFolder& parent, std::string name);

  int descriptor() const { return handle_ ? handle_->fd.get() : -1; }
  // What the act that reached it judged: while that judges, an item in it is opened for its data
  // on its mount only, or onto an object the act pins (DescriptorFacts::openWithoutLinks).
  const JudgedPlaces& judged() const { return judged_; }
  // For an act that judges: whether the folder stands where the act pinned it now
  // (JudgedPlaces::standsWherePinned), and neither it, a folder above it, nor what `also` watches
  // moved since it was opened. Asked once something in it has been read, it tells that what was
  // read lay there all the while, and the answer or copy made of it may be kept. Always, for an
  // act that judges nothing.
  bool stoodWhereJudged(const MoveWatch& also = {}) const;
  const std::filesystem::path& path() const;
  const std::shared_ptr<const FolderLineage>& lineage() const { return lineage_; }
  // The same open folder, reported as `lineage`.
  OpenFolder named(std::shared_ptr<const FolderLineage> lineage) const {
    OpenFolder folder = *this;
    folder.lineage_ = std::move(lineage);
    return folder;
  }

 private:
  friend class SystemFileManager;
  struct Handle {
    OwnedFD fd;
    // A device whose files this folder's file system would not clone: copies from it skip the try.
    mutable std::atomic<std::uint64_t> cloneRefusedFrom{~std::uint64_t{0}};
    // A device whose files in this folder were watched (SourceWatch): its kind is not asked again.
    mutable std::atomic<std::uint64_t> watchedOn{~std::uint64_t{0}};
    // Whether the folder has a default ACL (-1: not asked yet): items made in it inherit one.
    mutable std::atomic<std::int8_t> defaultACL{-1};
    explicit Handle(int descriptor) : fd(descriptor) {}
  };
  std::shared_ptr<const Handle> handle_;
  std::shared_ptr<const FolderLineage> lineage_;
  JudgedPlaces judged_;
  // For an act that judges: the folder and every folder above it, watched since it was opened.
  std::shared_ptr<const MoveWatch> moves_;
};

}  // namespace sorvex
