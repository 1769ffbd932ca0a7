#include "SorvexCore/Platform/RunSupervisor.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/RunCgroup.h"
#include "SorvexCore/Platform/RunSupervisorProtocol.h"
#include "SorvexCore/Platform/RunningProcesses.h"

extern char** environ;

namespace sorvex {

namespace {

namespace protocol = supervisor_protocol;
using protocol::Kind;
using protocol::Message;
using protocol::Received;
using protocol::receiveMessage;
using protocol::sendMessage;

// Between the rounds of SIGKILL: an orphan handed to us raises no SIGCHLD.
constexpr long long kKillRoundMilliseconds = 20;
// Between looks at a keeper that has not reported the end of the program.
constexpr long long kKeeperCheckMilliseconds = 100;
// When the wakers of a step end, after the step's time: soon, then ever more sparsely.
constexpr long long kWakerOffsetsMilliseconds[] = {0, 20, 80, 320, 1280};
constexpr int kWakers = static_cast<int>(std::size(kWakerOffsetsMilliseconds));

long long nowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// MARK: - The keeper and the program
//
// The keeper is started with a bare clone3, so glibc's view of the thread is the supervisor's:
// up to the program's execve only system calls, no allocation, no return.

struct ProgramCommand {
  const char* executable = nullptr;
  char* const* arguments = nullptr;
  bool standardErrorToOutput = false;
};

[[noreturn]] void leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

void writeError(int fd, int error) { [[maybe_unused]] auto written = ::write(fd, &error, sizeof error); }

// Closes every descriptor but those kept (at most a handful) and 0 to 2.
void closeAllBut(int* kept, int count) {
  std::sort(kept, kept + count);
  unsigned int from = 3;
  for (int i = 0; i < count; ++i) {
    if (kept[i] < static_cast<int>(from)) continue;
    if (static_cast<unsigned int>(kept[i]) > from) ::syscall(SYS_close_range, from, kept[i] - 1, 0);
    from = static_cast<unsigned int>(kept[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

void setAllSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber != SIGKILL && signalNumber != SIGSTOP) ::sigaction(signalNumber, &action, nullptr);
  }
}

long cloneProcess(unsigned long long flags, int* pidfd, int cgroup, int exitSignal = SIGCHLD) {
  clone_args arguments{};
  arguments.flags = flags;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  arguments.exit_signal = static_cast<std::uint64_t>(exitSignal);
  if (flags & CLONE_INTO_CGROUP) arguments.cgroup = static_cast<std::uint64_t>(cgroup);
  return ::syscall(SYS_clone3, &arguments, sizeof arguments);
}

// The program, between clone and execve. It waits for `go`, so that the supervisor knows its pid
// before anything of the run can act; a failure is written to `failure` as an errno.
[[noreturn]] void startProgram(const ProgramCommand& command, int go, int failure) {
  // A process group of its own: `kill 0` in the run reaches the run, never its owner.
  if (::setpgid(0, 0) != 0) writeError(failure, errno), leave(127);
  char byte = 0;
  ssize_t length;
  do {
    length = ::read(go, &byte, 1);
  } while (length < 0 && errno == EINTR);
  if (length != 1) leave(127);  // the keeper went before it let us start
  if (command.standardErrorToOutput && ::dup2(1, 2) < 0) writeError(failure, errno), leave(127);
  if (failure != 3) {
    if (::dup3(failure, 3, O_CLOEXEC) < 0) writeError(failure, errno), leave(127);
    failure = 3;
  }
  ::syscall(SYS_close_range, 4U, ~0U, 0);
  setAllSignals(SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(command.executable, command.arguments, environ);
  writeError(failure, errno);
  leave(127);
}

// The wait status that waitpid would give for what waitid told.
int waitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return info.si_status & 0x7f;
  }
}

// The keeper: the program's parent, in the run's cgroup. It only waits for the program and tells the
// supervisor; the run may stop, trace or kill it (it is the run's $PPID) and lose nothing.
[[noreturn]] void keep(const ProgramCommand& command, int supervisor, bool inCgroup, int toSupervisor, int failure) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != supervisor) leave(0);
  // Out of the owner's process group: what a killed supervisor leaves comes to the owner, which
  // tells the run's processes from its own by the groups we and the program lead.
  ::setpgid(0, 0);
  // A cgroup namespace rooted at the run's cgroup: the run sees only its own cgroups, and on a
  // cgroup2 mount with nsdelegate the kernel refuses a move out of it. Root may leave a namespace,
  // so the kill rounds follow the process groups and the tree as well. Only a privileged owner may
  // make one.
  if (inCgroup) ::syscall(SYS_unshare, CLONE_NEWCGROUP);
  int kept[2] = {toSupervisor, failure};
  closeAllBut(kept, 2);
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) writeError(failure, errno), leave(0);
  int pidfd = -1;
  const long program = cloneProcess(CLONE_PIDFD, &pidfd, -1);
  if (program < 0) writeError(failure, errno), leave(0);
  if (program == 0) {
    ::close(go[1]);
    ::close(toSupervisor);
    startProgram(command, go[0], failure);
  }
  ::close(go[0]);
  ::close(failure);
  ::setpgid(static_cast<pid_t>(program), static_cast<pid_t>(program));
  sendMessage(toSupervisor, {Kind::forked, static_cast<int>(program), 0}, pidfd);
  ::close(pidfd);
  // The supervisor's answer: the owner has the program's name. Without it the program never starts.
  Message answer;
  ssize_t answered;
  do {
    answered = ::recv(toSupervisor, &answer, sizeof answer, 0);
  } while (answered < 0 && errno == EINTR);
  if (answered != sizeof answer) leave(0);
  [[maybe_unused]] auto written = ::write(go[1], "g", 1);
  ::close(go[1]);
  // The program's streams stay with the program only: their readers see the end with it.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null >= 0 && null != stream) ::dup2(null, stream);
  }
  // The program is left unreaped: once we are gone it comes to the supervisor with its status,
  // also when the run kills us between our learning of its end and our telling of it (a kill
  // that wakes us lets a wait reap first).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) leave(0);
  }
  sendMessage(toSupervisor, {Kind::reaped, waitStatusOf(info), 0});
  leave(0);
}

