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

long cloneProcess(unsigned long long flags, int* pidfd, int cgroup) {
  clone_args arguments{};
  arguments.flags = flags;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  arguments.exit_signal = SIGCHLD;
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
[[noreturn]] void keep(const ProgramCommand& command, int supervisor, int toSupervisor, int failure) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != supervisor) leave(0);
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

// MARK: - The supervisor

class Supervisor {
 public:
  Supervisor(pid_t self, int owner, std::optional<RunCgroup> cgroup)
      : self_(self), owner_(owner), cgroup_(std::move(cgroup)) {}

  // Starts the keeper and through it the program, then supervises the run until no process of it
  // is left. Returns the exit code of the supervisor.
  int run(const ProgramCommand& command);

 private:
  enum class Phase {
    starting,     // the program is being started
    supervising,  // the run goes on; its program may have ended
    terminating,  // SIGTERM went to the run; SIGKILL follows at killAt_
    killing,      // SIGKILL round after round until no process is left
  };

  bool startKeeper(const ProgramCommand& command);
  // Events.
  void reapChildren();
  void receiveFromKeeper();
  void receiveStartResult();
  void receiveFromOwner();
  void checkKeeper();
  void passDeadlines();
  // Transitions.
  void started();
  void failed(int error);
  void programEnded(int status);
  void terminate(double grace);
  void killRound();
  int pollTimeout() const;

  const pid_t self_;
  const int owner_;
  std::optional<RunCgroup> cgroup_;
  bool inCgroup_ = false;
  OwnedFD children_;  // signalfd of SIGCHLD
  OwnedFD keeperChannel_;
  OwnedFD startResult_;  // read end of the pipe that reports a failed start

  Phase phase_ = Phase::starting;
  bool ownerGone_ = false;
  bool noChildren_ = false;
  long long killAt_ = 0;
  long long nextKillRound_ = 0;

  pid_t keeper_ = 0;
  bool keeperGone_ = false;
  pid_t program_ = 0;
  OwnedFD programPidfd_;
  bool programReported_ = false;  // its end went to the owner (or its start failed)
  std::optional<int> endedWhileStarting_;  // reported after the start, unless the start failed
  // The program has ended and the keeper has not said so: when to look at the keeper next.
  std::optional<long long> keeperCheckAt_;
  bool keeperGoneUnheard_ = false;  // it went without a word: one more look, then the status is lost
};

bool Supervisor::startKeeper(const ProgramCommand& command) {
  int pair[2];
  int failure[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  if (::pipe2(failure, O_CLOEXEC) != 0) return false;
  // Into the run's cgroup from its first instruction; where the system refuses, without one.
  long keeper = -1;
  if (cgroup_) {
    keeper = cloneProcess(CLONE_INTO_CGROUP, nullptr, cgroup_->folderDescriptor());
    inCgroup_ = keeper >= 0;
  }
  if (keeper < 0) keeper = cloneProcess(0, nullptr, -1);
  if (keeper < 0) return false;
  if (keeper == 0) {
    ::close(pair[0]);
    ::close(failure[0]);
    keep(command, self_, pair[1], failure[1]);
  }
  ::close(pair[1]);
  ::close(failure[1]);
  keeper_ = static_cast<pid_t>(keeper);
  keeperChannel_.reset(pair[0]);
  startResult_.reset(failure[0]);
  if (!inCgroup_ && cgroup_) {
    cgroup_->remove();
    cgroup_.reset();
  }
  return true;
}

int Supervisor::run(const ProgramCommand& command) {
  sigset_t childSignals;
  sigemptyset(&childSignals);
  sigaddset(&childSignals, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &childSignals, nullptr);
  children_.reset(::signalfd(-1, &childSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!children_ || !startKeeper(command)) {
    sendMessage(owner_, {Kind::failed, errno ? errno : EAGAIN, 0});
    return 0;
  }
  // The program's streams stay with the program only: their readers see the end with it.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null >= 0 && null != stream) ::dup2(null, stream);
  }
  if (null > 2) ::close(null);

  for (;;) {
    reapChildren();
    if (noChildren_) {
      // Every writer is gone: what is left to read is there now.
      if (startResult_) receiveStartResult();
      if (keeperChannel_) receiveFromKeeper();
      break;
    }
    pollfd watched[5] = {
        {children_.get(), POLLIN, 0},
        {ownerGone_ ? -1 : owner_, POLLIN, 0},
        {keeperChannel_.get(), POLLIN, 0},
        {startResult_.get(), POLLIN, 0},
        {programPidfd_ && !programReported_ && !keeperCheckAt_ ? programPidfd_.get() : -1, POLLIN, 0},
    };
    if (::poll(watched, 5, pollTimeout()) < 0 && errno != EINTR) return 1;
    if (watched[0].revents) {
      signalfd_siginfo drained[8];
      while (::read(children_.get(), drained, sizeof drained) > 0) {
      }
    }
    if (watched[2].revents) receiveFromKeeper();
    if (watched[3].revents) receiveStartResult();
    if (watched[4].revents) keeperCheckAt_ = nowMilliseconds() + kKeeperCheckMilliseconds;
    if (watched[1].revents) receiveFromOwner();
    passDeadlines();
  }
  if (phase_ == Phase::starting) failed(ECHILD);
  if (cgroup_) cgroup_->remove();
  return 0;
}

void Supervisor::reapChildren() {
  // The keeper names the program before it lets it start: read first, so that a program handed to
  // us as the keeper went is known when we reap it, however late we come to look.
  if (keeperChannel_ && !program_) receiveFromKeeper();
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (reaped > 0) {
      if (WIFSTOPPED(status)) {
        // The keeper only waits; stopped, it could not report the program's end.
        if (reaped == keeper_) ::kill(reaped, SIGCONT);
      } else if (reaped == keeper_) {
        keeperGone_ = true;
      } else if (reaped == program_) {
        programEnded(status);  // handed to us when the keeper went
      }
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0 && errno == ECHILD) noChildren_ = true;
    return;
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
      if (phase_ == Phase::starting && !program_) failed(ECHILD);
      return;
    }
    if (message.kind == Kind::forked && !program_) {
      program_ = message.value;
      programPidfd_ = std::move(attached);
      sendMessage(owner_, {Kind::forked, program_, inCgroup_ ? 1 : 0}, programPidfd_.get());
      sendMessage(keeperChannel_.get(), {Kind::forked, program_, 0});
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
  if (program_) return started();
  failed(ECHILD);
}

void Supervisor::receiveFromOwner() {
  protocol::StopRequest request;
  const ssize_t received = ::recv(owner_, &request, sizeof request, MSG_DONTWAIT);
  if (received == sizeof request) return terminate(request.grace);
  if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
    ownerGone_ = true;
    terminate(protocol::ownerGoneGrace);
  }
}

