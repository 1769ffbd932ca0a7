#include "SorvexCore/Platform/Dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Log.h"

namespace sorvex {

struct DispatchQueue::SyncWaiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool granted = false;  // a pool queue's turn has come: the caller runs the work itself
  bool done = false;     // the main thread has run the work
  std::exception_ptr error;
};

struct DispatchQueueAccess {
  static void finished(DispatchQueue& queue, bool barrier) { queue.finished(barrier); }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits of this length or longer (and INFINITY) have no deadline.
constexpr double kForeverSeconds = 1e9;

std::optional<SteadyClock::time_point> deadlineAfter(double seconds) {
  if (seconds >= kForeverSeconds) return std::nullopt;
  if (!(seconds > 0)) seconds = 0;  // negative and NaN
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// The queues whose work the current thread is running, innermost first; `sync` adds frames.
struct Frame {
  const DispatchQueue* queue;
  Frame* previous;
};
thread_local Frame* currentFrame = nullptr;

class FrameScope {
 public:
  explicit FrameScope(const DispatchQueue* queue) : frame_{queue, currentFrame} { currentFrame = &frame_; }
  ~FrameScope() { currentFrame = frame_.previous; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

void logUncaught(const DispatchQueue& queue) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  logLine("Sorvex: uncaught exception in work on queue \"" + queue.label() + "\": " + what);
}

void runEntry(const DispatchQueue& queue, DispatchQueue::Entry& entry) {
  FrameScope frame(&queue);
  try {
    if (entry.item)
      entry.item->perform();
    else if (entry.work)
      entry.work();
  } catch (...) {
    logUncaught(queue);
  }
}

std::size_t qosRank(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::userInteractive: return 0;
    case QualityOfService::userInitiated: return 1;
    case QualityOfService::unspecified: return 2;
    case QualityOfService::utility: return 3;
    case QualityOfService::background: return 4;
  }
  return 2;
}

thread_local bool isPoolThread = false;

// The worker threads behind every queue but the main one. It starts one thread per core and adds
// threads (up to a bound) when queued work makes no progress because the workers are blocked;
// threads above the core count retire after a while without work. The pool is never destroyed:
// workers still running at exit must not touch a dead object.
class Pool {
 public:
  struct Task {
    std::shared_ptr<DispatchQueue> queue;
    DispatchQueue::Entry entry;
  };

  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void push(Task task) {
    bool wakeWorker = false, wakeMonitor = false;
    {
      std::lock_guard lock(mutex_);
      ready_[qosRank(task.queue->qos())].push_back(std::move(task));
      ++readyCount_;
      // Idle workers already woken still count as idle until they run: compare counts, not flags,
      // and wake only as many as there is work for (each wake is a system call).
      if (idle_ > wakeups_ && readyCount_ > wakeups_) {
        ++wakeups_;
        wakeWorker = true;
      }
      if (readyCount_ > idle_) {
        if (threads_ < coreCount_) {
          spawnLocked();
        } else if (!monitorStarted_) {
          monitorStarted_ = true;
          std::thread([this] { monitor(); }).detach();
        } else {
          wakeMonitor = true;
        }
      }
    }
    // Woken threads would only block on the lock if notified while it is held.
    if (wakeWorker) workAvailable_.notify_one();
    if (wakeMonitor) monitorWake_.notify_one();
  }

  // A worker is about to block on a semaphore, a group or another queue: keep the others going.
  void willBlock() {
    if (!isPoolThread) return;
    std::lock_guard lock(mutex_);
    if (readyCount_ > idle_ && threads_ < maxThreads_) spawnLocked();
  }

 private:
  Pool() {
    unsigned cores = std::thread::hardware_concurrency();
    coreCount_ = std::max<std::size_t>(2, cores);
    maxThreads_ = std::max<std::size_t>(64, coreCount_ * 4);
  }

  void spawnLocked() {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& error) {
      // Out of threads: the existing workers carry on; the monitor tries again later.
      logLine(std::string("Sorvex: could not start a worker thread: ") + error.what());
    }
  }

  bool popLocked(Task& task) {
    for (auto& queue : ready_) {
      if (queue.empty()) continue;
      task = std::move(queue.front());
      queue.pop_front();
      --readyCount_;
      ++started_;
      return true;
    }
    return false;
  }

  void work() {
    isPoolThread = true;
    pid_t self = ::gettid();
    std::unique_lock lock(mutex_);
    workerIDs_.push_back(self);
    for (;;) {
      Task task;
      if (!popLocked(task)) {
        // Work often follows work within microseconds; a short look before sleeping saves two
        // system calls (the wake and the sleep) per item.
        lock.unlock();
        for (int spin = 0; spin < 64 && readyCount_.load(std::memory_order_relaxed) == 0; ++spin)
          std::this_thread::yield();
        lock.lock();
        if (readyCount_ > 0) continue;
        ++idle_;
        bool extra = threads_ > coreCount_;
        // Every return from a wait settles one counted wake-up, so no predicate loop that could
        // swallow one.
        bool timedOut = false;
        if (extra)
          timedOut = workAvailable_.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout;
        else
          workAvailable_.wait(lock);
        --idle_;
        if (wakeups_ > 0) --wakeups_;
        if (timedOut && readyCount_ == 0 && threads_ > coreCount_) {
          --threads_;
          std::erase(workerIDs_, self);
          return;
        }
        continue;
      }
      lock.unlock();
      runEntry(*task.queue, task.entry);
      bool barrier = task.entry.barrier;
      task.entry = {};  // the work's captures are released before the queue moves on
      DispatchQueueAccess::finished(*task.queue, barrier);
      task.queue.reset();
      lock.lock();
    }
  }

  // Adds a worker when queued work has waited a while, nothing was picked up meanwhile, and fewer
  // workers than cores are running: the others are blocked, not busy computing.
  void monitor() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (readyCount_ <= idle_) {
        monitorWake_.wait(lock);
        continue;
      }
      auto seen = started_;
      bool moved = monitorWake_.wait_for(lock, std::chrono::milliseconds(20),
                                         [&] { return readyCount_ <= idle_ || started_ != seen; });
      if (moved || threads_ >= maxThreads_) continue;
      auto workers = workerIDs_;
      lock.unlock();
      std::size_t running = countRunning(workers);
      lock.lock();
      if (running < coreCount_ && readyCount_ > idle_ && started_ == seen && threads_ < maxThreads_) spawnLocked();
    }
  }

  // Threads in the running state, from /proc; a thread that cannot be read counts as running.
  static std::size_t countRunning(const std::vector<pid_t>& threads) {
    std::size_t running = 0;
    for (pid_t thread : threads) {
      std::string stat;
      std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buffer[512];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got > 0) stat.assign(buffer, static_cast<std::size_t>(got));
      }
      // "tid (name) S ...": the name may hold ")" itself, so look after the last one.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'R') ++running;
    }
    return running;
  }

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable monitorWake_;
  std::array<std::deque<Task>, 5> ready_;
  std::vector<pid_t> workerIDs_;
  std::atomic<std::size_t> readyCount_{0};  // also read without the lock, while spinning
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t wakeups_ = 0;  // notified idle workers that have not woken yet
  std::uint64_t started_ = 0;
  std::size_t coreCount_ = 2;
  std::size_t maxThreads_ = 64;
  bool monitorStarted_ = false;
};