// A waker: our child, whose end sends us SIGCONT (its exit signal), and whom a kernel timer
// kills at its time, stopped or not. Our own timer cannot serve alone: a SIGSTOP drops its SIGCONT
// while it is pending, and the kernel arms such a timer again only once its signal is taken. The end
// of a child is a signal of its own each time, and nothing but SIGKILL can be pending for it.
// Started with a bare clone3, like the keeper: only system calls.
[[noreturn]] void wakeAt(long long at, pid_t supervisor) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != supervisor) leave(0);
  ::syscall(SYS_close_range, 0U, ~0U, 0);
  const timespec when = {static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1'000'000};
  sigevent end{};
  end.sigev_notify = SIGEV_SIGNAL;
  end.sigev_signo = SIGKILL;
  int timer = -1;
  if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &end, &timer) == 0) {
    itimerspec arm{};
    arm.it_value = when;
    if (::syscall(SYS_timer_settime, timer, TIMER_ABSTIME, &arm, nullptr) == 0) {
      for (;;) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
    }
  }
  // No timer to be had: a sleep, which a stop may lengthen.
  while (::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
  }
  leave(0);
}

// MARK: - The supervisor

class Supervisor {
 public:
  Supervisor(pid_t self, pid_t ownerPid, OwnedFD owner, std::optional<RunCgroup> cgroup)
      : self_(self), ownerPid_(ownerPid), owner_(std::move(owner)), cgroup_(std::move(cgroup)) {}

  // Starts the keeper and through it the program, then supervises the run until no process of it
  // is left. Returns the exit code of the supervisor.
  int run(const ProgramCommand& command);

