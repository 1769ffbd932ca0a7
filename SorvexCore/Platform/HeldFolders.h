#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"

namespace sorvex {

// The open folders a walk keeps at most, however deep the tree.
inline constexpr std::size_t kHeldFoldersPerWalk = 32;

// Told of each step of any walk, down into a folder or up out of one, with the levels then entered
// (the root's is 1): the seam where a test changes the tree, or opens other folders, under a
// running walk. Unset in use, where it costs a load per step.
inline std::atomic<void (*)(std::size_t depth)> folderWalkStepped{nullptr};

// The folders of a depth-first walk from its root down to where it is, of which at most `limit`
// stay open however deep the walk goes, so a walk reaches any depth under any open-file limit. The
// shallowest are closed first, never the root nor the deepest. A closed folder is opened again as
// the walk climbs back to it, through the ".." of the folder it leaves, so that a climb costs one
// open per level; else by its name, hop by hop from the nearest open folder above it. Either way
// it must be the very folder first entered (device and inode): one moved or swapped meanwhile is
// refused (ESTALE), never followed. The identity is read from the folder's own descriptor as it
// is closed, so a walk that never goes deeper than `limit` pays nothing for it.
//
// `Access` opens and identifies a `Folder`:
//   std::expected<Folder, int> open(const Folder& parent, const std::string& name, bool throughLink) const;
//   std::expected<Folder, int> openParent(const Folder& child) const;
//   std::optional<FileIdentity> identity(const Folder& folder) const;
template <class Folder, class Access>
class HeldFolders {
 public:
  explicit HeldFolders(Access access, std::size_t limit = kHeldFoldersPerWalk)
      : access_(std::move(access)), limit_(limit < 2 ? 2 : limit) {}

  // One level down: `folder` was opened as `name` inside the deepest folder (through a link when
  // `throughLink`); the root's name is never used. An `identity` read already spares a call.
  void push(Folder folder, std::string name, bool throughLink = false, std::optional<FileIdentity> identity = {}) {
    levels_.push_back(Level{std::move(folder), std::move(name), throughLink, identity});
    ++held_;
    noteOpened(levels_.size() - 1);
    trim(levels_.size() - 1);
    if (auto stepped = folderWalkStepped.load(std::memory_order_relaxed)) stepped(levels_.size());
  }
  // One level up; the folder above is opened again through the one left when it was let go.
  // False when that showed the folder left to lie elsewhere now: its name in the folder above
  // leads to something else, on which the walk must not act.
  bool pop() {
    if (auto stepped = folderWalkStepped.load(std::memory_order_relaxed)) stepped(levels_.size() - 1);
    Level left = std::move(levels_.back());
    levels_.pop_back();
    if (!left.folder) return true;
    --held_;
    if (levels_.empty() || levels_.back().folder || levels_.back().refused) return true;
    Level& above = levels_.back();
    auto opened = access_.openParent(*left.folder);
    if (!opened) return true;  // `at` tries it by name
    if (access_.identity(*opened) != above.identity) return false;
    above.folder = std::move(*opened);
    ++held_;
    noteOpened(levels_.size() - 1);
    return true;
  }
  void clear() {
    levels_.clear();
    held_ = 0;
    closedBelow_ = 1;
  }
  bool empty() const { return levels_.empty(); }
  std::size_t size() const { return levels_.size(); }
  std::size_t held() const { return held_; }
  const std::string& name(std::size_t level) const { return levels_[level].name; }
  // Whether the name of `level` was found to lead to another folder than the one entered: the
  // walk must not act on it by that name.
  bool refused(std::size_t level) const { return levels_[level].refused; }

  // The deepest folder: open after a push; after a pop, opened again by name as `at` does, since a
  // pop that found the folder left moved elsewhere could not open it through that folder's "..".
  std::expected<std::reference_wrapper<const Folder>, int> deepest() { return at(levels_.size() - 1); }

  // The folder of `level` (0: the root), opened again when it was closed; the reference holds
  // until the next push, pop or call of `at`.
  std::expected<std::reference_wrapper<const Folder>, int> at(std::size_t level) {
    if (levels_[level].folder) return std::cref(*levels_[level].folder);
    std::size_t open = level;
    while (!levels_[open].folder) --open;
    for (std::size_t hop = open + 1; hop <= level; ++hop) {
      Level& next = levels_[hop];
      if (next.refused) return std::unexpected(ESTALE);
      auto opened = access_.open(*levels_[hop - 1].folder, next.name, next.throughLink);
      if (!opened) return std::unexpected(opened.error());
      if (access_.identity(*opened) != next.identity) {
        next.refused = true;
        return std::unexpected(ESTALE);
      }
      next.folder = std::move(*opened);
      ++held_;
      noteOpened(hop);
      trim(hop);
    }
    return std::cref(*levels_[level].folder);
  }

 private:
  struct Level {
    std::optional<Folder> folder;
    std::string name;
    bool throughLink = false;
    std::optional<FileIdentity> identity;  // read when it is first closed, if not known before
    bool refused = false;
  };

  void noteOpened(std::size_t level) {
    if (level > 0) closedBelow_ = std::min(closedBelow_, level);
  }

  // Starts above the levels known to be closed, so that a walk going down pays one step per level,
  // not one per level above it.
  void trim(std::size_t keep) {
    bool closedSoFar = true;
    for (std::size_t index = closedBelow_; held_ > limit_ && index + 1 < levels_.size(); ++index) {
      Level& level = levels_[index];
      if (level.folder && index != keep) {
        if (!level.identity) level.identity = access_.identity(*level.folder);
        if (level.identity) {
          level.folder.reset();
          --held_;
        }
      }
      // What cannot be told again, and `keep`, stay open.
      if (level.folder) closedSoFar = false;
      if (closedSoFar) closedBelow_ = index + 1;
    }
  }

  Access access_;
  std::size_t limit_;
  std::vector<Level> levels_;
  std::size_t held_ = 0;
  // Every level from 1 up to this one (not included) is closed.
  std::size_t closedBelow_ = 1;
};

}  // namespace sorvex
