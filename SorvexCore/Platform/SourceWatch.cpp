#include "SorvexCore/Platform/SourceWatch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "SorvexCore/Platform/InotifyRegistry.h"

namespace sorvex {

namespace {

// What counts as a change. A move of the file to another name does not: the removal judges what
// the source's name holds then.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF;

// File systems whose every writer is a process of this kernel, so a watch sees each write: disks
// in kernel drivers (their clocks may be as coarse as FAT's 2 s: the watch does not read them) and
// memory. Not here, so compared by content: NFS, SMB, 9p, Ceph, AFS and other network or cluster
// file systems, and FUSE servers without a block device (sshfs, phones, virtiofs), whose files may
// change where no local write is seen.
bool allWritersLocal(const struct statfs& fs, const struct stat& file) {
  constexpr std::array<unsigned long, 19> kLocal = {
      EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,      RAMFS_MAGIC,
      F2FS_SUPER_MAGIC,  MSDOS_SUPER_MAGIC, 0x2011BAB0 /* exfat */, 0x7366746e /* ntfs3 */,
      0x482b /* hfsplus */, 0x3153464a /* jfs */, 0xca451a4e /* bcachefs */, NILFS_SUPER_MAGIC,
      REISERFS_SUPER_MAGIC, UDF_SUPER_MAGIC, ISOFS_SUPER_MAGIC, SQUASHFS_MAGIC, OVERLAYFS_SUPER_MAGIC,
      0x2fc12fc1 /* zfs */};
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end()) return true;
  // A FUSE server on a block device (fuseblk: exFAT, NTFS-3G) keeps the device's number; its
  // writers reach it through this kernel. Other FUSE mounts get an anonymous number (major 0).
  return type == FUSE_SUPER_MAGIC && major(file.st_dev) != 0;
}

using SourceRegistry = InotifyRegistry<SourceWatch::State>;

SourceRegistry& sourceRegistry() { return SourceRegistry::shared(); }

}  // namespace

struct SourceWatch::State : std::enable_shared_from_this<State> {
  SourceRegistry* registry = nullptr;  // the one that made it
  int watch = -1;
  bool live = true;  // the kernel still holds the watch
  std::uint32_t seen = 0;

  ~State() {
    if (registry) registry->remove(*this);
  }
};

namespace {

// Reads every event queued, with the registry's lock held.
void drainSources(SourceRegistry& shared) {
  shared.drain([](SourceWatch::State& state) { state.seen |= kChanges; },
               [&](auto found, std::uint32_t mask) {
                 SourceWatch::State* held = found->second;
                 held->seen |= mask & kChanges;
                 if (mask & IN_IGNORED) {
                   // Deleted or unmounted: nothing will be seen any more, so it counts as changed.
                   held->seen |= IN_DELETE_SELF;
                   held->live = false;
                   shared.byWatch.erase(found);
                 }
               });
}

}  // namespace

namespace {
thread_local SourceWatch::RoomMaker* roomMaker = nullptr;
}  // namespace

SourceWatch::RoomMaker::RoomMaker(std::function<void()> makeRoom)
    : makeRoom_(std::move(makeRoom)), outer_(roomMaker) {
  roomMaker = this;
}

SourceWatch::RoomMaker::~RoomMaker() { roomMaker = outer_; }

// None is asked again while it makes room: what it lets go of takes no watch.
void SourceWatch::RoomMaker::makeRoom() {
  RoomMaker* asked = roomMaker;
  if (!asked) return;
  roomMaker = nullptr;
  asked->makeRoom_();
  roomMaker = asked;
}

SourceWatch::Taken SourceWatch::on(int fd, const struct stat& file, bool knownLocal) {
  if (!knownLocal) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || !allWritersLocal(fs, file)) return {};
  }
  SourceRegistry& shared = sourceRegistry();
  if (shared.fd < 0) return {};
  // The descriptor's own link leads to the very file open, whatever its name holds now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::unique_lock guard(shared.lock);
  std::shared_ptr<State> state = shared.watch(self, kChanges);
  if (!state && errno == ENOSPC && roomMaker) {
    // What is let go of takes the lock to give its watch back.
    guard.unlock();
    RoomMaker::makeRoom();
    guard.lock();
    state = shared.watch(self, kChanges);
  }
  if (!state) return {};  // the watch limit: its content is compared instead
  return {SourceProof::watched, std::make_shared<SourceWatch>(std::move(state))};
}

bool SourceWatch::changed() {
  SourceRegistry& shared = sourceRegistry();
  std::lock_guard guard(shared.lock);
  drainSources(shared);
  if ((state_->seen & kChanges) == 0) return false;
  // Judged for good: later events of a busy writer need not fill the queue.
  if (state_->live) {
    (void)::inotify_rm_watch(shared.fd, state_->watch);
    shared.byWatch.erase(state_->watch);
    state_->live = false;
  }
  return true;
}

void SourceWatch::forgetOwnUnlink() {
  SourceRegistry& shared = sourceRegistry();
  std::lock_guard guard(shared.lock);
  drainSources(shared);
  state_->seen &= ~std::uint32_t{IN_ATTRIB};
}

}  // namespace sorvex
