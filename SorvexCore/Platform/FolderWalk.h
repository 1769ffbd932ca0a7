#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FolderAccess.h"
#include "SorvexCore/Platform/HeldFolders.h"
#include "SorvexCore/Platform/OpenFolder.h"

namespace sorvex {

// The one walk over open folders that every depth-first tree walk runs on: the folders from the
// root down to where the walk is (a bounded number of them open, see HeldFolders), each with what
// the walk still has to do in it (`Listing`, the walk's own). Whatever step failed before, a folder
// is handed out only open as the very one entered, or not at all: a walk never acts through a
// descriptor it let go. A walk of `Sides` trees in step (a copy's source and its copy) holds a
// folder of each at every level, each side held and opened again as a walk of one.
template <class Folder, class Access, class Listing, std::size_t Sides = 1>
class FolderWalk {
 public:
  using FolderRef = std::expected<std::reference_wrapper<const Folder>, int>;

  explicit FolderWalk(Access access, std::size_t limit = kHeldFoldersPerWalk)
      : held_(everySide(access, limit, std::make_index_sequence<Sides>{})) {}

  // One level down: `folder` was opened as `name` inside the deepest folder (the root's name is
  // never used), and `listing` is what is to be done in it.
  void enter(Folder folder, std::string name, Listing listing, bool throughLink = false,
             std::optional<FileIdentity> identity = {})
    requires(Sides == 1)
  {
    held_[0].push(std::move(folder), std::move(name), throughLink, identity);
    listings_.push_back(std::move(listing));
  }
  // The same on every side at once, none through a link.
  void enter(std::array<Folder, Sides> folders, std::array<std::string, Sides> names, Listing listing)
    requires(Sides > 1)
  {
    for (std::size_t side = 0; side < Sides; ++side) held_[side].push(std::move(folders[side]), std::move(names[side]));
    listings_.push_back(std::move(listing));
  }

  bool empty() const { return listings_.empty(); }
  // The levels entered, the root's included.
  std::size_t depth() const { return listings_.size(); }
  // What is left to do in the deepest folder.
  Listing& listing() { return listings_.back(); }
  // What is left to do at every level, the root's first. The span holds until the next enter or leave.
  std::span<Listing> listings() { return listings_; }
  // The deepest folder of `side`, open, or opened again by name as the one entered; the errno value
  // (ESTALE when its name leads elsewhere now) when not. The reference holds until the next call on
  // that side.
  FolderRef folder(std::size_t side = 0) { return held_[side].deepest(); }
  // The same for the folder of `level` (0: the root).
  FolderRef folderAt(std::size_t level, std::size_t side = 0) { return held_[side].at(level); }

  // What leaving a folder found on one side.
  struct Climb {
    std::string name;  // in the folder above
    // False when the folder was found moved out of the folder above meanwhile: its name there
    // leads to something else, so nothing is done to it by that name.
    bool stayed = true;
    // When the folder could not be opened again as the one entered: nothing was done in it by name
    // since, nor is anything done to it by name now.
    bool refused = false;
    // The folder above, now the deepest, open or opened again as the one entered; the errno value
    // when it cannot be (then what it still holds must be passed over). ENOENT when the root was left.
    FolderRef above = std::unexpected(ENOENT);
  };
  struct LeftOne : Climb {
    Listing listing;
  };
  struct LeftEach {
    Listing listing;
    std::array<Climb, Sides> sides;
  };
  using Left = std::conditional_t<Sides == 1, LeftOne, LeftEach>;
  // One level up, on every side. The folder above is never handed out as it was let go, whatever
  // the climb found.
  Left leave() {
    Listing listing = std::move(listings_.back());
    listings_.pop_back();
    if constexpr (Sides == 1) {
      return Left{climb(held_[0]), std::move(listing)};
    } else {
      Left left{std::move(listing), {}};
      for (std::size_t side = 0; side < Sides; ++side) left.sides[side] = climb(held_[side]);
      return left;
    }
  }

  void clear() {
    listings_.clear();
    for (auto& side : held_) side.clear();
  }

 private:
  using Held = HeldFolders<Folder, Access>;

  template <std::size_t... Side>
  static std::array<Held, Sides> everySide(const Access& access, std::size_t limit, std::index_sequence<Side...>) {
    return {((void)Side, Held(access, limit))...};
  }

  static Climb climb(Held& held) {
    Climb climb{held.name(held.size() - 1), true, held.refused(held.size() - 1)};
    climb.stayed = held.pop();
    if (!held.empty()) climb.above = held.deepest();
    return climb;
  }

  std::array<Held, Sides> held_;
  std::vector<Listing> listings_;
};

// The walk every tree walk of the library runs: over open folders, held and opened again through
// `FolderAccess` (by descriptors, or through a file manager).
template <class Listing, std::size_t Sides = 1>
using OpenFolderWalk = FolderWalk<OpenFolder, FolderAccess, Listing, Sides>;

}  // namespace sorvex
