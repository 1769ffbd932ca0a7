#include "SorvexCore/Platform/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "SorvexCore/Platform/FolderWalk.h"
#include "SorvexCore/Platform/ForwardingFileManager.h"
#include "SorvexCore/Platform/HiddenTemporaryName.h"
#include "SorvexCore/Platform/LinkFreeFileManager.h"
#include "SorvexCore/Platform/MadeRecord.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/ReadLease.h"
#include "SorvexCore/Platform/StatxSupport.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "SorvexCore/Platform/UnsettledFolders.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<int>;  // an errno value

constexpr std::size_t kChunkSize = 4 << 20;
constexpr std::size_t kUserSpaceBuffer = 256 << 10;
constexpr unsigned kItemStatusMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME |
                                     STATX_ATIME | STATX_BTIME | STATX_CTIME | STATX_INO | STATX_MNT_ID;


std::expected<struct statx, int> rawStatus(int dirFD, const char* name, bool follow) {
  struct statx sx;
  int flags = AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirFD, name, flags, kItemStatusMask, &sx) != 0) return Failure(errno);
  return sx;
}

ItemStatus itemStatusFrom(const struct statx& sx) {
  ItemStatus item;
  item.status = platform::fileStatusFromStatx(sx);
  if (sx.stx_mask & STATX_MNT_ID) item.mountID = sx.stx_mnt_id;
  item.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  item.inode = sx.stx_ino;
  item.gid = sx.stx_gid;
  if (sx.stx_mask & STATX_ATIME) item.accessed = platform::dateFromStatx(sx.stx_atime);
  item.modifiedTime = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  item.statusChangedTime = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) item.bornTime = ChangeTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return item;
}

struct timespec timespecOf(const std::optional<Date>& date) {
  auto parts = date ? dateParts(*date) : std::nullopt;
  if (!parts) return {0, UTIME_OMIT};
  return {static_cast<time_t>(parts->seconds), static_cast<long>(parts->nanoseconds)};
}

// Owner, then mode (a change of owner clears set-id bits) of `name` in `dirFD`, or of `dirFD`
// itself when `name` is null; never through a link. Root carries owner and group as cp -a does; a
// set-id bit stays only where the copy keeps the owner it names, so a copy of another user's
// set-uid program never runs as its copier. Costs no call more unless root copies another owner's
// item or the mode holds a set-id bit.
std::expected<void, int> setOwnerAndMode(int dirFD, const char* name, uid_t uid, gid_t gid, mode_t mode) {
  mode &= 07777;
  uid_t madeUID = ::geteuid();
  gid_t madeGID = gid;  // asked for only where it matters
  const bool root = madeUID == 0;
  if (root) madeGID = ::getegid();
  auto chown = [&] {
    return name ? ::fchownat(dirFD, name, uid, gid, AT_SYMLINK_NOFOLLOW) : ::fchown(dirFD, uid, gid);
  };
  if (root && (uid != madeUID || gid != madeGID) && chown() == 0) {
    madeUID = uid;
    madeGID = gid;
  } else if (mode & (S_ISUID | S_ISGID)) {
    struct stat made;
    if ((name ? ::fstatat(dirFD, name, &made, AT_SYMLINK_NOFOLLOW) : ::fstat(dirFD, &made)) != 0) return Failure(errno);
    madeUID = made.st_uid;
    madeGID = made.st_gid;
  }
  if (madeUID != uid) mode &= ~S_ISUID;
  if (madeGID != gid) mode &= ~S_ISGID;
  if ((name ? ::fchmodat(dirFD, name, mode, AT_SYMLINK_NOFOLLOW) : ::fchmod(dirFD, mode)) != 0) {
    // A file system that keeps no permission bits (FAT through FUSE) takes the rest.
    if (errno == ENOSYS || errno == EOPNOTSUPP) return {};
    return Failure(errno);
  }
  return {};
}

bool refusesPath(const fs::path& path) { return path.empty() || hasEmbeddedNul(path); }

std::expected<OwnedFD, int> openFolderAt(int dirFD, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failure(errno);
  return OwnedFD(fd);
}

// An item opened for its data, never through a link: in a folder an act reached by what it judged,
// never onto another mount either, but onto an object the act pins (a file bound over a name in
// the folder is another file system's, perhaps a hidden folder's).
int openForData(const Place& place, int flags) {
  const JudgedPlaces& judged = place.folder.judged();
  if (!judged.judges()) return ::openat(place.folder.descriptor(), place.name.c_str(), flags | O_NOFOLLOW);
  return DescriptorFacts::openWithoutLinks(place.folder.descriptor(), place.name.c_str(), flags, 0, judged);
}

