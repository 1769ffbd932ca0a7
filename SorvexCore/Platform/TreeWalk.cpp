#include "SorvexCore/Platform/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/HeldFolders.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

namespace {

struct Child {
  std::string name;
  unsigned char type;
};

struct Listing {
  std::filesystem::path path;
  std::vector<Child> children;
  std::size_t next = 0;
};

int openFolder(int parentFD, const char* name, bool followLink) {
  int fd;
  do {
    fd = ::openat(parentFD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole folder at once, so that no listing stays open while its entries are changed.
std::expected<std::vector<Child>, int> readChildren(int fd, std::vector<std::byte>& buffer) {
  std::vector<Child> children;
  for (;;) {
    ssize_t bytes = ::getdents64(fd, buffer.data(), buffer.size());
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes < 0) return std::unexpected(errno);
    if (bytes == 0) return children;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(bytes);) {
      auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
      offset += record->d_reclen;
      if (std::strcmp(record->d_name, ".") == 0 || std::strcmp(record->d_name, "..") == 0) continue;
      children.push_back({record->d_name, record->d_type});
    }
  }
}

struct WalkedFolderAccess {
  std::expected<OwnedFD, int> open(const OwnedFD& parent, const std::string& name, bool) const {
    OwnedFD fd(openFolder(parent.get(), name.c_str(), false));
    if (fd.get() < 0) return std::unexpected(errno);
    return fd;
  }
  std::expected<OwnedFD, int> openParent(const OwnedFD& child) const { return open(child, "..", false); }
  std::optional<FileIdentity> identity(const OwnedFD& folder) const {
    return DescriptorFacts::identity(folder.get());
  }
};

}  // namespace

std::expected<void, int> walkTree(const std::filesystem::path& root, const TreeWalkVisitor& visitor,
                                  bool followRootLink) {
  if (hasEmbeddedNul(root)) return std::unexpected(EINVAL);
  std::vector<std::byte> buffer(64 * 1024);
  OwnedFD rootFD(openFolder(AT_FDCWD, root.c_str(), followRootLink));
  if (rootFD.get() < 0) return std::unexpected(errno);
  auto rootChildren = readChildren(rootFD.get(), buffer);
  if (!rootChildren) return std::unexpected(rootChildren.error());

  // listings[i] is of held level i; the root's name is never used to open it again.
  HeldFolders<OwnedFD, WalkedFolderAccess> held(WalkedFolderAccess{});
  std::vector<Listing> listings;
  held.push(std::move(rootFD), {});
  listings.push_back({root, std::move(*rootChildren)});
  while (!listings.empty()) {
    Listing& level = listings.back();
    if (level.next == level.children.size()) {
      std::filesystem::path finished = std::move(level.path);
      // Its name leads elsewhere now: nothing is done to it by that name.
      const bool refused = held.refused(held.size() - 1);
      listings.pop_back();
      const bool stayed = held.pop();
      if (listings.empty()) continue;
      // The folder above, opened again by name when it was let go, as the same one or not at all:
      // a pop that found the folder left moved elsewhere could not open it through its "..".
      Listing& parent = listings.back();
      const std::string& name = parent.children[parent.next - 1].name;
      auto parentFD = held.at(held.size() - 1);
      if (!parentFD) parent.next = parent.children.size();  // what it still holds is passed over
      if (!stayed || !parentFD) {
        TreeWalkEntry entry{-1, name, finished, listings.size(), true, false};
        for (int error : {!stayed ? ESTALE : 0, parentFD ? 0 : parentFD.error()}) {
          if (error != 0 && visitor.failed && visitor.failed(entry, error) == TreeWalkStep::stop) return {};
        }
        continue;
      }
      if (refused || !visitor.left) continue;
      TreeWalkEntry entry{parentFD->get().get(), name, finished, listings.size(), true, false};
      if (visitor.left(entry) == TreeWalkStep::stop) return {};
      continue;
    }

    // Open: entered just now, or opened again above as the same folder.
    auto deepest = held.deepest();
    if (!deepest) {
      level.next = level.children.size();
      continue;
    }
    const int folderFD = deepest->get().get();
    const Child& child = level.children[level.next++];
    std::filesystem::path path = level.path / child.name;
    bool isDirectory = child.type == DT_DIR;
    bool isSymlink = child.type == DT_LNK;
    if (child.type == DT_UNKNOWN) {
      if (auto status = fileStatusAt(folderFD, child.name.c_str())) {
        isDirectory = status->isDirectory();
        isSymlink = status->isSymlink();
      }
    }
    const TreeWalkEntry entry{folderFD, child.name, path, listings.size(), isDirectory, isSymlink};
    TreeWalkStep step = visitor.visit ? visitor.visit(entry) : TreeWalkStep::proceed;
    if (step == TreeWalkStep::stop) return {};
    if (!isDirectory || isSymlink || step == TreeWalkStep::skipContents) continue;

    // What is there now, not what the listing said: a link or a file swapped in is refused.
    OwnedFD fd(openFolder(folderFD, child.name.c_str(), false));
    int error = fd.get() < 0 ? errno : 0;
    std::expected<std::vector<Child>, int> children = std::unexpected(error);
    if (fd.get() >= 0) children = readChildren(fd.get(), buffer);
    if (!children) {
      if (visitor.failed && visitor.failed(entry, children.error()) == TreeWalkStep::stop) return {};
      continue;
    }
    held.push(std::move(fd), child.name);
    listings.push_back({std::move(path), std::move(*children)});
  }
  return {};
}

}  // namespace sorvex
