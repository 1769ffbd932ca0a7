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

// One walk of a path, name by name (see ResolvedPath). Where the kernel's walk would fail, its
// policy (Strict or Lenient) says what the path does.
class ResolvedPath::Walk {
 public:
  class Strict;
  class Lenient;

  Walk(bool followingLastLink, const Judge& judge) : followingLastLink_(followingLastLink), judge_(judge) {}
  virtual ~Walk() = default;

  std::expected<ResolvedPath, int> run(std::string_view absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos) {
      return std::unexpected(EINVAL);
    }
    pushComponents(absolutePath, pending_);
    if (int failed = fromRoot()) return std::unexpected(failed);
    while (!pending_.empty()) {
      std::string name = std::move(pending_.front());
      pending_.pop_front();
      if (int failed = step(std::move(name))) return std::unexpected(failed);
    }
    return result();
  }

 protected:
  // A name kept as text: one that does not exist, and everything after it.
  int keep(std::string name) {
    missing_.push_back(std::move(name));
    return 0;
  }

  std::vector<FileIdentity> trail_;
  std::vector<std::string> missing_;

 private:
  using Shared = std::shared_ptr<const OwnedFD>;

  // A name the walk cannot take for `error`.
  virtual int unwalkable(std::string name, int error) = 0;
  // "." or ".." after a name that does not exist.
  virtual int dotsBelowMissing(bool up) = 0;
  // Any name after a file: only a link that is the last name, and not followed, gets one.
  virtual int belowFile(std::string name) = 0;
  // A ".." that reached `parent`, which is not the folder the text names (a folder moved since it
  // was entered).
  virtual int movedAbove(const FileIdentity& parent) = 0;

  // Where the walk stands now, told to the judge; 0 or the failure.
  int reached(Shared item, const struct stat& status) {
    if (judge_ && !judge_(item->get(), status, text_.empty() ? std::string_view("/") : std::string_view(text_))) {
      return refused;
    }
    current_ = std::move(item);
    currentType_ = status.st_mode & S_IFMT;
    return 0;
  }

  int fromRoot() {
    int fd = openPath(AT_FDCWD, "/", O_DIRECTORY);
    if (fd < 0) return errno;
    auto root = std::make_shared<const OwnedFD>(fd);
    struct stat status;
    if (::fstat(root->get(), &status) != 0) return errno;
    folder_.reset();
    text_.clear();
    trail_.assign(1, identityOf(status));
    return reached(std::move(root), status);
  }

  int step(std::string name) {
    if (!missing_.empty()) {
      if (name == "." || name == "..") return dotsBelowMissing(name == "..");
      return name.empty() ? 0 : keep(std::move(name));
    }
    if (!S_ISDIR(currentType_)) return belowFile(std::move(name));
    if (name.empty() || name == ".") return 0;
    if (name == "..") return up();
    return enter(std::move(name));
  }

  int up() {
    if (text_.empty()) return 0;
    int fd = openPath(current_->get(), "..", O_DIRECTORY);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return unwalkable("..", error);
    }
    auto parent = std::make_shared<const OwnedFD>(fd);
    trail_.pop_back();
    if (trail_.empty() || identityOf(status) != trail_.back()) {
      if (int failed = movedAbove(identityOf(status))) return failed;
    }
    text_.erase(text_.rfind('/'));
    if (int failed = reached(std::move(parent), status)) return failed;
    folder_.reset();
    return 0;
  }

  int enter(std::string name) {
    int fd = openPath(current_->get(), name.c_str(), O_NOFOLLOW);
    if (fd < 0) {
      // A name that is not there is where a new item would be made, whatever the policy.
      return errno == ENOENT ? keep(std::move(name)) : unwalkable(std::move(name), errno);
    }
    auto item = std::make_shared<const OwnedFD>(fd);
    struct stat status;
    if (::fstat(item->get(), &status) != 0) return unwalkable(std::move(name), errno);
    if (isProcObjectLink(current_->get(), item->get(), status, name)) return unwalkable(std::move(name), ELOOP);
    // A final "/" follows a link too.
    const bool last = pending_.empty() || (pending_.size() == 1 && pending_.front().empty());
    if (S_ISLNK(status.st_mode) && (followingLastLink_ || !last)) return follow(*item, std::move(name));
    text_ += '/';
    text_ += name;
    auto above = current_;
    if (int failed = reached(std::move(item), status)) return failed;
    folder_ = std::move(above);
    trail_.push_back(identityOf(status));
    return 0;
  }

  int follow(const OwnedFD& link, std::string name) {
    std::expected<std::string, int> target = std::unexpected(ELOOP);
    if (++links_ <= kMaxLinks) target = linkText(link.get());
    if (!target || target->empty()) {
      // A link to nothing leads where a new item would be made, as a missing name does.
      const int error = !target ? target.error() : ENOENT;
      return error == ENOENT ? keep(std::move(name)) : unwalkable(std::move(name), error);
    }
    if (target->front() == '/') {
      if (int failed = fromRoot()) return failed;
    }
    pushComponents(*target, pending_);
    return 0;
  }

  ResolvedPath result() {
    ResolvedPath resolved;
    resolved.path_ = text_.empty() ? "/" : text_;
    resolved.existingLength_ = resolved.path_.size();
    for (const auto& name : missing_) {
      if (!resolved.path_.ends_with('/')) resolved.path_ += '/';
      resolved.path_ += name;
    }
    resolved.type_ = currentType_;
    resolved.item_ = std::move(current_);
    resolved.folder_ = std::move(folder_);
    resolved.trail_ = std::move(trail_);
    return resolved;
  }

  const bool followingLastLink_;
  const Judge& judge_;
  Shared current_;
  Shared folder_;  // the folder `current_` was opened in, when its name was the last step
  mode_t currentType_ = S_IFDIR;
  std::string text_;  // the real path reached; "" for the root
  std::deque<std::string> pending_;
  int links_ = 0;
};

