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
#include "SorvexCore/Platform/Memory.h"
#include "SorvexCore/Platform/ThreadScheduling.h"

namespace sorvex {

struct DispatchQueue::SyncWaiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool granted = false;  // a pool queue's turn has come: the caller runs the work itself
  bool done = false;     // the work has been run for the caller (by the main thread or the keeper)
  std::exception_ptr error;
};

namespace {

// Hands a waiter the end of the work run for it. Notified under its lock: the waiter may return
// and destroy itself as soon as it sees the work done.
void handBack(DispatchQueue::SyncWaiter& waiter, std::exception_ptr error) {
  std::lock_guard lock(waiter.mutex);
  waiter.error = error;
  waiter.done = true;
  waiter.changed.notify_all();
}

// Waits until the work run for the waiter is done; its exception reaches the caller.
void awaitDone(DispatchQueue::SyncWaiter& waiter) {
  std::unique_lock lock(waiter.mutex);
  waiter.changed.wait(lock, [&] { return waiter.done; });
  if (waiter.error) std::rethrow_exception(waiter.error);
}

}  // namespace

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

// The most yields an idle pool thread makes looking for work before it sleeps.
constexpr int kMostSpins = 64;

// Set on every pool thread: the band it serves.
struct Band;
thread_local Band* currentBand = nullptr;

// Pool threads are split by what they run. The interactive band runs only userInteractive work,
// at the owner's priority and on a short time slice, and grows on demand, so such work never
// waits behind a running item of another class; its threads all retire when idle. The general
// band runs every other class at a lower priority (a higher nice value), so the main thread and
// interactive work go first when the cores are busy.
struct Band {
  const char* name;
  std::size_t firstRank;
  std::size_t lastRank;
  std::size_t kept;   // threads that never retire
  int nice = 0;       // set once per thread as it starts; never lowered again
  std::uint64_t slice = 0;  // the kernel's default unless set
  std::condition_variable available;
  std::vector<pid_t> threadIDs;
  std::atomic<std::size_t> ready{0};  // also read without the lock, while spinning
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t spinning = 0;  // threads looking for work for a moment before they sleep
  // How long that look is: doubled while looks find work, halved while they do not; a band earns
  // its longest look, so a short-lived program's few idle moments cost few yields.
  int spinLimit = kMostSpins / 8;
  std::size_t wakeups = 0;   // notified idle threads that have not woken yet
  std::size_t spawnRequests = 0;
  std::vector<pid_t> lastingIDs;  // threads running lasting work, which other work does not wait for
  std::uint64_t started = 0;
  std::uint64_t stallStarts = 0;

  // Ready work that no thread of this band is about to take.
  bool starved() const { return ready > idle + spinning + spawnRequests; }
  // Threads running or asked for.
  std::size_t planned() const { return threads + spawnRequests; }
  // Threads that the band's other work may count on, running or asked for.
  std::size_t unheld() const { return planned() - lastingIDs.size(); }
};

// Set while a pool thread runs lasting work.
thread_local bool runsLastingWork = false;

// How many nice steps the general band runs below the owner's priority.
constexpr int kGeneralNiceSteps = 5;

