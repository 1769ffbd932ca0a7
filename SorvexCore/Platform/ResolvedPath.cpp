#include "SorvexCore/Platform/ResolvedPath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace sorvex {

namespace {

// The kernel's own limit on links followed in one walk (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// The inode of /proc's own root folder (PROC_ROOT_INO).
constexpr ino_t kProcRootInode = 1;

int openPath(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(folder, name, O_PATH | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void pushComponents(std::string_view path, std::deque<std::string>& pending) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

std::expected<std::string, int> linkText(int linkFD) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(linkFD, "", target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool isOnProc(int fd) {
  struct statfs fileSystem;
  return ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

// Below /proc's root, links lead to open objects (a process's root, cwd, exe, descriptors,
// namespaces) and the fd and map_files folders hold nothing but such links. Those at the root
// ("self", "thread-self", "mounts", …) are ordinary texts.
bool isProcObjectLink(int folder, int item, const struct stat& status, std::string_view name) {
  const bool candidate = S_ISLNK(status.st_mode) || (S_ISDIR(status.st_mode) && (name == "fd" || name == "map_files"));
  if (!candidate || !isOnProc(item)) return false;
  struct stat above;
  return ::fstat(folder, &above) != 0 || above.st_ino != kProcRootInode || !isOnProc(folder);
}

}  // namespace

ResolvedPath::Handle::~Handle() {
  if (fd >= 0) ::close(fd);
}

std::expected<ResolvedPath, int> ResolvedPath::resolve(std::string_view absolutePath, bool followingLastLink) {
  return walk(absolutePath, false, followingLastLink || absolutePath.ends_with('/'));
}

ResolvedPath ResolvedPath::resolveLeniently(std::string_view absolutePath) {
  auto resolved = walk(absolutePath, true, true);
  if (resolved) return std::move(*resolved);
  // Only a path that is not absolute, holds a NUL or finds no root gets here: it stays as given.
  ResolvedPath text;
  text.path_ = std::string(absolutePath);
  return text;
}

std::expected<ResolvedPath, int> ResolvedPath::walk(std::string_view absolutePath, bool lenient,
                                                    bool followingLastLink) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  auto handle = [](int fd) { return std::make_shared<const Handle>(fd); };
  auto root = [&]() -> std::expected<std::shared_ptr<const Handle>, int> {
    int fd = openPath(AT_FDCWD, "/", O_DIRECTORY);
    if (fd < 0) return std::unexpected(errno);
    return handle(fd);
  };
  auto opened = root();
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<const Handle> current = std::move(*opened);
  std::shared_ptr<const Handle> folder;
  mode_t currentType = S_IFDIR;
  std::string text;  // the real path reached; "" for the root
  std::vector<std::string> missing;
  std::deque<std::string> pending;
  pushComponents(absolutePath, pending);
  int links = 0;

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else if (!text.empty()) {
        int fd = openPath(current->fd, "..", O_DIRECTORY);
        if (fd < 0) {
          if (!lenient) return std::unexpected(errno);
          missing.push_back(std::move(name));
          continue;
        }
        current = handle(fd);
        folder.reset();
        currentType = S_IFDIR;
        text.erase(text.rfind('/'));
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(std::move(name));
      continue;
    }
    int fd = openPath(current->fd, name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR && !lenient) return std::unexpected(errno);
      missing.push_back(std::move(name));
      continue;
    }
    auto item = handle(fd);
    struct stat status;
    if (::fstat(item->fd, &status) != 0) {
      if (!lenient) return std::unexpected(errno);
      missing.push_back(std::move(name));
      continue;
    }
    if (isProcObjectLink(current->fd, item->fd, status, name)) {
      if (!lenient) return std::unexpected(ELOOP);
      missing.push_back(std::move(name));
      continue;
    }
    if (S_ISLNK(status.st_mode) && (followingLastLink || !pending.empty())) {
      std::expected<std::string, int> target = std::unexpected(ELOOP);
      if (++links <= kMaxLinks) target = linkText(item->fd);
      if (!target || target->empty()) {
        const int error = !target ? target.error() : ENOENT;
        if (!lenient && error != ENOENT) return std::unexpected(error);
        missing.push_back(std::move(name));
        continue;
      }
      if (target->front() == '/') {
        auto top = root();
        if (!top) return std::unexpected(top.error());
        current = std::move(*top);
        folder.reset();
        currentType = S_IFDIR;
        text.clear();
      }
      pushComponents(*target, pending);
      continue;
    }
    folder = std::move(current);
    current = std::move(item);
    currentType = status.st_mode & S_IFMT;
    text += '/';
    text += name;
  }

  ResolvedPath resolved;
  resolved.path_ = text.empty() ? "/" : text;
  resolved.existingLength_ = resolved.path_.size();
  for (const auto& name : missing) {
    if (!resolved.path_.ends_with('/')) resolved.path_ += '/';
    resolved.path_ += name;
  }
  resolved.type_ = currentType;
  resolved.item_ = std::move(current);
  resolved.folder_ = std::move(folder);
  return resolved;
}

std::string_view ResolvedPath::existingPath() const { return std::string_view(path_).substr(0, existingLength_); }

std::string_view ResolvedPath::missing() const {
  std::string_view rest = std::string_view(path_).substr(existingLength_);
  return rest.starts_with('/') ? rest.substr(1) : rest;
}

std::expected<FileSystemPlace, int> ResolvedPath::fileSystemPlace(const std::vector<MountEntry>& mounts) const {
  if (!item_) return std::unexpected(ENOENT);
  return FileSystemPlace::of(item_->fd, existingPath(), missing(), mounts);
}

std::expected<DirectoryHandle, int> ResolvedPath::openDirectory() const {
  if (!item_ || !exists()) return std::unexpected(ENOENT);
  if (!isDirectory()) return std::unexpected(ENOTDIR);
  return DirectoryHandle::reopen(item_->fd);
}

std::expected<RegularFile, int> ResolvedPath::openFile() const {
  if (!item_ || !exists()) return std::unexpected(ENOENT);
  if (isDirectory()) return std::unexpected(EISDIR);
  // A FIFO would block the open, a device would stream without end.
  if (!isRegularFile() || !folder_) return std::unexpected(ENODEV);
  const std::string name(path_.substr(path_.rfind('/') + 1));
  auto file = RegularFile::openAt(folder_->fd, name.c_str(), false);
  if (!file) return file;
  if (file->identity() != identity()) return std::unexpected(ESTALE);
  return file;
}

}  // namespace sorvex