// The walk that judges: where the kernel's walk fails, the whole path fails with its reason.
class ResolvedPath::Walk::Strict final : public ResolvedPath::Walk {
 public:
  using Walk::Walk;

 private:
  int unwalkable(std::string, int error) override { return error; }
  int dotsBelowMissing(bool) override { return ENOENT; }
  int belowFile(std::string) override { return ENOTDIR; }
  int movedAbove(const FileIdentity&) override { return ESTALE; }
};

// The walk that shows: what cannot be walked stays text, and the text after it is read as written.
class ResolvedPath::Walk::Lenient final : public ResolvedPath::Walk {
 public:
  Lenient() : Walk(true, none_) {}

 private:
  int unwalkable(std::string name, int) override { return keep(std::move(name)); }
  int dotsBelowMissing(bool up) override {
    if (up) missing_.pop_back();
    return 0;
  }
  int belowFile(std::string name) override {
    return name == "." || name.empty() || name == ".." ? 0 : keep(std::move(name));
  }
  int movedAbove(const FileIdentity& parent) override {
    trail_.push_back(parent);
    return 0;
  }

  static inline const Judge none_;
};

std::expected<ResolvedPath, int> ResolvedPath::resolve(std::string_view absolutePath, bool followingLastLink,
                                                       const Judge& judge) {
  return Walk::Strict(followingLastLink || absolutePath.ends_with('/'), judge).run(absolutePath);
}

ResolvedPath ResolvedPath::resolveLeniently(std::string_view absolutePath) {
  auto resolved = Walk::Lenient().run(absolutePath);
  if (resolved) return std::move(*resolved);
  // Only a path that is not absolute, holds a NUL or finds no root gets here: it stays as given.
  ResolvedPath text;
  text.path_ = std::string(absolutePath);
  return text;
}

std::string_view ResolvedPath::existingPath() const { return std::string_view(path_).substr(0, existingLength_); }

std::string_view ResolvedPath::missing() const {
  std::string_view rest = std::string_view(path_).substr(existingLength_);
  return rest.starts_with('/') ? rest.substr(1) : rest;
}

std::expected<FileStatus, int> ResolvedPath::status() const {
  if (!item_) return std::unexpected(ENOENT);
  return fileStatusOf(item_->get());
}

std::expected<FileSystemPlace, int> ResolvedPath::fileSystemPlace() const {
  if (!item_) return std::unexpected(ENOENT);
  return FileSystemPlace::of(item_->get(), existingPath(), missing());
}

void ResolvedPath::pin(const JudgedPlaces& judged, JudgedPlaces::Extent extent) const {
  if (!item_) return;
  const std::string existing(existingPath());
  judged.pin(existing, item_->get(), missing().empty() ? extent : JudgedPlaces::Extent::itself);
  if (folder_ && existing.size() > 1) {
    const std::size_t slash = existing.rfind('/');
    judged.pin(slash == 0 ? "/" : existing.substr(0, slash), folder_->get());
  }
}

bool ResolvedPath::isStillWhereWalked() const {
  if (!item_ || trail_.empty()) return false;
  std::size_t step = trail_.size() - 1;
  int at = item_->get();
  if (!isDirectory()) {
    // Reached by its name in its folder, unless it is the root's own.
    if (!folder_ || step == 0) return step == 0;
    const std::string name(existingPath().substr(existingPath().rfind('/') + 1));
    struct stat status;
    if (::fstatat(folder_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        identityOf(status) != trail_[step]) {
      return false;
    }
    at = folder_->get();
    --step;
  }
  std::shared_ptr<const OwnedFD> up;
  for (; step > 0; --step) {
    int fd = openPath(at, "..", O_DIRECTORY);
    if (fd < 0) return false;
    up = std::make_shared<const OwnedFD>(fd);
    struct stat status;
    if (::fstat(up->get(), &status) != 0 || identityOf(status) != trail_[step - 1]) return false;
    at = up->get();
  }
  return true;
}

MoveWatch ResolvedPath::watchMoves() const {
  if (!item_) return MoveWatch::above(-1);
  MoveWatch watch = isDirectory() ? MoveWatch::above(item_->get()) : MoveWatch::of(item_->get());
  if (!isDirectory() && folder_) watch.join(MoveWatch::above(folder_->get()));
  watch.looked(isStillWhereWalked());
  return watch;
}

std::expected<OpenFolder, int> ResolvedPath::openDirectory() const {
  if (!item_ || !exists()) return std::unexpected(ENOENT);
  if (!isDirectory()) return std::unexpected(ENOTDIR);
  return OpenFolder::reopen(item_->get());
}

std::expected<RegularFile, int> ResolvedPath::openFile() const {
  if (!item_ || !exists()) return std::unexpected(ENOENT);
  if (isDirectory()) return std::unexpected(EISDIR);
  // A FIFO would block the open, a device would stream without end.
  if (!isRegularFile() || !folder_) return std::unexpected(ENODEV);
  const std::string name(path_.substr(path_.rfind('/') + 1));
  auto file = RegularFile::openAt(folder_->get(), name.c_str(), false);
  if (!file) return file;
  if (file->identity() != identity()) return std::unexpected(ESTALE);
  return file;
}

}  // namespace sorvex
