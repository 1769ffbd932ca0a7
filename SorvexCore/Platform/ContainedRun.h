#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RunCgroup.h"
#include "SorvexCore/Platform/RunSupervisorProtocol.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "SorvexCore/Platform/SystemError.h"

// One run of a program together with everything it starts, ended as one, whatever the run does to
// its own processes, to its cgroup, to the processes that watch it or to its owner's process group.
//
// Three processes stand between us and the program: the supervisor ("sorvex-supervisor", our
// child and a child subreaper; RunSupervisor.cpp), the keeper (the program's parent, the $PPID the
// run sees) and the program, which leads a process group of its own. Where a cgroup v2 can be had
// (CgroupHome), the keeper and the program start in a cgroup of the run's own. A run is ended by
// its cgroup, by the process groups the program and the keeper lead, and by the supervisor's
// descendants, all at once; the owner takes over a supervisor that the run stops, traces or kills
// (ContainedRun.cpp says how and why).
//
// What no owner holds, because the system lets it out:
// - a run that is root (or gains it, through sudo): it may leave any cgroup and its cgroup
//   namespace, and trace, stop or kill anything of ours;
// - a process that leaves both the run's process groups (a group or session of its own) and its
//   cgroup for one its user owns (the owner's own, in a delegated session), or has no cgroup, and
//   then kills its supervisor: it cannot be told from a child of another of ours;
// - a run that kills, stops or traces its supervisor after its owner died: nothing of ours is left
//   to take it over;
// - a run that stops (or freezes) its owner and stops its supervisor, until its time (stopAfter)
//   comes, or for as long as its owner stays stopped when it has none: only the supervisor's own
//   timer resumes it, and only at the run's time and the steps of its end.
//
// While a run lives, a process that starts runs must start every other child through Process or
// ChildWatch::start: any child it did not start so is reaped as an orphan (ChildWatch.h), and its
// waiter finds none.

namespace sorvex {

struct ContainedCommand {
  const char* executable = nullptr;
  char* const* arguments = nullptr;    // argv, the program's name first, ending in a null pointer
  char* const* environment = nullptr;  // envp, ending in a null pointer
  const char* directory = nullptr;     // the working folder; null keeps ours
  int directoryDescriptor = -1;        // or the folder open as this (ProcessOptions)
  int streams[3] = {-1, -1, -1};       // what becomes 0, 1 and 2; -1 keeps ours
  bool standardErrorToOutput = false;
  // The run's time (stopAfter), handed to the supervisor before the program runs: a program that
  // stops or freezes its owner at once cannot keep it from being set. 0: none.
  double stopAfter = 0;
  double stopAfterGrace = 0;
};

class ContainedRun {
 public:
  // How long the processes of a run whose owner went away get between SIGTERM and SIGKILL.
  static constexpr double ownerGoneGrace = supervisor_protocol::ownerGoneGrace;

  // Starts the supervisor and the program; returns once the program runs (or could not). Fails
  // with ENOENT when no supervisor is installed beside our program, with EMFILE when a descriptor
  // the run's hold needs cannot be had, and with the cgroup's refusal when cgroups can be had here
  // but this run's cannot be made: no run goes without its hold.
  static std::expected<std::shared_ptr<ContainedRun>, SystemError> start(const ContainedCommand& command);
  ~ContainedRun();
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;

  // For programs that are not installed (a build's tests and benchmarks): the folder that holds
  // "sorvex-supervisor", looked in first. Call before the first start.
  static void useSupervisorIn(const std::filesystem::path& folder);
  // For tests: called on the thread that sees to a run's end, right after its supervisor (`pid`)
  // is reaped and before what it left is seen to, where a late clean-up could meet the next run.
  static void setSupervisorReapedHook(void (*hook)(pid_t supervisor));

  pid_t pid() const { return pid_; }
  // A pidfd of the program, valid as long as this object.
  int pidfd() const { return programPidfd_.get(); }

  // Watches the run until no process of it is left, on the calling thread: `programEnded` is
  // called once with the program's wait status (SIGKILL when it could not be known). Call once.
  void supervise(const std::function<void(int waitStatus)>& programEnded);

  // Ends the run as described above; a later call can only shorten the grace time. Any thread.
  void stop(double graceSeconds);
  // Ends the run as stop() does `delaySeconds` from now, a time its supervisor keeps: a run that
  // stops or freezes its owner is ended in time all the same. A later call only brings it nearer.
  void stopAfter(double delaySeconds, double graceSeconds);
  // The processor time the run has used so far: with a cgroup, that of every process of it, ended
  // ones included; without, the program's own and that of the children it reaped, while it runs.
  // None when it cannot be known. Any thread.
  std::optional<double> processorSeconds() const;
  // Whether the run's time (stopAfter) ran out before its program ended; known once the end is told.
  bool timedOut() const { return timedOut_; }
  // Lets go of the run: it is stopped as when its owner dies. Any thread.
  void release();

 private:
  using Clock = std::chrono::steady_clock;
  // The program, as supervise() knows it.
  enum class Program { running, ended, reported };

  ContainedRun() = default;
  // The descriptors handed to the supervisor, above the numbers it moves them to.
  struct SupervisorEnds {
    OwnedFD channel;
    OwnedFD cgroupFolder;
    OwnedFD cgroupParent;
  };
  // The steps of start().
  std::expected<SupervisorEnds, SystemError> prepare();
  std::expected<void, SystemError> spawnSupervisor(const ContainedCommand& command, const std::string& program,
                                                   SupervisorEnds& ends);
  std::expected<void, SystemError> awaitStart();

  bool receiveReports(const std::function<void(int)>& programEnded);
  void drainWakeup();
  bool isSeized(bool look) const;
  siginfo_t reapSupervisor();
  void killGroups() const;
  void takeOver();
  // What came back to us when the supervisor did not end by itself.
  struct NamedProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // in clock ticks after boot, as /proc shows it
  };
  void learnNames(pid_t program);
  static bool stillNames(const NamedProcess& named);
  bool isOfThisRun(const ProcessListing& listed) const;
  void endWhatCameBack();

  pid_t pid_ = -1;
  OwnedFD programPidfd_;
  pid_t supervisor_ = -1;
  NamedProcess programName_;
  NamedProcess keeperName_;
  std::optional<ProcessHandle> keeper_;  // for its process group
  OwnedFD supervisorPidfd_;
  OwnedFD channel_;
  OwnedFD wakeup_;  // an eventfd that tells supervise() of a request or a seized supervisor
  std::shared_ptr<ChildWatch::Supervised> watched_;
  std::optional<RunCgroup> cgroup_;
  // Touched by supervise() only.
  Program program_ = Program::running;
  bool takenOver_ = false;
  std::atomic<bool> timedOut_{false};
};

}  // namespace sorvex
