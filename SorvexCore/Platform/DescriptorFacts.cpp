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
#include "SorvexCore/Platform/StatxSupport.h"

namespace sorvex {

namespace {


std::atomic<int> openat2Refusal{0};

int retrying(auto call) {
  int fd;
  do {
    fd = call();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The walk behind openWithoutLinks: every name opened in the folder reached so far, never through
// a link; `confined`: never above `directoryFD` nor onto another mount than its (EXDEV).
int openNameByName(int directoryFD, std::string_view path, int flags, mode_t mode, bool confined) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::optional<std::uint64_t> mount;
  if (confined) {
    mount = DescriptorFacts::mountID(directoryFD);
    if (path.front() == '/' || !mount) {
      errno = EXDEV;
      return -1;
    }
  }
  auto leavesMount = [&](int fd) { return confined && DescriptorFacts::mountID(fd) != mount; };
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
    if (confined && name == "..") {
      errno = EXDEV;
      return -1;
    }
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
    if (leavesMount(child.get())) {
      errno = EXDEV;
      return -1;
    }
    current = std::move(child);
    at = current.get();
  }
  std::string name = end == 0 ? "." : std::string(path.substr(last, end - last));  // "." for the root
  if (confined && name == "..") {
    errno = EXDEV;
    return -1;
  }
  // A mount point is told once open: what O_TRUNC would cut is cut only after.
  const int fd = retrying([&] {
    return ::openat(at, name.c_str(),
                    (flags & ~(confined ? O_TRUNC : 0)) | O_NOFOLLOW | (folderOnly ? O_DIRECTORY : 0), mode);
  });
  if (fd < 0) return fd;
  struct stat status;
  // O_PATH opens a link itself here; openat2 does so only where the caller asked for O_NOFOLLOW.
  const bool isLink =
      (flags & O_PATH) && !(flags & O_NOFOLLOW) && (::fstat(fd, &status) != 0 || S_ISLNK(status.st_mode));
  if (isLink || leavesMount(fd)) {
    ::close(fd);
    errno = isLink ? ELOOP : EXDEV;
    return -1;
  }
  if (confined && (flags & O_TRUNC) && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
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
  if (::statx(fd, "", AT_EMPTY_PATH, platform::kStatxUniqueMountID, &sx) == 0 && (sx.stx_mask & platform::kStatxUniqueMountID)) {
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

// `path` from `directoryFD` with no link followed; `confined`: never above `directoryFD` nor onto
// another mount than its (EXDEV).
int openLinkFree(int directoryFD, const char* path, int flags, mode_t mode, bool confined) {
  if (int refusal = openat2Refusal.load(std::memory_order_relaxed); refusal == 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (confined ? RESOLVE_BENEATH | RESOLVE_NO_XDEV : 0);
    int fd = retrying([&] { return static_cast<int>(::syscall(SYS_openat2, directoryFD, path, &how, sizeof how)); });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) return fd;
  } else {
    errno = refusal;
  }
  return openNameByName(directoryFD, path, flags, mode, confined);
}

// The last name of a path, from a folder the act reached, onto another mount: only onto an object
// the call pins. Looked at first without opening it (O_PATH), so nothing else is opened for it;
// what is opened then is looked at again.
int openOntoPinned(int folderFD, const char* name, int flags, mode_t mode, const JudgedPlaces& judged) {
  OwnedFD probe(openLinkFree(folderFD, name, O_PATH | O_CLOEXEC, 0, false));
  if (!probe.isValid()) return -1;
  if (!judged.pins(probe.get())) {
    errno = EXDEV;
    return -1;
  }
  const int fd = openLinkFree(folderFD, name, flags, mode, false);
  if (fd < 0 || judged.pins(fd)) return fd;
  ::close(fd);
  errno = EXDEV;
  return -1;
}

// A relative path below a folder the act reached: on its mount, its last name onto a pinned object.
int openBelowReached(int directoryFD, std::string_view path, int flags, mode_t mode, const JudgedPlaces& judged) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
  OwnedFD folder;
  int at = directoryFD;
  if (slash != std::string_view::npos) {
    const std::string above(path.substr(0, slash + 1));
    folder = OwnedFD(openLinkFree(directoryFD, above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true));
    if (!folder.isValid()) return -1;
    at = folder.get();
  }
  const std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const int fd = openLinkFree(at, name.c_str(), flags, mode, true);
  if (fd >= 0 || errno != EXDEV) return fd;
  return openOntoPinned(at, name.c_str(), flags, mode, judged);
}

}  // namespace

int DescriptorFacts::openWithoutLinks(int directoryFD, const char* path, int flags, mode_t mode,
                                      const JudgedPlaces& judged) {
  if (!judged.judges()) return openLinkFree(directoryFD, path, flags, mode, false);
  if (judged.isReleased()) {
    errno = EXDEV;
    return -1;
  }
  std::string_view text(path);
  if (directoryFD != AT_FDCWD && !text.starts_with('/')) return openBelowReached(directoryFD, text, flags, mode, judged);
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  if (!text.starts_with('/') || text == "/") return openLinkFree(directoryFD, path, flags, mode, false);
  // A path the call judged must still lead to the object judged, and a name below a folder it
  // judged that was not judged itself is no mount point now.
  const std::size_t slash = text.rfind('/');
  const std::string parent(slash == 0 ? std::string_view("/") : text.substr(0, slash));
  int fd;
  if (judged.judged(parent)) {
    OwnedFD folder(openLinkFree(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, false));
    if (!folder.isValid()) return -1;
    if (!judged.agrees(parent, folder.get())) {
      errno = EXDEV;
      return -1;
    }
    const std::string name(path + slash + 1);
    fd = openLinkFree(folder.get(), name.c_str(), flags, mode, !judged.judged(text));
  } else {
    fd = openLinkFree(AT_FDCWD, path, flags, mode, false);
  }
  if (fd >= 0 && !judged.agrees(text, fd)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

int DescriptorFacts::openOnSameMount(int directoryFD, const char* path, int flags) {
  return openLinkFree(directoryFD, path, flags, 0, true);
}

void DescriptorFacts::refuseOpenat2(int error) { openat2Refusal.store(error, std::memory_order_relaxed); }

}  // namespace sorvex
