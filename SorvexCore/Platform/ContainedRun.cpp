#include "SorvexCore/Platform/ContainedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SorvexCore/Platform/CgroupHome.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "SorvexCore/Platform/SpawnSetup.h"

namespace sorvex {

namespace {

namespace fs = std::filesystem;
namespace protocol = supervisor_protocol;
using protocol::Kind;
using protocol::Message;
using protocol::Received;
using protocol::receiveMessage;
using Clock = std::chrono::steady_clock;

// How long the processes of a cgroup that has been killed may take to be gone.
constexpr double kKilledPatience = 10;
// Between looks at a supervisor that has something to do.
constexpr auto kLookPeriod = std::chrono::milliseconds(100);

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int pidfd, int signalNumber) { ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0); }

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value > 0 ? value : 0));
}

// Milliseconds until a deadline, for poll(2): -1 without one, 0 once it has passed.
int millisecondsUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
}

// The supervisor program: beside our own program, in the folder of helper programs of an
// installation (relative to ours, then where it was configured), or where the build puts it.
const std::optional<std::string>& supervisorPath() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    std::vector<fs::path> candidates;
    if (auto executable = executablePath()) {
      candidates.push_back(executable->parent_path() / protocol::programName);
      candidates.push_back(executable->parent_path().parent_path() / "libexec/sorvex" / protocol::programName);
    }
#ifdef SORVEX_INSTALL_LIBEXEC_DIR
    candidates.push_back(fs::path(SORVEX_INSTALL_LIBEXEC_DIR) / protocol::programName);
#endif
#ifdef SORVEX_BUILD_BIN_DIR
    candidates.push_back(fs::path(SORVEX_BUILD_BIN_DIR) / protocol::programName);
#endif
    for (const fs::path& candidate : candidates) {
      if (isExecutableFile(candidate)) return candidate.lexically_normal().native();
    }
    return std::nullopt;
  }();
  return found;
}

// A copy of the descriptor at 10 or above: above every number the supervisor's are moved to.
OwnedFD movedHigh(int fd) { return OwnedFD(::fcntl(fd, F_DUPFD_CLOEXEC, 10)); }

void reap(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<std::shared_ptr<ContainedRun>, SystemError> ContainedRun::start(const ContainedCommand& command) {
  const auto& program = supervisorPath();
  if (!program) {
    return std::unexpected(SystemError{ENOENT, std::string("the run supervisor ") + protocol::programName +
                                                   " is not installed beside this program"});
  }
  std::shared_ptr<ContainedRun> run(new ContainedRun);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SystemError::fromErrno(errno));
  }
  OwnedFD channel;
  {
    const OwnedFD ours(pair[0]);
    const OwnedFD theirs(pair[1]);
    run->channel_ = movedHigh(ours.get());
    channel = movedHigh(theirs.get());
  }
  run->wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->channel_ || !channel || !run->wakeup_) return std::unexpected(SystemError::fromErrno(EMFILE));
  run->cgroup_ = CgroupHome::makeRunCgroup();
  OwnedFD cgroupFolder, cgroupParent;
  if (run->cgroup_) {
    cgroupFolder = movedHigh(run->cgroup_->folderDescriptor());
    cgroupParent = movedHigh(run->cgroup_->parentDescriptor());
    if (!cgroupFolder || !cgroupParent) {
      run->cgroup_->remove();
      run->cgroup_.reset();
    }
  }

  SpawnSetup setup(command.streams, command.directory);
  setup.duplicate(channel.get(), protocol::channelDescriptor);
  int firstClosed = protocol::channelDescriptor + 1;
  if (run->cgroup_) {
    setup.duplicate(cgroupFolder.get(), protocol::cgroupDescriptor);
    setup.duplicate(cgroupParent.get(), protocol::cgroupParentDescriptor);
    firstClosed = protocol::cgroupParentDescriptor + 1;
  }
  setup.close(firstClosed);

  const std::string options = std::to_string(command.standardErrorToOutput ? unsigned{protocol::standardErrorToOutput} : 0U);
  const std::string cgroupName = run->cgroup_ ? run->cgroup_->name() : std::string();
  std::vector<char*> argv = {const_cast<char*>(program->c_str()), const_cast<char*>(protocol::version),
                             const_cast<char*>(options.c_str()), const_cast<char*>(cgroupName.c_str()),
                             const_cast<char*>(command.executable)};
  for (char* const* argument = command.arguments; argument && *argument; ++argument) argv.push_back(*argument);
  argv.push_back(nullptr);

  int spawned = 0;
  atOwnersPriority([&] {
    spawned = posix_spawn(&run->supervisor_, program->c_str(), setup.actions(), setup.attributes(), argv.data(),
                          command.environment);
  });
  if (spawned != 0) {
    if (run->cgroup_) run->cgroup_->remove();
    return std::unexpected(SystemError::fromErrno(spawned));
  }
  // The supervisor's end is its own now: a copy kept here would hide its death from the channel.
  channel.reset();
  cgroupFolder.reset();
  cgroupParent.reset();
  // Our child, and nothing else reaps ours: its pid is its own until we reap it.
  run->supervisorPidfd_.reset(pidfdOpen(run->supervisor_));

  // The supervisor names the program before the program may act. Once it runs, the run may stop,
  // trace or kill the supervisor before it reports: a stopped one is resumed; a traced or killed one
  // leaves the named program to `supervise`, which ends the run without it.
  Message report;
  OwnedFD programPidfd;
  std::optional<Message> named;
  Received received = Received::nothing;
  bool traced = false;
  while (received == Received::nothing && !traced) {
    pollfd readable{run->channel_.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kLookPeriod.count())) == 0) {
      const auto state = runningProcess(run->supervisor_);
      if (state && state->state == 'T') pidfdSignal(run->supervisorPidfd_.get(), SIGCONT);
      traced = state && state->state == 't';
      continue;
    }
    received = receiveMessage(run->channel_.get(), report, &programPidfd);
    if (received == Received::message && report.kind == Kind::forked) {
      named = Message{Kind::started, report.value, report.detail};
      received = Received::nothing;
    }
  }
  if (named && received != Received::message) {
    report = *named;
    received = Received::message;
  }
  if (received != Received::message || report.kind != Kind::started) {
    const int error = traced ? EPERM : received == Received::message && report.kind == Kind::failed ? report.value : ECHILD;
    if (traced) run->takeOver();
    reap(run->supervisor_);
    if (run->cgroup_) {
      run->cgroup_->kill();
      run->cgroup_->waitUntilEmpty(kKilledPatience);
      run->cgroup_->remove();
    }
    return std::unexpected(SystemError::fromErrno(error));
  }
  run->pid_ = report.value;
  run->programPidfd_ = std::move(programPidfd);
  if (run->cgroup_ && !report.detail) {
    // The system refused to start the run in it: the supervisor removed it, and later runs go without.
    run->cgroup_.reset();
    CgroupHome::giveUp();
  }
  return run;
}