 private:
  // The run as a whole.
  enum class Phase {
    supervising,  // the run goes on, its program started or not, ended or not
    terminating,  // SIGTERM went to the run; SIGKILL follows at killAt_
    killing,      // SIGKILL to all of it, round after round, until no process is left
  };
  // The program, as the owner knows it.
  enum class Program {
    unnamed,     // the keeper has not named it
    named,       // the owner knows its pid; whether it replaced itself is not known yet
    endedEarly,  // it ended before its start was told; its end (endStatus_) follows the start
    running,     // the owner was told of its start
    ended,       // it ended, and the keeper, who alone knows how, has not said: looked at keeperCheckAt_
    reported,    // the owner knows its end, or that it could not start
  };
  // The keeper, which alone learns of the program's end while it lives.
  enum class Keeper {
    alive,
    gone,        // the program, unless it ended before, has come to us: its end is ours to see
    goneSilent,  // gone without telling of an end that we did not see either: one more look
  };

  bool startKeeper(const ProgramCommand& command);
  // Events.
  void receiveSignals();
  // False once no child is left.
  bool reapChildren();
  void receiveFromKeeper();
  void receiveStartResult();
  void receiveFromOwner();
  void passDeadlines();
  // Transitions of the program.
  void named(pid_t program, OwnedFD pidfd);
  void started();
  void failed(int error);
  void programGone();
  void checkKeeper();
  void programEnded(int status);
  // Transitions of the run.
  void terminate(double grace);
  void stopLater(double after, double grace);
  void wasStopped();
  void startKilling();
  void killRound();
  int pollTimeout() const;
  std::optional<long long> nextEnding() const;
  void armWakeTimer();
  // Wakers for the next step of the run's end, unless those we have reach it.
  void coverNextEnding();
  void reapWakers();
  void endWakers();
  bool isStarting() const { return program_ == Program::unnamed || program_ == Program::named || program_ == Program::endedEarly; }

  const pid_t self_;
  const pid_t ownerPid_;
  OwnedFD owner_;  // closed once the owner is gone
  std::optional<RunCgroup> cgroup_;
  bool inCgroup_ = false;
  OwnedFD signals_;  // signalfd of SIGCHLD and SIGCONT
  // Sends us SIGCONT at the next step of the run's end, and every kill round after it: a run that
  // stops both its owner and us is resumed by nobody else, and no process can stop a kernel timer.
  timer_t wakeTimer_{};
  bool hasWakeTimer_ = false;
  long long wakeArmedAt_ = 0;
  // Our wakers (see wakeAt), unreaped, for the step from wakersFrom_ to wakersUntil_.
  pid_t wakers_[kWakers] = {};
  int wakerCount_ = 0;
  long long wakersFrom_ = 0;
  long long wakersUntil_ = 0;
  OwnedFD keeperChannel_;
  OwnedFD startResult_;  // read end of the pipe that reports a failed start

  Phase phase_ = Phase::supervising;
  // The run stopped us: it ends without a grace, before it can stop us again.
  bool hunted_ = false;
  long long killAt_ = 0;
  long long stopAt_ = 0;  // the run's time runs out then (0: no time set)
  double stopAtGrace_ = 0;
  bool timedOut_ = false;  // the run's time ran out before the program ended
  long long nextKillRound_ = 0;

  Program program_ = Program::unnamed;
  pid_t programPid_ = 0;
  OwnedFD programPidfd_;
  int endStatus_ = 0;              // with Program::endedEarly
  long long keeperCheckAt_ = 0;    // with Program::ended

  pid_t keeperPid_ = 0;
  OwnedFD keeperPidfd_;
  Keeper keeper_ = Keeper::alive;
};

