#include "SorvexCore/Platform/DescriptorFacts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/PinnedPlaces.h"
#include "SorvexCore/Platform/StatxSupport.h"

namespace sorvex {

namespace {


std::atomic<int> openat2Refusal{0};

// Linux 6.8 and later; older headers lack the flag, older kernels leave it out of stx_mask.
#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned int STATX_MNT_ID_UNIQUE = 0x00004000U;
#endif

int retrying(auto call) {
  int fd;
  do {
    fd = call();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The walk behind openWithoutLinks: every name opened in the folder reached so far, never through
// a link.
int openNameByName(int directoryFD, std::string_view path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  OwnedFD current;
  int at = directoryFD;
  if (path.front() == '/') {
    current = OwnedFD(retrying([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!current.isValid()) return -1;
    at = current.get();
  }
  // The last name is what the caller opens; a path that ends in "/" names a folder.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const bool folderOnly = end < path.size();
  const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
  const std::size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  for (std::size_t start = 0; start < last;) {
    const std::size_t next = path.find('/', start);
    const std::string name(path.substr(start, next - start));
    start = next + 1;
    if (name.empty() || name == ".") continue;
    OwnedFD child(retrying([&] { return ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!child.isValid()) return -1;
    struct stat status;
    if (::fstat(child.get(), &status) != 0) return -1;
    if (S_ISLNK(status.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = std::move(child);
    at = current.get();
  }
  std::string name = end == 0 ? "." : std::string(path.substr(last, end - last));  // "." for the root
  const int fd = retrying([&] {
    return ::openat(at, name.c_str(), flags | O_NOFOLLOW | (folderOnly ? O_DIRECTORY : 0), mode);
  });
  if (fd < 0 || !(flags & O_PATH)) return fd;
  // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
  struct stat status;
  if (::fstat(fd, &status) == 0 && !S_ISLNK(status.st_mode)) return fd;
  ::close(fd);
  errno = ELOOP;
  return -1;
}

}  // namespace

std::optional<FileIdentity> DescriptorFacts::identity(int fd) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<std::uint64_t> DescriptorFacts::mountID(int fd) {
  if (fd < 0) return std::nullopt;
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID_UNIQUE)) {
    return sx.stx_mnt_id;
  }
  return tableMountID(fd);
}

std::optional<std::uint64_t> DescriptorFacts::tableMountID(int fd) {
  if (fd < 0) return std::nullopt;
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
  // Kernels before 5.8 tell it only in the descriptor's fdinfo.
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  OwnedFD file(retrying([&] { return ::open(info.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.isValid()) return std::nullopt;
  char text[512];
  ssize_t length = ::read(file.get(), text, sizeof text - 1);
  if (length <= 0) return std::nullopt;
  std::string_view lines(text, static_cast<std::size_t>(length));
  constexpr std::string_view key = "mnt_id:";
  auto found = lines.find(key);
  if (found == std::string_view::npos) return std::nullopt;
  found = lines.find_first_not_of(" \t", found + key.size());
  if (found == std::string_view::npos) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(lines.data() + found, lines.data() + lines.size(), id);
  if (error != std::errc()) return std::nullopt;
  return id;
}

std::optional<std::string> DescriptorFacts::path(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (!target.starts_with('/')) return std::nullopt;  // "pipe:[…]", "anon_inode:…"
  constexpr std::string_view removed = " (deleted)";
  if (target.ends_with(removed)) target.resize(target.size() - removed.size());
  return target;
}

namespace {

// openWithoutLinks without the pins; `sameMount` refuses a last step onto another mount (EXDEV).
int openUnpinned(int directoryFD, const char* path, int flags, mode_t mode, bool sameMount) {
  if (int refusal = openat2Refusal.load(std::memory_order_relaxed); refusal == 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (sameMount ? RESOLVE_NO_XDEV : 0);
    int fd = retrying([&] { return static_cast<int>(::syscall(SYS_openat2, directoryFD, path, &how, sizeof how)); });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) return fd;
  } else {
    errno = refusal;
  }
  const int fd = openNameByName(directoryFD, path, flags, mode);
  if (fd < 0 || !sameMount || DescriptorFacts::mountID(fd) == DescriptorFacts::mountID(directoryFD)) return fd;
  ::close(fd);
  errno = EXDEV;
  return -1;
}

}  // namespace

int DescriptorFacts::openWithoutLinks(int directoryFD, const char* path, int flags, mode_t mode) {
  std::string_view text(path);
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  if (directoryFD != AT_FDCWD || !text.starts_with('/') || text == "/") {
    return openUnpinned(directoryFD, path, flags, mode, false);
  }
  // A path judged for an act: it must still lead to the object judged, and a name below a pinned
  // folder that was not there then is no mount point now.
  const std::size_t slash = text.rfind('/');
  const std::string parent(slash == 0 ? std::string_view("/") : text.substr(0, slash));
  int fd;
  if (PinnedPlaces::isPinned(parent)) {
    OwnedFD folder(openUnpinned(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, false));
    if (!folder.isValid()) return -1;
    if (!PinnedPlaces::agrees(parent, folder.get())) {
      errno = EXDEV;
      return -1;
    }
    const std::string name(path + slash + 1);
    fd = openUnpinned(folder.get(), name.c_str(), flags, mode, !PinnedPlaces::isPinned(text));
  } else {
    fd = openUnpinned(AT_FDCWD, path, flags, mode, false);
  }
  if (fd >= 0 && !PinnedPlaces::agrees(text, fd)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

int DescriptorFacts::openOnSameMount(int directoryFD, const char* path, int flags) {
  return openUnpinned(directoryFD, path, flags, 0, true);
}

void DescriptorFacts::refuseOpenat2(int error) { openat2Refusal.store(error, std::memory_order_relaxed); }

}  // namespace sorvex
