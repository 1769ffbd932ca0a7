/*
 * Opens folders and answers questions about their entries through a held descriptor, with names
 * resolved by the kernel relative to it. A folder opened by path starts a lineage, and each child
 * opened from it adds its name, from which a path is built on demand. When the act judges places,
 * the constructors also arm a move watch and look once at where the folder stands;
 * stoodWhereJudged is then asked after the reading.
 */
#include "SorvexCore/Platform/OpenFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

int openFolderAt(int parent, const char* name, bool followLink) {
  // O_NOFOLLOW refuses a link only as the last component of `name`; links earlier in a longer path
  // are still followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<OpenFolder, int> OpenFolder::open(const std::filesystem::path& folder) {
  // c_str() ends at the first NUL, so "a\0b" would otherwise open "a".
  if (hasEmbeddedNul(folder)) return std::unexpected(EINVAL);
  int fd = openFolderAt(AT_FDCWD, folder.c_str(), true);
  if (fd < 0) return std::unexpected(errno);
  return OpenFolder(fd);
}

std::expected<OpenFolder, int> OpenFolder::reopen(int fd) {
  // Opening "." yields a description with a read position of its own, so listing it does not
  // disturb `fd`.
  int reopened = openFolderAt(fd, ".", false);
  if (reopened < 0) return std::unexpected(errno);
  return OpenFolder(reopened);
}

std::expected<OpenFolder, int> OpenFolder::openAt(int parentFD, const char* name, bool followLink) {
  int fd = openFolderAt(parentFD, name, followLink);
  if (fd < 0) return std::unexpected(errno);
  return OpenFolder(fd);
}