// The main queue's work, run only inside runMainUntil.
struct MainQueueState {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<DispatchQueue::Entry> entries;
};

MainQueueState& mainState() {
  static MainQueueState* state = new MainQueueState;
  return *state;
}

std::atomic<std::thread::id>& mainThreadID() {
  // Initialised during static initialisation, on the process's first thread.
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}
[[maybe_unused]] const bool mainThreadNoted = (mainThreadID(), true);

void runMainEntry(DispatchQueue& main, DispatchQueue::Entry& entry) {
  if (entry.waiter) {
    // A `sync` from another thread: run its work here and hand back any exception.
    auto* waiter = entry.waiter;
    std::exception_ptr error;
    {
      FrameScope frame(&main);
      try {
        entry.work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(waiter->mutex);
    waiter->error = error;
    waiter->done = true;
    waiter->changed.notify_all();
    return;
  }
  runEntry(main, entry);
}

bool runsNow(const DispatchQueue::Entry& entry) { return !(entry.item && entry.item->isCancelled()); }

}  // namespace

// MARK: - DispatchWorkItem

DispatchWorkItem::DispatchWorkItem(std::function<void()> work) : work_(std::move(work)) {}

void DispatchWorkItem::perform() {
  if (!isCancelled() && work_) work_();
}

void DispatchWorkItem::cancel() { cancelled_.store(true, std::memory_order_release); }

bool DispatchWorkItem::isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

// MARK: - DispatchQueue

DispatchQueue::DispatchQueue(Kind kind, std::string label, QualityOfService qos)
    : kind_(kind), label_(std::move(label)), qos_(qos) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, QualityOfService qos) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::serial, std::move(label), qos));
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeConcurrent(std::string label, QualityOfService qos) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::concurrent, std::move(label), qos));
}