bool Supervisor::startKeeper(const ProgramCommand& command) {
  int pair[2];
  int failure[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  if (::pipe2(failure, O_CLOEXEC) != 0) return false;
  // Into the run's cgroup from its first instruction, or not at all: a run given a cgroup that the
  // system refuses fails to start rather than run without.
  int pidfd = -1;
  const long keeper = cgroup_ ? cloneProcess(CLONE_INTO_CGROUP | CLONE_PIDFD, &pidfd, cgroup_->folderDescriptor())
                              : cloneProcess(CLONE_PIDFD, &pidfd, -1);
  if (keeper < 0) return false;
  inCgroup_ = cgroup_.has_value();
  if (keeper == 0) {
    ::close(pair[0]);
    ::close(failure[0]);
    keep(command, self_, inCgroup_, pair[1], failure[1]);
  }
  ::close(pair[1]);
  ::close(failure[1]);
  keeperPid_ = static_cast<pid_t>(keeper);
  keeperPidfd_.reset(pidfd);
  keeperChannel_.reset(pair[0]);
  startResult_.reset(failure[0]);
  return true;
}

int Supervisor::run(const ProgramCommand& command) {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGCONT);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  signals_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  sigevent wake{};
  wake.sigev_notify = SIGEV_SIGNAL;
  wake.sigev_signo = SIGCONT;
  hasWakeTimer_ = signals_ && ::timer_create(CLOCK_MONOTONIC, &wake, &wakeTimer_) == 0;
  if (!hasWakeTimer_ || !startKeeper(command)) {
    sendMessage(owner_.get(), {Kind::failed, errno ? errno : EAGAIN, 0});
    return 0;
  }
  // The program's streams stay with the program only: their readers see the end with it.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null >= 0 && null != stream) ::dup2(null, stream);
  }
  if (null > 2) ::close(null);

  for (;;) {
    reapWakers();
    if (!reapChildren()) {
      // Every writer is gone: what is left to read is there now.
      if (startResult_) receiveStartResult();
      if (keeperChannel_) receiveFromKeeper();
      break;
    }
    pollfd watched[5] = {
        {signals_.get(), POLLIN, 0},
        {owner_.get(), POLLIN, 0},
        {keeperChannel_.get(), POLLIN, 0},
        {startResult_.get(), POLLIN, 0},
        {program_ == Program::running ? programPidfd_.get() : -1, POLLIN, 0},
    };
    coverNextEnding();
    armWakeTimer();
    if (::poll(watched, 5, pollTimeout()) < 0 && errno != EINTR) {
      endWakers();
      return 1;
    }
    if (watched[0].revents) receiveSignals();
    if (watched[2].revents) receiveFromKeeper();
    if (watched[3].revents) receiveStartResult();
    if (watched[4].revents) programGone();
    if (watched[1].revents) receiveFromOwner();
    passDeadlines();
  }
  endWakers();
  if (isStarting()) failed(ECHILD);
  if (cgroup_) cgroup_->remove();
  return 0;
}

void Supervisor::receiveSignals() {
  signalfd_siginfo received[8];
  ssize_t length;
  while ((length = ::read(signals_.get(), received, sizeof received)) > 0) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof received[0]; ++i) {
      const signalfd_siginfo& signal = received[i];
      // Only our owner's death sends SIGCONT from the owner as SI_USER, whether we were stopped or
      // not (the owner never resumes us: it takes a stopped supervisor over). Any other tells of a
      // stop.
      // Our own timer's tells nothing of a stop: only the kernel sends it, at each step's time; nor
      // does a waker's end (a child's end has a positive code, which no process can send us).
      const bool ownersDeath = signal.ssi_code == SI_USER && static_cast<pid_t>(signal.ssi_pid) == ownerPid_;
      const bool ours = signal.ssi_code == SI_TIMER || signal.ssi_code > 0;
      if (signal.ssi_signo == SIGCONT && !ownersDeath && !ours) wasStopped();
    }
  }
}

bool Supervisor::reapChildren() {
  // The keeper names the program before it lets it start: read first, so that a program handed to
  // us as the keeper went is known when we reap it, however late we come to look.
  if (keeperChannel_ && program_ == Program::unnamed) receiveFromKeeper();
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (reaped > 0) {
      if (WIFSTOPPED(status)) {
        // The keeper only waits; stopped, it could not report the program's end.
        if (reaped == keeperPid_) ::kill(reaped, SIGCONT);
      } else if (reaped == keeperPid_) {
        if (keeper_ == Keeper::alive) keeper_ = Keeper::gone;
      } else if (reaped == programPid_) {
        programEnded(status);  // handed to us when the keeper went
      }
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    return !(reaped < 0 && errno == ECHILD);
  }
}

