#include "SorvexCore/Platform/MoveWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/MountEvents.h"

#include "SorvexCore/Platform/InotifyRegistry.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

namespace {

constexpr std::uint32_t kMoves = IN_MOVE_SELF | IN_DELETE_SELF;
// A file's link count, for a file alone: on a folder the event tells of its entries too.
constexpr std::uint32_t kFileMoves = kMoves | IN_ATTRIB;

using MoveRegistry = InotifyRegistry<MoveWatch::Watched>;

MoveRegistry& moveRegistry() { return MoveRegistry::shared(); }

}  // namespace

// One object: watched by the kernel (`watch`), or, where it cannot be, held open with its change
// time as first seen; or the mount table, open (`held`) since the watch was taken.
struct MoveWatch::Watched : std::enable_shared_from_this<Watched> {
  MoveRegistry* registry = nullptr;  // the one that made it, for a watch the kernel gave
  int watch = -1;
  bool live = false;  // the kernel still holds the watch
  bool moved = false;
  OwnedFD held;
  // For the mounts: a mark taken with the watch, and the mounts (unique ids) the objects watched
  // were reached through, the ones ".." crosses into too.
  std::optional<MountEvents::Mark> mountMark;
  std::vector<std::uint64_t> mounts;
  struct timespec changed {};

  ~Watched() {
    if (registry) registry->remove(*this);
  }
};

namespace {

// Reads every event queued, with the registry's lock held. A watcher that has seen a move is taken
// out, so that a watch taken later of the same object starts afresh.
void drainMoves(MoveRegistry& shared) {
  bool lost = false;
  shared.drain([&](MoveWatch::Watched& watched) {
                 watched.moved = true;
                 if (watched.live) (void)::inotify_rm_watch(shared.fd, watched.watch);
                 watched.live = false;
                 lost = true;
               },
               [&](auto found, std::uint32_t mask) {
                 MoveWatch::Watched* watched = found->second;
                 if (mask & (kFileMoves | IN_IGNORED | IN_UNMOUNT)) watched->moved = true;
                 // Seen for good: later holders of the object take a watch of their own.
                 if (watched->live) (void)::inotify_rm_watch(shared.fd, watched->watch);
                 watched->live = false;
                 shared.byWatch.erase(found);
               });
  if (lost) std::erase_if(shared.byWatch, [](const auto& entry) { return !entry.second->live; });
}

// What stands for an object that could not be looked at: a move, as nothing tells otherwise.
std::shared_ptr<MoveWatch::Watched> lost() {
  auto watched = std::make_shared<MoveWatch::Watched>();
  watched->moved = true;
  return watched;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The mounts the watched objects lie on, and the mounts above those, watched from now.
std::shared_ptr<MoveWatch::Watched> mountMark() {
  auto watched = std::make_shared<MoveWatch::Watched>();
  watched->mountMark = MountEvents::mark();
  return watched;
}

}  // namespace

void MoveWatch::add(int fd) {
  // A mount moved away and back renames nothing: its id tells it.
  if (auto mount = DescriptorFacts::mountID(fd)) {
    watched_.front()->mounts.push_back(*mount);
  } else {
    watched_.push_back(lost());
  }
  MoveRegistry& shared = moveRegistry();
  if (shared.fd >= 0) {
    // The descriptor's own link leads to the very object open, whatever its names hold now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    struct stat status;
    const std::uint32_t mask = ::fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode) ? kFileMoves : kMoves;
    std::lock_guard guard(shared.lock);
    // Moves queued before now are told to the watches already held, not to this one, which may
    // share their watcher.
    drainMoves(shared);
    if (std::shared_ptr<Watched> watched = shared.watch(self, mask)) {
      watched_.push_back(std::move(watched));
      return;
    }
  }
  auto watched = std::make_shared<Watched>();
  struct stat status;
  watched->held = OwnedFD(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!watched->held || ::fstat(watched->held.get(), &status) != 0) {
    watched->moved = true;
  } else {
    watched->changed = status.st_ctim;
  }
  watched_.push_back(std::move(watched));
}

MoveWatch MoveWatch::of(int fd) {
  MoveWatch made;
  made.watched_.push_back(mountMark());
  made.add(fd);
  return made;
}

MoveWatch MoveWatch::above(int folderFD) {
  MoveWatch made;
  made.watched_.push_back(mountMark());
  made.add(folderFD);
  OwnedFD at;
  int current = folderFD;
  struct stat here;
  if (::fstat(current, &here) != 0) {
    made.watched_.push_back(lost());
    return made;
  }
  for (;;) {
    OwnedFD up(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up || ::fstat(up.get(), &above) != 0) {
      made.watched_.push_back(lost());
      return made;
    }
    // The root is its own parent.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return made;
    made.add(up.get());
    at = std::move(up);
    current = at.get();
    here = above;
  }
}

void MoveWatch::join(const MoveWatch& other) {
  watched_.insert(watched_.end(), other.watched_.begin(), other.watched_.end());
}

void MoveWatch::looked(bool foundWhereJudged) {
  if (!foundWhereJudged) watched_.push_back(lost());
}

bool MoveWatch::sawMove() const {
  if (watched_.empty()) return false;
  MoveRegistry& shared = moveRegistry();
  std::lock_guard guard(shared.lock);
  drainMoves(shared);
  return std::any_of(watched_.begin(), watched_.end(), [](const std::shared_ptr<Watched>& watched) {
    if (watched->mountMark) {
      watched->moved = watched->moved || watched->mountMark->sawChange(watched->mounts);
      return watched->moved;
    }
    if (watched->moved || !watched->held) return watched->moved;
    struct stat status;
    watched->moved = ::fstat(watched->held.get(), &status) != 0 || !sameTime(status.st_ctim, watched->changed);
    return watched->moved;
  });
}

}  // namespace sorvex
