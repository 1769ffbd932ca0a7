#include "SorvexCore/Platform/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/FolderWalk.h"

namespace sorvex {

namespace {

struct Listing {
  std::filesystem::path path;
  // The whole folder at once, so that no listing stays open while its entries are changed.
  std::vector<FolderEntry> children;
  std::size_t next = 0;
};

using Walk = OpenFolderWalk<Listing>;

// Leaves the deepest folder: reported as left from the folder above, or as failed when it was
// found moved out of it or the folder above could not be opened again as the one entered (what that
// still holds is then passed over). False when the visitor stops the walk.
bool leave(Walk& walk, const TreeWalkVisitor& visitor) {
  auto left = walk.leave();
  if (walk.empty()) return true;
  Listing& parent = walk.listing();
  const std::string& name = parent.children[parent.next - 1].name;
  if (!left.above) parent.next = parent.children.size();
  if (!left.stayed || !left.above) {
    TreeWalkEntry entry{-1, name, left.listing.path, walk.depth(), true, false};
    for (int error : {left.stayed ? 0 : ESTALE, left.above ? 0 : left.above.error()}) {
      if (error != 0 && visitor.failed && visitor.failed(entry, error) == TreeWalkStep::stop) return false;
    }
    return true;
  }
  // Its name leads elsewhere now: nothing is done to it by that name.
  if (left.refused || !visitor.left) return true;
  TreeWalkEntry entry{left.above->get().descriptor(), name, left.listing.path, walk.depth(), true, false};
  return visitor.left(entry) != TreeWalkStep::stop;
}

// Visits the next entry of the deepest folder, open as `folderFD`, and enters it when it is a
// folder the visit lets through. False when the visitor stops the walk.
bool visitNext(Walk& walk, int folderFD, const TreeWalkVisitor& visitor, std::vector<std::byte>& buffer) {
  Listing& level = walk.listing();
  const FolderEntry& child = level.children[level.next++];
  std::filesystem::path path = level.path / child.name;
  bool isDirectory = child.type == DT_DIR;
  bool isSymlink = child.type == DT_LNK;
  if (child.type == DT_UNKNOWN) {
    if (auto status = fileStatusAt(folderFD, child.name.c_str())) {
      isDirectory = status->isDirectory();
      isSymlink = status->isSymlink();
    }
  }
  const TreeWalkEntry entry{folderFD, child.name, path, walk.depth(), isDirectory, isSymlink};
  TreeWalkStep step = visitor.visit ? visitor.visit(entry) : TreeWalkStep::proceed;
  if (step == TreeWalkStep::stop) return false;
  if (!isDirectory || isSymlink || step == TreeWalkStep::skipContents) return true;

  // What is there now, not what the listing said: a link or a file swapped in is refused.
  auto folder = OpenFolder::openAt(folderFD, child.name.c_str(), false);
  std::expected<std::vector<FolderEntry>, int> children = std::unexpected(folder ? 0 : folder.error());
  if (folder) children = entriesIn(folder->descriptor(), buffer);
  if (!children) return !(visitor.failed && visitor.failed(entry, children.error()) == TreeWalkStep::stop);
  walk.enter(std::move(*folder), child.name, {std::move(path), std::move(*children)});
  return true;
}

}  // namespace

std::expected<void, int> walkTree(const std::filesystem::path& root, const TreeWalkVisitor& visitor,
                                  bool followRootLink) {
  if (hasEmbeddedNul(root)) return std::unexpected(EINVAL);
  std::vector<std::byte> buffer(64 * 1024);
  auto rootFD = OpenFolder::openAt(AT_FDCWD, root.c_str(), followRootLink);
  if (!rootFD) return std::unexpected(rootFD.error());
  auto rootChildren = entriesIn(rootFD->descriptor(), buffer);
  if (!rootChildren) return std::unexpected(rootChildren.error());

  // The root's name is never used to open it again.
  Walk walk(FolderAccess{});
  walk.enter(std::move(*rootFD), {}, {root, std::move(*rootChildren)});
  while (!walk.empty()) {
    Listing& level = walk.listing();
    if (level.next == level.children.size()) {
      if (!leave(walk, visitor)) return {};
      continue;
    }
    // Open: entered just now, or opened again as the same folder when the walk climbed back.
    auto folder = walk.folder();
    if (!folder) {
      level.next = level.children.size();
      continue;
    }
    if (!visitNext(walk, folder->get().descriptor(), visitor, buffer)) return {};
  }
  return {};
}

}  // namespace sorvex
