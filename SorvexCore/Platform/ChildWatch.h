#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RunningProcesses.h"

namespace sorvex {

// The children of this process, as the kernel tells of them: the ones we started (each reaped by
// its own waiter, never by the watch), the supervisors of contained runs among them (a stop of
// one is told to its run at once), and the orphans handed to us while a run lives and we are a
// child subreaper: the watch reaps them, so that none stays a zombie.
//
// While a run lives, any child we did not start is taken for such an orphan (the kernel tells
// no orphan from a child of our own), so every child of a process that starts contained runs is
// started through start() (Process does). Once the last run has ended we are no subreaper: the
// orphans we hold then are kept by their pidfds and reaped as they end, and no other child is
// touched, so a child forked later is its waiter's alone.
//
// A child is known by its pid from its start (spawned with the watch's lock held) until its
// reaping (done under the same lock): an unreaped child's pid is its own, so no entry ever names
// another process.
class ChildWatch {
 public:
  // What the watch tells one run of its supervisor.
  struct Supervised {
    std::atomic<bool> seized{false};  // a stop or a tracer holds the supervisor: the run takes it over
    OwnedFD wakeup;                   // a copy of the run's eventfd
  };

  static ChildWatch& shared();

  // Starts a child with `spawn`, which returns its pid or -1. With `supervised` it is the
  // supervisor of a run (we are a child subreaper while one lives); -1 also when `supervised`
  // has no wakeup or the watch cannot be started (errno says why).
  pid_t start(const std::function<pid_t()>& spawn, std::shared_ptr<Supervised> supervised = nullptr);
  // Reaps a child of ours with `reap` (which must find it ended), then forgets it.
  void reaped(pid_t child, const std::function<void()>& reap);
  // Waits for the end of a child started with start(), reaps it and forgets it; its wait status.
  int wait(pid_t child);
  // Reaps a child that has ended, now, unless it is one we started: what a killed supervisor left.
  void reapIfOrphan(pid_t child);
  // Whether `child` is one we started and have not reaped.
  bool isKnown(pid_t child);

 private:
  ChildWatch() = default;
  struct Known {
    std::shared_ptr<Supervised> supervised;  // null for a plain child
    std::optional<ProcessStatFile> stat;     // a supervisor's, kept from its first look for tracers
  };
  void watch();
  void awaitOrphans();
  void awaitOrphansUnderWay();
  void keepOrphans();
  void wakeWatch();
  void stopped(pid_t child);
  void lookForTracers();
  static bool isSeizedSupervisor(pid_t pid, Known& known);
  void lookLater();
  void forget(pid_t child);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, Known> known_;
  std::size_t supervisors_ = 0;  // while any lives, we are a child subreaper
  OwnedFD watchWakeup_;          // an eventfd: a run started, or orphans were handed to the watch
  std::vector<OwnedFD> orphans_;  // pidfds of the orphans we held when the last run ended
  std::uint64_t generation_ = 0;  // counts the children started: a watch that found none waits for it to change
  bool watching_ = false;
  bool looking_ = false;
  bool wasSubreaper_ = false;
};

// Whether a stop or a tracer holds `child`, an unreaped child of ours, or its state is hidden from
// us (a mount over its /proc entry): either way it can act only once another resumes it.
bool isSeizedChild(pid_t child);

}  // namespace sorvex
