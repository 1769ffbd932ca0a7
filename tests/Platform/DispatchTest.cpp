#include "SorvexCore/Platform/Dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/ThreadScheduling.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using testing::drainMain;
using testing::kPatience;

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override { Clock::setShared(nullptr); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(DispatchQueue, SerialQueueRunsInOrderOneAtATime) {
  auto queue = DispatchQueue::makeSerial("test.serial", QualityOfService::utility);
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    queue->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      inside.fetch_sub(1);
    });
  }
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
}

TEST(DispatchQueue, ConcurrentQueueOverlapsItsWork) {
  // Each task waits for the other: only overlapping execution lets both finish.
  auto own = DispatchQueue::makeConcurrent("test.concurrent");
  for (auto* queue : {own.get(), &DispatchQueue::global()}) {
    DispatchSemaphore firstArrived(0), secondArrived(0);
    std::atomic<int> met{0};
    DispatchGroup group;
    group.async(*queue, [&] {
      firstArrived.signal();
      if (secondArrived.wait(kPatience)) ++met;
    });
    group.async(*queue, [&] {
      secondArrived.signal();
      if (firstArrived.wait(kPatience)) ++met;
    });
    ASSERT_TRUE(group.wait(kPatience));
    EXPECT_EQ(met, 2) << queue->label();
  }
}

TEST(DispatchQueue, BarrierRunsAloneBetweenEarlierAndLaterWork) {
  auto queue = DispatchQueue::makeConcurrent("test.barrier");
  std::atomic<int> running{0}, before{0}, after{0};
  std::atomic<bool> barrierAlone{false}, laterSawBarrier{true};
  std::atomic<bool> barrierDone{false};
  DispatchGroup group;
  for (int i = 0; i < 8; ++i)
    group.async(*queue, [&] {
      ++running;
      std::this_thread::yield();
      ++before;
      --running;
    });
  queue->asyncBarrier([&] {
    barrierAlone = running == 0 && before == 8 && after == 0;
    barrierDone = true;
  });
  for (int i = 0; i < 8; ++i)
    group.async(*queue, [&] {
      if (!barrierDone) laterSawBarrier = false;
      ++after;
    });
  ASSERT_TRUE(group.wait(kPatience));
  queue->sync([] {});
  EXPECT_TRUE(barrierAlone);
  EXPECT_TRUE(laterSawBarrier);
  EXPECT_EQ(after, 8);
}

TEST(DispatchQueue, CancelledWorkItemNeverRuns) {
  auto queue = DispatchQueue::makeSerial("test.cancel");
  DispatchSemaphore gate(0);
  std::atomic<int> ran{0};
  queue->async([&] { gate.wait(kPatience); });
  auto item = std::make_shared<DispatchWorkItem>([&] { ++ran; });
  auto kept = std::make_shared<DispatchWorkItem>([&] { ran += 10; });
  queue->async(item);
  queue->async(kept);
  item->cancel();
  gate.signal();
  queue->sync([] {});
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(item->isCancelled());
  item->perform();
  EXPECT_EQ(ran, 10);

  // Cancelled while waiting on the main queue, too.
  auto onMain = std::make_shared<DispatchWorkItem>([&] { ++ran; });
  DispatchQueue::main().async(onMain);
  onMain->cancel();
  drainMain();
  EXPECT_EQ(ran, 10);
}

TEST(DispatchQueue, SyncRunsTheWorkBeforeReturningAndToleratesReentry) {
  auto queue = DispatchQueue::makeSerial("test.sync");
  auto other = DispatchQueue::makeConcurrent("test.sync.other");
  int value = 0;
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_FALSE(other->isCurrent());
    // Back onto the queue we are in: runs at once rather than deadlocking.
    other->sync([&] {
      EXPECT_TRUE(other->isCurrent());
      EXPECT_TRUE(queue->isCurrent());
      queue->sync([&] { value = 1; });
    });
  });
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  queue->sync([&] { value = 2; });  // the queue went on after the exception
  EXPECT_EQ(value, 2);
}