void Supervisor::receiveFromKeeper() {
  for (;;) {
    Message message;
    OwnedFD attached;
    const Received received = receiveMessage(keeperChannel_.get(), message, &attached);
    if (received == Received::nothing) return;
    if (received == Received::closed) {
      keeperChannel_.reset();  // the keeper is gone
      if (program_ == Program::unnamed) failed(ECHILD);
      return;
    }
    if (message.kind == Kind::forked && program_ == Program::unnamed) {
      named(message.value, std::move(attached));
    } else if (message.kind == Kind::reaped) {
      programEnded(message.value);
    }
  }
}

void Supervisor::receiveStartResult() {
  int error = 0;
  ssize_t length;
  do {
    length = ::read(startResult_.get(), &error, sizeof error);
  } while (length < 0 && errno == EINTR);
  startResult_.reset();
  if (length == sizeof error) return failed(error);
  // The program has replaced itself (or died trying, which its end will tell): its pid came first.
  receiveFromKeeper();
  if (program_ == Program::named || program_ == Program::endedEarly) return started();
  failed(ECHILD);
}

void Supervisor::receiveFromOwner() {
  protocol::StopRequest request;
  const ssize_t received = ::recv(owner_.get(), &request, sizeof request, MSG_DONTWAIT);
  if (received == sizeof request) return request.after > 0 ? stopLater(request.after, request.grace) : terminate(request.grace);
  if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
    owner_.reset();
    terminate(protocol::ownerGoneGrace);
  }
}

void Supervisor::passDeadlines() {
  const long long now = nowMilliseconds();
  if (program_ == Program::ended && now >= keeperCheckAt_) checkKeeper();
  if (stopAt_ > 0 && now >= stopAt_) {
    stopAt_ = 0;
    timedOut_ = program_ != Program::reported;
    terminate(stopAtGrace_);
  }
  if (phase_ == Phase::terminating && now >= killAt_) startKilling();
  if (phase_ == Phase::killing && now >= nextKillRound_) killRound();
}

// The keeper has forked the program and waits for our word to let it run: the owner learns its
// pid first.
void Supervisor::named(pid_t program, OwnedFD pidfd) {
  program_ = Program::named;
  programPid_ = program;
  programPidfd_ = std::move(pidfd);
  sendMessage(owner_.get(), {Kind::forked, programPid_, inCgroup_ ? 1 : 0}, programPidfd_.get());
  sendMessage(keeperChannel_.get(), {Kind::forked, programPid_, 0});
}

void Supervisor::started() {
  const bool endedEarly = program_ == Program::endedEarly;
  program_ = Program::running;
  sendMessage(owner_.get(), {Kind::started, programPid_, inCgroup_ ? 1 : 0}, programPidfd_.get());
  if (endedEarly) programEnded(endStatus_);
}

void Supervisor::failed(int error) {
  if (!isStarting()) return;
  program_ = Program::reported;
  startResult_.reset();
  sendMessage(owner_.get(), {Kind::failed, error, 0});
}

// The program's pidfd says it ended; the keeper has its status to tell, unless it told it in the
// same look, before this.
void Supervisor::programGone() {
  if (program_ != Program::running) return;
  program_ = Program::ended;
  keeperCheckAt_ = nowMilliseconds() + kKeeperCheckMilliseconds;
}

