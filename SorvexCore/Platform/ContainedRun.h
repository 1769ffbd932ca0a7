#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RunCgroup.h"
#include "SorvexCore/Platform/RunSupervisorProtocol.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "SorvexCore/Platform/SystemError.h"

// One run of a program together with everything it starts, ended as one, whatever the run does to
// its own processes, to its cgroup, to the processes that watch it or to its owner's process group.
//
// Three processes stand between us and the program:
// - the supervisor, the small program "sorvex-supervisor" started with posix_spawn (so it holds
//   no copy of our memory, whatever our size: a fork of ours would keep every page we change
//   while the run lives). It is a child subreaper, and where a cgroup v2 can be had (CgroupHome)
//   the run's processes are in a cgroup of their own; the supervisor is not.
// - the keeper, forked by the supervisor straight into that cgroup (clone3 with
//   CLONE_INTO_CGROUP, so nothing of the run ever runs outside it) and into a process group of its
//   own: the program's parent, the $PPID the run sees. It only waits for the program and reports
//   its status. The run may stop, trace or kill it and lose nothing: the supervisor resumes a
//   stopped keeper (it sees the stop as its parent), kills one held by a tracer when the program
//   has ended and no report came, and reaps the program itself once the keeper is gone, since
//   orphans come to the nearest subreaper.
// - the program, which leads a process group of its own: `kill 0` in the run signals the run.
//
// The hold: the run is the supervisor's descendants and the run's cgroup, both at once. No process
// leaves a live subreaper's tree, whatever it forks (a double fork, a `setsid` daemon, a job a
// trap leaves behind). A process may leave the cgroup for any cgroup whose folder it may write, and
// the owner's own is one (a delegated session lets us write it, and so the run); where we are
// privileged the keeper makes a cgroup namespace rooted at the run's cgroup, in which the system
// refuses such a move. So every kill reaches both: SIGTERM to every process of the tree, the
// program first, each through a pidfd checked against the listed start time; after the grace,
// SIGKILL round after round until none is left, each round one write to the cgroup's cgroup.kill
// (which reaches the cgroups the run made inside it, and forks under way) and SIGKILL to every
// descendant one listing of /proc shows, so a chain of any depth ends in one round. The cgroup's
// folders are removed deepest first. Its owner going away ends the run too: the supervisor holds
// one end of a socket pair, which closes when the handle is released or our process dies in any
// way, SIGKILL included.
//
// What the run can do to the supervisor itself (it runs as the same user):
// - Stop it, or hold it under a tracer. A supervisor does nothing until another resumes it, and
//   only we could; a run that stops it once can do so again at once. So we look at all our
//   supervisors every tenth of a second, whatever they have to do, and at one at once when it has
//   something to do (a stop or a release was asked, the program has ended): one found stopped or
//   traced is taken over. We end the run ourselves (its cgroup and every descendant of the
//   supervisor, all of which it still holds), then kill the supervisor, and the program's status,
//   if it could not report it, is given as SIGKILL. Only its state is read: a busy supervisor is
//   left to its work, and nothing is decided by a time-out. So a run that stops its supervisor
//   while we live is ended within a look. Our death resumes it once (PR_SET_PDEATHSIG with
//   SIGCONT), and a supervisor that learns it was stopped (a SIGCONT other than the one our death
//   sends) gives the run no grace when it ends it; a run that stops it again after our death, or
//   in the moment before it that no look saw, holds it for good, as a tracer does: nothing of ours
//   is left to look.
// - Trace it: refused to an unprivileged run (the supervisor is not dumpable, which also keeps the
//   run from writing into it and starting processes outside its tree). A privileged one is taken
//   over as above; so is a run whose supervisor a tool that traces us and our children holds at
//   a look (strace -f).
// - Kill it. Its orphans then come to us: while a run lives we are a child subreaper. We end the
//   run's cgroup and every child that came to us from this run, with what it started, and reap
//   them. A child is the run's when it is in the run's cgroup (or one the run made inside it) or
//   in the process group that the run's program or keeper leads (known by pid and start time, so
//   an id handed out again is not taken for them). Nothing else of ours is touched: not the
//   processes of our other runs, which their own supervisors hold, nor children we started
//   ourselves, nor orphans other children of ours left. It may go before it has reported the
//   start: it names the program to us before the keeper lets the program run, so the start
//   returns the program all the same.
// What stays beyond reach: a run that kills its supervisor when we die (its orphans go to init),
// one that stops or traces it then as above (our death resumes it once; a loop that stops it
// again holds it), and one whose process leaves both the run's process groups (a group or
// session of its own, or one of ours) and its cgroup (or has none) and then kills its supervisor:
// it cannot be told from a child of another of ours. Holding those would take a pid namespace,
// which no unprivileged owner can have without a user namespace, and which would cost the run its
// view of the processes it sees in /proc.
//
// Why a cgroup where one can be had: it ends forks under way at once and holds what a killed
// supervisor leaves. Why a subreaper as well: a desktop session delegates the application's cgroup,
// but a login over ssh or many containers do not; and a delegated cgroup can be left. Why we are a
// subreaper only while a run lives: an orphan of another child of ours comes to us then and stays
// our zombie until we end; were we one already, we leave that as it was. No user or pid namespace
// is used: setuid programs (sudo) keep working, and the program keeps our session and terminal, so
// job control inside a line works as it does in a terminal.
//
// Why a program of its own rather than one process forked early that forks the supervisors: a
// library is not there early (our first contained run may come when we hold gigabytes), a
// long-lived forked process could only ever run async-signal-safe code, and its supervisors would
// not be our children, whose death resumes them. The price is finding the program (see
// ContainedRun.cpp); it is built with the library, static, so that it starts at once and no
// variable of the run's environment reaches into it.
//
// Cost: a supervisor and a keeper each hold a few hundred kilobytes of their own, whatever our
// size, and live as long as their run; a look at a supervisor is one read of /proc, ten a second
// (about 0.2 ms of our processor a second for each run).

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

  // Starts the supervisor and the program; returns once the program runs (or could not). Fails
  // with ENOENT when no supervisor is installed beside our program.
  static std::expected<std::shared_ptr<ContainedRun>, SystemError> start(const ContainedCommand& command);
  ~ContainedRun();
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;

  // For programs that are not installed (a build's tests and benchmarks): the folder that holds
  // "sorvex-supervisor", looked in first. Call before the first start.
  static void useSupervisorIn(const std::filesystem::path& folder);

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
  // The program, as supervise() knows it.
  enum class Program { running, ended, reported };

  ContainedRun() = default;
  bool receiveReports(const std::function<void(int)>& programEnded);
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
  OwnedFD supervisorPidfd_;
  OwnedFD channel_;
  OwnedFD wakeup_;  // an eventfd that tells supervise() of a request
  std::optional<RunCgroup> cgroup_;
  // Touched by supervise() only.
  Program program_ = Program::running;
  bool takenOver_ = false;
};

}  // namespace sorvex
