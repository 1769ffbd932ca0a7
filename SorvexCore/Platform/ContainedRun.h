#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/SystemError.h"

// One run of a program together with everything it starts, ended as one.
//
// Every run has a supervisor: a small process forked from ours that makes itself a child
// subreaper (PR_SET_CHILD_SUBREAPER) and then starts the program as its child. A process whose
// parent ends is handed to its nearest living subreaper ancestor, so whatever the program starts,
// a double fork, a `setsid` daemon, a job a trap leaves behind, stays below the supervisor: the
// run is exactly the supervisor's descendants, at any moment.
//
// Stopping a run: SIGTERM to every process of it, the program first, each through a pidfd opened for
// the pid and start time read from /proc; after the grace time, SIGKILL to the supervisor's own
// children, round after round, until it has none left. Each round's orphans are its children in
// the next, and only the supervisor reaps them, so no pid it signals can have been handed out
// again. The supervisor ends as soon as the run has no process left, stopped or not.
//
// Its owner going away ends the run too. The supervisor holds one end of a socket pair; our end
// closes when the handle is released or our process dies in any way, SIGKILL included, and the
// supervisor then stops the run as above. PR_SET_PDEATHSIG would follow the thread that forked,
// not our process; it is set only on the program, against the supervisor's own death.
//
// Why not a cgroup v2 per run with cgroup.kill: a child can only be placed in a cgroup before it
// runs through clone3(CLONE_INTO_CGROUP), which posix_spawn here cannot do; moving it afterwards
// leaves a window in which it forks outside. The cgroup must also be delegated to us, which a
// desktop application's scope usually is not and a container's tree often is not writable. A
// subreaper needs no privilege and no delegation and holds every process that stays a
// descendant, which is every process a run can start. Why not process groups: `setsid` leaves
// them. What a subreaper cannot hold: a run that kills its own supervisor (same user, SIGKILL);
// the program then dies with it, and what it started is handed to init.
//
// Cost: the fork copies our page tables once per run, and pages that our process changes while a
// run lives are copied once more; a supervisor lives only as long as its run.

namespace sorvex {

struct ContainedCommand {
  const char* executable = nullptr;
  char* const* arguments = nullptr;    // argv, the program's name first, ending in a null pointer
  char* const* environment = nullptr;  // envp, ending in a null pointer
  const char* directory = nullptr;     // the working folder; null keeps ours
  int streams[3] = {-1, -1, -1};       // what becomes 0, 1 and 2 (each 3 or above); -1 keeps ours
  bool standardErrorToOutput = false;
  bool newProcessGroup = false;
};

class ContainedRun {
 public:
  // How long the processes of a run whose owner went away get between SIGTERM and SIGKILL.
  static constexpr double ownerGoneGrace = 2;

  // Starts the supervisor and the program; returns once the program runs (or could not).
  static std::expected<ContainedRun, SystemError> start(const ContainedCommand& command);

  pid_t pid() const { return pid_; }
  // A pidfd of the program (invalid when the kernel has none to give); taken once.
  OwnedFD takePidfd() { return std::move(pidfd_); }

  // Blocks until the program has ended: its wait status as waitpid(2) reports it, or none when the
  // supervisor ended without telling (it was killed, and the program with it).
  std::optional<int> waitForProgram() const;
  // Blocks until no process of the run is left, and reaps the supervisor. Call once, after
  // waitForProgram.
  void waitForEnd();

  // Ends the run as described above; a later call can only shorten the grace time.
  void stop(double graceSeconds) const;
  // Lets go of the run: it is stopped as when its owner dies.
  void release() const;
  // True once no process of the run is left.
  bool hasEnded() const;

 private:
  ContainedRun() = default;
  pid_t pid_ = -1;
  OwnedFD pidfd_;
  pid_t supervisor_ = -1;
  OwnedFD supervisorPidfd_;
  OwnedFD channel_;
};

}  // namespace sorvex