// The program has ended, and its end is known to the keeper alone. A keeper seized by a tracer
// cannot tell: without it the program is our child to reap. A stopped one is resumed; a busy one
// is waited for.
void Supervisor::checkKeeper() {
  if (keeper_ == Keeper::goneSilent) return programEnded(SIGKILL);
  if (keeper_ == Keeper::gone) {
    // Had the program been handed to us, it would have been reaped by now.
    keeper_ = Keeper::goneSilent;
  } else if (const auto keeper = runningProcess(keeperPid_)) {
    switch (stopOf(*keeper)) {
      case ProcessStop::traced: ::kill(keeperPid_, SIGKILL); break;
      case ProcessStop::stopped: ::kill(keeperPid_, SIGCONT); break;
      case ProcessStop::none: break;
    }
  }
  keeperCheckAt_ = nowMilliseconds() + kKeeperCheckMilliseconds;
}

void Supervisor::programEnded(int status) {
  // A program that could not start ends too (status 127): whether it ran is told first.
  if (program_ == Program::unnamed || program_ == Program::named) {
    program_ = Program::endedEarly;
    endStatus_ = status;
    return;
  }
  if (program_ == Program::reported || program_ == Program::endedEarly) return;
  program_ = Program::reported;
  sendMessage(owner_.get(), {Kind::exited, status, timedOut_ ? 1 : 0});
}

// SIGTERM to every process of the run, the program first and then level by level: a shell learns
// of its stop before it can see its children end (and report a clean exit, or start new ones).
void Supervisor::terminate(double grace) {
  if (!(grace > 0)) grace = 0;
  if (grace > 1e6) grace = 1e6;
  const long long at = nowMilliseconds() + static_cast<long long>(grace * 1000);
  if (phase_ == Phase::supervising) {
    phase_ = Phase::terminating;
    killAt_ = at;
    signalDescendants(self_, SIGTERM, program_ == Program::unnamed ? 0 : programPid_);
    if (hunted_) startKilling();
  } else if (phase_ == Phase::terminating && at < killAt_) {
    killAt_ = at;
  }
}

// The run's time, kept here: the run may stop or freeze the owner. A later time only comes nearer.
void Supervisor::stopLater(double after, double grace) {
  if (after > 1e6) after = 1e6;
  const long long at = nowMilliseconds() + static_cast<long long>(after * 1000);
  if (stopAt_ == 0 || at < stopAt_) {
    stopAt_ = at;
    stopAtGrace_ = grace;
  }
}

// A run that stops us can do so again as soon as we are resumed, and as we die nobody resumes us:
// whatever grace it has left, or gets later, it ends at once.
void Supervisor::wasStopped() {
  hunted_ = true;
  if (phase_ == Phase::terminating) startKilling();
}

void Supervisor::startKilling() {
  phase_ = Phase::killing;
  nextKillRound_ = nowMilliseconds();
}

// SIGKILL to every process of the run at once: the cgroup's one write (which reaches the cgroups
// the run made inside it, and forks under way), the process groups the program and the keeper lead
// (as atomic against forks, for a run without a cgroup), and every descendant of ours as one
// listing shows them, for what left both. What a round misses the next one finds.
void Supervisor::killRound() {
  if (cgroup_) cgroup_->kill();
  signalProcessGroup(programPidfd_.get(), SIGKILL);
  signalProcessGroup(keeperPidfd_.get(), SIGKILL);
  signalDescendants(self_, SIGKILL);
  nextKillRound_ = nowMilliseconds() + kKillRoundMilliseconds;
}

// When the run's end takes its next step: its time, its grace, its next kill round.
std::optional<long long> Supervisor::nextEnding() const {
  std::optional<long long> next;
  if (phase_ == Phase::terminating) next = killAt_;
  if (phase_ == Phase::killing) next = nextKillRound_;
  if (stopAt_ > 0) next = next ? std::min(*next, stopAt_) : stopAt_;
  return next;
}

void Supervisor::armWakeTimer() {
  const long long at = nextEnding().value_or(0);
  if (!hasWakeTimer_ || at == wakeArmedAt_) return;
  itimerspec when{};  // all zero: disarmed
  if (at > 0) {
    when.it_value = {static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1'000'000};
    when.it_interval = {0, static_cast<long>(kKillRoundMilliseconds) * 1'000'000};
  }
  if (::timer_settime(wakeTimer_, TIMER_ABSTIME, &when, nullptr) == 0) wakeArmedAt_ = at;
}

