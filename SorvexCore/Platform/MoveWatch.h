#pragma once

#include <memory>
#include <vector>

namespace sorvex {

// Whether an object, or any folder above it up to the root, was moved (renamed or removed) since
// the watch was taken. Taken before something is read and asked after it, together with a look at
// where the object lies then, it tells that the object lay there all the while: a move away and
// back between two looks is seen however fast it is. inotify's IN_MOVE_SELF on each object, through
// one process-wide descriptor read only when a watch is asked, so an idle watch costs nothing; an
// object that cannot be watched (no read permission, the watch limit) is compared by its change
// time instead, which any change to it also moves. A file that gains or loses a name (a hard link
// made or removed, which may lie anywhere on its file system) counts as moved: its link count
// changed (IN_ATTRIB, which also tells a change of its mode or owner). A mount moved with its
// contents (mount --move) is no rename and shows no inotify event: the mounts the objects were
// reached through, and those ".." crosses into above them, are watched for being attached or
// detached (MountEvents), which a move there and back is; where the kernel tells no mount by its
// id, any change of the mount table counts as a move of everything watched.
// Asked after the look, a watch has been told of every move the look no longer shows, however
// short the while between them: a rename queues its inotify events while it still holds the locks
// of both folders it moves between (the caller's lock_rename outlasts vfs_rename's fsnotify_move),
// which a move back takes too; a mount's change is counted under the namespace's lock, and
// MountEvents waits for the events of every change counted before it is asked.
// That holds only for a watch armed while the object lay where it was judged: one armed while it
// lay elsewhere sees only its way back, and a look can find it back a moment before that rename's
// events are queued (the kernel moves the name, then queues the events). So every holder looks
// once the watch is armed (`looked`), and then again after the read, before asking: a move away
// after the first look is queued before any move back can complete.
class MoveWatch {
 public:
  // Watches nothing, and never sees a move.
  MoveWatch() = default;
  // The folder open as `fd` (an O_PATH descriptor too) and every folder above it, by "..".
  static MoveWatch above(int folderFD);
  // The object open as `fd` alone.
  static MoveWatch of(int fd);

  // Watches what `other` watches too.
  void join(const MoveWatch& other);
  // The holder's look, taken once the watch is armed, at whether the object stands where it was
  // judged: one not found there counts as a move.
  void looked(bool foundWhereJudged);
  // Whether any object watched was moved, or its watch lost (removed, unmounted, events dropped),
  // since it was watched. Once seen, always.
  bool sawMove() const;

  struct Watched;

 private:
  void add(int fd);

  std::vector<std::shared_ptr<Watched>> watched_;
};

}  // namespace sorvex
