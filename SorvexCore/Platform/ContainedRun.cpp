#include "SorvexCore/Platform/ContainedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SorvexCore/Platform/CgroupHome.h"
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Eventfd.h"
#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/Pidfd.h"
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
using SteadyClock = std::chrono::steady_clock;

// How long the processes of a cgroup that has been killed may take to be gone.
constexpr double kKilledPatience = 10;


SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value > 0 ? value : 0));
}

std::mutex& supervisorFolderMutex() {
  static std::mutex mutex;
  return mutex;
}

// A folder named at run time by a program that is not installed (tests and benchmarks of a build).
std::optional<fs::path>& namedSupervisorFolder() {
  static std::optional<fs::path> folder;
  return folder;
}

// The supervisor program: where the program that uses us named it, else beside our own program,
// else in the folder of helper programs of an installation (relative to ours, then where it was
// configured). Never the folder the library was built in: an installed copy would run whatever
// is planted there.
const std::optional<std::string>& supervisorPath() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    std::vector<fs::path> candidates;
    {
      std::lock_guard lock(supervisorFolderMutex());
      if (namedSupervisorFolder()) candidates.push_back(*namedSupervisorFolder() / protocol::programName);
    }
    if (auto executable = executablePath()) {
      candidates.push_back(executable->parent_path() / protocol::programName);
      candidates.push_back(executable->parent_path().parent_path() / "libexec/sorvex" / protocol::programName);
    }
#ifdef SORVEX_INSTALL_LIBEXEC_DIR
    candidates.push_back(fs::path(SORVEX_INSTALL_LIBEXEC_DIR) / protocol::programName);
#endif
    for (const fs::path& candidate : candidates) {
      if (isExecutableFile(candidate)) return candidate.lexically_normal().native();
    }
    return std::nullopt;
  }();
  return found;
}

// Why the supervisor is a program of its own, started with posix_spawn: it holds no copy of our
// memory whatever our size (a fork of ours would keep every page we change while the run lives),
// and, being our child, is resumed by our death (PR_SET_PDEATHSIG). A library is not there early
// enough to fork a helper while small, and a forked helper could run only async-signal-safe code.
// It is built with the library, static, so that no variable of the run's environment reaches in.
//
// Why a cgroup where one can be had: it ends forks under way at once and holds what a killed
// supervisor leaves. Why process groups and a subreaper as well: a login over ssh or a container
// delegates no cgroup, and a delegated cgroup can be left. No user or pid namespace is used: setuid
// programs (sudo) keep working, and the program keeps our session and terminal for job control.

// A copy of the descriptor at 10 or above: above every number the supervisor's are moved to.
OwnedFD movedHigh(int fd) { return OwnedFD(::fcntl(fd, F_DUPFD_CLOEXEC, 10)); }

std::atomic<void (*)(pid_t)> supervisorReapedHook{nullptr};

}  // namespace

void ContainedRun::setSupervisorReapedHook(void (*hook)(pid_t supervisor)) { supervisorReapedHook = hook; }

void ContainedRun::useSupervisorIn(const std::filesystem::path& folder) {
  std::lock_guard lock(supervisorFolderMutex());
  namedSupervisorFolder() = folder;
}

std::expected<std::shared_ptr<ContainedRun>, SystemError> ContainedRun::start(const ContainedCommand& command) {
  const auto& program = supervisorPath();
  if (!program) {
    return std::unexpected(SystemError{ENOENT, std::string("the run supervisor ") + protocol::programName +
                                                   " is not installed beside this program"});
  }
  std::shared_ptr<ContainedRun> run(new ContainedRun);
  auto ends = run->prepare();
  if (!ends) return std::unexpected(ends.error());
  // Queued on the channel, read by the supervisor with its first look at us.
  if (command.stopAfter > 0) run->stopAfter(command.stopAfter, command.stopAfterGrace);
  if (auto spawned = run->spawnSupervisor(command, *program, *ends); !spawned) return std::unexpected(spawned.error());
  if (auto started = run->awaitStart(); !started) return std::unexpected(started.error());
  // Without the program's pidfd nothing reaches its process group, and without the supervisor's a
  // seized one could not be killed: such a run is ended at once, as one that never had its hold.
  if (!run->programPidfd_ || !run->supervisorPidfd_) {
    run->stop(0);
    run->supervise([](int) {});
    return std::unexpected(SystemError::fromErrno(EMFILE));
  }
  return run;
}