TEST(DispatchQueue, SyncWaitsForItsTurnOnASerialQueue) {
  auto queue = DispatchQueue::makeSerial("test.sync.turn");
  std::vector<int> order;
  DispatchSemaphore gate(0);
  queue->async([&] {
    gate.wait(kPatience);
    order.push_back(1);
  });
  std::thread releaser([&] { gate.signal(); });
  queue->sync([&] { order.push_back(2); });
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchQueue, BlockedWorkersDoNotStarveLaterWork) {
  // More waiting tasks than cores: the task that releases them only runs when the pool grows.
  auto queue = DispatchQueue::makeConcurrent("test.blocked");
  const int waiters = static_cast<int>(std::max(4u, std::thread::hardware_concurrency() * 2));
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  DispatchSemaphore semaphoreGate(0);
  DispatchGroup group;
  std::atomic<int> released{0};
  for (int i = 0; i < waiters; ++i) {
    if (i % 2 == 0) {
      group.async(*queue, [&] {
        if (semaphoreGate.wait(kPatience)) ++released;
      });
    } else {
      // A wait the pool cannot see: only the watch for stalled work helps here.
      group.async(*queue, [&] {
        std::unique_lock lock(mutex);
        if (opened.wait_for(lock, std::chrono::duration<double>(kPatience), [&] { return open; })) ++released;
      });
    }
  }
  group.async(*queue, [&] {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
    for (int i = 0; i < waiters; ++i) semaphoreGate.signal();
  });
  ASSERT_TRUE(group.wait(kPatience * 2));
  EXPECT_EQ(released, waiters);
}

std::chrono::steady_clock::time_point patienceFromNow(double factor = 1) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(kPatience * factor));
}

// Keeps every worker of a band busy computing (runnable, never blocked) until released, so only
// the pool's own rules can bring a thread to other work. The spinners are submitted from work on
// `submitter` when there is one, else from the calling thread.
class BusyWorkers {
 public:
  explicit BusyWorkers(QualityOfService qos, DispatchQueue* submitter = nullptr)
      : queue_(DispatchQueue::makeConcurrent("test.busy", qos)) {
    const bool interactive = qos == QualityOfService::userInteractive;
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    auto deadline = patienceFromNow();
    // Spinners go in until every thread of the band runs one, the band has started at least its
    // one thread per core, and more spinners wait.
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t started = started_;
      auto counts = dispatchPoolCounts();
      std::size_t ready = interactive ? counts.interactiveReady : counts.generalReady;
      threads_ = interactive ? counts.interactiveThreads : counts.generalThreads;
      if (ready > 0 && started == threads_ && started >= cores) return;
      if (ready > 0) {
        std::this_thread::yield();
        continue;
      }
      // A burst of them, as fast as the submitter can go.
      auto burst = [&] {
        for (std::size_t i = 0; i < 4 * cores; ++i)
          group_.async(*queue_, [this] {
            ++started_;
            while (!released_ && std::chrono::steady_clock::now() < deadline_) std::this_thread::yield();
          });
      };
      if (!submitter) {
        burst();
        continue;
      }
      DispatchSemaphore submitted(0);
      submitter->async([&] {
        burst();
        submitted.signal();
      });
      EXPECT_TRUE(submitted.wait(kPatience));
    }
    ADD_FAILURE() << "the workers never all became busy";
  }
  ~BusyWorkers() {
    released_ = true;
    EXPECT_TRUE(group_.wait(kPatience));
  }

  // The band's threads once all were busy.
  std::size_t threads() const { return threads_; }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  DispatchGroup group_;
  std::atomic<std::size_t> started_{0};
  std::atomic<bool> released_{false};
  std::size_t threads_ = 0;
  std::chrono::steady_clock::time_point deadline_ = patienceFromNow(2);
};