// The worker threads behind every queue but the main one. The general band keeps one thread per
// core besides those running lasting work, and adds threads (up to a bound) when queued work makes
// no progress because its threads are blocked; threads above the core count retire after a while
// without work. The interactive band starts a thread whenever its work finds no idle one, up to
// one per core, and grows the same way as the general band past that. A keeper thread, started at the owner's priority, watches for
// stalled work and starts the threads that a lower-priority thread may not start itself (a thread
// inherits its creator's nice value). The pool is never destroyed: threads still running at exit
// must not touch a dead object.
// A caller of atOwnersPriority waiting for the keeper to run its work.
struct OwnerCall {
  const std::function<void()>* work;
  DispatchQueue::SyncWaiter waiter;
};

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
    std::size_t rank = qosRank(task.queue->qos());
    Band& band = bandOf(rank);
    bool wakeThread = false, wakeKeeper = false;
    {
      std::lock_guard lock(mutex_);
      ready_[rank].push_back(std::move(task));
      ++band.ready;
      // Idle threads already woken still count as idle until they run: compare counts, not flags,
      // and wake only as many as there is work for (each wake is a system call).
      if (band.idle > band.wakeups && band.ready > band.wakeups) {
        ++band.wakeups;
        wakeThread = true;
      }
      if (band.starved()) {
        if (band.unheld() < coreCount_ && band.planned() < maxThreads_)
          wakeKeeper = spawnLocked(band);
        else
          wakeKeeper = true;  // the keeper watches for stalled work
      }
    }
    // Woken threads would only block on the lock if notified while it is held.
    if (wakeThread) band.available.notify_one();
    if (wakeKeeper) keeperWake_.notify_one();
  }

  // A pool thread is about to block on a semaphore, a group or another queue: keep its band going.
  void willBlock() {
    Band* band = currentBand;
    if (!band) return;
    bool wakeKeeper = false;
    {
      std::lock_guard lock(mutex_);
      if (band->starved() && band->planned() < maxThreads_) wakeKeeper = spawnLocked(*band);
    }
    if (wakeKeeper) keeperWake_.notify_one();
  }

  void runLasting(const std::function<void()>& work) {
    Band* band = currentBand;
    if (!band || runsLastingWork) return work();
    bool wakeKeeper = false;
    {
      std::lock_guard lock(mutex_);
      band->lastingIDs.push_back(::gettid());
      if (band->starved() && band->unheld() < coreCount_ && band->planned() < maxThreads_)
        wakeKeeper = spawnLocked(*band);
    }
    if (wakeKeeper) keeperWake_.notify_one();
    struct Leave {
      Pool& pool;
      Band& band;
      ~Leave() {
        runsLastingWork = false;
        setThreadSlice(band.slice);
        std::lock_guard lock(pool.mutex_);
        std::erase(band.lastingIDs, ::gettid());
      }
    } leave{*this, *band};
    runsLastingWork = true;
    setThreadSlice(kLastingSlice);
    work();
  }

  void atOwnersPriority(const std::function<void()>& work) {
    if (threadNiceValue() <= interactive_.nice) return work();
    OwnerCall call{&work};
    {
      std::lock_guard lock(mutex_);
      ownerCalls_.push_back(&call);
    }
    keeperWake_.notify_one();
    awaitDone(call.waiter);
  }

  DispatchPoolCounts counts() {
    std::lock_guard lock(mutex_);
    return {.generalThreads = general_.threads,
            .generalIdle = general_.idle,
            .generalReady = general_.ready,
            .interactiveThreads = interactive_.threads,
            .interactiveIdle = interactive_.idle,
            .interactiveReady = interactive_.ready,
            .generalStallStarts = general_.stallStarts,
            .interactiveStallStarts = interactive_.stallStarts};
  }

 private:
  Pool() : interactive_{"interactive", 0, 0, 0}, general_{"general", 1, ready_.size() - 1, 0} {
    unsigned cores = std::thread::hardware_concurrency();
    coreCount_ = std::max<std::size_t>(2, cores);
    maxThreads_ = std::max<std::size_t>(64, coreCount_ * 4);
    // The pool's threads would otherwise each get a heap of their own, up to eight per core.
    boundThreadHeaps(coreCount_);
    general_.kept = coreCount_;
    // The pool is first used by a thread of the owner's, never by one of its own.
    int owner = threadNiceValue();
    interactive_.nice = owner;
    interactive_.slice = kResponsiveSlice;
    general_.nice = std::min(owner + kGeneralNiceSteps, 19);
    std::thread([this] { keep(); }).detach();
  }

  Band& bandOf(std::size_t rank) { return rank <= interactive_.lastRank ? interactive_ : general_; }

  // Starts a thread for the band, or asks the keeper to when this thread's priority is below the
  // band's. Returns whether the keeper needs waking.
  bool spawnLocked(Band& band) {
    if (threadNiceValue() > band.nice) {
      ++band.spawnRequests;
      return true;
    }
    startThreadLocked(band);
    return false;
  }

  void startThreadLocked(Band& band) {
    try {
      std::thread([this, &band] { work(band); }).detach();
      ++band.threads;
    } catch (const std::system_error& error) {
      // Out of threads: the existing ones carry on; the keeper tries again later.
      logLine(std::string("Sorvex: could not start a worker thread: ") + error.what());
    }
  }

  bool popLocked(Band& band, Task& task) {
    for (std::size_t rank = band.firstRank; rank <= band.lastRank; ++rank) {
      auto& queue = ready_[rank];
      if (queue.empty()) continue;
      task = std::move(queue.front());
      queue.pop_front();
      --band.ready;
      ++band.started;
      return true;
    }
    return false;
  }

  void work(Band& band) {
    currentBand = &band;
    if (threadNiceValue() < band.nice) setThreadNiceValue(band.nice);
    setThreadSlice(band.slice);
    pid_t self = ::gettid();
    std::unique_lock lock(mutex_);
    band.threadIDs.push_back(self);
    for (;;) {
      Task task;
      if (!popLocked(band, task)) {
        // Work often follows work within microseconds; a short look before sleeping saves two
        // system calls (the wake and the sleep) per item. A band whose work comes seldom (a
        // listing's status helpers, between two of its reads) stops paying for looks that find none.
        ++band.spinning;
        const int limit = band.spinLimit;
        lock.unlock();
        for (int spin = 0; spin < limit && band.ready.load(std::memory_order_relaxed) == 0; ++spin)
          std::this_thread::yield();
        lock.lock();
        --band.spinning;
        band.spinLimit = band.ready > 0 ? std::min(limit * 2, kMostSpins) : std::max(limit / 2, 1);
        if (band.ready > 0) continue;
        ++band.idle;
        bool extra = band.threads > band.kept;
        // Every return from a wait settles one counted wake-up, so no predicate loop that could
        // swallow one.
        bool timedOut = false;
        if (extra)
          timedOut = band.available.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout;
        else
          band.available.wait(lock);
        --band.idle;
        if (band.wakeups > 0) --band.wakeups;
        if (timedOut && band.ready == 0 && band.threads > band.kept) {
          --band.threads;
          std::erase(band.threadIDs, self);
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

  // Starts the threads asked for, and adds a thread to a band whose queued work has waited a
  // while with nothing picked up meanwhile while fewer of its threads than cores are running: the
  // others are blocked, not busy computing.
  void keep() {
    std::array<Band*, 2> bands{&interactive_, &general_};
    std::unique_lock lock(mutex_);
    for (;;) {
      runOwnerCallsLocked(lock);
      for (Band* band : bands)
        for (; band->spawnRequests > 0; --band->spawnRequests) startThreadLocked(*band);
      std::array<std::uint64_t, 2> seen{interactive_.started, general_.started};
      auto stalled = [&](std::size_t index) {
        return bands[index]->starved() && bands[index]->started == seen[index];
      };
      auto requested = [&] {
        return interactive_.spawnRequests > 0 || general_.spawnRequests > 0 || !ownerCalls_.empty();
      };
      if (!stalled(0) && !stalled(1)) {
        keeperWake_.wait(lock);
        continue;
      }
      keeperWake_.wait_for(lock, std::chrono::milliseconds(20),
                           [&] { return requested() || (!stalled(0) && !stalled(1)); });
      if (requested()) continue;
      for (std::size_t index = 0; index < bands.size(); ++index) {
        Band& band = *bands[index];
        if (!stalled(index) || band.threads >= maxThreads_) continue;
        // Lasting work holds its threads as long as it takes; only the others are counted.
        auto threads = band.threadIDs;
        std::erase_if(threads, [&](pid_t thread) { return std::ranges::count(band.lastingIDs, thread) > 0; });
        lock.unlock();
        std::size_t running = countRunning(threads);
        lock.lock();
        if (running < coreCount_ && stalled(index) && band.threads < maxThreads_) {
          startThreadLocked(band);
          ++band.stallStarts;
        }
      }
    }
  }

  void runOwnerCallsLocked(std::unique_lock<std::mutex>& lock) {
    while (!ownerCalls_.empty()) {
      OwnerCall* call = ownerCalls_.front();
      ownerCalls_.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        (*call->work)();
      } catch (...) {
        error = std::current_exception();
      }
      handBack(call->waiter, error);
      lock.lock();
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
  std::condition_variable keeperWake_;
  std::deque<OwnerCall*> ownerCalls_;
  std::array<std::deque<Task>, 5> ready_;
  Band interactive_;
  Band general_;
  std::size_t coreCount_ = 2;
  std::size_t maxThreads_ = 64;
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
    handBack(*waiter, error);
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
    awaitDone(waiter);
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

DispatchPoolCounts dispatchPoolCounts() { return Pool::instance().counts(); }

void atOwnersPriority(const std::function<void()>& work) { Pool::instance().atOwnersPriority(work); }

std::function<void()> lasting(std::function<void()> work) {
  return [work = std::move(work)] { Pool::instance().runLasting(work); };
}

// MARK: - Main thread

bool isMainThread() { return mainThreadID().load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool runMainUntil(const std::function<bool()>& condition, double timeoutSeconds) {
  mainThreadID().store(std::this_thread::get_id(), std::memory_order_relaxed);
  setThreadSlice(kResponsiveSlice);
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