// The channel, the wakeup and the cgroup, and the supervisor's copies of what it is handed, each at
// 10 or above (above every number the supervisor's are moved to). Out of descriptors at any step,
// the start fails: a run never goes without its cgroup for want of one.
std::expected<ContainedRun::SupervisorEnds, SystemError> ContainedRun::prepare() {
  SupervisorEnds ends;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SystemError::fromErrno(errno));
  }
  {
    const OwnedFD ours(pair[0]);
    const OwnedFD theirs(pair[1]);
    channel_ = movedHigh(ours.get());
    ends.channel = movedHigh(theirs.get());
  }
  wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  watched_ = std::make_shared<ChildWatch::Supervised>();
  if (wakeup_) watched_->wakeup.reset(::fcntl(wakeup_.get(), F_DUPFD_CLOEXEC, 0));
  if (!channel_ || !ends.channel || !wakeup_ || !watched_->wakeup) return std::unexpected(SystemError::fromErrno(EMFILE));
  auto cgroup = CgroupHome::makeRunCgroup();
  if (!cgroup) return std::unexpected(cgroup.error());
  cgroup_ = std::move(*cgroup);
  if (cgroup_) {
    ends.cgroupFolder = movedHigh(cgroup_->folderDescriptor());
    ends.cgroupParent = movedHigh(cgroup_->parentDescriptor());
    if (!ends.cgroupFolder || !ends.cgroupParent) {
      cgroup_->remove();
      return std::unexpected(SystemError::fromErrno(EMFILE));
    }
  }
  return ends;
}

std::expected<void, SystemError> ContainedRun::spawnSupervisor(const ContainedCommand& command,
                                                               const std::string& program, SupervisorEnds& ends) {
  SpawnSetup setup(command.streams, command.directory, command.directoryDescriptor);
  setup.duplicate(ends.channel.get(), protocol::channelDescriptor);
  int firstClosed = protocol::channelDescriptor + 1;
  if (cgroup_) {
    setup.duplicate(ends.cgroupFolder.get(), protocol::cgroupDescriptor);
    setup.duplicate(ends.cgroupParent.get(), protocol::cgroupParentDescriptor);
    firstClosed = protocol::cgroupParentDescriptor + 1;
  }
  setup.close(firstClosed);

  const std::string options = std::to_string(command.standardErrorToOutput ? unsigned{protocol::standardErrorToOutput} : 0U);
  const std::string cgroupName = cgroup_ ? cgroup_->name() : std::string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(protocol::version),
                             const_cast<char*>(options.c_str()), const_cast<char*>(cgroupName.c_str()),
                             const_cast<char*>(command.executable)};
  for (char* const* argument = command.arguments; argument && *argument; ++argument) argv.push_back(*argument);
  argv.push_back(nullptr);

  int spawned = -1;  // stays so when the watch could not be started
  const pid_t started = ChildWatch::shared().start(
      [&] {
        atOwnersPriority([&] {
          spawned = posix_spawn(&supervisor_, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                command.environment);
        });
        return spawned == 0 ? supervisor_ : -1;
      },
      watched_);
  if (started < 0 && spawned == -1) spawned = errno != 0 ? errno : EAGAIN;
  if (spawned != 0) {
    if (cgroup_) cgroup_->remove();
    return std::unexpected(SystemError::fromErrno(spawned));
  }
  // The supervisor's ends are its own now: a copy kept here would hide its death from the channel.
  ends = {};
  // Our child, and nothing else reaps ours: its pid is its own until we reap it.
  supervisorPidfd_.reset(platform::pidfdOpen(supervisor_));
  return {};
}

