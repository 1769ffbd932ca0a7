#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sorvex {

// Ready work runs in this order, most urgent first. `userInteractive` is for short work someone is
// waiting on: it has threads of its own, started when none is free, so it never waits for another
// class's work to finish. On Linux the classes map to two priority bands: `userInteractive` runs at
// the owner's nice value, like the main thread; every other class runs 5 nice steps below it, so
// when the cores are busy the main thread and interactive work go first. Threads started from
// lower-class work inherit its nice value and cannot lower it again; processes start at the
// owner's (`atOwnersPriority`).
enum class QualityOfService { unspecified, background, utility, userInitiated, userInteractive };

class DispatchQueue;

// A block of work that can be cancelled before it starts. A cancelled item never runs; cancelling
// one that already runs lets it finish.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(std::function<void()> work);
  DispatchWorkItem(const DispatchWorkItem&) = delete;
  DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;

  // Runs the work on the calling thread unless the item is cancelled.
  void perform();
  void cancel();
  bool isCancelled() const;

 private:
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

// A labelled queue of work served by the shared worker threads. Serial queues run one item at a
// time in submission order; concurrent queues overlap their items, except that a barrier item
// waits for everything submitted before it and holds back everything submitted after it.
// The main queue is run only by the thread inside `runMainUntil` (or `runMain`). An exception that
// escapes asynchronous work is logged and the queue goes on.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { serial, concurrent, main };

  static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                   QualityOfService qos = QualityOfService::unspecified);
  static std::shared_ptr<DispatchQueue> makeConcurrent(std::string label,
                                                       QualityOfService qos = QualityOfService::unspecified);
  static DispatchQueue& main();
  // One process-wide concurrent queue per quality of service (unspecified is the default one).
  static DispatchQueue& global(QualityOfService qos = QualityOfService::unspecified);

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  ~DispatchQueue();

  void async(std::function<void()> work);
  void async(std::shared_ptr<DispatchWorkItem> item);
  // On the main queue: like `async`, but the main thread is not woken for it; it runs at the main
  // thread's next look at its queue, within 10 ms. For frequent work whose later runs supersede the
  // earlier ones, where a wake per post costs more than the work. Plain `async` elsewhere.
  void asyncLazily(std::function<void()> work);
  // Submits the work once `delaySeconds` have passed on `Clock::shared()`. The queue stays alive
  // until then.
  void asyncAfter(double delaySeconds, std::function<void()> work);
  void asyncAfter(double delaySeconds, std::shared_ptr<DispatchWorkItem> item);
  // Runs the work on this queue's terms and returns when it has finished; an exception it throws
  // reaches the caller. The work runs on the calling thread once its turn comes (on the main thread
  // for the main queue). Called from work already running on this queue (or on the main thread for
  // the main queue), it runs at once instead of deadlocking.
  void sync(const std::function<void()>& work);
  // On a concurrent queue the work runs alone (see above); on a serial queue it is plain `async`.
  void asyncBarrier(std::function<void()> work);

  // True on a thread that runs work of this queue, including work that reached it through `sync`
  // from such work. For the main queue: true on the main thread.
  bool isCurrent() const;
  const std::string& label() const { return label_; }
  QualityOfService qos() const { return qos_; }
  Kind kind() const { return kind_; }

  struct SyncWaiter;
  // One submission: plain work, a work item, or a caller of `sync` waiting for its turn.
  struct Entry {
    std::function<void()> work;
    std::shared_ptr<DispatchWorkItem> item;
    SyncWaiter* waiter = nullptr;
    bool barrier = false;
  };

 private:
  friend struct DispatchQueueAccess;
  DispatchQueue(Kind kind, std::string label, QualityOfService qos);

  void submit(Entry entry);
  void pump();
  void finished(bool barrier);

  const Kind kind_;
  const std::string label_;
  const QualityOfService qos_;

  std::mutex mutex_;
  std::deque<Entry> pending_;
  std::size_t running_ = 0;
  bool barrierRunning_ = false;
};

// True on the main thread: the thread that last entered `runMainUntil`/`runMain`, else the
// process's first thread.
bool isMainThread();

// Runs main-queue work on the calling thread (which becomes the main thread) until condition() is
// true or timeoutSeconds of real time pass; returns the final condition(). The condition is checked
// before each item and at least every 10 ms while the queue is empty. Nested calls from main-queue
// work are allowed; two threads must not run it at the same time. Tests and hosts use it.
bool runMainUntil(const std::function<bool()>& condition, double timeoutSeconds);
// Runs main-queue work on the calling thread forever (hosts end the process from their work).
[[noreturn]] void runMain();

// Counts outstanding work. `notify` work is submitted once the count is zero (at once when it
// already is).
class DispatchGroup {
 public:
  DispatchGroup();
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // A leave without a matching enter is ignored.
  void leave();
  // True once the count is zero; false when timeoutSeconds pass first.
  bool wait(double timeoutSeconds = INFINITY);
  void notify(DispatchQueue& queue, std::function<void()> work);
  // Submits the work to the queue, counted by this group until it has run.
  void async(DispatchQueue& queue, std::function<void()> work);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the worker pool holds right now, for tests and diagnostics. General threads run every class
// but `userInteractive`; interactive threads run only that one.
struct DispatchPoolCounts {
  std::size_t generalThreads = 0;
  std::size_t generalIdle = 0;
  std::size_t generalReady = 0;
  std::size_t interactiveThreads = 0;
  std::size_t interactiveIdle = 0;
  std::size_t interactiveReady = 0;
  // Threads started because queued work stalled behind blocked ones, since the pool began.
  std::uint64_t generalStallStarts = 0;
  std::uint64_t interactiveStallStarts = 0;
};
DispatchPoolCounts dispatchPoolCounts();

// Runs the work on a thread at the owner's priority and returns once it has run; an exception it
// throws reaches the caller. It runs here when this thread is at that priority, else on the pool's
// keeper thread. Processes are started through it: a program the user runs must not inherit the
// nice value of the background work that started it, and could never lower it again.
void atOwnersPriority(const std::function<void()>& work);

// Marks work, for `async`, as lasting as long as its data (a whole listing, a search's walk, a
// copy). While it runs, the pool keeps its one thread per core for other work besides it, so short
// work queued behind lasting work starts at once instead of waiting for it to end; lasting work
// itself starts as it comes, up to the pool's bound on threads. It runs on a long time slice, so
// that any thread or process waking beside it takes the core at once; threads and processes it
// starts begin on the default slice.
std::function<void()> lasting(std::function<void()> work);

// A counting semaphore.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int value);
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void signal();
  // True when the semaphore was taken; false when timeoutSeconds pass first.
  bool wait(double timeoutSeconds = INFINITY);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long value_;
};

}  // namespace sorvex
