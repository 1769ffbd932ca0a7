/*
 * Turns epoll readiness into handler runs on a queue. resume() arms the descriptor for one event,
 * the poller thread finds the source by its token, fire() submits runHandler(), and runHandler()
 * arms the descriptor again once the handler has returned. The flags that steer this cycle are
 * guarded by the source's own mutex, the token map by the poller's, and the two are never held
 * together.
 */
#include "SorvexCore/Platform/ReadSource.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "SorvexCore/Platform/ThreadScheduling.h"

namespace sorvex {

namespace {

// The process's one epoll set and the thread that waits on it. Never destroyed, so that sources
// released during exit find it intact.
class Poller {
 public:
  static Poller& shared() {
    static Poller* poller = new Poller();
    return *poller;
  }

  int epollFD() const { return epollFD_; }
  std::uint64_t newToken() { return nextToken_.fetch_add(1, std::memory_order_relaxed); }

  // Held weakly, so being watched does not keep a source alive.
  void add(std::uint64_t token, std::weak_ptr<ReadSource> source) {
    std::lock_guard lock(mutex_);
    sources_[token] = std::move(source);
  }
  void remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    sources_.erase(token);
  }

 private:
  Poller() : epollFD_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Every socket's and pipe's events pass through here first.
    setThreadSlice(kResponsiveSlice);
    epoll_event events[64];
    while (true) {
      int count = ::epoll_wait(epollFD_, events, 64, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < count; ++i) {
        // Declared outside the locked block: if this turns out to be the last reference, the
        // destructor calls remove(), which takes the same mutex and would deadlock under it.
        std::shared_ptr<ReadSource> source;
        {
          std::lock_guard lock(mutex_);
          auto found = sources_.find(events[i].data.u64);
          if (found != sources_.end()) source = found->second.lock();
        }
        if (source) source->fire();
      }
    }
  }

  const int epollFD_;
  std::atomic<std::uint64_t> nextToken_{1};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<ReadSource>> sources_;
};

}  // namespace

std::shared_ptr<ReadSource> ReadSource::make(int fd, std::shared_ptr<DispatchQueue> queue,
                                             std::function<void()> handler, std::function<void()> cancelHandler,
                                             Event event) {
  std::shared_ptr<ReadSource> source(
      new ReadSource(fd, std::move(queue), std::move(handler), std::move(cancelHandler), event));
  // Nothing can fire before this entry exists, because the source is still suspended and not yet
  // in the epoll set.
  Poller::shared().add(source->token_, source);
  return source;
}

ReadSource::ReadSource(int fd, std::shared_ptr<DispatchQueue> queue, std::function<void()> handler,
                       std::function<void()> cancelHandler, Event event)
    : fd_(fd),
      event_(event),
      token_(Poller::shared().newToken()),
      queue_(std::move(queue)),
      handler_(std::move(handler)),
      cancelHandler_(std::move(cancelHandler)) {}

ReadSource::~ReadSource() {
  if (registered_) ::epoll_ctl(Poller::shared().epollFD(), EPOLL_CTL_DEL, fd_, nullptr);
  Poller::shared().remove(token_);
}

void ReadSource::armLocked() {
  // One-shot: after an event the descriptor stays quiet until the handler has run and re-arms it.
  epoll_event event{};
  event.events = (event_ == Event::readable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
  event.data.u64 = token_;
  int epollFD = Poller::shared().epollFD();
  if (!registered_) {
    if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, fd_, &event) != 0) return;
    registered_ = true;
  } else if (::epoll_ctl(epollFD, EPOLL_CTL_MOD, fd_, &event) != 0) {
    return;
  }
  armed_ = true;
}

void ReadSource::resume() {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !suspended_) return;
  suspended_ = false;
  // When suspend() and resume() both come during a handler run, inFlight_ is still true: arming is
  // left to runHandler(), so no second run is submitted meanwhile.
  if (!armed_ && !inFlight_) armLocked();
}

void ReadSource::suspend() {
  std::lock_guard lock(mutex_);
  suspended_ = true;
}

bool ReadSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ReadSource::fire() {
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
    // An event dropped while suspended is not lost: armed_ is already false, so resume() arms
    // again and data still waiting is reported anew.
    if (cancelled_ || suspended_) return;
    inFlight_ = true;
  }
  queue_->async([self = shared_from_this()] { self->runHandler(); });
}

void ReadSource::runHandler() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      inFlight_ = false;
      return;
    }
  }
  // Called without the mutex, so the handler may itself call suspend(), resume() or cancel().
  handler_();
  std::lock_guard lock(mutex_);
  inFlight_ = false;
  if (!cancelled_ && !suspended_) armLocked();
}

void ReadSource::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (registered_) ::epoll_ctl(Poller::shared().epollFD(), EPOLL_CTL_DEL, fd_, nullptr);
    // Keeps the destructor from removing this descriptor number again, since the cancel handler
    // may have closed it and another file may have taken it.
    registered_ = false;
    armed_ = false;
  }
  Poller::shared().remove(token_);
  queue_->async([self = shared_from_this()] {
    // Runs after every handler run submitted before the cancel; none is started after it.
    auto cancelHandler = std::move(self->cancelHandler_);
    self->cancelHandler_ = nullptr;
    self->handler_ = nullptr;
    if (cancelHandler) cancelHandler();
  });
}

}  // namespace sorvex
