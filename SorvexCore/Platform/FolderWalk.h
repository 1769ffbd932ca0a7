#pragma once

#include <cerrno>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/HeldFolders.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

// The one walk over open folders that every depth-first tree walk runs on: the folders from the
// root down to where the walk is (a bounded number of them open, see HeldFolders), each with what
// the walk still has to do in it (`Listing`, the walk's own). Whatever step failed before, a folder
// is handed out only open as the very one entered, or not at all: a walk never acts through a
// descriptor it let go.
template <class Folder, class Access, class Listing>
class FolderWalk {
 public:
  using FolderRef = std::expected<std::reference_wrapper<const Folder>, int>;

  explicit FolderWalk(Access access, std::size_t limit = kHeldFoldersPerWalk) : held_(std::move(access), limit) {}

  // One level down: `folder` was opened as `name` inside the deepest folder (the root's name is
  // never used), and `listing` is what is to be done in it.
  void enter(Folder folder, std::string name, Listing listing, bool throughLink = false,
             std::optional<FileIdentity> identity = {}) {
    held_.push(std::move(folder), std::move(name), throughLink, identity);
    listings_.push_back(std::move(listing));
  }

  bool empty() const { return listings_.empty(); }
  // The levels entered, the root's included.
  std::size_t depth() const { return listings_.size(); }
  // What is left to do in the deepest folder.
  Listing& listing() { return listings_.back(); }
  // The deepest folder, open, or opened again by name as the one entered; the errno value (ESTALE
  // when its name leads elsewhere now) when not. The reference holds until the next call.
  FolderRef folder() { return held_.deepest(); }
  FolderRef folder(std::size_t level) { return held_.at(level); }
  // The name the folder of `level` was entered by.
  const std::string& name(std::size_t level) const { return held_.name(level); }

  // What leaving a folder found.
  struct Left {
    Listing listing;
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
  // One level up. The folder above is never handed out as it was let go, whatever the climb found.
  Left leave() {
    Left left{std::move(listings_.back()), held_.name(held_.size() - 1), true, held_.refused(held_.size() - 1)};
    listings_.pop_back();
    left.stayed = held_.pop();
    if (!listings_.empty()) left.above = held_.deepest();
    return left;
  }

  void clear() {
    listings_.clear();
    held_.clear();
  }

 private:
  HeldFolders<Folder, Access> held_;
  std::vector<Listing> listings_;
};

// The walks' folders held as bare descriptors, opened again by name never through a link (O_NOFOLLOW).
struct DescriptorFolderAccess {
  std::expected<OwnedFD, int> open(const OwnedFD& parent, const std::string& name, bool throughLink) const;
  std::expected<OwnedFD, int> openParent(const OwnedFD& child) const { return open(child, "..", false); }
  std::optional<FileIdentity> identity(const OwnedFD& folder) const { return DescriptorFacts::identity(folder.get()); }
};

// A folder opened for a walk: O_RDONLY | O_DIRECTORY | O_CLOEXEC, and O_NOFOLLOW unless `followLink`.
std::expected<OwnedFD, int> openWalkedFolder(int parentFD, const char* name, bool followLink);

template <class Listing>
using DescriptorWalk = FolderWalk<OwnedFD, DescriptorFolderAccess, Listing>;

}  // namespace sorvex
