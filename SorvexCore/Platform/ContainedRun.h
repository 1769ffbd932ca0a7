#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RunCgroup.h"
#include "SorvexCore/Platform/RunSupervisorProtocol.h"
#include "SorvexCore/Platform/SystemError.h"

// One run of a program together with everything it starts, ended as one, whatever the run does to
// its own processes, to the processes that watch it or to its owner's process group.
//
// Three processes stand between us and the program:
// - the supervisor, the small program "sorvex-supervisor" started with posix_spawn (so it holds
//   no copy of our memory, whatever our size: a fork of ours would keep every page we change
//   while the run lives). It is a child subreaper, and where a cgroup v2 can be had (CgroupHome)
//   the run's processes are in a cgroup of their own; the supervisor is not.
// - the keeper, forked by the supervisor straight into that cgroup (clone3 with
//   CLONE_INTO_CGROUP, so nothing of the run ever runs outside it): the program's parent, the
//   $PPID the run sees. It only waits for the program and reports its status. The run may stop,
//   trace or kill it and lose nothing: the supervisor resumes a stopped keeper (it sees the stop as
//   its parent), kills one held by a tracer (state "t" in /proc) when the program has ended and
//   no report came, and reaps the program itself once the keeper is gone, since orphans come to
//   the nearest subreaper.
// - the program, which leads a process group of its own: `kill 0` in the run signals the run.
//
// The run is the supervisor's descendants at any moment: a double fork, a `setsid` daemon, a job
// a trap leaves behind all stay below the subreaper. Stopping it: SIGTERM to every process of it,
// the program first, each through a pidfd checked against the listed start time; after the grace,
// SIGKILL to all of it at once, round after round until none is left: one write to the cgroup's
// cgroup.kill, or, without a cgroup, SIGKILL to every descendant one listing of /proc shows, so a
// chain of any depth ends in one round. Its owner going away ends the run too: the supervisor holds
// one end of a socket pair, which closes when the handle is released or our process dies in any
// way, SIGKILL included.
//
// What the run can do to the supervisor itself (it runs as the same user):
// - Stop it. We resume it (SIGCONT) with every request; our death resumes it too
//   (PR_SET_PDEATHSIG with SIGCONT), to end the run.
// - Trace it: refused to an unprivileged run (the supervisor is not dumpable, which also keeps the
//   run from writing into it and starting processes outside the cgroup). Whenever the supervisor
//   has something to do (a stop's grace has passed, or the program has ended and its status is
//   not reported) we look at it: stopped, it is resumed; held by a tracer, it is taken over: we
//   end the run ourselves (cgroup.kill, or SIGKILL to every descendant of the supervisor, all of
//   which it still holds), then kill it, and the program's status, which it cannot report, is
//   given as SIGKILL. A busy supervisor is left to its work: nothing is decided by a time-out.
// - Kill it. With a cgroup we end the run as soon as we see it gone. Without one, its orphans go to
//   init: the limit of a run without a cgroup, as is a supervisor traced (by a privileged run)
//   when we die. It may go before it has reported the start: it names the program to us before
//   the keeper lets the program run, so the start returns the program all the same.
//
// Why a cgroup where one can be had: it holds processes that leave the supervisor's tree in ways
// no subreaper can follow (a killed supervisor) and ends forks under way at once. Why a subreaper
// as well: a desktop session delegates the application's cgroup, but a login over ssh or many
// containers do not; there the supervisor alone holds the run. No user or pid namespace is used:
// setuid programs (sudo) keep working, and the program keeps our session and terminal, so job
// control inside a line works as it does in a terminal.
//
// Why a program of its own rather than one process forked early that forks the supervisors: a
// library is not there early (our first contained run may come when we hold gigabytes), a
// long-lived forked process could only ever run async-signal-safe code, and its supervisors would
// not be our children, whose death resumes them. The price is finding the program (see
// ContainedRun.cpp); it is built with the library, static, so that it starts at once and no
// variable of the run's environment reaches into it.
//
// Cost: a supervisor and a keeper each hold a few hundred kilobytes of their own, whatever our
// size, and live as long as their run.

namespace sorvex {

struct ContainedCommand {
  const char* executable = nullptr;
  char* const* arguments = nullptr;    // argv, the program's name first, ending in a null pointer
  char* const* environment = nullptr;  // envp, ending in a null pointer
  const char* directory = nullptr;     // the working folder; null keeps ours
  int streams[3] = {-1, -1, -1};       // what becomes 0, 1 and 2; -1 keeps ours
  bool standardErrorToOutput = false;
};

class ContainedRun {
 public:
  // How long the processes of a run whose owner went away get between SIGTERM and SIGKILL.
  static constexpr double ownerGoneGrace = supervisor_protocol::ownerGoneGrace;

  // Starts the supervisor and the program; returns once the program runs (or could not).
  static std::expected<std::shared_ptr<ContainedRun>, SystemError> start(const ContainedCommand& command);
  ~ContainedRun();
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;

  pid_t pid() const { return pid_; }
  // A pidfd of the program, valid as long as this object.
  int pidfd() const { return programPidfd_.get(); }

  // Watches the run until no process of it is left, on the calling thread: `programEnded` is
  // called once with the program's wait status (SIGKILL when it could not be known). Call once.
  void supervise(const std::function<void(int waitStatus)>& programEnded);

  // Ends the run as described above; a later call can only shorten the grace time. Any thread.
  void stop(double graceSeconds);
  // Lets go of the run: it is stopped as when its owner dies. Any thread.
  void release();

 private:
  using Clock = std::chrono::steady_clock;
  ContainedRun() = default;
  void needsSupervisorBy(std::chrono::steady_clock::time_point moment);
  void lookAtSupervisor();
  void takeOver();
  bool receiveReports(const std::function<void(int)>& programEnded);

  pid_t pid_ = -1;
  OwnedFD programPidfd_;
  pid_t supervisor_ = -1;
  OwnedFD supervisorPidfd_;
  OwnedFD channel_;
  OwnedFD wakeup_;  // an eventfd that tells supervise() of a request
  std::optional<RunCgroup> cgroup_;
  bool programReported_ = false;  // touched by supervise() only

  std::mutex mutex_;
  bool stopRequested_ = false;
  std::optional<Clock::time_point> lookFrom_;  // when to look at the supervisor next
};

}  // namespace sorvex