void Supervisor::coverNextEnding() {
  const std::optional<long long> next = nextEnding();
  if (!next) return endWakers();
  if (wakerCount_ > 0 && wakersFrom_ <= *next && *next <= wakersUntil_) return;
  endWakers();
  wakersFrom_ = *next;
  wakersUntil_ = *next + kWakerOffsetsMilliseconds[kWakers - 1];
  for (const long long offset : kWakerOffsetsMilliseconds) {
    const long waker = cloneProcess(0, nullptr, -1, SIGCONT);
    if (waker == 0) wakeAt(*next + offset, self_);
    if (waker > 0) wakers_[wakerCount_++] = static_cast<pid_t>(waker);
  }
}

// Our unreaped child, whatever its pid: no other process can have it.
void Supervisor::reapWakers() {
  for (int i = 0; i < wakerCount_;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(wakers_[i]), &info, WEXITED | WNOHANG | __WCLONE);
    if ((waited == 0 && info.si_pid != 0) || (waited < 0 && errno == ECHILD)) {
      wakers_[i] = wakers_[--wakerCount_];
    } else {
      ++i;
    }
  }
}

void Supervisor::endWakers() {
  for (int i = 0; i < wakerCount_; ++i) {
    ::kill(wakers_[i], SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(wakers_[i]), &info, WEXITED | __WCLONE) < 0 && errno == EINTR) {
    }
  }
  wakerCount_ = 0;
}

int Supervisor::pollTimeout() const {
  const long long now = nowMilliseconds();
  std::optional<long long> next = nextEnding();
  if (program_ == Program::ended) next = next ? std::min(*next, keeperCheckAt_) : keeperCheckAt_;
  if (!next) return -1;
  const long long left = *next - now;
  return left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Signals that mean nothing to a supervisor: it is stopped through its channel or when it closes.
void ignoreOutsideSignals() {
  setAllSignals(SIG_DFL);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                           SIGTTOU}) {
    ::sigaction(signalNumber, &ignore, nullptr);
  }
}

}  // namespace

int runSupervisor(int argc, char** argv) {
  // Before anything else opens a descriptor: with one of 0 to 2 closed by our owner, the next one
  // opened would take its place and then be replaced by the program's stream.
  for (int stream = 0; stream < 3; ++stream) {
    if (::fcntl(stream, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) return 2;
  }
  if (argc < protocol::firstProgramArgument + 2 || std::strcmp(argv[1], protocol::version) != 0) {
    sendMessage(protocol::channelDescriptor, {Kind::failed, EPROTO, 0});
    return 2;
  }
  const auto options = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const std::string cgroupName = argv[3];
  ProgramCommand command;
  command.executable = argv[protocol::firstProgramArgument];
  command.arguments = argv + protocol::firstProgramArgument + 1;
  command.standardErrorToOutput = (options & protocol::standardErrorToOutput) != 0;

  // Nothing of the run may read or write our memory: a same-user process could otherwise make us
  // start processes outside the run's cgroup.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A supervisor that the run stopped is woken when its owner dies, to end the run. (The signal
  // follows the owner's thread that started us, and comes again as each later one ends: an
  // early one does no harm.) An owner gone before this shows in the channel.
  ::prctl(PR_SET_PDEATHSIG, SIGCONT, 0, 0, 0);
  // Orphans of the run are handed to us, whatever the run does to its own processes.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    sendMessage(protocol::channelDescriptor, {Kind::failed, errno, 0});
    return 0;
  }
  ignoreOutsideSignals();
  std::optional<RunCgroup> cgroup;
  if (!cgroupName.empty()) {
    cgroup.emplace(OwnedFD(protocol::cgroupParentDescriptor), cgroupName, OwnedFD(protocol::cgroupDescriptor));
  }
  Supervisor supervisor(::getpid(), ::getppid(), OwnedFD(protocol::channelDescriptor), std::move(cgroup));
  return supervisor.run(command);
}

}  // namespace sorvex