std::optional<FileIdentity> OpenFolder::parentIdentity() const {
  struct stat status;
  if (::fstatat(descriptor(), "..", &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<FileSystemPlace, int> OpenFolder::fileSystemPlace() const {
  auto path = realPath();
  if (!path) return std::unexpected(ENAMETOOLONG);
  return FileSystemPlace::of(descriptor(), *path, {});
}

std::expected<OpenFolder, int> OpenFolder::openChild(const char* name, bool followLink) const {
  int fd = openFolderAt(descriptor(), name, followLink);
  if (fd < 0) return std::unexpected(errno);
  // Passing this folder on gives the child its judged places, its watch and its lineage, which
  // openAt leaves out.
  return OpenFolder(fd, *this, name);
}

std::expected<RegularFile, int> OpenFolder::openFile(const char* name, bool followLink) const {
  return RegularFile::openAt(descriptor(), name, followLink);
}

std::optional<std::uint64_t> OpenFolder::deviceOf(const char* name) const {
  struct stat status;
  // A link gives its own device, and a child with a file system mounted on it gives that of the
  // mounted one.
  if (::fstatat(descriptor(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}

std::optional<FileIdentity> OpenFolder::identityFollowingLinks(const char* name) const {
  struct stat status;
  if (::fstatat(descriptor(), name, &status, 0) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool OpenFolder::isRegularFileFollowingLinks(const char* name) const {
  struct stat status;
  // The mode is read only after a successful call; a dangling link therefore gives false.
  return ::fstatat(descriptor(), name, &status, 0) == 0 && S_ISREG(status.st_mode);
}

std::unique_ptr<DirectoryReader> OpenFolder::reader() const {
  return std::make_unique<SystemDirectoryReader>(descriptor());
}

std::optional<FileIdentity> OpenFolder::identityOfPath(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::nullopt;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<std::uint64_t> OpenFolder::deviceOfPath(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::nullopt;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}

OpenFolder::OpenFolder(int descriptor, std::filesystem::path path, JudgedPlaces judged)
    : shared_(std::make_shared<const Shared>(descriptor)),
      lineage_(std::make_shared<const FolderLineage>(nullptr, "")),
      judged_(std::move(judged)) {
  lineage_->path = std::move(path);
  // Spends the flag, so resolved() returns the path just set and never writes to it.
  std::call_once(lineage_->once, [] {});
  // Watched from its opening on, before anything in it is read, and found where it was judged once
  // watched (MoveWatch::looked).
  if (!judged_.judges()) return;
  MoveWatch moves = MoveWatch::above(descriptor);
  moves.looked(judged_.standsWherePinned(descriptor));
  moves_ = std::make_shared<const MoveWatch>(std::move(moves));
}

OpenFolder::OpenFolder(int descriptor, const OpenFolder& parent, std::string name)
    : shared_(std::make_shared<const Shared>(descriptor)), judged_(parent.judged_) {
  if (judged_.judges()) {
    // The folders above it were watched with the folder it was opened in, from before it was, and
    // looked at with it: it is still the name it was opened as.
    MoveWatch moves = MoveWatch::of(descriptor);
    // Joining the parent's watch spares a new climb: for /a/b, `above` would open and watch b, a
    // and the root again. The climb is made only when the parent carries no watch.
    moves.join(parent.moves_ ? *parent.moves_ : MoveWatch::above(descriptor));
    // The name is looked up without following links, so a child reached through a link does not
    // match and counts as moved. This must come before `name` is moved from below.
    moves.looked(parent.namesObject(name.c_str(), descriptor));
    moves_ = std::make_shared<const MoveWatch>(std::move(moves));
  }
  // A parent with no path gives none: a walk that keeps its own paths pays nothing for it.
  if (name == "." || !parent.lineage_) {
    // "." is the same folder and adds no component; a null lineage makes path() empty.
    lineage_ = parent.lineage_;
  } else {
    lineage_ = std::make_shared<const FolderLineage>(parent.lineage_, std::move(name));
  }
}

bool OpenFolder::namesObject(const char* name, int fd) const {
  struct stat named, held;
  // An inode number is unique only within its device, so both are compared. A failed look counts
  // as no match.
  return ::fstatat(descriptor(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool OpenFolder::stoodWhereJudged(const MoveWatch& also) const {
  if (!judged_.judges()) return true;
  // Where it stands first, then whether anything moved up to then.
  if (!judged_.standsWherePinned(descriptor())) return false;
  // sawMove stays true once it has been, so a folder that fails here keeps failing.
  return !(moves_ && moves_->sawMove()) && !also.sawMove();
}

const std::filesystem::path& OpenFolder::path() const {
  static const std::filesystem::path none;
  return lineage_ ? lineage_->resolved() : none;
}

FolderLineage::FolderLineage(std::shared_ptr<const FolderLineage> parent, std::string name)
    : parent(std::move(parent)), name(std::move(name)) {}

// A chain as deep as its tree would otherwise be let go by recursion, one frame per level.
FolderLineage::~FolderLineage() {
  // Each pass takes the parent out of a node before that node dies, so its own destructor finds
  // nothing to follow. For a/b/c, releasing c frees b, then a, in this one frame. The loop stops
  // at a node someone else still holds, which merely loses one owner.
  std::shared_ptr<const FolderLineage> next = std::move(parent);
  while (next && next.use_count() == 1) {
    std::shared_ptr<const FolderLineage> after = std::move(const_cast<FolderLineage&>(*next).parent);
    next = std::move(after);
  }
}

const std::filesystem::path& FolderLineage::resolved() const {
  // Threads asking at once wait for a single build, and the path never changes afterwards, so the
  // returned reference stays valid while the node lives.
  std::call_once(once, [this] {
    // Up to the folder opened by path, whose path was given; then down, name by name.
    std::vector<const FolderLineage*> chain;
    const FolderLineage* top = this;
    // An empty name marks the folder opened by path. Only that node's `path` is read: those in
    // between may be unbuilt, or being written by another thread.
    for (; top && !top->name.empty(); top = top->parent.get()) chain.push_back(top);
    std::string text = top ? top->path.native() : std::string();
    for (auto node = chain.rbegin(); node != chain.rend(); ++node) {
      // With "/srv" on top and the chain b, a, the text grows to "/srv/a", then "/srv/a/b". A top
      // of "/" gets no second slash, and without a top the result is relative.
      if (!text.empty() && text.back() != '/') text += '/';
      text += (*node)->name;
    }
    path = std::move(text);
  });
  return path;
}

}  // namespace sorvex
