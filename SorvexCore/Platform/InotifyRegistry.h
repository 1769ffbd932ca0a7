#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sorvex {

// One inotify descriptor for every watcher of a kind, and the watchers by their watch. Each
// watcher is made here and takes itself out of the registry that made it, under `lock`, when its
// last holder lets go, so the ones found here live while the lock is held. Never destroyed:
// watchers may end as the process does.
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

  // The watcher of the object `path` leads to, with `lock` held: the kernel gives one watch per
  // object, so every holder of the object shares one watcher while any holds it. Null where the
  // kernel gives no watch (the watch limit).
  std::shared_ptr<Watcher> watch(const std::string& path, std::uint32_t mask) {
    const int watch = ::inotify_add_watch(fd, path.c_str(), mask);
    if (watch < 0) return nullptr;
    Watcher*& slot = byWatch[watch];
    if (std::shared_ptr<Watcher> shared = slot ? slot->weak_from_this().lock() : nullptr) return shared;
    // One let go but still waiting for the lock leaves the kernel's watch to its successor.
    if (slot) slot->live = false;
    auto made = std::make_shared<Watcher>();
    made->registry = this;
    made->watch = watch;
    made->live = true;
    slot = made.get();
    return made;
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
