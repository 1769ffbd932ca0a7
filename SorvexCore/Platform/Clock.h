#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// The injectable time source. Delayed work is measured on `Clock::shared()`, so a test that
// installs a ManualClock decides when every timer fires.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual Date now() const = 0;       // wall clock
  virtual double uptime() const = 0;  // monotonic seconds

  // Calls `fire` once, `delaySeconds` from now as this clock measures time, on an internal timer
  // thread (the system clock) or inside `ManualClock::advance`. `fire` must be short: queues use it
  // to enqueue their delayed work.
  virtual void scheduleAfter(double delaySeconds, std::function<void()> fire);

  // The process clock: the system clock unless a test installed another. Passing null restores it.
  static std::shared_ptr<Clock> shared();
  static void setShared(std::shared_ptr<Clock> clock);

  static std::shared_ptr<Clock> system();
};

// The real clock: `now()` is the system's wall clock, `uptime()` the monotonic clock.
class SystemClock final : public Clock {
 public:
  Date now() const override;
  double uptime() const override;
};

// A clock that only moves when told. Work scheduled on it fires inside `advance`, in deadline order
// (submission order for equal deadlines), once its deadline is reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = dateFromReferenceSeconds(0), double uptime = 0);

  Date now() const override;
  double uptime() const override;
  void scheduleAfter(double delaySeconds, std::function<void()> fire) override;

  // Moves wall clock and uptime forward (negative or non-finite values count as 0) and fires every
  // scheduled callback whose deadline is now reached.
  void advance(double seconds);
  // Sets the wall clock alone, as when the user changes the system time; timers are unaffected.
  void setNow(Date date);
  // Callbacks scheduled and not yet fired.
  std::size_t pendingCount() const;
  // Their deadlines on the uptime scale, earliest first: whoever waits for one callback to be
  // scheduled can tell it from any other that is pending.
  std::vector<double> pendingDeadlines() const;

 private:
  mutable std::mutex mutex_;
  Date now_;
  double uptime_;
  std::uint64_t sequence_ = 0;
  std::map<std::pair<double, std::uint64_t>, std::function<void()>> pending_;
};

}  // namespace sorvex
