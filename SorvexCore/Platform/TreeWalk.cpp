#include "SorvexCore/Platform/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvex {

namespace {

struct Child {
  std::string name;
  unsigned char type;
};

class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Level {
  OwnedDescriptor fd;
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

}  // namespace

std::expected<void, int> walkTree(const std::filesystem::path& root, const TreeWalkVisitor& visitor,
                                  bool followRootLink) {
  if (hasEmbeddedNul(root)) return std::unexpected(EINVAL);
  std::vector<std::byte> buffer(64 * 1024);
  OwnedDescriptor rootFD(openFolder(AT_FDCWD, root.c_str(), followRootLink));
  if (rootFD.get() < 0) return std::unexpected(errno);
  auto rootChildren = readChildren(rootFD.get(), buffer);
  if (!rootChildren) return std::unexpected(rootChildren.error());

  std::vector<Level> stack;
  stack.push_back({std::move(rootFD), root, std::move(*rootChildren)});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      std::filesystem::path finished = std::move(level.path);
      stack.pop_back();
      if (stack.empty() || !visitor.left) continue;
      const Level& parent = stack.back();
      const Child& folder = parent.children[parent.next - 1];
      TreeWalkEntry entry{parent.fd.get(), folder.name, finished, stack.size(), true, false};
      if (visitor.left(entry) == TreeWalkStep::stop) return {};
      continue;
    }

    const Child& child = level.children[level.next++];
    std::filesystem::path path = level.path / child.name;
    bool isDirectory = child.type == DT_DIR;
    bool isSymlink = child.type == DT_LNK;
    if (child.type == DT_UNKNOWN) {
      if (auto status = fileStatusAt(level.fd.get(), child.name.c_str())) {
        isDirectory = status->isDirectory();
        isSymlink = status->isSymlink();
      }
    }
    const TreeWalkEntry entry{level.fd.get(), child.name, path, stack.size(), isDirectory, isSymlink};
    TreeWalkStep step = visitor.visit ? visitor.visit(entry) : TreeWalkStep::proceed;
    if (step == TreeWalkStep::stop) return {};
    if (!isDirectory || isSymlink || step == TreeWalkStep::skipContents) continue;

    // What is there now, not what the listing said: a link or a file swapped in is refused.
    OwnedDescriptor fd(openFolder(level.fd.get(), child.name.c_str(), false));
    int error = fd.get() < 0 ? errno : 0;
    std::expected<std::vector<Child>, int> children = std::unexpected(error);
    if (fd.get() >= 0) children = readChildren(fd.get(), buffer);
    if (!children) {
      if (visitor.failed && visitor.failed(entry, children.error()) == TreeWalkStep::stop) return {};
      continue;
    }
    stack.push_back({std::move(fd), std::move(path), std::move(*children)});
  }
  return {};
}

}  // namespace sorvex