TEST(DispatchQueue, InteractiveWorkRunsWhileEveryWorkerComputes) {
  auto interactive = DispatchQueue::makeSerial("test.interactive", QualityOfService::userInteractive);
  auto utility = DispatchQueue::makeSerial("test.utility", QualityOfService::utility);
  std::atomic<bool> utilityRan{false};
  bool utilityRanFirst = true;
  std::size_t generalThreads = 0;
  DispatchSemaphore interactiveRan(0);
  {
    BusyWorkers busy(QualityOfService::utility);
    generalThreads = busy.threads();
    utility->async([&] { utilityRan = true; });
    interactive->async([&] {
      utilityRanFirst = utilityRan;
      interactiveRan.signal();
    });
    EXPECT_TRUE(interactiveRan.wait(kPatience));
    // Lower classes wait for a general worker: interactive threads never take their work, and a
    // pool whose workers compute does not grow.
    EXPECT_FALSE(utilityRanFirst);
    EXPECT_EQ(dispatchPoolCounts().generalThreads, generalThreads);
  }
  utility->sync([] {});
  EXPECT_TRUE(utilityRan);
}

TEST(DispatchQueue, LastingWorkStartsAsItComesAndShortWorkBesideIt) {
  // More lasting work than threads, all computing (never blocked): only its mark lets the pool
  // start it all, and then start short work of the same class beside it.
  auto lastingQueue = DispatchQueue::makeConcurrent("test.lasting", QualityOfService::userInitiated);
  auto shortQueue = DispatchQueue::makeSerial("test.short", QualityOfService::userInitiated);
  const std::size_t count = dispatchPoolCounts().generalThreads + std::max(2u, std::thread::hardware_concurrency());
  const auto deadline = patienceFromNow(2);
  std::atomic<std::size_t> started{0};
  std::atomic<bool> released{false};
  DispatchGroup group;
  for (std::size_t i = 0; i < count; ++i) {
    group.async(*lastingQueue, lasting([&] {
                  ++started;
                  while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                }));
  }
  while (started < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(started, count);
  DispatchSemaphore shortRan(0);
  std::atomic<bool> besideLasting{false};
  shortQueue->async([&] {
    besideLasting = !released;
    shortRan.signal();
  });
  EXPECT_TRUE(shortRan.wait(kPatience));
  EXPECT_TRUE(besideLasting);
  released = true;
  EXPECT_TRUE(group.wait(kPatience));
}

// Whether this kernel keeps a slice per thread: set one on a scratch thread and read it back.
bool kernelKeepsSlices() {
  bool kept = false;
  std::thread([&] {
    setThreadSlice(7'000'000);
    kept = threadSlice() == 7'000'000;
  }).join();
  return kept;
}

// The kernel's default slice, as a thread that asks for it reports it.
std::uint64_t defaultSlice() {
  std::uint64_t slice = 0;
  std::thread([&] {
    setThreadSlice(0);
    slice = threadSlice();
  }).join();
  return slice;
}

// A process's slice as the kernel shows it, 0 where it shows none.
std::uint64_t processSlice(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sched");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("se.slice")) continue;
    auto colon = line.find(':');
    return colon == std::string::npos ? 0 : std::stoull(line.substr(colon + 1));
  }
  return 0;
}

TEST(DispatchQueue, LastingWorkRunsOnALongSliceAndHandsItBack) {
  // Short work cuts in on a thread with a longer slice; a pool thread that kept the long slice
  // after lasting work would have its later short work cut into instead.
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
  std::uint64_t before = 0, during = 0, after = 0;
  DispatchSemaphore ran(0);
  DispatchQueue::global(QualityOfService::userInitiated).async([&] {
    before = threadSlice();
    lasting([&] { during = threadSlice(); })();
    after = threadSlice();
    ran.signal();
  });
  ASSERT_TRUE(ran.wait(kPatience));
  EXPECT_GE(during, 10'000'000u);
  EXPECT_LT(before, 10'000'000u);
  EXPECT_EQ(after, before);
}