// An item of a folder an act judged, pinned as itself (O_PATH: a link, a FIFO or a device is never
// opened), so its status, link text and attributes are read from what the act reached, never from
// whatever the name holds by the next look; none for an act that judges nothing.
std::expected<std::optional<OwnedFD>, int> reachedItem(const Place& place) {
  if (!place.folder.judged().judges()) return std::optional<OwnedFD>{};
  const int fd = openForData(place, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure(errno);
  return std::optional<OwnedFD>(OwnedFD(fd));
}

bool namesObject(const Place& place, int fd) { return place.folder.namesObject(place.name.c_str(), fd); }

// A watch on an item an act reached in a folder it judged (MoveWatch::of), counted from a look,
// once armed, at whether the name still holds it; none for an act that judges nothing.
MoveWatch watchByName(const Place& place, int fd) {
  if (!place.folder.judged().judges()) return MoveWatch();
  MoveWatch watch = MoveWatch::of(fd);
  watch.looked(namesObject(place, fd));
  return watch;
}

// Once an item an act reached (`fd`, or -1 for one reached by its name alone) has been read: whether
// its name still holds it, then whether its folder stood where it was judged and nothing watched
// moved. The looks come first, the watches last (MoveWatch). Always, for an act that judges nothing.
bool stoodAfterRead(const Place& place, int fd, const MoveWatch& moves) {
  if (!place.folder.judged().judges()) return true;
  return (fd < 0 || namesObject(place, fd)) && place.folder.stoodWhereJudged(moves);
}

// `name` in `dirFD`, or the item `item` itself where the act pins it.
std::expected<struct statx, int> itemStatus(const Place& place, const std::optional<OwnedFD>& item) {
  return item ? rawStatus(item->get(), "", false) : rawStatus(place.folder.descriptor(), place.name.c_str(), false);
}

std::expected<std::string, int> readLink(int dirFD, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(dirFD, name, target.data(), target.size());
    if (length < 0) return Failure(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// One item, or, for a folder, the folder opened and listed to be emptied first (none when the
// item is gone already).
struct FolderToEmpty {
  OpenFolder folder;
  std::string name;
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::expected<std::optional<FolderToEmpty>, int> removeOrOpen(int dirFD, const char* name) {
  // Most items are not folders: unlinking first spares each file a status call.
  if (::unlinkat(dirFD, name, 0) == 0) return std::nullopt;
  auto status = rawStatus(dirFD, name, false);
  if (!status) return Failure(status.error());
  if (S_ISDIR(status->stx_mode)) {
    auto folder = OpenFolder::openAt(dirFD, name, false);
    if (folder) {
      auto names = namesIn(folder->descriptor());
      if (!names) return Failure(names.error());
      return FolderToEmpty{std::move(*folder), name, std::move(*names)};
    }
    if (folder.error() != ELOOP && folder.error() != ENOTDIR) return Failure(folder.error());
  }
  if (::unlinkat(dirFD, name, 0) != 0) return Failure(errno);
  return std::nullopt;
}

// Removes `name` in `dirFD`; folders are emptied through descriptors, so a link swapped in for a
// folder mid-walk is removed as a link and never followed. The folders being emptied are kept in a
// list, not on the stack, and only a bounded number of them stay open: a tree may be deeper than
// any thread's stack or the process's open-file limit.
std::expected<void, int> removeAt(int dirFD, const char* name) {
  auto first = removeOrOpen(dirFD, name);
  if (!first) return Failure(first.error());
  if (!*first) return {};
  struct Listing {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  OpenFolderWalk<Listing> walk(FolderAccess{});
  auto enter = [&](FolderToEmpty folder) {
    walk.enter(std::move(folder.folder), std::move(folder.name), {std::move(folder.names)});
  };
  enter(std::move(**first));
  while (!walk.empty()) {
    Listing& listing = walk.listing();
    if (listing.next < listing.names.size()) {
      auto folder = walk.folder();
      if (!folder) return Failure(folder.error());
      auto child = removeOrOpen(folder->get().descriptor(), listing.names[listing.next++].c_str());
      if (!child) return Failure(child.error());
      if (*child) enter(std::move(**child));
      continue;
    }
    auto left = walk.leave();
    // Moved out of its folder meanwhile: its name there now leads to something else.
    if (!left.stayed) return Failure(ESTALE);
    if (!walk.empty() && !left.above) return Failure(left.above.error());
    const int parent = walk.empty() ? dirFD : left.above->get().descriptor();
    if (::unlinkat(parent, left.name.c_str(), AT_REMOVEDIR) != 0) return Failure(errno);
  }
  return {};
}

// --- What a copy carries besides its data

constexpr const char* kAccessACL = "system.posix_acl_access";
constexpr const char* kDefaultACL = "system.posix_acl_default";

// An item whose attributes, owner, mode and times are read or set: its open descriptor, or, for an
// item never opened (a FIFO, a device, a folder that cannot be opened), its name in an open
// folder, never followed (attributes go through the folder's /proc descriptor link).
class MetadataHandle {
 public:
  explicit MetadataHandle(int fd) : fd_(fd) {}
  MetadataHandle(int folderFD, const char* name)
      : folderFD_(folderFD), name_(name), path_("/proc/self/fd/" + std::to_string(folderFD) + "/" + name) {}
  // An item held by an O_PATH descriptor, only read from: its /proc link leads to the item itself.
  static MetadataHandle ofPathDescriptor(int pathFD) {
    MetadataHandle item(-1);
    item.path_ = "/proc/self/fd/" + std::to_string(pathFD);
    item.throughLink_ = true;
    return item;
  }

  ssize_t listAttributes(char* names, std::size_t size) const {
    if (fd_ >= 0) return ::flistxattr(fd_, names, size);
    return throughLink_ ? ::listxattr(path_.c_str(), names, size) : ::llistxattr(path_.c_str(), names, size);
  }
  ssize_t attribute(const char* name, void* value, std::size_t size) const {
    if (fd_ >= 0) return ::fgetxattr(fd_, name, value, size);
    return throughLink_ ? ::getxattr(path_.c_str(), name, value, size) : ::lgetxattr(path_.c_str(), name, value, size);
  }
  int setAttribute(const char* name, const void* value, std::size_t size) const {
    return fd_ >= 0 ? ::fsetxattr(fd_, name, value, size, 0) : ::lsetxattr(path_.c_str(), name, value, size, 0);
  }
  int removeAttribute(const char* name) const {
    return fd_ >= 0 ? ::fremovexattr(fd_, name) : ::lremovexattr(path_.c_str(), name);
  }
  std::expected<void, int> setOwnerAndMode(uid_t uid, gid_t gid, mode_t mode) const {
    return fd_ >= 0 ? sorvex::setOwnerAndMode(fd_, nullptr, uid, gid, mode)
                    : sorvex::setOwnerAndMode(folderFD_, name_, uid, gid, mode);
  }
  int setTimes(const struct timespec times[2]) const {
    return fd_ >= 0 ? ::futimens(fd_, times) : ::utimensat(folderFD_, name_, times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  int fd_ = -1;
  int folderFD_ = -1;
  const char* name_ = nullptr;
  std::string path_;
  bool throughLink_ = false;
};

// What a copy takes over from its source's status.
struct CarriedStatus {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // type and permission bits
  struct timespec times[2];  // accessed, modified
};

std::expected<std::string, int> attributeValue(const MetadataHandle& item, const char* name) {
  std::string value(256, '\0');
  for (;;) {
    ssize_t length = item.attribute(name, value.data(), value.size());
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
      return value;
    }
    if (errno != ERANGE) return Failure(errno);
    length = item.attribute(name, nullptr, 0);
    if (length < 0) return Failure(errno);
    value.resize(static_cast<std::size_t>(length) + 1);
  }
}

// The names of an item's extended attributes, NUL-separated; none where the file system keeps none.
std::expected<std::string, int> attributeNames(const MetadataHandle& item) {
  // Most files have few attributes or none: one call into a small buffer usually does.
  std::string names(256, '\0');
  ssize_t size = item.listAttributes(names.data(), names.size());
  while (size < 0 && errno == ERANGE) {
    size = item.listAttributes(nullptr, 0);
    if (size < 0) break;
    names.assign(static_cast<std::size_t>(size), '\0');
    size = item.listAttributes(names.data(), names.size());
  }
  if (size < 0) return errno == ENOTSUP ? std::expected<std::string, int>{} : Failure(errno);
  names.resize(static_cast<std::size_t>(size));
  return names;
}

// What the owning group may do under an access ACL as the kernel stores it (a little-endian
// version 2 header, then tag, permission and id entries): its own entry, limited by the mask.
// An ACL that cannot be read grants it nothing.
mode_t owningGroupRights(std::string_view acl) {
  auto little = [&](std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(acl[at + i - 1]);
    return value;
  };
  constexpr unsigned kGroupObject = 0x04, kMask = 0x10;
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little(0, 4) != 2) return 0;
  std::optional<unsigned> group, mask;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const unsigned tag = little(at, 2), permissions = little(at + 2, 2) & 07;
    if (tag == kGroupObject) group = permissions;
    if (tag == kMask) mask = permissions;
  }
  return static_cast<mode_t>(group.value_or(0) & mask.value_or(07));
}

// Everything of an item but its data and its name, as read from its source, all of it before any
// of it is set on the copy: an act that judges what it reads keeps it only if the source stood
// where judged until the reads were done.
struct CarriedMetadata {
  CarriedStatus status;
  std::vector<std::pair<std::string, std::string>> userAttributes;
  std::optional<std::string> accessACL;
  std::optional<std::string> defaultACL;
};

std::expected<CarriedMetadata, int> readMetadata(const MetadataHandle& from, const CarriedStatus& status) {
  CarriedMetadata carried{status, {}, std::nullopt, std::nullopt};
  if (S_ISLNK(status.mode)) return carried;
  auto names = attributeNames(from);
  if (!names) return Failure(names.error());
  for (std::size_t start = 0; start < names->size();) {
    const std::string name = names->c_str() + start;
    start += name.size() + 1;
    const bool user = name.starts_with("user.");
    if (!user && name != kAccessACL && name != kDefaultACL) continue;
    auto value = attributeValue(from, name.c_str());
    if (!value && value.error() == EACCES && user) continue;  // a folder we may not read keeps its own
    if (!value) return Failure(value.error());
    if (name == kAccessACL) {
      carried.accessACL = std::move(*value);
    } else if (name == kDefaultACL) {
      carried.defaultACL = std::move(*value);
    } else {
      carried.userAttributes.emplace_back(name, std::move(*value));
    }
  }
  return carried;
}

// The metadata read from a source set on its copy the way cp -a does, in the order that keeps each
// part:
// 1. user attributes (a file system that keeps none still takes the rest);
// 2. the access ACL (and a folder's default ACL), which sets the copy's mode bits to its own.
//    Where the copy's file system refuses ACLs, the named entries are lost, so the group bits
//    become what the ACL let the owning group do, never the mask, which may be wider. An ACL the
//    copy inherited from its folder (`mayHaveInherited`) is removed where the source has none;
//    the copy's mode then says all;
// 3. owner, then permission bits (set-id bits only where the copy keeps the owner they name);
// 4. times, last, as the others change the copy's.
std::expected<void, int> applyMetadata(const MetadataHandle& to, const CarriedMetadata& carried, bool mayHaveInherited) {
  const CarriedStatus& source = carried.status;
  mode_t mode = source.mode;
  if (!S_ISLNK(mode)) {
    for (const auto& [name, value] : carried.userAttributes) {
      if (to.setAttribute(name.c_str(), value.data(), value.size()) == 0) continue;
      // A file system without user attributes (FAT, some network shares) still takes the data.
      if (errno != ENOTSUP) return Failure(errno);
      break;
    }
    for (const char* acl : {kAccessACL, kDefaultACL}) {
      const auto& value = acl == kAccessACL ? carried.accessACL : carried.defaultACL;
      if (!value) {
        if (mayHaveInherited && (acl == kAccessACL || S_ISDIR(mode)) && to.removeAttribute(acl) != 0 &&
            errno != ENODATA && errno != ENOTSUP)
          return Failure(errno);
        continue;
      }
      if (to.setAttribute(acl, value->data(), value->size()) == 0) continue;
      if (errno != ENOTSUP) return Failure(errno);
      if (acl == kAccessACL) mode = (mode & ~mode_t{070}) | (owningGroupRights(*value) << 3);
    }
    if (auto set = to.setOwnerAndMode(source.uid, source.gid, mode); !set) return set;
  }
  if (to.setTimes(source.times) != 0) return Failure(errno);
  return {};
}

// Copies [offset, end) of the file's data (to the end of the file when `end` is negative) at the
// same offsets, by in-kernel copy (while `inKernel` holds) or plain reads, each chunk reported.
std::expected<void, int> copyRange(int from, int to, std::int64_t offset, std::int64_t end, bool& inKernel,
                                   std::unique_ptr<char[]>& buffer, std::size_t bufferSize,
                                   const FileManager::ChunkCallback& chunk) {
  while (end < 0 || offset < end) {
    const std::size_t wanted =
        end < 0 ? kChunkSize : static_cast<std::size_t>(std::min<std::int64_t>(end - offset, kChunkSize));
    ssize_t copied = -1;
    if (inKernel) {
      loff_t in = offset;
      loff_t out = offset;
      copied = ::copy_file_range(from, &in, to, &out, wanted, 0);
      if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        inKernel = false;
        continue;
      }
      if (copied < 0 && errno == EINTR) continue;
      if (copied < 0) return Failure(errno);
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
      ssize_t got = ::pread(from, buffer.get(), std::min(bufferSize, wanted), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Failure(errno);
      for (ssize_t written = 0; written < got;) {
        ssize_t put = ::pwrite(to, buffer.get() + written, static_cast<std::size_t>(got - written), offset + written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return Failure(errno);
        written += put;
      }
      copied = got;
    }
    if (copied == 0) return {};
    offset += copied;
    if (!chunk(copied)) return Failure(ECANCELED);
  }
  return {};
}

// The file's data, by clone (unless `tryClone` is false), in-kernel copy or plain reads, each
// chunk reported. A file with holes (fewer blocks than its size needs) is copied extent by extent,
// so its holes stay holes. `cloneRefused` is set when the file systems refuse to clone.
std::expected<void, int> copyData(int from, int to, const struct stat& source, bool tryClone, bool& cloneRefused,
                                  const FileManager::ChunkCallback& chunk) {
  const std::int64_t size = source.st_size;
  if (size > 0 && tryClone) {
    if (::ioctl(to, FICLONE, from) == 0) {
      if (!chunk(size)) return Failure(ECANCELED);
      return {};
    }
    cloneRefused = errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL;
  }
  // Read ahead harder on a long file; a short one is read whole anyway.
  if (size > static_cast<std::int64_t>(kChunkSize)) (void)::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool inKernel = true;
  // Sized to the file, and never zeroed: a small file read through a chunk-sized buffer would pay
  // for clearing (and mapping) megabytes it never uses. At most 256 KiB, so that what a read put in
  // it is still in the cache when it is written: a 4 MiB buffer made a durable move onto ext4 more
  // than twice as slow.
  const std::size_t bufferSize = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(size, 0)) + 1, 64 * 1024, kUserSpaceBuffer);
  std::unique_ptr<char[]> buffer;
  const bool sparse = static_cast<std::int64_t>(source.st_blocks) * 512 < size;
  if (!sparse) return copyRange(from, to, 0, -1, inKernel, buffer, bufferSize, chunk);
  for (std::int64_t offset = 0; offset < size;) {
    const off_t data = ::lseek(from, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) return Failure(errno);
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return Failure(errno);
    if (auto copied = copyRange(from, to, data, hole, inKernel, buffer, bufferSize, chunk); !copied) return copied;
    offset = hole;
  }
  // The holes between and after the extents; the copy reads as long as the source.
  if (::ftruncate(to, size) != 0) return Failure(errno);
  return {};
}

std::uint64_t deviceOfStatx(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

// A regular file judged unchanged, open for reading and, where the file system grants it, under a
// read lease for the judgement and the removal or move that follows it: a write in flight (whose
// bytes a FUSE server may not show yet, and whose inotify event comes only once it returns) holds
// the file open for writing, so the lease is refused, and a writer opening it meanwhile waits until
// the act is done. Where no lease is granted (network file systems, another user's file, leases
// turned off) the judgement stands on the change time, the watch and the content as before.
struct LeasedFile {
  OwnedFD reader;  // not valid where the file could not be opened for reading
  std::optional<ReadLease> lease;
  // A process holds it open for writing, or the name holds another object now: it stays.
  bool inUse = false;
  // False once a writer has asked to open it since.
  bool undisturbed() const { return !lease || lease->undisturbed(); }
};

// Opened by name and judged to be the object `judged` (read on a descriptor of what the name held);
// nothing is opened for anything but a regular file.
LeasedFile leaseForJudgement(int folder, const char* name, const struct stat& judged) {
  LeasedFile file;
  if (!S_ISREG(judged.st_mode)) return file;
  file.reader = OwnedFD(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.reader.isValid()) {
    // Another process's write lease: it is writing or about to.
    file.inUse = errno == EWOULDBLOCK;
    return file;
  }
  if (DescriptorFacts::identity(file.reader.get()) != CopiedObject::of(judged).identity) {
    file.inUse = true;
    return file;
  }
  auto taken = ReadLease::take(file.reader.get());
  if (taken) file.lease.emplace(std::move(*taken));
  file.inUse = !taken && taken.error() == ReadLease::Refusal::writing;
  return file;
}

// Whether the open source file `source` holds, byte for byte, what its copy
// (CopiedObject::copyFolder) holds: both read to the end, the copy judged as the object made. False
// when either cannot be read.
bool holdsCopy(int source, const CopiedObject& copied) {
  if (!copied.copyFolder || source < 0) return false;
  OwnedFD copy(::openat(copied.copyFolder->descriptor(), copied.copyName.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy.isValid()) return false;
  if (DescriptorFacts::identity(source) != copied.identity || DescriptorFacts::identity(copy.get()) != copied.copyIdentity)
    return false;
  constexpr std::size_t kPart = 1 << 20;
  auto buffers = std::make_unique_for_overwrite<char[]>(2 * kPart);
  // The bytes at `offset` up to `kPart` or the end of the file.
  auto part = [&](int fd, char* into, off_t offset) -> ssize_t {
    std::size_t got = 0;
    while (got < kPart) {
      const ssize_t read = ::pread(fd, into + got, kPart - got, offset + static_cast<off_t>(got));
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return -1;
      if (read == 0) break;
      got += static_cast<std::size_t>(read);
    }
    return static_cast<ssize_t>(got);
  };
  for (off_t offset = 0;;) {
    const ssize_t mine = part(source, buffers.get(), offset);
    const ssize_t theirs = part(copy.get(), buffers.get() + kPart, offset);
    if (mine < 0 || theirs != mine ||
        std::memcmp(buffers.get(), buffers.get() + kPart, static_cast<std::size_t>(mine)) != 0)
      return false;
    if (static_cast<std::size_t>(mine) < kPart) return true;
    offset += mine;
  }
}

// The name `to` taken by an empty file made for the purpose, never replacing anything; its
// identity tells it apart from a file someone else puts there later.
std::expected<FileIdentity, int> takeName(int toDir, const char* to) {
  OwnedFD made(::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.isValid()) return Failure(errno);
  auto identity = DescriptorFacts::identity(made.get());
  if (!identity) return Failure(EIO);
  return *identity;
}

// Whether a folder renamed on the file system of `dirFD` keeps what it holds, found by renaming a
// probe folder holding one entry there: fusefat 0.1a answers a folder's rename with success and
// leaves it empty, its entries lost for good. Asked only of file systems that refuse
// RENAME_NOREPLACE (FUSE servers, where such faults live), once per mount where the kernel names
// mounts uniquely (a reused device number then never inherits an answer). On a file system that
// loses them, the probe's own entry is lost too: one cluster its check reclaims.
std::expected<bool, int> keepsRenamedFolders(int dirFD) {
  static std::mutex lock;
  static std::map<std::uint64_t, bool> known;
  struct statx mount;
  std::optional<std::uint64_t> mountKey;
  if (::statx(dirFD, "", AT_EMPTY_PATH, platform::kStatxUniqueMountID, &mount) == 0 && (mount.stx_mask & platform::kStatxUniqueMountID))
    mountKey = mount.stx_mnt_id;
  if (mountKey) {
    std::lock_guard guard(lock);
    if (auto found = known.find(*mountKey); found != known.end()) return found->second;
  }
  const std::string probe = hiddenTemporaryName();
  const std::string renamed = hiddenTemporaryName();
  if (::mkdirat(dirFD, probe.c_str(), 0700) != 0) return Failure(errno);
  auto entryIn = [&](const std::string& folder, bool make) {
    auto opened = openFolderAt(dirFD, folder.c_str());
    if (!opened) return false;
    // Listed, not looked up: the kernel keeps a renamed folder's entries it knows of in its cache,
    // whatever the server lost.
    if (!make) {
      auto names = namesIn(opened->get());
      return names && std::find(names->begin(), names->end(), "entry") != names->end();
    }
    OwnedFD made(::openat(opened->get(), "entry", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return made.isValid();
  };
  auto removeProbe = [&](const std::string& folder) {
    if (auto opened = openFolderAt(dirFD, folder.c_str())) (void)::unlinkat(opened->get(), "entry", 0);
    (void)::unlinkat(dirFD, folder.c_str(), AT_REMOVEDIR);
  };
  if (!entryIn(probe, true)) {
    const int error = errno;
    removeProbe(probe);
    return Failure(error);
  }
  if (::renameat(dirFD, probe.c_str(), dirFD, renamed.c_str()) != 0) {
    const int error = errno;
    removeProbe(probe);
    return Failure(error);
  }
  const bool kept = entryIn(renamed, false);
  removeProbe(renamed);
  if (mountKey) {
    std::lock_guard guard(lock);
    known.emplace(*mountKey, kept);
  }
  return kept;
}

// For a file system that refuses RENAME_NOREPLACE (FUSE servers of exFAT, FAT, phones and many
// shares). A folder renamed can replace an empty folder at most, so it goes by a checked rename;
// where a renamed folder would lose what it holds, it is not renamed (EXDEV: the copy road).
// A hard link cannot replace anything, so a file goes by link and unlink where links are kept.
// Elsewhere the name is taken first by an exclusive create and the file renamed over that
// placeholder while it is still the one made: only a file put there by whoever removed ours in that
// instant could be replaced, never one that was there. A crash between the two leaves the file
// where it was and an empty placeholder under the new name.
std::expected<void, int> renameWithoutTheFlag(int fromDir, const char* from, int toDir, const char* to,
                                              bool isFolder) {
  if (isFolder) {
    if (rawStatus(toDir, to, false)) return Failure(EEXIST);
    // Asked in a folder of the file system itself: a path given from the working folder names
    // its folder in the path.
    OwnedFD pathFolder;
    int probeIn = toDir != AT_FDCWD ? toDir : fromDir;
    if (probeIn == AT_FDCWD) {
      const fs::path parent = fs::path(to).parent_path();
      auto opened = openFolderAt(AT_FDCWD, parent.empty() ? "." : parent.c_str());
      if (!opened) return Failure(opened.error());
      pathFolder = std::move(*opened);
      probeIn = pathFolder.get();
    }
    auto keeps = keepsRenamedFolders(probeIn);
    if (!keeps) return Failure(keeps.error());
    if (!*keeps) return Failure(EXDEV);
    if (::renameat(fromDir, from, toDir, to) != 0) return Failure(errno);
    return {};
  }
  if (::linkat(fromDir, from, toDir, to, 0) == 0) {
    if (::unlinkat(fromDir, from, 0) != 0) {
      int error = errno;
      ::unlinkat(toDir, to, 0);
      return Failure(error);
    }
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return Failure(errno);
  auto placeholder = takeName(toDir, to);
  if (!placeholder) return Failure(placeholder.error());
  auto isPlaceholder = [&] {
    auto there = rawStatus(toDir, to, false);
    return there && FileIdentity{deviceOfStatx(*there), there->stx_ino} == *placeholder;
  };
  if (!isPlaceholder()) return Failure(EEXIST);
  if (::renameat(fromDir, from, toDir, to) != 0) {
    int error = errno;
    if (isPlaceholder()) (void)::unlinkat(toDir, to, 0);
    return Failure(error);
  }
  return {};
}

std::expected<void, int> renameNoReplace(int fromDir, const char* from, int toDir, const char* to, bool isFolder) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Failure(errno);
  return renameWithoutTheFlag(fromDir, from, toDir, to, isFolder);
}

std::string percentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A folder of ours that must be a real folder (not a link) owned by us, created 0700 when missing.
std::expected<void, int> ensureOwnFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Failure(errno);
  auto status = rawStatus(AT_FDCWD, path.c_str(), false);
  if (!status) return Failure(status.error());
  if (!S_ISDIR(status->stx_mode) || status->stx_uid != ::geteuid()) return Failure(EPERM);
  return {};
}


struct TrashPlace {
  fs::path folder;      // holds files/ and info/
  fs::path infoPrefix;  // what Path= is relative to (empty: absolute)
};

std::expected<TrashPlace, int> trashFor(const fs::path& item, std::uint64_t device) {
  fs::path home = xdgDataHome() / "Trash";
  std::error_code ignored;  // a missing data folder shows as the Trash's own failure below
  fs::create_directories(xdgDataHome(), ignored);
  if (auto ensured = ensureOwnFolder(home); !ensured) return Failure(ensured.error());
  auto homeStatus = rawStatus(AT_FDCWD, home.c_str(), false);
  if (!homeStatus) return Failure(homeStatus.error());
  if (deviceOfStatx(*homeStatus) == device) return TrashPlace{home, {}};
  // The top of the item's mount: the highest folder above it on the same device.
  fs::path top = item.parent_path();
  while (top.has_relative_path()) {
    auto above = rawStatus(AT_FDCWD, top.parent_path().c_str(), false);
    if (!above || deviceOfStatx(*above) != device) break;
    top = top.parent_path();
  }
  std::string uid = std::to_string(::geteuid());
  fs::path shared = top / ".Trash";
  auto sharedStatus = rawStatus(AT_FDCWD, shared.c_str(), false);
  if (sharedStatus && S_ISDIR(sharedStatus->stx_mode) && (sharedStatus->stx_mode & S_ISVTX)) {
    if (auto ensured = ensureOwnFolder(shared / uid); ensured) return TrashPlace{shared / uid, top};
  }
  fs::path own = top / (".Trash-" + uid);
  if (auto ensured = ensureOwnFolder(own); !ensured) return Failure(ensured.error());
  return TrashPlace{own, top};
}

// The line of an info file that names the process that wrote it: a cut trash leaves an info file
// whose item never arrived, and only this tells whether its writer may still move the item in.
// Readers of the Trash ignore lines they do not know.
constexpr std::string_view kTrashOwnerKey = "X-Sorvex-Owner=";
constexpr std::string_view kTrashInfoSuffix = ".trashinfo";
// A draft's hidden name: this prefix, its writer's mark, "." and a number of its own.
constexpr std::string_view kInfoDraftPrefix = ".sorvex-info-";

std::optional<OwnerMark> trashInfoOwner(std::string_view contents) {
  const std::string key = "\n" + std::string(kTrashOwnerKey);
  const auto at = contents.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  contents.remove_prefix(at + key.size());
  return OwnerMark::parse(contents.substr(0, contents.find('\n')));
}

// Removes the info files of `trash` that a trash cut short (a kill between the info file and the
// move of its item) left without their item: only info files of ours, by the line above, whose
// writer has ended, and only when they are still the file that was judged. Once per Trash and
// process: a process that ended since leaves its few to the next start.
void removeOrphanTrashInfo(const fs::path& trash) {
  static std::mutex lock;
  static std::set<std::string> swept;
  {
    std::lock_guard guard(lock);
    if (!swept.insert(trash.native()).second) return;
  }
  auto info = openFolderAt(AT_FDCWD, (trash / "info").c_str());
  auto files = openFolderAt(AT_FDCWD, (trash / "files").c_str());
  if (!info || !files) return;
  auto names = namesIn(info->get());
  if (!names) return;
  const uid_t self = ::geteuid();
  constexpr std::string_view kGrabPrefix = ".sorvex-swept-";
  const std::string grab = std::string(kGrabPrefix) + OwnerMark::current().text();
  for (const auto& name : *names) {
    if (name.starts_with(kGrabPrefix)) {
      // One a sweep took aside and was killed before removing.
      auto sweeper = OwnerMark::parse(std::string_view(name).substr(kGrabPrefix.size()));
      if (sweeper && sweeper->liveness() == OwnerMark::Liveness::dead) (void)::unlinkat(info->get(), name.c_str(), 0);
      continue;
    }
    if (name.starts_with(kInfoDraftPrefix)) {
      // A draft whose trash was killed before it took its name.
      std::string_view mark = std::string_view(name).substr(kInfoDraftPrefix.size());
      auto writer = OwnerMark::parse(mark.substr(0, mark.rfind('.')));
      if (writer && writer->liveness() == OwnerMark::Liveness::dead) (void)::unlinkat(info->get(), name.c_str(), 0);
      continue;
    }
    if (!name.ends_with(kTrashInfoSuffix) || name.size() == kTrashInfoSuffix.size()) continue;
    const std::string item = name.substr(0, name.size() - kTrashInfoSuffix.size());
    if (auto there = rawStatus(files->get(), item.c_str(), false); there || there.error() != ENOENT) continue;
    OwnedFD file(::openat(info->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != self ||
        opened.st_size > 65536)
      continue;
    std::string contents(static_cast<std::size_t>(opened.st_size), '\0');
    if (::pread(file.get(), contents.data(), contents.size(), 0) != opened.st_size) continue;
    auto owner = trashInfoOwner(contents);
    if (!owner || owner->liveness() != OwnerMark::Liveness::dead) continue;
    // Taken aside by name first, then judged by identity: a new info file that took the name in
    // the meantime goes back.
    if (::renameat2(info->get(), name.c_str(), info->get(), grab.c_str(), RENAME_NOREPLACE) != 0) continue;
    struct stat taken;
    if (::fstatat(info->get(), grab.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 && taken.st_ino == opened.st_ino &&
        taken.st_dev == opened.st_dev) {
      (void)::unlinkat(info->get(), grab.c_str(), 0);
    } else {
      (void)::renameat2(info->get(), grab.c_str(), info->get(), name.c_str(), RENAME_NOREPLACE);
    }
  }
}

// An info file is written whole before it takes its name, so that a trash killed at any point
// leaves none half-written: an empty one would name no item and no writer, and hold its name for
// good. It is unnamed where the file system makes unnamed files (it ends with the process), else
// under a hidden name carrying its writer's mark, which the sweep removes once that writer ended.
struct InfoDraft {
  OwnedFD file;
  std::string hidden;  // empty for an unnamed draft
};

std::expected<void, int> writeWhole(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t put = ::write(fd, contents.data(), contents.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Failure(errno);
    if (put == 0) return Failure(EIO);
    contents.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

void discardInfoDraft(int infoFD, InfoDraft& draft) {
  if (!draft.hidden.empty()) (void)::unlinkat(infoFD, draft.hidden.c_str(), 0);
  draft.hidden.clear();
  draft.file.reset();
}

std::expected<InfoDraft, int> draftInfo(int infoFD, std::string_view contents) {
  InfoDraft draft;
  draft.file = OwnedFD(::openat(infoFD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!draft.file.isValid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Failure(errno);
    // The mark is this process's alone; the number tells its threads' drafts apart.
    static std::atomic<std::uint64_t> drafts{0};
    draft.hidden = std::string(kInfoDraftPrefix) + OwnerMark::current().text() + "." + std::to_string(++drafts);
    draft.file = OwnedFD(
        ::openat(infoFD, draft.hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!draft.file.isValid()) return Failure(errno);
  }
  if (auto written = writeWhole(draft.file.get(), contents); !written) {
    discardInfoDraft(infoFD, draft);
    return Failure(written.error());
  }
  return draft;
}

// Gives the draft (holding `contents`) `name` without replacing anything (EEXIST when taken). A
// hidden draft that a file system without hard links could only rename is used up: `draft` is
// then empty.
std::expected<void, int> publishInfoDraft(int infoFD, InfoDraft& draft, const std::string& name,
                                          std::string_view contents) {
  if (draft.hidden.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(draft.file.get());
    if (::linkat(AT_FDCWD, self.c_str(), infoFD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return Failure(errno);
    return {};
  }
  if (::linkat(infoFD, draft.hidden.c_str(), infoFD, name.c_str(), 0) == 0) return {};
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Failure(errno);
  if (::renameat2(infoFD, draft.hidden.c_str(), infoFD, name.c_str(), RENAME_NOREPLACE) == 0) {
    draft.hidden.clear();
    draft.file.reset();
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return Failure(errno);
  // Neither hard links nor a rename that refuses to replace (many FUSE mounts): the name is taken
  // first and written after, the one way such a file system offers.
  OwnedFD named(::openat(infoFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!named.isValid()) return Failure(errno);
  if (auto written = writeWhole(named.get(), contents); !written) {
    ::unlinkat(infoFD, name.c_str(), 0);
    return Failure(written.error());
  }
  return {};
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

bool ItemStatus::isRegular() const { return S_ISREG(status.mode); }

CopiedObject ItemStatus::madeObject() const {
  CopiedObject object;
  object.identity = identity();
  object.isFolder = isDirectory();
  if (!object.isFolder) {
    object.size = status.size;
    object.changed = modifiedTime;
    object.byModification = true;
  }
  return object;
}

fs::path ItemLocation::path() const {
  fs::path where = folder ? folder->resolved() : fs::path();
  return name == "." ? where : where / name;
}

// --- By path: the item's folder is opened like a walk's root, then the calls on places do the work.

std::expected<Place, int> FileManager::place(const fs::path& path) {
  if (refusesPath(path)) return Failure(EINVAL);
  fs::path item = path;
  while (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  if (!item.has_relative_path()) {
    auto root = openFolder(item);  // "/" itself: the folder as "." inside itself
    if (!root) return Failure(root.error());
    return Place{std::move(*root), "."};
  }
  fs::path parent = item.parent_path();
  auto folder = openFolder(parent.empty() ? fs::path(".") : parent);
  if (!folder) return Failure(folder.error());
  return Place{std::move(*folder), item.filename().native()};
}

namespace {

// A call on the place of `path`, or the failure to open its folder.
template <class Call>
auto atPlace(FileManager& manager, const fs::path& path, const Call& call) {
  auto item = manager.place(path);
  using Result = decltype(call(*item));
  if (!item) return Result(Failure(item.error()));
  return call(*item);
}

template <class Call>
auto atPlaces(FileManager& manager, const fs::path& first, const fs::path& second, const Call& call) {
  return atPlace(manager, first, [&](const Place& a) {
    return atPlace(manager, second, [&](const Place& b) { return call(a, b); });
  });
}

}  // namespace

std::expected<ItemStatus, int> FileManager::status(const fs::path& path) {
  return atPlace(*this, path, [this](const Place& item) { return status(item); });
}

std::expected<ItemStatus, int> FileManager::statusFollowingLinks(const fs::path& path) {
  return atPlace(*this, path, [this](const Place& item) { return statusFollowingLinks(item); });
}

std::expected<std::vector<std::string>, int> FileManager::contents(const fs::path& folder) {
  return atPlace(*this, folder, [this](const Place& item) -> std::expected<std::vector<std::string>, int> {
    auto opened = openFolder(item);
    if (!opened) return Failure(opened.error());
    return contents(*opened);
  });
}

std::expected<void, int> FileManager::createDirectory(const fs::path& path) {
  return atPlace(*this, path, [this](const Place& item) { return createDirectory(item); });
}

std::expected<void, int> FileManager::moveItem(const fs::path& from, const fs::path& to) {
  return atPlaces(*this, from, to, [this](const Place& a, const Place& b) { return moveItem(a, b); });
}

std::expected<void, int> FileManager::exchangeItems(const fs::path& a, const fs::path& b) {
  return atPlaces(*this, a, b, [this](const Place& first, const Place& second) { return exchangeItems(first, second); });
}

std::expected<void, int> FileManager::replaceItem(const fs::path& from, const fs::path& to) {
  return atPlaces(*this, from, to, [this](const Place& a, const Place& b) { return replaceItem(a, b); });
}

std::expected<void, int> FileManager::removeItem(const fs::path& path) {
  return atPlace(*this, path, [this](const Place& item) { return removeItem(item); });
}

std::expected<CopiedObject, int> FileManager::copyItem(const fs::path& from, const fs::path& to,
                                                      const ChunkCallback& chunk) {
  return atPlaces(*this, from, to, [&](const Place& a, const Place& b) { return copyItem(a, b, chunk, false, false); });
}

std::expected<void, int> FileManager::copyMetadata(const fs::path& from, const fs::path& to) {
  return atPlaces(*this, from, to, [this](const Place& a, const Place& b) { return copyMetadata(a, b, std::nullopt); });
}

std::expected<fs::path, int> FileManager::trashItem(const fs::path& path) {
  if (refusesPath(path) || !path.is_absolute()) return Failure(EINVAL);
  return atPlace(*this, path, [&](const Place& item) -> std::expected<fs::path, int> {
    // "item/" names a folder: a file of that name is not what was meant.
    if (!path.has_filename()) {
      auto found = status(item);
      if (!found) return Failure(found.error());
      if (!found->isDirectory()) return Failure(ENOTDIR);
    }
    return trashItem(item);
  });
}

std::expected<std::optional<fs::path>, int> FileManager::trashCopied(const fs::path& path,
                                                                     const CopiedObject& copied) {
  if (refusesPath(path) || !path.is_absolute()) return Failure(EINVAL);
  return atPlace(*this, path, [&](const Place& item) { return trashCopied(item, copied); });
}

std::expected<RegularFile, int> FileManager::openForReading(const fs::path& path) {
  return atPlace(*this, path, [this](const Place& item) { return openForReading(item); });
}

// --- The system's calls, each relative to an open folder.

FileManager& SystemFileManager::shared() {
  static SystemFileManager manager;
  return manager;
}

std::expected<OpenFolder, int> SystemFileManager::openFolder(const fs::path& path) {
  if (refusesPath(path)) return Failure(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(errno);
  return OpenFolder(fd, path);
}

std::expected<OpenFolder, int> LinkFreeFileManager::openFolder(const fs::path& path) {
  if (refusesPath(path) || !path.is_absolute()) return Failure(EINVAL);
  int fd = DescriptorFacts::openWithoutLinks(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, judged_);
  if (fd < 0) return Failure(errno);
  return OpenFolder(fd, path, judged_);
}

std::expected<OpenFolder, int> LinkFreeFileManager::openFolder(const Place& place) {
  auto folder = inner().openFolder(place);
  if (!folder) return folder;
  // Judged by the folder it opened: on another mount, it was mounted there after the judgement
  // unless the act judged and pins it as it is.
  if (DescriptorFacts::mountID(folder->descriptor()) == DescriptorFacts::mountID(place.folder.descriptor())) {
    return folder;
  }
  if (!judged_.pins(folder->descriptor())) return Failure(EXDEV);
  return folder;
}

std::expected<OpenFolder, int> SystemFileManager::openFolder(const Place& place) {
  auto fd = openFolderAt(place.folder.descriptor(), place.name.c_str());
  if (!fd) return Failure(fd.error());
  return OpenFolder(fd->release(), place.folder, place.name);
}

std::expected<ItemStatus, int> SystemFileManager::status(const Place& place) {
  auto sx = rawStatus(place.folder.descriptor(), place.name.c_str(), false);
  if (!sx) return Failure(sx.error());
  return itemStatusFrom(*sx);
}

std::expected<ItemStatus, int> SystemFileManager::statusFollowingLinks(const Place& place) {
  auto sx = rawStatus(place.folder.descriptor(), place.name.c_str(), true);
  if (!sx) return Failure(sx.error());
  return itemStatusFrom(*sx);
}

std::expected<std::vector<std::string>, int> SystemFileManager::contents(const OpenFolder& folder) {
  return namesIn(folder.descriptor());
}

std::expected<void, int> SystemFileManager::createDirectory(const Place& place) {
  if (::mkdirat(place.folder.descriptor(), place.name.c_str(), 0777) != 0) return Failure(errno);
  return {};
}

std::expected<void, int> SystemFileManager::moveItem(const Place& from, const Place& to) {
  const int fromDir = from.folder.descriptor();
  const int toDir = to.folder.descriptor();
  if (::renameat2(fromDir, from.name.c_str(), toDir, to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Failure(errno);
  // Only the fallback asks what the item is: a batch of renames pays no status call per item.
  auto status = rawStatus(fromDir, from.name.c_str(), false);
  if (!status) return Failure(status.error());
  return renameWithoutTheFlag(fromDir, from.name.c_str(), toDir, to.name.c_str(), S_ISDIR(status->stx_mode));
}

std::expected<void, int> SystemFileManager::exchangeItems(const Place& a, const Place& b) {
  if (::renameat2(a.folder.descriptor(), a.name.c_str(), b.folder.descriptor(), b.name.c_str(), RENAME_EXCHANGE) != 0)
    return Failure(errno);
  return {};
}

std::expected<void, int> SystemFileManager::replaceItem(const Place& from, const Place& to) {
  auto target = rawStatus(to.folder.descriptor(), to.name.c_str(), false);
  if (target && S_ISDIR(target->stx_mode)) return Failure(EISDIR);
  if (::renameat(from.folder.descriptor(), from.name.c_str(), to.folder.descriptor(), to.name.c_str()) != 0)
    return Failure(errno);
  return {};
}

std::expected<void, int> SystemFileManager::removeItem(const Place& place) {
  if (place.name == "." || place.name == "..") return Failure(EINVAL);
  return removeAt(place.folder.descriptor(), place.name.c_str());
}

std::expected<CopiedRemoval, int> SystemFileManager::removeCopied(const Place& place, const CopiedObject& copied) {
  if (place.name == "." || place.name == "..") return Failure(EINVAL);
  const int folder = place.folder.descriptor();
  // Judged on what the name holds now, kept open so that its change time after the removal is
  // that object's.
  OwnedFD held(::openat(folder, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.isValid()) return Failure(errno);
  struct stat now;
  if (::fstat(held.get(), &now) != 0) return Failure(errno);
  if (!copied.matches(now)) return CopiedRemoval{};
  LeasedFile file = leaseForJudgement(folder, place.name.c_str(), now);
  if (file.inUse) return CopiedRemoval{};
  // The change time alone proves nothing within one tick of a coarse clock.
  if (copied.watch && copied.watch->changed()) return CopiedRemoval{};
  if (copied.proof == SourceProof::content && !copied.isFolder && !holdsCopy(file.reader.get(), copied))
    return CopiedRemoval{};
  if (!file.undisturbed()) return CopiedRemoval{};
  if (::unlinkat(folder, place.name.c_str(), copied.isFolder ? AT_REMOVEDIR : 0) != 0)
    return Failure(errno == EEXIST ? ENOTEMPTY : errno);
  CopiedRemoval removal{true, std::nullopt};
  struct stat after;
  if (!copied.isFolder && now.st_nlink > 1 && ::fstat(held.get(), &after) == 0) {
    removal.relinked = std::pair(CopiedObject::of(now).changed, CopiedObject::of(after).changed);
    if (copied.watch) copied.watch->forgetOwnUnlink();
  }
  return removal;
}

std::expected<void, int> SystemFileManager::flush(const OpenFolder& folder) {
  if (::syncfs(folder.descriptor()) != 0) return Failure(errno);
  return {};
}

namespace {

// Moves the item to the Trash; with `copied`, only while the name holds that object: judged on a
// descriptor of it, and again on what the move took, which goes back when another object took the
// name in between. None when it stays.
std::expected<std::optional<fs::path>, int> trashPlace(FileManager& manager, const Place& place,
                                                      const CopiedObject* copied) {
  if (place.name == "." || place.name == "..") return Failure(EINVAL);
  const int folder = place.folder.descriptor();
  std::uint64_t device = 0;
  bool isFolder = false;
  struct stat judged {};
  // A copy's record judges it whole (what a folder holds included); without one, the object
  // alone, which for a folder says nothing of what it holds: it stays.
  auto stillMade = [&](const Place& item) -> std::expected<bool, int> {
    if (!copied->record) return true;
    return isStillMade(manager, item, *copied);
  };
  // A copy the user is writing to stays where it is: judged and moved under a read lease.
  LeasedFile leased;
  if (copied) {
    OwnedFD held(::openat(folder, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.isValid()) return Failure(errno);
    if (::fstat(held.get(), &judged) != 0) return Failure(errno);
    if (copied->isFolder && !copied->record) return std::nullopt;
    if (copied->record ? CopiedObject::of(judged).identity != copied->identity : !copied->matches(judged))
      return std::nullopt;
    leased = leaseForJudgement(folder, place.name.c_str(), judged);
    if (leased.inUse) return std::nullopt;
    auto still = stillMade(place);
    if (!still) return Failure(still.error());
    if (!*still) return std::nullopt;
    device = judged.st_dev;
    isFolder = S_ISDIR(judged.st_mode);
  } else {
    auto item = rawStatus(folder, place.name.c_str(), false);
    if (!item) return Failure(item.error());
    device = deviceOfStatx(*item);
    isFolder = S_ISDIR(item->stx_mode);
  }
  const fs::path path = place.path();
  auto trash = trashFor(path, device);
  if (!trash) return Failure(trash.error());
  fs::path files = trash->folder / "files";
  fs::path info = trash->folder / "info";
  for (const auto& each : {files, info}) {
    if (auto ensured = ensureOwnFolder(each); !ensured) return Failure(ensured.error());
  }
  removeOrphanTrashInfo(trash->folder);
  fs::path recorded = trash->infoPrefix.empty() ? path : path.lexically_relative(trash->infoPrefix);
  std::string contents = "[Trash Info]\nPath=" + percentEncoded(recorded.native()) +
                         "\nDeletionDate=" + deletionDate() + "\n" + std::string(kTrashOwnerKey) +
                         OwnerMark::current().text() + "\n";
  auto infoFolder = openFolderAt(AT_FDCWD, info.c_str());
  if (!infoFolder) return Failure(infoFolder.error());
  const int infoFD = infoFolder->get();
  std::optional<InfoDraft> draft;
  struct DraftGuard {
    int folder;
    std::optional<InfoDraft>& draft;
    ~DraftGuard() {
      if (draft) discardInfoDraft(folder, *draft);
    }
  } guard{infoFD, draft};
  const std::string& name = place.name;
  for (unsigned long n = 1;; ++n) {
    std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const std::string infoName = candidate + std::string(kTrashInfoSuffix);
    if (!draft || !draft->file.isValid()) {
      auto drafted = draftInfo(infoFD, contents);
      if (!drafted) return Failure(drafted.error());
      draft = std::move(*drafted);
    }
    // The info file reserves the name; only then does the item move.
    if (auto published = publishInfoDraft(infoFD, *draft, infoName, contents); !published) {
      if (published.error() == EEXIST) continue;
      return Failure(published.error());
    }
    const fs::path trashed = files / candidate;
    if (!leased.undisturbed()) {
      ::unlinkat(infoFD, infoName.c_str(), 0);
      return std::nullopt;
    }
    auto moved = renameNoReplace(folder, name.c_str(), AT_FDCWD, trashed.c_str(), isFolder);
    if (!moved) {
      ::unlinkat(infoFD, infoName.c_str(), 0);
      if (moved.error() != EEXIST) return Failure(moved.error());
      continue;
    }
    if (!copied) return trashed;
    struct stat taken;
    bool itself = ::fstatat(AT_FDCWD, trashed.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
                  taken.st_dev == judged.st_dev && taken.st_ino == judged.st_ino;
    if (itself && copied->record) {
      // Judged again where no one looks for it: a change made while it moved is not lost unseen.
      auto trashFiles = manager.openFolder(files);
      itself = trashFiles && stillMade(Place{*trashFiles, candidate}).value_or(false);
    }
    if (itself) return trashed;
    // Another object took the name between the judgement and the move, or the copy changed in
    // between: it goes back. Should the name be taken again meanwhile, it stays in the Trash with
    // its info file, and the call fails.
    auto back = renameNoReplace(AT_FDCWD, trashed.c_str(), folder, name.c_str(), S_ISDIR(taken.st_mode));
    if (!back) return Failure(back.error());
    ::unlinkat(infoFD, infoName.c_str(), 0);
    return std::nullopt;
  }
}

}  // namespace

std::expected<fs::path, int> SystemFileManager::trashItem(const Place& place) {
  auto trashed = trashPlace(*this, place, nullptr);
  if (!trashed) return Failure(trashed.error());
  return **trashed;
}

std::expected<std::optional<fs::path>, int> SystemFileManager::trashCopied(const Place& place,
                                                                           const CopiedObject& copied) {
  return trashPlace(*this, place, &copied);
}

// Whether items made in the folder inherit an ACL from its default ACL: asked once per open folder.
bool SystemFileManager::inheritsACL(const OpenFolder& folder) {
  auto& known = folder.shared_->defaultACL;
  std::int8_t answer = known.load(std::memory_order_relaxed);
  if (answer < 0) {
    answer = ::fgetxattr(folder.descriptor(), kDefaultACL, nullptr, 0) >= 0 ? 1 : 0;
    known.store(answer, std::memory_order_relaxed);
  }
  return answer == 1;
}

std::expected<CopiedObject, int> SystemFileManager::copyItem(const Place& from, const Place& to,
                                                             const ChunkCallback& chunk, bool regularFile,
                                                             bool sourceGoes) {
  const int toDir = to.folder.descriptor();
  if (!regularFile) {
    auto item = reachedItem(from);
    if (!item) return Failure(item.error());
    const MoveWatch itemMoves = *item ? watchByName(from, (*item)->get()) : MoveWatch();
    auto source = itemStatus(from, *item);
    if (!source) return Failure(source.error());
    const mode_t mode = source->stx_mode;
    if (S_ISDIR(mode)) return Failure(EISDIR);
    // A link or special file is never opened: what was copied is what its name held just now.
    CopiedObject copied;
    copied.identity = {deviceOfStatx(*source), source->stx_ino};
    copied.size = static_cast<std::int64_t>(source->stx_size);
    copied.changed = {source->stx_ctime.tv_sec, source->stx_ctime.tv_nsec};
    if (S_ISLNK(mode)) {
      auto target = *item ? readLink((*item)->get(), "") : linkTarget(from);
      if (!target) return Failure(target.error());
      if (!stoodAfterRead(from, *item ? (*item)->get() : -1, itemMoves)) return Failure(ESTALE);
      if (::symlinkat(target->c_str(), toDir, to.name.c_str()) != 0) return Failure(errno);
      return copied;
    }
    if (!S_ISREG(mode)) {
      // Opening a FIFO could block for good; special files are made anew.
      if (!stoodAfterRead(from, *item ? (*item)->get() : -1, itemMoves)) return Failure(ESTALE);
      dev_t device = makedev(source->stx_rdev_major, source->stx_rdev_minor);
      int made = S_ISFIFO(mode) ? ::mkfifoat(toDir, to.name.c_str(), mode & 07777)
                                : ::mknodat(toDir, to.name.c_str(), mode, device);
      if (made != 0) return Failure(errno);
      if (auto carried = copyMetadata(from, to, itemStatusFrom(*source)); !carried) return Failure(carried.error());
      return copied;
    }
  }
  int input = openForData(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (input < 0) return Failure(errno);
  OwnedFD in(input);
  struct stat opened;
  if (::fstat(in.get(), &opened) != 0) return Failure(errno);
  if (!S_ISREG(opened.st_mode)) return Failure(EINVAL);
  ::fcntl(in.get(), F_SETFL, 0);  // none of the status flags is wanted once it is known to be a file
  // For an act that judged what it reaches: what is read of the file is kept only if the file, its
  // folder and every folder above it stood where the act pinned them all the while it was read (a
  // folder moved into another place and back meanwhile included); the folder is watched since it
  // was opened, before the file was.
  const MoveWatch readWatch = watchByName(from, in.get());
  // Taken before the data is read: a write after it is seen, one before it is in the copy.
  SourceWatch::Taken watched;
  if (sourceGoes) {
    // An open folder holds its mount, so its device names one file system while it is open.
    auto& known = from.folder.shared_->watchedOn;
    const auto device = static_cast<std::uint64_t>(opened.st_dev);
    watched = SourceWatch::on(in.get(), opened, known.load(std::memory_order_relaxed) == device);
    if (watched.proof == SourceProof::watched) known.store(device, std::memory_order_relaxed);
  }

  // Written unseen: an unnamed file, else a hidden name beside the target.
  std::string hidden;
  OwnedFD out(::openat(toDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.isValid()) {
    UnsettledFolders::note(to.folder.path());
    for (int attempt = 0; attempt < 16 && !out.isValid(); ++attempt) {
      hidden = hiddenTemporaryName();
      out = OwnedFD(::openat(toDir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.isValid() && errno != EEXIST) return Failure(errno);
    }
    if (!out.isValid()) return Failure(EEXIST);
  }
  auto finish = [&]() -> std::expected<void, int> {
    // The same two file systems give the same answer for every file of a folder: asked once.
    auto& refused = to.folder.shared_->cloneRefusedFrom;
    const auto sourceDevice = static_cast<std::uint64_t>(opened.st_dev);
    bool cloneRefused = false;
    auto copied = copyData(in.get(), out.get(), opened, refused.load(std::memory_order_relaxed) != sourceDevice, cloneRefused, chunk);
    if (cloneRefused) refused.store(sourceDevice, std::memory_order_relaxed);
    if (!copied) return copied;
    const CarriedStatus source{opened.st_uid, opened.st_gid, opened.st_mode, {opened.st_atim, opened.st_mtim}};
    auto metadata = readMetadata(MetadataHandle(in.get()), source);
    if (!metadata) return Failure(metadata.error());
    if (!stoodAfterRead(from, in.get(), readWatch)) return Failure(ESTALE);
    if (auto carried = applyMetadata(MetadataHandle(out.get()), *metadata, inheritsACL(to.folder)); !carried)
      return carried;
    if (hidden.empty()) {
      std::string self = "/proc/self/fd/" + std::to_string(out.get());
      if (::linkat(AT_FDCWD, self.c_str(), toDir, to.name.c_str(), AT_SYMLINK_FOLLOW) != 0) return Failure(errno);
      return {};
    }
    return renameNoReplace(toDir, hidden.c_str(), toDir, to.name.c_str(), false);
  };
  auto result = finish();
  if (!result && !hidden.empty()) ::unlinkat(toDir, hidden.c_str(), 0);
  if (!result) return Failure(result.error());
  CopiedObject copied = CopiedObject::of(opened);
  if (sourceGoes) {
    copied.proof = watched.proof;
    copied.watch = std::move(watched.watch);
  }
  return copied;
}

std::expected<void, int> SystemFileManager::copyMetadata(const Place& from, const Place& to,
                                                         const std::optional<ItemStatus>& before) {
  auto item = reachedItem(from);
  if (!item) return Failure(item.error());
  const MoveWatch itemMoves = *item ? watchByName(from, (*item)->get()) : MoveWatch();
  std::optional<ItemStatus> read;
  if (!before) {
    auto sx = itemStatus(from, *item);
    if (!sx) return Failure(sx.error());
    read = itemStatusFrom(*sx);
  }
  const ItemStatus& status = before ? *before : *read;
  const CarriedStatus source{status.status.uid, status.gid, status.status.mode,
                             {timespecOf(status.accessed), timespecOf(status.status.modified)}};
  const MetadataHandle original = *item ? MetadataHandle::ofPathDescriptor((*item)->get())
                                        : MetadataHandle(from.folder.descriptor(), from.name.c_str());
  auto metadata = readMetadata(original, source);
  if (!metadata) return Failure(metadata.error());
  if (!stoodAfterRead(from, *item ? (*item)->get() : -1, itemMoves)) return Failure(ESTALE);
  // A folder takes its metadata by descriptor; one that cannot be opened still takes it by name.
  // A link swapped in at the target is refused (EOPNOTSUPP), never followed.
  std::expected<OwnedFD, int> target = Failure(ENOTDIR);
  if (S_ISDIR(source.mode)) target = openFolderAt(to.folder.descriptor(), to.name.c_str());
  if (target) return applyMetadata(MetadataHandle(target->get()), *metadata, inheritsACL(to.folder));
  return applyMetadata(MetadataHandle(to.folder.descriptor(), to.name.c_str()), *metadata, inheritsACL(to.folder));
}

std::expected<RegularFile, int> SystemFileManager::openForReading(const Place& place) {
  if (place.folder.judged().judges()) {
    return RegularFile::openJudged(place.folder.descriptor(), place.name.c_str(), place.folder.judged());
  }
  return RegularFile::openAt(place.folder.descriptor(), place.name.c_str(), false);
}

std::expected<std::string, int> SystemFileManager::linkTarget(const Place& place) {
  auto item = reachedItem(place);
  if (!item) return Failure(item.error());
  return *item ? readLink((*item)->get(), "") : readLink(place.folder.descriptor(), place.name.c_str());
}

}  // namespace sorvex
