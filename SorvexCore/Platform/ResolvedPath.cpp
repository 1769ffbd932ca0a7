#include "SorvexCore/Platform/ResolvedPath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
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

// A path ending in "/" names a folder: an empty name at the end stands for it.
void pushComponents(std::string_view path, std::deque<std::string>& pending) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!parts.empty() && path.ends_with('/')) parts.emplace_back();
  pending.insert(pending.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

FileIdentity identityOf(const struct stat& status) {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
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

std::expected<ResolvedPath, int> ResolvedPath::resolve(std::string_view absolutePath, bool followingLastLink,
                                                       const Judge& judge) {
  return walk(absolutePath, false, followingLastLink || absolutePath.ends_with('/'), judge);
}

ResolvedPath ResolvedPath::resolveLeniently(std::string_view absolutePath) {
  auto resolved = walk(absolutePath, true, true, {});
  if (resolved) return std::move(*resolved);
  // Only a path that is not absolute, holds a NUL or finds no root gets here: it stays as given.
  ResolvedPath text;
  text.path_ = std::string(absolutePath);
  return text;
}

std::expected<ResolvedPath, int> ResolvedPath::walk(std::string_view absolutePath, bool lenient,
                                                    bool followingLastLink, const Judge& judge) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos) {
    return std::unexpected(EINVAL);
  }
  auto handle = [](int fd) { return std::make_shared<const Handle>(fd); };
  std::shared_ptr<const Handle> current;
  std::shared_ptr<const Handle> folder;
  mode_t currentType = S_IFDIR;
  std::string text;  // the real path reached; "" for the root
  std::vector<FileIdentity> trail;
  std::vector<std::string> missing;
  std::deque<std::string> pending;
  pushComponents(absolutePath, pending);
  int links = 0;

  // Where the walk stands now, told to the judge; 0 or the failure.
  auto reached = [&](std::shared_ptr<const Handle> item, const struct stat& status) -> int {
    if (judge && !judge(item->fd, status, text.empty() ? std::string_view("/") : std::string_view(text))) return refused;
    current = std::move(item);
    currentType = status.st_mode & S_IFMT;
    return 0;
  };
  auto fromRoot = [&]() -> int {
    int fd = openPath(AT_FDCWD, "/", O_DIRECTORY);
    if (fd < 0) return errno;
    auto root = handle(fd);
    struct stat status;
    if (::fstat(root->fd, &status) != 0) return errno;
    folder.reset();
    text.clear();
    trail.assign(1, identityOf(status));
    return reached(std::move(root), status);
  };
  if (int failed = fromRoot()) return std::unexpected(failed);

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool isFolder = S_ISDIR(currentType);
    if (!missing.empty()) {
      if (name == "." || name == "..") {
        if (!lenient) return std::unexpected(ENOENT);
        if (name == "..") missing.pop_back();
        continue;
      }
      if (!name.empty()) missing.push_back(std::move(name));
      continue;
    }
    if (!isFolder) {
      // Only a link that is the last name, and not followed, gets a name after it from nowhere.
      if (!lenient) return std::unexpected(ENOTDIR);
      if (name != "." && !name.empty() && name != "..") missing.push_back(std::move(name));
      continue;
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (text.empty()) continue;
      int fd = openPath(current->fd, "..", O_DIRECTORY);
      struct stat status;
      if (fd < 0 || ::fstat(fd, &status) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        if (!lenient) return std::unexpected(error);
        missing.push_back(std::move(name));
        continue;
      }
      auto parent = handle(fd);
      trail.pop_back();
      // A folder moved since it was entered: its ".." is not the folder the text names.
      if (trail.empty() || identityOf(status) != trail.back()) {
        if (!lenient) return std::unexpected(ESTALE);
        trail.push_back(identityOf(status));
      }
      text.erase(text.rfind('/'));
      if (int failed = reached(std::move(parent), status)) return std::unexpected(failed);
      folder.reset();
      continue;
    }
    int fd = openPath(current->fd, name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT && !lenient) return std::unexpected(errno);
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
    // A final "/" follows a link too.
    const bool last = pending.empty() || (pending.size() == 1 && pending.front().empty());
    if (S_ISLNK(status.st_mode) && (followingLastLink || !last)) {
      std::expected<std::string, int> target = std::unexpected(ELOOP);
      if (++links <= kMaxLinks) target = linkText(item->fd);
      if (!target || target->empty()) {
        const int error = !target ? target.error() : ENOENT;
        if (!lenient && error != ENOENT) return std::unexpected(error);
        missing.push_back(std::move(name));
        continue;
      }
      if (target->front() == '/') {
        if (int failed = fromRoot()) return std::unexpected(failed);
      }
      pushComponents(*target, pending);
      continue;
    }
    text += '/';
    text += name;
    auto above = current;
    if (int failed = reached(std::move(item), status)) return std::unexpected(failed);
    folder = std::move(above);
    trail.push_back(identityOf(status));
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
  resolved.trail_ = std::move(trail);
  return resolved;
}

std::string_view ResolvedPath::existingPath() const { return std::string_view(path_).substr(0, existingLength_); }

std::string_view ResolvedPath::missing() const {
  std::string_view rest = std::string_view(path_).substr(existingLength_);
  return rest.starts_with('/') ? rest.substr(1) : rest;
}

std::expected<FileStatus, int> ResolvedPath::status() const {
  if (!item_) return std::unexpected(ENOENT);
  return fileStatusOf(item_->fd);
}

std::expected<FileSystemPlace, int> ResolvedPath::fileSystemPlace() const {
  if (!item_) return std::unexpected(ENOENT);
  return FileSystemPlace::of(item_->fd, existingPath(), missing());
}

std::vector<PinnedPlaces::Hold> ResolvedPath::pins() const {
  std::vector<PinnedPlaces::Hold> holds;
  if (!item_) return holds;
  const std::string existing(existingPath());
  holds.push_back(PinnedPlaces::pin(existing, item_->fd));
  if (folder_ && existing.size() > 1) {
    const std::size_t slash = existing.rfind('/');
    holds.push_back(PinnedPlaces::pin(slash == 0 ? "/" : existing.substr(0, slash), folder_->fd));
  }
  return holds;
}

bool ResolvedPath::isStillWhereWalked() const {
  if (!item_ || trail_.empty()) return false;
  std::size_t step = trail_.size() - 1;
  int at = item_->fd;
  if (!isDirectory()) {
    // Reached by its name in its folder, unless it is the root's own.
    if (!folder_ || step == 0) return step == 0;
    const std::string name(existingPath().substr(existingPath().rfind('/') + 1));
    struct stat status;
    if (::fstatat(folder_->fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        identityOf(status) != trail_[step]) {
      return false;
    }
    at = folder_->fd;
    --step;
  }
  std::shared_ptr<const Handle> up;
  for (; step > 0; --step) {
    int fd = openPath(at, "..", O_DIRECTORY);
    if (fd < 0) return false;
    up = std::make_shared<const Handle>(fd);
    struct stat status;
    if (::fstat(up->fd, &status) != 0 || identityOf(status) != trail_[step - 1]) return false;
    at = up->fd;
  }
  return true;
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
