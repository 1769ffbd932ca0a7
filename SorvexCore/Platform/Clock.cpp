/*
 * Tells the time and runs callbacks after a delay, either in real time or on a clock moved by
 * hand. Clock::scheduleAfter hands callbacks to one timer thread, while ManualClock queues its own
 * and runs them inside advance, on the caller's thread. Both queues are ordered by deadline and
 * then by a sequence number, and both take due callbacks out under the lock but run them after
 * letting it go. The process-wide clock can be replaced while others hold the old one, since
 * shared returns a shared pointer.
 */
#include "SorvexCore/Platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "SorvexCore/Platform/ThreadScheduling.h"

namespace sorvex {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Delays beyond this are as good as never; the bound keeps time arithmetic in range.
constexpr double kLongestDelaySeconds = 1e9;

// Brings a delay into 0 to 1e9 seconds, infinity included. The test is written as a negation
// because every comparison with NaN is false.
double saneDelay(double seconds) {
  if (!(seconds > 0)) return 0;  // negative and NaN
  return seconds < kLongestDelaySeconds ? seconds : kLongestDelaySeconds;
}

// One thread for every timer measured in real time. It is never destroyed, so timers pending at
// exit cannot touch a dead object.
class RealTimeTimers {
 public:
  static RealTimeTimers& instance() {
    static RealTimeTimers* timers = new RealTimeTimers;
    return *timers;
  }

  void schedule(double delaySeconds, std::function<void()> fire) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(saneDelay(delaySeconds)));
    std::lock_guard lock(mutex_);
    // Judged before the insertion. Only a deadline ahead of the current first one must wake the
    // thread, which otherwise wakes early enough by itself.
    bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    timers_.emplace(std::pair(deadline, sequence_++), std::move(fire));
    if (!started_) {
      started_ = true;
      // The new thread blocks on the mutex until this call returns, so it finds the first timer
      // already in the map.
      std::thread([this] { run(); }).detach();
    } else if (earliest) {
      changed_.notify_one();
    }
  }

 private:
  void run() {
    setThreadSlice(kResponsiveSlice);  // timers fire on time beside busy threads
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        // Needs no predicate: after any wake, spurious or not, the loop looks at the map afresh.
        changed_.wait(lock);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (timers_.begin()->first.first > now) {
        // The deadline is passed by reference into the map. It stays valid while the lock is
        // released, because only this thread erases entries and insertions move none.
        changed_.wait_until(lock, timers_.begin()->first.first);
        continue;
      }
      std::vector<std::function<void()>> due;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      lock.unlock();
      // Callbacks run one after another here, so a slow one delays those behind it. With the lock
      // released, they may schedule further timers.
      for (auto& fire : due) fire();
      due.clear();  // captured work is released outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // The sequence number keeps keys unique, so timers with equal deadlines are all kept and fire in
  // the order they were scheduled.
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t sequence_ = 0;
  bool started_ = false;
};

struct SharedClock {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
};

SharedClock& sharedClock() {
  static SharedClock* shared = new SharedClock{{}, Clock::system()};
  return *shared;
}

}  // namespace

void Clock::scheduleAfter(double delaySeconds, std::function<void()> fire) {
  RealTimeTimers::instance().schedule(delaySeconds, std::move(fire));
}

std::shared_ptr<Clock> Clock::system() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::shared() {
  auto& shared = sharedClock();
  std::lock_guard lock(shared.mutex);
  return shared.clock;
}

void Clock::setShared(std::shared_ptr<Clock> clock) {
  // Null puts the system clock back, so shared never returns null.
  if (!clock) clock = system();
  auto& shared = sharedClock();
  std::lock_guard lock(shared.mutex);
  shared.clock.swap(clock);
  // The previous clock is released after the lock (its destructor may run callbacks' destructors).
}

Date SystemClock::now() const { return std::chrono::system_clock::now(); }

double SystemClock::uptime() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ManualClock::ManualClock(Date start, double uptime) : now_(start), uptime_(uptime) {}

Date ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

// Runs nothing itself: even a delay of zero waits for the next advance.
void ManualClock::scheduleAfter(double delaySeconds, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  pending_.emplace(std::pair(uptime_ + saneDelay(delaySeconds), sequence_++), std::move(fire));
}

// Moves the time by the whole step before any callback runs: after advance(10), timers set for 3
// and 7 both see the uptime 10 further on. What a callback schedules waits for a later advance,
// even if it is already due.
void ManualClock::advance(double seconds) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    double step = saneDelay(seconds);
    uptime_ += step;
    now_ += std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(step));
    // A small tolerance so that +0.01 six times reaches a deadline of +0.06.
    double reached = uptime_ + 1e-9 * (1 + std::abs(uptime_));
    while (!pending_.empty() && pending_.begin()->first.first <= reached) {
      due.push_back(std::move(pending_.begin()->second));
      pending_.erase(pending_.begin());
    }
  }
  for (auto& fire : due) fire();
}

// Changes the date alone. Deadlines are measured in uptime, so no timer comes due through this.
void ManualClock::setNow(Date date) {
  std::lock_guard lock(mutex_);
  now_ = date;
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Gives points in uptime, earliest first, not remaining delays: a delay of 5 set at uptime 100 is
// listed as 105.
std::vector<double> ManualClock::pendingDeadlines() const {
  std::lock_guard lock(mutex_);
  std::vector<double> deadlines;
  deadlines.reserve(pending_.size());
  for (const auto& [key, fire] : pending_) deadlines.push_back(key.first);
  return deadlines;
}

}  // namespace sorvex