TEST(DispatchQueue, TheMainThreadAndInteractiveWorkRunOnAShortSlice) {
  // A woken thread on a shorter slice than the running one takes the core at once: a request's
  // way through the main queue and interactive work never waits out a busy thread's tick.
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
  const std::uint64_t standard = defaultSlice();
  std::atomic<std::uint64_t> interactive{0}, onMain{0};
  DispatchSemaphore ran(0);
  DispatchQueue::global(QualityOfService::userInteractive).async([&] {
    interactive = threadSlice();
    ran.signal();
  });
  ASSERT_TRUE(ran.wait(kPatience));
  DispatchQueue::main().async([&] { onMain = threadSlice(); });
  ASSERT_TRUE(runMainUntil([&] { return onMain != 0; }, kPatience));
  EXPECT_LT(interactive, standard);
  EXPECT_LT(onMain, standard);
}

TEST(DispatchQueue, ThreadsAndProcessesStartedFromSlicedWorkBeginOnTheDefaultSlice) {
  // Neither a helper thread nor a program the user runs inherits the slice that suits the thread
  // that started it: a long one would let it hold a core against everything, a short one would
  // put it ahead of everything.
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
  if (threadNiceValue() < 0) GTEST_SKIP() << "above the default priority, started threads keep the slice";
  const std::uint64_t standard = defaultSlice();
  for (auto qos : {QualityOfService::userInteractive, QualityOfService::userInitiated}) {
    std::uint64_t own = 0, thread = 0;
    std::array<std::uint64_t, 2> process{};  // a plain child, a contained run
    DispatchSemaphore ran(0);
    DispatchQueue::global(qos).async(lasting([&] {
      own = threadSlice();
      std::thread([&] { thread = threadSlice(); }).join();
      for (bool contained : {false, true}) {
        ProcessOptions options;
        options.executable = "/bin/sleep";
        options.arguments = {"30"};
        options.contained = contained;
        auto child = Process::spawn(options);
        if (!child) continue;
        process[contained] = processSlice((*child)->pid());
        (*child)->signal(SIGKILL);
        (*child)->wait();
      }
      ran.signal();
    }));
    ASSERT_TRUE(ran.wait(kPatience));
    EXPECT_NE(own, standard) << static_cast<int>(qos);
    EXPECT_EQ(thread, standard) << static_cast<int>(qos);
    // Kernels that show no slice per process leave this unchecked.
    for (bool contained : {false, true}) {
      if (process[contained] != 0) {
        EXPECT_EQ(process[contained], standard) << static_cast<int>(qos) << (contained ? " contained" : " plain");
      }
    }
  }
}