DispatchQueue& DispatchQueue::main() {
  // Never destroyed, like the global queues: work may be posted to them until the very end.
  static auto* queue = new std::shared_ptr<DispatchQueue>(
      new DispatchQueue(Kind::main, "sorvex.main", QualityOfService::userInteractive));
  return **queue;
}

DispatchQueue& DispatchQueue::global(QualityOfService qos) {
  static auto* queues = [] {
    auto* all = new std::array<std::shared_ptr<DispatchQueue>, 5>;
    const std::pair<QualityOfService, const char*> names[] = {
        {QualityOfService::unspecified, "sorvex.global.default"},
        {QualityOfService::background, "sorvex.global.background"},
        {QualityOfService::utility, "sorvex.global.utility"},
        {QualityOfService::userInitiated, "sorvex.global.user-initiated"},
        {QualityOfService::userInteractive, "sorvex.global.user-interactive"},
    };
    for (auto& [level, name] : names)
      (*all)[qosRank(level)] = std::shared_ptr<DispatchQueue>(new DispatchQueue(Kind::concurrent, name, level));
    return all;
  }();
  return *(*queues)[qosRank(qos)];
}

void DispatchQueue::async(std::function<void()> work) { submit(Entry{std::move(work), nullptr, nullptr, false}); }

void DispatchQueue::asyncLazily(std::function<void()> work) {
  if (kind_ != Kind::main) return async(std::move(work));
  auto& state = mainState();
  std::lock_guard lock(state.mutex);
  state.entries.push_back(Entry{std::move(work), nullptr, nullptr, false});
}

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
  if (item) submit(Entry{{}, std::move(item), nullptr, false});
}

void DispatchQueue::asyncBarrier(std::function<void()> work) {
  submit(Entry{std::move(work), nullptr, nullptr, kind_ == Kind::concurrent});
}

void DispatchQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  Clock::shared()->scheduleAfter(delaySeconds, [queue = shared_from_this(), work = std::move(work)]() mutable {
    queue->async(std::move(work));
  });
}

void DispatchQueue::asyncAfter(double delaySeconds, std::shared_ptr<DispatchWorkItem> item) {
  if (!item) return;
  Clock::shared()->scheduleAfter(delaySeconds, [queue = shared_from_this(), item = std::move(item)]() mutable {
    queue->async(std::move(item));
  });
}

void DispatchQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    // Waiting for ourselves would never end.
    FrameScope frame(this);
    work();
    return;
  }
  SyncWaiter waiter;
  if (kind_ == Kind::main) {
    submit(Entry{work, nullptr, &waiter, false});
    Pool::instance().willBlock();
    std::unique_lock lock(waiter.mutex);
    waiter.changed.wait(lock, [&] { return waiter.done; });
    if (waiter.error) std::rethrow_exception(waiter.error);
    return;
  }
  auto self = shared_from_this();
  submit(Entry{{}, nullptr, &waiter, false});
  {
    Pool::instance().willBlock();
    std::unique_lock lock(waiter.mutex);
    waiter.changed.wait(lock, [&] { return waiter.granted; });
  }
  struct Finish {
    DispatchQueue& queue;
    ~Finish() { queue.finished(false); }
  } finish{*this};
  FrameScope frame(this);
  work();
}

bool DispatchQueue::isCurrent() const {
  if (kind_ == Kind::main) return isMainThread();
  for (auto* frame = currentFrame; frame; frame = frame->previous)
    if (frame->queue == this) return true;
  return false;
}

void DispatchQueue::submit(Entry entry) {
  if (kind_ == Kind::main) {
    auto& state = mainState();
    {
      std::lock_guard lock(state.mutex);
      state.entries.push_back(std::move(entry));
    }
    state.posted.notify_all();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
  }
  pump();
}

