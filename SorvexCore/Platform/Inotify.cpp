/*
 * Calls back when a watched folder changes, through one inotify descriptor for the whole process.
 * Adding a watch files a subscriber under the kernel's watch descriptor, and the first one starts
 * a detached reader thread. For each batch of events that thread gathers the callbacks under the
 * mutex, then runs them with the mutex released. Destroying the returned watch takes its
 * subscriber out again.
 */
#include "SorvexCore/Platform/Inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/ThreadScheduling.h"

namespace sorvex {

namespace {

// IN_UNMOUNT, IN_IGNORED and IN_Q_OVERFLOW arrive without being asked for.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isChange(const struct inotify_event& event) {
  // IN_ATTRIB also reports the entries' own attributes (then it carries their name); only the
  // folder's count.
  if (event.mask & IN_ATTRIB) return event.len == 0 || event.name[0] == '\0';
  return event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
}

using Callback = std::shared_ptr<const std::function<void()>>;

// The process's one inotify descriptor and the folders watched through it. Never destroyed: its
// reader thread runs until the process ends.
class InotifyHub {
 public:
  static InotifyHub& shared() {
    static InotifyHub* hub = new InotifyHub();
    return *hub;
  }

  std::expected<std::pair<int, std::uint64_t>, int> add(const std::filesystem::path& folder, Callback callback) {
    if (hasEmbeddedNul(folder)) return std::unexpected(EINVAL);
    // Held until the subscriber is filed: an event read right after inotify_add_watch waits here
    // instead of finding no one to tell.
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      fd_ = ::inotify_init1(IN_CLOEXEC);
      if (fd_ < 0) return std::unexpected(errno);
    }
    // A folder already watched gives the same descriptor again, so one `wd` can have several
    // subscribers, told apart by id.
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(errno);
    if (!readerStarted_) {
      std::thread([this] { readEvents(); }).detach();
      readerStarted_ = true;
    }
    std::uint64_t id = nextID_++;
    watches_[wd].push_back({id, std::move(callback)});
    return std::pair{wd, id};
  }

  void remove(int wd, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = watches_.find(wd);
    if (found == watches_.end()) return;  // the kernel already dropped the watch
    auto& subscribers = found->second;
    std::erase_if(subscribers, [id](const Subscriber& s) { return s.id == id; });
    // The kernel's watch is shared, so it ends only with its last subscriber. The IN_IGNORED this
    // causes later finds no entry to erase.
    if (subscribers.empty()) {
      ::inotify_rm_watch(fd_, wd);
      watches_.erase(found);
    }
  }

 private:
  struct Subscriber {
    std::uint64_t id;
    Callback callback;
  };

  InotifyHub() = default;

  void readEvents() {
    setThreadSlice(kResponsiveSlice);  // a folder's changes reach its panel through here
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = fd_;
    }
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t length = ::read(fd, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<int> changed;
      std::vector<int> dropped;
      bool overflow = false;
      for (ssize_t offset = 0; offset < length;) {
        auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        // `len` includes the padding after the name, so this lands on the next event.
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        // Each folder is noted once per batch: three files created in it and read together give
        // one call per subscriber, not three.
        if (isChange(*event) && std::find(changed.begin(), changed.end(), event->wd) == changed.end()) {
          changed.push_back(event->wd);
        }
        if (event->mask & IN_IGNORED) dropped.push_back(event->wd);
      }

      std::vector<Callback> calls;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [wd, subscribers] : watches_) {
          // After an overflow events are lost and nothing tells whose, so every watched folder
          // counts as changed.
          if (!overflow && std::find(changed.begin(), changed.end(), wd) == changed.end()) continue;
          for (const auto& subscriber : subscribers) calls.push_back(subscriber.callback);
        }
        // Erased only after the calls are gathered, so subscribers still hear of the deletion or
        // unmount that ended their watch when both come in one batch.
        for (int wd : dropped) watches_.erase(wd);
      }
      // Run without the lock, so a callback may add or destroy watches without deadlock. The
      // copied pointers keep the functions alive if a watch goes meanwhile. A slow callback holds
      // up the others, as they share this thread.
      for (const auto& call : calls) (*call)();
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool readerStarted_ = false;
  std::uint64_t nextID_ = 1;
  std::unordered_map<int, std::vector<Subscriber>> watches_;
};

class InotifyFolderWatch final : public FolderWatch {
 public:
  InotifyFolderWatch(int wd, std::uint64_t id) : wd_(wd), id_(id) {}
  ~InotifyFolderWatch() override { InotifyHub::shared().remove(wd_, id_); }

 private:
  int wd_;
  std::uint64_t id_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatch>, int> watchFolder(const std::filesystem::path& folder,
                                                             std::function<void()> changed) {
  auto callback = std::make_shared<const std::function<void()>>(std::move(changed));
  auto added = InotifyHub::shared().add(folder, std::move(callback));
  if (!added) return std::unexpected(added.error());
  return std::make_unique<InotifyFolderWatch>(added->first, added->second);
}

}  // namespace sorvex