TEST(DispatchQueue, AThreadThatInheritedItsSliceStillPassesTheDefaultOn) {
  // Above the default priority a thread passes its slice on; a thread it starts that drops to the
  // default priority and asks for that same slice must not pass it on in turn.
  if (!kernelKeepsSlices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
  const std::uint64_t standard = defaultSlice();
  std::uint64_t inherited = 0, grandchild = 0;
  bool raised = false;
  std::thread([&] {
    setThreadNiceValue(-1);
    if (threadNiceValue() != -1) return;  // raising a priority takes privilege
    raised = true;
    setThreadSlice(kResponsiveSlice);
    std::thread([&] {
      inherited = threadSlice();
      setThreadNiceValue(0);
      setThreadSlice(kResponsiveSlice);
      std::thread([&] { grandchild = threadSlice(); }).join();
    }).join();
  }).join();
  if (!raised) GTEST_SKIP() << "no privilege to run above the default priority";
  EXPECT_EQ(inherited, kResponsiveSlice);
  EXPECT_EQ(grandchild, standard);
}

TEST(DispatchQueue, ABurstOfInteractiveWorkFromLowerClassWorkStartsOneThreadPerCore) {
  // Lower-class threads ask the pool's keeper for interactive threads; a burst of such requests
  // must not start a thread each.
  // On a loaded machine the keeper may also find a fresh thread not yet running and add one for
  // the stall; those are not the burst's.
  auto submitter = DispatchQueue::makeSerial("test.submitter", QualityOfService::utility);
  const std::uint64_t stallsBefore = dispatchPoolCounts().interactiveStallStarts;
  BusyWorkers busy(QualityOfService::userInteractive, submitter.get());
  const std::uint64_t stalls = dispatchPoolCounts().interactiveStallStarts - stallsBefore;
  EXPECT_LE(busy.threads(), std::max(2u, std::thread::hardware_concurrency()) + stalls);
}

TEST(DispatchQueue, LowerClassesRunNicerThanTheMainThreadAndInteractiveWork) {
  const int own = threadNiceValue();
  std::atomic<int> interactiveNice{-100};
  for (auto qos : {QualityOfService::background, QualityOfService::utility, QualityOfService::unspecified,
                   QualityOfService::userInitiated}) {
    std::atomic<int> nice{-100};
    DispatchSemaphore ran(0);
    DispatchQueue::global(qos).async([&] {
      nice = threadNiceValue();
      ran.signal();
    });
    ASSERT_TRUE(ran.wait(kPatience));
    if (own < 19) {
      EXPECT_GT(nice, own) << static_cast<int>(qos);
    }
  }
  DispatchSemaphore ran(0);
  DispatchQueue::global(QualityOfService::userInteractive).async([&] {
    interactiveNice = threadNiceValue();
    ran.signal();
  });
  ASSERT_TRUE(ran.wait(kPatience));
  EXPECT_EQ(interactiveNice, own);
}

TEST(DispatchQueue, WorkAtTheOwnersPriorityRunsThereFromAnyThreadAndHandsBackItsException) {
  const int own = threadNiceValue();
  std::atomic<int> nice{-100};
  std::atomic<bool> caught{false};
  DispatchSemaphore ran(0);
  DispatchQueue::global(QualityOfService::background).async([&] {
    atOwnersPriority([&] { nice = threadNiceValue(); });
    try {
      atOwnersPriority([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& error) {
      caught = std::string_view(error.what()) == "refused";
    }
    ran.signal();
  });
  ASSERT_TRUE(ran.wait(kPatience));
  EXPECT_EQ(nice, own);
  EXPECT_TRUE(caught);
}

TEST(DispatchQueue, BurstsOfTinyWorkAllComplete) {
  // Bursts separated by idle moments are where a lost wake-up of the workers shows.
  auto concurrent = DispatchQueue::makeConcurrent("test.bursts");
  auto serial = DispatchQueue::makeSerial("test.bursts.serial");
  std::atomic<long> done{0};
  for (int round = 0; round < 300; ++round) {
    DispatchGroup group;
    for (int i = 0; i < round % 17 + 1; ++i) {
      group.async(*concurrent, [&] { ++done; });
      group.async(*serial, [&] { ++done; });
    }
    ASSERT_TRUE(group.wait(kPatience)) << "round " << round;
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  long expected = 0;
  for (int round = 0; round < 300; ++round) expected += 2 * (round % 17 + 1);
  EXPECT_EQ(done, expected);
}

TEST(DispatchQueue, UncaughtExceptionIsLoggedAndTheQueueGoesOn) {
  std::vector<std::string> lines;
  std::mutex mutex;
  auto previous = setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto queue = DispatchQueue::makeSerial("test.throws");
  queue->async([] { throw std::runtime_error("bad input"); });
  bool after = false;
  queue->sync([&] { after = true; });
  setLogSink(previous);
  EXPECT_TRUE(after);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Sorvex: uncaught exception in work on queue \"test.throws\": bad input");
}

TEST(DispatchQueue, LabelsAndQualityOfService) {
  auto queue = DispatchQueue::makeSerial("sorvex.recent", QualityOfService::utility);
  EXPECT_EQ(queue->label(), "sorvex.recent");
  EXPECT_EQ(queue->qos(), QualityOfService::utility);
  EXPECT_EQ(&DispatchQueue::global(QualityOfService::utility), &DispatchQueue::global(QualityOfService::utility));
  EXPECT_NE(&DispatchQueue::global(QualityOfService::utility), &DispatchQueue::global());
}

TEST(MainQueue, RunMainUntilDrainsWorkPostedFromOtherThreads) {
  std::atomic<int> count{0};
  std::atomic<bool> allOnMain{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        DispatchQueue::main().async([&] {
          if (!isMainThread() || !DispatchQueue::main().isCurrent()) allOnMain = false;
          ++count;
        });
    });
  EXPECT_TRUE(runMainUntil([&] { return count == 1000; }, kPatience));
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(isMainThread());
}

TEST(MainQueue, RunMainUntilReturnsFalseOnTimeOut) {
  EXPECT_FALSE(runMainUntil([] { return false; }, 0.05));
  EXPECT_TRUE(runMainUntil([] { return true; }, 0));
}

TEST(MainQueue, ConditionMadeTrueByAnotherThreadEndsTheWait) {
  std::atomic<bool> done{false};
  std::thread worker([&] { done = true; });
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, kPatience));
  worker.join();
}