void DispatchQueue::finished(bool barrier) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (barrier) barrierRunning_ = false;
  }
  pump();
}

// Starts whatever this queue's rules allow now. Entries are taken under the lock and handed on
// after it, so no user work ever runs with the lock held.
void DispatchQueue::pump() {
  std::vector<Entry> starting;
  {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && !barrierRunning_) {
      Entry& next = pending_.front();
      if (!runsNow(next)) {
        pending_.pop_front();  // cancelled before its turn: never runs
        continue;
      }
      if (kind_ == Kind::serial) {
        if (running_ > 0) break;
      } else if (next.barrier) {
        if (running_ > 0) break;
        barrierRunning_ = true;
      }
      ++running_;
      starting.push_back(std::move(next));
      pending_.pop_front();
      if (kind_ == Kind::serial) break;
    }
  }
  if (starting.empty()) return;
  auto self = shared_from_this();
  for (auto& entry : starting) {
    if (entry.waiter) {
      std::lock_guard lock(entry.waiter->mutex);
      entry.waiter->granted = true;
      entry.waiter->changed.notify_all();
    } else {
      Pool::instance().push(Pool::Task{self, std::move(entry)});
    }
  }
}

// MARK: - Main thread

bool isMainThread() { return mainThreadID().load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool runMainUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  mainThreadID().store(std::this_thread::get_id(), std::memory_order_relaxed);
  auto deadline = deadlineAfter(timeoutSeconds);
  auto& state = mainState();
  auto& main = DispatchQueue::main();
  for (;;) {
    if (condition()) return true;
    auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return condition();
    DispatchQueue::Entry entry;
    {
      std::unique_lock lock(state.mutex);
      if (state.entries.empty()) {
        // Wake for new work, and every 10 ms for conditions that other threads make true.
        auto wake = now + std::chrono::milliseconds(10);
        if (deadline) wake = std::min(wake, *deadline);
        state.posted.wait_until(lock, wake);
        if (state.entries.empty()) continue;
      }
      entry = std::move(state.entries.front());
      state.entries.pop_front();
    }
    if (runsNow(entry)) runMainEntry(main, entry);
  }
}

void runMain() {
  for (;;) runMainUntil([] { return false; }, INFINITY);
}

// MARK: - DispatchGroup

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;

  void leave() {
    decltype(notifications) due;
    {
      std::lock_guard lock(mutex);
      if (count == 0) return;
      if (--count > 0) return;
      due.swap(notifications);
      empty.notify_all();
    }
    for (auto& [queue, work] : due) queue->async(std::move(work));
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() { state_->leave(); }

bool DispatchGroup::wait(double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  Pool::instance().willBlock();
  std::unique_lock lock(state_->mutex);
  auto isEmpty = [&] { return state_->count == 0; };
  if (!deadline) {
    state_->empty.wait(lock, isEmpty);
    return true;
  }
  return state_->empty.wait_until(lock, *deadline, isEmpty);
}

void DispatchGroup::notify(DispatchQueue& queue, std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue.shared_from_this(), std::move(work));
      return;
    }
  }
  queue.async(std::move(work));
}

void DispatchGroup::async(DispatchQueue& queue, std::function<void()> work) {
  enter();
  queue.async([state = state_, work = std::move(work)] {
    struct Leave {
      State& state;
      ~Leave() { state.leave(); }
    } leave{*state};
    work();
  });
}

// MARK: - DispatchSemaphore

DispatchSemaphore::DispatchSemaphore(int value) : value_(value) {}

void DispatchSemaphore::signal() {
  // Notified under the lock: the waiter may destroy the semaphore as soon as it wakes.
  std::lock_guard lock(mutex_);
  ++value_;
  changed_.notify_one();
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  std::unique_lock lock(mutex_);
  auto available = [&] { return value_ > 0; };
  if (!available()) {
    lock.unlock();
    Pool::instance().willBlock();
    lock.lock();
    if (!deadline) {
      changed_.wait(lock, available);
    } else if (!changed_.wait_until(lock, *deadline, available)) {
      return false;
    }
  }
  --value_;
  return true;
}

}  // namespace sorvex
