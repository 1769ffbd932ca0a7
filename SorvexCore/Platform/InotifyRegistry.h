#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sorvex {

// One inotify descriptor for every watcher of a kind, and the watchers by their watch. Each
// watcher takes itself out under `lock` when its last holder lets go, so the ones found here live
// while the lock is held. Never destroyed: watchers may end as the process does.
template <class Watcher>
struct InotifyRegistry {
  std::mutex lock;
  int fd = -1;
  std::unordered_map<int, Watcher*> byWatch;

  static InotifyRegistry& shared() {
    static InotifyRegistry* made = [] {
      auto* registry = new InotifyRegistry;
      registry->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      return registry;
    }();
    return *made;
  }

  // Takes out a watcher whose last holder lets go, and its watch where the kernel still holds it.
  void remove(const Watcher& watcher) {
    std::lock_guard guard(lock);
    if (!watcher.live) return;
    (void)::inotify_rm_watch(fd, watcher.watch);
    byWatch.erase(watcher.watch);
  }

  // Reads every event queued, with `lock` held: `overflowed(watcher)` for each watcher when events
  // were lost, `arrived(found, mask)` for an event of a watcher still here (it may erase `found`).
  template <class Overflowed, class Arrived>
  void drain(Overflowed overflowed, Arrived arrived) {
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [watch, watcher] : byWatch) overflowed(*watcher);
          continue;
        }
        if (auto found = byWatch.find(event->wd); found != byWatch.end()) arrived(found, event->mask);
      }
    }
  }
};

}  // namespace sorvex