TEST(MainQueue, SyncFromAWorkerRunsOnTheMainThread) {
  std::atomic<bool> ranOnMain{false}, finished{false};
  DispatchQueue::global().async([&] {
    DispatchQueue::main().sync([&] { ranOnMain = isMainThread(); });
    EXPECT_FALSE(DispatchQueue::main().isCurrent());
    finished = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return finished.load(); }, kPatience));
  EXPECT_TRUE(ranOnMain);
  // On the main thread itself it runs at once.
  bool inline_ = false;
  DispatchQueue::main().sync([&] { inline_ = true; });
  EXPECT_TRUE(inline_);
}

TEST(MainQueue, LazyWorkRunsUnwokenAndInOrderWithOtherWork) {
  std::vector<int> order;
  // Posted while the main thread sleeps with nothing else coming: only its own look finds it.
  std::thread poster([&] { DispatchQueue::main().asyncLazily([&] { order.push_back(1); }); });
  EXPECT_TRUE(runMainUntil([&] { return order.size() == 1; }, kPatience));
  poster.join();
  DispatchQueue::main().asyncLazily([&] { order.push_back(2); });
  DispatchQueue::main().async([&] { order.push_back(3); });
  DispatchQueue::main().asyncLazily([&] { order.push_back(4); });
  EXPECT_TRUE(runMainUntil([&] { return order.size() == 4; }, kPatience));
  EXPECT_EQ(order, (std::vector{1, 2, 3, 4}));
  // Elsewhere it is plain async.
  std::atomic<bool> ran{false};
  DispatchQueue::global().asyncLazily([&] { ran = true; });
  EXPECT_TRUE(runMainUntil([&] { return ran.load(); }, kPatience));
}

TEST(MainQueue, NestedRunMainUntilKeepsDraining) {
  std::atomic<bool> innerRan{false}, outerDone{false};
  DispatchQueue::main().async([&] {
    DispatchQueue::main().async([&] { innerRan = true; });
    EXPECT_TRUE(runMainUntil([&] { return innerRan.load(); }, kPatience));
    outerDone = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return outerDone.load(); }, kPatience));
}

TEST_F(ManualClockTest, DelayedWorkRunsOnceWhenTheClockReachesItsDeadline) {
  int ran = 0;
  DispatchQueue::main().asyncAfter(0.06, [&] { ++ran; });
  clock->advance(0.05);
  drainMain();
  EXPECT_EQ(ran, 0);
  clock->advance(0.01);
  drainMain();
  EXPECT_EQ(ran, 1);
  clock->advance(10);
  drainMain();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(ManualClockTest, DueWorkIsSubmittedInDeadlineOrder) {
  auto queue = DispatchQueue::makeSerial("test.deadlines");
  std::vector<int> order;
  queue->asyncAfter(0.3, [&] { order.push_back(3); });
  queue->asyncAfter(0.1, [&] { order.push_back(1); });
  queue->asyncAfter(0.2, [&] { order.push_back(2); });
  queue->asyncAfter(0.1, [&] { order.push_back(11); });  // equal deadlines keep submission order
  queue->asyncAfter(5, [&] { order.push_back(5); });
  EXPECT_EQ(clock->pendingDeadlines(), (std::vector<double>{0.1, 0.1, 0.2, 0.3, 5}));
  clock->advance(1);
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 3}));
  EXPECT_EQ(clock->pendingCount(), 1u);
  // Deadlines count from the uptime at scheduling, not from the start.
  queue->asyncAfter(0.5, [] {});
  EXPECT_EQ(clock->pendingDeadlines(), (std::vector<double>{1.5, 5}));
}

