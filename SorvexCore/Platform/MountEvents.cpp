#include "SorvexCore/Platform/MountEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {

namespace {

// Linux 6.15 and later; older headers lack them.
#ifndef FAN_REPORT_MNT
constexpr unsigned int FAN_REPORT_MNT = 0x00004000;
#endif
#ifndef FAN_MARK_MNTNS
constexpr unsigned int FAN_MARK_MNTNS = 0x00000110;
#endif
#ifndef FAN_MNT_ATTACH
constexpr std::uint64_t FAN_MNT_ATTACH = 0x01000000;
constexpr std::uint64_t FAN_MNT_DETACH = 0x02000000;
#endif
#ifndef FAN_EVENT_INFO_TYPE_MNT
constexpr std::uint8_t FAN_EVENT_INFO_TYPE_MNT = 7;
#endif
#ifndef OPEN_TREE_CLONE
constexpr unsigned int OPEN_TREE_CLONE = 1;
#endif

// Whether the mount table changed since the last poll of `table` (a descriptor of
// /proc/self/mountinfo): the kernel counts each change under the namespace's lock, before the
// change's lock is let go, and a poll reports a count other than the one it last reported. An
// error counts as a change.
bool tableChanged(int table) {
  struct pollfd poll {table, POLLPRI, 0};
  int ready;
  do {
    ready = ::poll(&poll, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready < 0 || (ready > 0 && (poll.revents & (POLLERR | POLLPRI | POLLNVAL)));
}

// Waits until every mount change counted so far has queued its fanotify events. The kernel queues
// them in namespace_unlock, after the change itself, with the namespace semaphore (one for all
// namespaces) downgraded to shared; a detached copy of a mount takes that semaphore exclusively
// (open_tree's OPEN_TREE_CLONE), so it waits for every change begun before it, events queued
// included. The copy lies in a namespace of its own, whose making and closing tell this namespace
// nothing. False where no copy could be made (no right to mount): nothing is known then.
bool waitForQueuedEvents() {
  OwnedFD copy(static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE | O_CLOEXEC)));
  return copy.isValid();
}

// The record that names a mount (struct fanotify_event_info_mnt): the id lies 8-aligned.
struct MountRecord {
  struct fanotify_event_info_header header;
  std::uint64_t mount;
};

// How many events are kept for the marks taken before them: a mark older than the oldest kept has
// lost what came between, and counts as having seen a change.
constexpr std::size_t kKept = 4096;

// The namespace's mount events, read only when a mark is taken or asked, numbered as read.
struct Events {
  std::mutex lock;
  OwnedFD fd;
  OwnedFD table;  // the mount table, polled for changes the events may not have told yet
  std::uint64_t next = 0;      // the number the next event read gets
  std::uint64_t knownFrom = 0;  // events from this number on are all in `recent`
  std::deque<std::pair<std::uint64_t, std::uint64_t>> recent;  // (number, mount)

  static Events& shared() {
    static Events* made = [] {
      auto* events = new Events;
      OwnedFD group(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_MNT, O_RDONLY));
      OwnedFD space(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
      OwnedFD table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (group && space && table &&
          ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_MNTNS, FAN_MNT_ATTACH | FAN_MNT_DETACH, space.get(),
                          nullptr) == 0) {
        events->fd = std::move(group);
        events->table = std::move(table);
      }
      return events;
    }();
    return *made;
  }

  // Every mark taken so far has lost what came since it.
  void lose() {
    knownFrom = ++next;
    recent.clear();
  }

  void keep(std::uint64_t mount) {
    recent.emplace_back(next++, mount);
    if (recent.size() > kKept) {
      knownFrom = recent.front().first + 1;
      recent.pop_front();
    }
  }

  // With `lock` held: reads the events of every mount change the table counted so far. A change
  // is visible (to a walk by "..", say) before its events are queued; its count, taken under the
  // same lock as the change, is not. So a change seen before this is called is in `recent` after it
  // (or counted as lost), however soon after the change it is called.
  void settle() {
    if (tableChanged(table.get()) && !waitForQueuedEvents()) lose();
    drain();
  }

  // With `lock` held.
  void drain() {
    alignas(struct fanotify_event_metadata) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct fanotify_event_metadata)) <= got;) {
        struct fanotify_event_metadata event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.event_len < sizeof event || at + static_cast<ssize_t>(event.event_len) > got) return;
        // Lost events may be any mount's.
        if (event.mask & FAN_Q_OVERFLOW) lose();
        for (std::size_t info = event.metadata_len; info + sizeof(struct fanotify_event_info_header) <= event.event_len;) {
          struct fanotify_event_info_header header;
          std::memcpy(&header, buffer + at + info, sizeof header);
          if (header.len < sizeof header) break;
          if (header.info_type == FAN_EVENT_INFO_TYPE_MNT && header.len >= sizeof(MountRecord)) {
            std::uint64_t mount;
            std::memcpy(&mount, buffer + at + info + offsetof(MountRecord, mount), sizeof mount);
            keep(mount);
          }
          info += header.len;
        }
        at += event.event_len;
      }
    }
  }
};

}  // namespace

struct MountEvents::Mark::State {
  std::mutex lock;
  bool changed = false;
  std::uint64_t from = 0;  // the first event after the mark, where mounts are told by id
  OwnedFD table;           // else the mount table, open since the mark
};

MountEvents::Mark MountEvents::mark() {
  Mark made;
  made.state_ = std::make_shared<Mark::State>();
  Events& events = Events::shared();
  if (events.fd) {
    std::lock_guard guard(events.lock);
    // Read now, so that the kernel's queue holds only what comes after.
    events.settle();
    made.state_->from = events.next;
    return made;
  }
  // The kernel marks the open file when the table changes after it was opened (poll's POLLPRI).
  made.state_->table = OwnedFD(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!made.state_->table) made.state_->changed = true;
  return made;
}

bool MountEvents::Mark::sawChange(const std::vector<std::uint64_t>& mounts) const {
  if (!state_) return true;
  std::lock_guard guard(state_->lock);
  if (state_->changed) return true;
  if (state_->table) {
    state_->changed = tableChanged(state_->table.get());
    return state_->changed;
  }
  Events& events = Events::shared();
  std::lock_guard eventsGuard(events.lock);
  events.settle();
  state_->changed = events.knownFrom > state_->from ||
                    std::any_of(events.recent.begin(), events.recent.end(), [&](const auto& event) {
                      return event.first >= state_->from &&
                             std::find(mounts.begin(), mounts.end(), event.second) != mounts.end();
                    });
  return state_->changed;
}

}  // namespace sorvex