// The program has ended, and its end is known to the keeper alone. A keeper held by a tracer
// (state "t") cannot tell: without it the program is our child to reap. A stopped one was
// resumed as we saw it stop; a busy one is waited for.
void Supervisor::checkKeeper() {
  keeperCheckAt_.reset();
  if (programReported_) return;
  if (keeperGone_) {
    // Had the program been handed to us, it would have been reaped by now.
    if (keeperGoneUnheard_) return programEnded(SIGKILL);
    keeperGoneUnheard_ = true;
  } else if (const auto keeper = runningProcess(keeper_)) {
    if (keeper->state == 't') ::kill(keeper_, SIGKILL);
    if (keeper->state == 'T') ::kill(keeper_, SIGCONT);
  }
  keeperCheckAt_ = nowMilliseconds() + kKeeperCheckMilliseconds;
}

void Supervisor::passDeadlines() {
  const long long now = nowMilliseconds();
  if (keeperCheckAt_ && now >= *keeperCheckAt_) checkKeeper();
  if (phase_ == Phase::terminating && now >= killAt_) phase_ = Phase::killing, nextKillRound_ = now;
  if (phase_ == Phase::killing && now >= nextKillRound_) killRound();
}

void Supervisor::started() {
  if (phase_ == Phase::starting) phase_ = Phase::supervising;
  sendMessage(owner_, {Kind::started, program_, inCgroup_ ? 1 : 0}, programPidfd_.get());
  if (endedWhileStarting_) programEnded(*endedWhileStarting_);
}

void Supervisor::failed(int error) {
  if (phase_ == Phase::starting) phase_ = Phase::supervising;
  if (programReported_) return;
  programReported_ = true;
  startResult_.reset();
  sendMessage(owner_, {Kind::failed, error, 0});
}

void Supervisor::programEnded(int status) {
  keeperCheckAt_.reset();
  // A program that could not start ends too (status 127): whether it ran is told first.
  if (phase_ == Phase::starting) {
    endedWhileStarting_ = status;
    return;
  }
  if (programReported_) return;
  programReported_ = true;
  sendMessage(owner_, {Kind::exited, status, 0});
}

// SIGTERM to every process of the run, the program first and then level by level: a shell learns
// of its stop before it can see its children end (and report a clean exit, or start new ones).
void Supervisor::terminate(double grace) {
  if (!(grace > 0)) grace = 0;
  if (grace > 1e6) grace = 1e6;
  const long long at = nowMilliseconds() + static_cast<long long>(grace * 1000);
  if (phase_ == Phase::starting || phase_ == Phase::supervising) {
    phase_ = Phase::terminating;
    killAt_ = at;
    signalDescendants(self_, SIGTERM, program_);
  } else if (phase_ == Phase::terminating && at < killAt_) {
    killAt_ = at;
  }
}

// SIGKILL to every process of the run at once: the cgroup's one write, or every descendant of
// ours as one listing shows them. What a round misses (forked meanwhile) the next one finds.
void Supervisor::killRound() {
  if (!cgroup_ || !cgroup_->kill()) signalDescendants(self_, SIGKILL);
  nextKillRound_ = nowMilliseconds() + kKillRoundMilliseconds;
}

int Supervisor::pollTimeout() const {
  const long long now = nowMilliseconds();
  std::optional<long long> next = keeperCheckAt_;
  if (phase_ == Phase::terminating) next = next ? std::min(*next, killAt_) : killAt_;
  if (phase_ == Phase::killing) next = next ? std::min(*next, nextKillRound_) : nextKillRound_;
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
  Supervisor supervisor(::getpid(), protocol::channelDescriptor, std::move(cgroup));
  return supervisor.run(command);
}

}  // namespace sorvex