TEST_F(ManualClockTest, CancelledDelayedItemNeverRuns) {
  auto queue = DispatchQueue::makeSerial("test.delayed.cancel");
  std::atomic<int> ran{0};
  auto item = std::make_shared<DispatchWorkItem>([&] { ++ran; });
  queue->asyncAfter(1, item);
  clock->advance(0.5);
  item->cancel();
  clock->advance(1);
  queue->sync([] {});
  EXPECT_EQ(ran, 0);
}

TEST_F(ManualClockTest, ClockMovesOnlyWhenAdvanced) {
  auto start = clock->now();
  double uptime = clock->uptime();
  EXPECT_EQ(Clock::shared().get(), clock.get());
  clock->advance(2.5);
  EXPECT_DOUBLE_EQ(clock->uptime() - uptime, 2.5);
  EXPECT_DOUBLE_EQ(std::chrono::duration<double>(clock->now() - start).count(), 2.5);
  clock->advance(-1);
  EXPECT_DOUBLE_EQ(clock->uptime() - uptime, 2.5);
  clock->setNow(dateFromReferenceSeconds(100));
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(clock->now()), 100);
  EXPECT_DOUBLE_EQ(clock->uptime() - uptime, 2.5);
}

TEST(SystemClock, DelayedWorkFiresInRealTime) {
  ASSERT_NE(dynamic_cast<SystemClock*>(Clock::shared().get()), nullptr);
  std::atomic<int> ran{0};
  double start = Clock::shared()->uptime();
  std::atomic<double> firedAt{0};
  DispatchQueue::global().asyncAfter(0.02, [&] {
    firedAt = Clock::shared()->uptime();
    ++ran;
  });
  DispatchQueue::main().asyncAfter(-5, [&] { ++ran; });  // a past deadline fires at once
  EXPECT_TRUE(runMainUntil([&] { return ran == 2; }, kPatience));
  EXPECT_GE(firedAt - start, 0.02);
}

TEST(DispatchGroup, WaitAndNotify) {
  DispatchGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) group.async(DispatchQueue::global(), [&] { ++done; });
  std::atomic<int> seenByNotify{-1};
  group.notify(DispatchQueue::main(), [&] { seenByNotify = done.load(); });
  EXPECT_TRUE(runMainUntil([&] { return seenByNotify >= 0; }, kPatience));
  EXPECT_EQ(seenByNotify, 20);
  EXPECT_TRUE(group.wait(0));

  group.enter();
  EXPECT_FALSE(group.wait(0.02));
  bool notified = false;
  group.notify(DispatchQueue::main(), [&] { notified = true; });
  drainMain();
  EXPECT_FALSE(notified);
  group.leave();
  group.leave();  // unbalanced: ignored
  EXPECT_TRUE(group.wait(0));
  EXPECT_TRUE(runMainUntil([&] { return notified; }, kPatience));
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
  DispatchSemaphore empty(0);
  EXPECT_FALSE(empty.wait(0.02));
  EXPECT_FALSE(empty.wait(0));
  empty.signal();
  EXPECT_TRUE(empty.wait(0));
  EXPECT_FALSE(empty.wait(0));

  DispatchSemaphore two(2);
  EXPECT_TRUE(two.wait());
  EXPECT_TRUE(two.wait(0));
  EXPECT_FALSE(two.wait(0));

  DispatchSemaphore later(0);
  DispatchQueue::global().async([&] { later.signal(); });
  EXPECT_TRUE(later.wait(kPatience));
}

}  // namespace
}  // namespace sorvex