// The supervisor names the program before the program may act. Once it runs, the run may stop,
// trace or kill the supervisor before it reports: a seized or killed one leaves the named program
// to `supervise`, which ends the run without it.
std::expected<void, SystemError> ContainedRun::awaitStart() {
  Message report;
  OwnedFD attached;
  std::optional<Message> named;
  Received received = Received::nothing;
  while (received == Received::nothing && !watched_->seized) {
    pollfd watched[2] = {{channel_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if (watched[1].revents) drainWakeup();
    if (!watched[0].revents) continue;
    received = receiveMessage(channel_.get(), report, &attached);
    if (received == Received::message && report.kind == Kind::forked) {
      named = Message{Kind::started, report.value, report.detail};
      programPidfd_ = std::move(attached);
      learnNames(report.value);
      received = Received::nothing;
    }
  }
  if (named && received != Received::message) {
    report = *named;
    received = Received::message;
  } else if (received == Received::message && report.kind == Kind::started && attached) {
    programPidfd_ = std::move(attached);
  }
  if (received == Received::message && report.kind == Kind::started) {
    pid_ = report.value;
    return {};
  }
  const bool seized = watched_->seized;
  const int error = seized ? EPERM : received == Received::message && report.kind == Kind::failed ? report.value : ECHILD;
  if (seized) takeOver();
  const siginfo_t ended = reapSupervisor();
  if (ended.si_code != CLD_EXITED) endWhatCameBack();
  if (cgroup_) {
    cgroup_->kill();
    cgroup_->waitUntilEmpty(kKilledPatience);
    cgroup_->remove();
  }
  return std::unexpected(SystemError::fromErrno(error));
}

ContainedRun::~ContainedRun() = default;

void ContainedRun::stop(double graceSeconds) { stopAfter(0, graceSeconds); }

void ContainedRun::stopAfter(double delaySeconds, double graceSeconds) {
  const protocol::StopRequest request{graceSeconds, delaySeconds > 0 ? delaySeconds : 0};
  while (::send(channel_.get(), &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  platform::wakeEventfd(wakeup_.get());  // the supervisor has work: supervise() looks at it now
}

std::optional<double> ContainedRun::processorSeconds() const {
  if (cgroup_) return cgroup_->processorSeconds();
  const auto running = [&] {
    pollfd ended{programPidfd_.get(), POLLIN, 0};
    return programPidfd_ && ::poll(&ended, 1, 0) == 0;
  };
  // Its pid is its own while it has not ended: judged by its pidfd before the read and after.
  if (!running()) return std::nullopt;
  const auto seconds = sorvex::processorSeconds(pid_);
  return running() ? seconds : std::nullopt;
}

void ContainedRun::release() {
  ::shutdown(channel_.get(), SHUT_WR);
  platform::wakeEventfd(wakeup_.get());
}

void ContainedRun::drainWakeup() {
  std::uint64_t count;
  [[maybe_unused]] auto length = ::read(wakeup_.get(), &count, sizeof count);
}

// Reaps the supervisor, waiting for its end; its wait status as siginfo tells it. Reaped through
// the watch, which forgets it in the same step.
siginfo_t ContainedRun::reapSupervisor() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(supervisor_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ChildWatch::shared().reaped(supervisor_, [&] {
    while (::waitid(P_PID, static_cast<id_t>(supervisor_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  });
  return info;
}

// Reads the reports that have come; false once the supervisor's end of the channel has closed.
bool ContainedRun::receiveReports(const std::function<void(int)>& programEnded) {
  for (;;) {
    Message report;
    switch (receiveMessage(channel_.get(), report, nullptr)) {
      case Received::nothing: return true;
      case Received::closed: return false;
      case Received::message:
        if (report.kind == Kind::exited && program_ != Program::reported) {
          program_ = Program::reported;
          timedOut_ = report.detail != 0;
          programEnded(report.value);
        }
        break;
    }
  }
}

// Whether the supervisor can act: the watch tells a stop at once and a tracer within its look;
// whenever the supervisor has something to do (a stop or a release asked, the program ended) it is
// looked at here as well, so that a tracer holding it then is seen at once.
bool ContainedRun::isSeized(bool look) const { return watched_->seized || (look && isSeizedChild(supervisor_)); }

// Watches the run until its supervisor has ended, taking over one that cannot act. The first look
// is at once, since the run may have stopped it before the start returned.
void ContainedRun::supervise(const std::function<void(int waitStatus)>& programEnded) {
  bool channelOpen = true;
  bool look = true;
  for (;;) {
    if (!takenOver_ && isSeized(look)) {
      takenOver_ = true;
      takeOver();
    }
    look = false;
    pollfd watched[4] = {
        {channelOpen ? channel_.get() : -1, POLLIN, 0},
        {supervisorPidfd_.get(), POLLIN, 0},
        {program_ == Program::running ? programPidfd_.get() : -1, POLLIN, 0},
        {wakeup_.get(), POLLIN, 0},
    };
    if (::poll(watched, 4, -1) < 0 && errno != EINTR) break;
    if (watched[0].revents) channelOpen = receiveReports(programEnded);
    if (watched[3].revents) {
      drainWakeup();
      look = true;
    }
    // The supervisor has ended (without a pidfd, its end of the channel has closed).
    if (watched[1].revents || (!supervisorPidfd_ && !channelOpen)) break;
    if (watched[2].revents && program_ == Program::running) {
      // Its report may have come in the same poll, before this: a reported end stays the one told.
      program_ = Program::ended;
      look = true;
    }
  }
  if (channelOpen) receiveReports(programEnded);
  const siginfo_t ended = reapSupervisor();
  if (const auto hook = supervisorReapedHook.load()) hook(supervisor_);
  // A supervisor that did not end by itself (the run killed it, or we did) leaves to us what it held.
  if (ended.si_code != CLD_EXITED) endWhatCameBack();
  if (cgroup_) {
    // A supervisor that the run killed leaves the run in its cgroup.
    if (cgroup_->isPopulated()) cgroup_->kill();
    cgroup_->waitUntilEmpty(kKilledPatience);
    cgroup_->remove();
  }
  if (program_ != Program::reported) {
    program_ = Program::reported;
    programEnded(SIGKILL);
  }
}

// SIGKILL to the process groups the program and the keeper lead, by their pidfds: at once, and
// atomic against forks in them.
void ContainedRun::killGroups() const {
  signalProcessGroup(programPidfd_.get(), SIGKILL);
  if (keeper_) keeper_->signalGroup(SIGKILL);
}

// Ends the run without its supervisor, which cannot act, and then the supervisor: it still holds
// every process of the run that left the cgroup and the groups, so its descendants, the groups and
// the cgroup are the run.
void ContainedRun::takeOver() {
  // Each process killed stays as a zombie of a parent that does not reap (or goes to the
  // supervisor): a round finds only what was forked meanwhile.
  for (int round = 0; round < 100; ++round) {
    killGroups();
    const bool inCgroup = cgroup_ && cgroup_->kill() && cgroup_->isPopulated();
    if (signalDescendants(supervisor_, SIGKILL) == 0 && !inCgroup) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)platform::pidfdSendSignal(supervisorPidfd_.get(), SIGKILL);
}

// The program, waiting for its start, and its parent, the keeper: the process groups they lead
// are the run's.
void ContainedRun::learnNames(pid_t program) {
  const auto listed = runningProcess(program);
  if (!listed) return;
  programName_ = {program, listed->startTime};
  if (const auto keeper = runningProcess(listed->parent); keeper && keeper->parent == supervisor_) {
    keeperName_ = {keeper->pid, keeper->startTime};
    keeper_ = ProcessHandle::open(*keeper);
  }
}

// Whether a process id still names the process we learnt, or nothing: while a process group has
// members, its id is handed to no new process, so a group with that id is still the one it led.
bool ContainedRun::stillNames(const NamedProcess& named) {
  if (named.pid <= 0) return false;
  const auto now = runningProcess(named.pid);
  return !now || now->startTime == named.startTime;
}

// A child that came back to us is of this run when it is in the run's cgroup or in a process group
// that the run's program or keeper leads. A run's process that made a group or session of its own
// and left the cgroup (or had none) cannot be told from a child of another of ours: it is left.
bool ContainedRun::isOfThisRun(const ProcessListing& listed) const {
  if (cgroup_ && cgroup_->holds(listed.pid)) return true;
  for (const NamedProcess* named : {&programName_, &keeperName_}) {
    if (listed.group == named->pid && stillNames(*named)) return true;
  }
  return false;
}

// What a supervisor that did not end the run leaves comes to us (we are a subreaper while it
// lives). Each of the run's is killed with what it started, and reaped; no child we started is
// touched. Rounds go on until a few find nothing, since a keeper killed as its supervisor goes
// hands its own orphans on a moment later.
void ContainedRun::endWhatCameBack() {
  const auto giveUpAt = SteadyClock::now() + seconds(kKilledPatience);
  const pid_t self = ::getpid();
  for (int quietRounds = 0; quietRounds < 3 && SteadyClock::now() < giveUpAt;) {
    if (cgroup_) cgroup_->kill();
    killGroups();
    std::vector<ProcessListing> left;
    for (const ProcessListing& listed : runningProcesses()) {
      if (listed.parent == self && isOfThisRun(listed) && !ChildWatch::shared().isKnown(listed.pid)) left.push_back(listed);
    }
    for (const ProcessListing& listed : left) {
      if (listed.state != 'Z') {
        signalDescendants(listed.pid, SIGKILL);
        if (auto handle = ProcessHandle::open(listed)) handle->signal(SIGKILL);
      }
      ChildWatch::shared().reapIfOrphan(listed.pid);
    }
    quietRounds = left.empty() ? quietRounds + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace sorvex