ContainedRun::~ContainedRun() = default;

void ContainedRun::stop(double graceSeconds) {
  const protocol::StopRequest request{graceSeconds};
  while (::send(channel_.get(), &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  needsSupervisorBy(Clock::now() + seconds(graceSeconds));
}

void ContainedRun::release() {
  ::shutdown(channel_.get(), SHUT_WR);
  needsSupervisorBy(Clock::now() + seconds(ownerGoneGrace));
}

// By `moment` the supervisor must act: it is resumed now, and looked at from then on until it
// has ended the run.
void ContainedRun::needsSupervisorBy(Clock::time_point moment) {
  pidfdSignal(supervisorPidfd_.get(), SIGCONT);
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    if (!lookFrom_ || moment < *lookFrom_) lookFrom_ = moment;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeup_.get(), &one, sizeof one);
}

// Reads the reports that have come; false once the supervisor's end of the channel has closed.
bool ContainedRun::receiveReports(const std::function<void(int)>& programEnded) {
  for (;;) {
    Message report;
    switch (receiveMessage(channel_.get(), report, nullptr)) {
      case Received::nothing: return true;
      case Received::closed: return false;
      case Received::message:
        if (report.kind == Kind::exited && !programReported_) {
          programReported_ = true;
          programEnded(report.value);
        }
        break;
    }
  }
}

void ContainedRun::supervise(const std::function<void(int waitStatus)>& programEnded) {
  bool channelOpen = true;
  bool programGone = false;
  for (;;) {
    std::optional<Clock::time_point> lookFrom;
    {
      std::lock_guard lock(mutex_);
      lookFrom = lookFrom_;
    }
    pollfd watched[4] = {
        {channelOpen ? channel_.get() : -1, POLLIN, 0},
        {supervisorPidfd_.get(), POLLIN, 0},
        {programGone || programReported_ ? -1 : programPidfd_.get(), POLLIN, 0},
        {wakeup_.get(), POLLIN, 0},
    };
    if (::poll(watched, 4, millisecondsUntil(lookFrom)) < 0 && errno != EINTR) break;
    if (watched[0].revents) channelOpen = receiveReports(programEnded);
    if (watched[3].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto length = ::read(wakeup_.get(), &count, sizeof count);
    }
    // The supervisor has ended (without a pidfd, its end of the channel has closed).
    if (watched[1].revents || (!supervisorPidfd_ && !channelOpen)) break;
    const auto now = Clock::now();
    if (watched[2].revents) {
      // The program has ended: the supervisor has its status to report.
      programGone = true;
      std::lock_guard lock(mutex_);
      if (!lookFrom_ || now + kLookPeriod < *lookFrom_) lookFrom_ = now + kLookPeriod;
    }
    if (lookFrom && now >= *lookFrom) {
      std::unique_lock lock(mutex_);
      const bool waitedFor = stopRequested_ || (programGone && !programReported_);
      lookFrom_ = waitedFor ? std::optional(now + kLookPeriod) : std::nullopt;
      lock.unlock();
      if (waitedFor) lookAtSupervisor();
    }
  }
  if (channelOpen) receiveReports(programEnded);
  reap(supervisor_);
  if (cgroup_) {
    // A supervisor that the run killed leaves the run in its cgroup.
    if (cgroup_->isPopulated()) cgroup_->kill();
    cgroup_->waitUntilEmpty(kKilledPatience);
    cgroup_->remove();
  }
  if (!programReported_) {
    programReported_ = true;
    programEnded(SIGKILL);
  }
}

// The supervisor has something to do: stopped, it is resumed; held by a tracer (state "t"), it is
// taken over; busy, it is left to it.
void ContainedRun::lookAtSupervisor() {
  const auto state = runningProcess(supervisor_);
  if (state && state->state == 'T') pidfdSignal(supervisorPidfd_.get(), SIGCONT);
  if (state && state->state == 't') takeOver();
}

// Ends the run without its supervisor, which cannot act, and then the supervisor: it still holds
// every process of the run, so its descendants are the run.
void ContainedRun::takeOver() {
  if (!cgroup_ || !cgroup_->kill()) {
    // Each process killed stays as a zombie of a parent that does not reap (or goes to the
    // supervisor): a round finds only what was forked meanwhile.
    for (int round = 0; round < 100 && signalDescendants(supervisor_, SIGKILL) > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pidfdSignal(supervisorPidfd_.get(), SIGKILL);
}

}  // namespace sorvex
