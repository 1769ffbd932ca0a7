#include "SorvexCore/Platform/ContainedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
// Between looks at our supervisors.
constexpr auto kLookPeriod = std::chrono::milliseconds(100);

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int pidfd, int signalNumber) { ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0); }

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value > 0 ? value : 0));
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

// A copy of the descriptor at 10 or above: above every number the supervisor's are moved to.
OwnedFD movedHigh(int fd) { return OwnedFD(::fcntl(fd, F_DUPFD_CLOEXEC, 10)); }

// Reaps our child, waiting for its end; its wait status as siginfo tells it.
siginfo_t reap(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return info;
}

// Wakes whoever waits on an eventfd.
void wake(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(eventfd, &one, sizeof one);
}

// Whether a stop or a tracer holds a supervisor of ours (not reaped, so its pid names it): it can
// act only when another resumes it.
bool isHeld(pid_t supervisor) {
  const auto listed = runningProcess(supervisor);
  return listed && holdOf(*listed) != ProcessHold::none;
}

// The supervisors of our runs, from their start until they are reaped, and our being a child
// subreaper while there are any: what a killed supervisor leaves then comes to us and not to
// init. Were we one before, that is left as it was.
//
// While any lives, all are looked at every kLookPeriod, whatever they have to do: one found held
// wakes its run, whose supervise() looks again and takes it over. One look for all, off every
// run's thread, so that a run that waits costs its owner one read of /proc a look and no wakeup.
class Supervisors {
 public:
  static Supervisors& shared() {
    static auto* supervisors = new Supervisors;  // never destroyed: runs may end while the process exits
    return *supervisors;
  }
  // Starts one with `spawn`, which returns its pid or -1; a held one is told through `wakeup`.
  template <typename Spawn>
  pid_t start(int wakeup, Spawn spawn) {
    OwnedFD told(::fcntl(wakeup, F_DUPFD_CLOEXEC, 0));
    std::lock_guard lock(mutex_);
    if (live_.empty()) {
      int already = 0;
      wasSubreaper_ = ::prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0) == 0 && already != 0;
      if (!wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
    const pid_t started = told ? spawn() : -1;
    if (started > 0) {
      live_.push_back({started, std::move(told)});
      if (!watching_) {
        watching_ = true;
        watchLater();
      }
    }
    if (live_.empty() && !wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    return started;
  }
  void reaped(pid_t supervisor) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [&](const Live& live) { return live.pid == supervisor; });
    if (live_.empty() && !wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  // Our children that are not supervisors of ours: what a killed supervisor left, among what
  // others of ours left or we started ourselves.
  std::vector<ProcessListing> children() {
    const pid_t self = ::getpid();
    std::vector<ProcessListing> found;
    std::lock_guard lock(mutex_);
    for (const ProcessListing& listed : runningProcesses()) {
      if (listed.parent != self) continue;
      if (std::any_of(live_.begin(), live_.end(), [&](const Live& live) { return live.pid == listed.pid; })) continue;
      found.push_back(listed);
    }
    return found;
  }

 private:
  struct Live {
    pid_t pid;
    OwnedFD wakeup;  // a copy of its run's, closed only under the mutex
  };

  void watchLater() {
    DispatchQueue::global(QualityOfService::utility).asyncAfter(std::chrono::duration<double>(kLookPeriod).count(),
                                                                [this] { watch(); });
  }
  void watch() {
    std::vector<pid_t> pids;
    {
      std::lock_guard lock(mutex_);
      for (const Live& live : live_) pids.push_back(live.pid);
    }
    std::erase_if(pids, [](pid_t pid) { return !isHeld(pid); });
    std::lock_guard lock(mutex_);
    // A wake only makes a run look again at its own child: one that reaches the run of a pid
    // reaped and handed out again meanwhile decides nothing.
    for (const Live& live : live_) {
      if (std::find(pids.begin(), pids.end(), live.pid) != pids.end()) wake(live.wakeup.get());
    }
    if (live_.empty()) {
      watching_ = false;
    } else {
      watchLater();
    }
  }

  std::mutex mutex_;
  std::vector<Live> live_;
  bool watching_ = false;  // a watch is due
  bool wasSubreaper_ = false;
};

}  // namespace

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

  int spawned = EMFILE;  // stays so when the watcher could get no copy of the wakeup
  Supervisors::shared().start(run->wakeup_.get(), [&] {
    atOwnersPriority([&] {
      spawned = posix_spawn(&run->supervisor_, program->c_str(), setup.actions(), setup.attributes(), argv.data(),
                            command.environment);
    });
    return spawned == 0 ? run->supervisor_ : -1;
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
  // trace or kill the supervisor before it reports: a held or killed one leaves the named program to
  // `supervise`, which ends the run without it.
  Message report;
  OwnedFD programPidfd;
  std::optional<Message> named;
  Received received = Received::nothing;
  bool held = false;
  while (received == Received::nothing && !held) {
    pollfd readable{run->channel_.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kLookPeriod.count())) == 0) {
      held = isHeld(run->supervisor_);
      continue;
    }
    received = receiveMessage(run->channel_.get(), report, &programPidfd);
    if (received == Received::message && report.kind == Kind::forked) {
      named = Message{Kind::started, report.value, report.detail};
      run->learnNames(report.value);
      received = Received::nothing;
    }
  }
  if (named && received != Received::message) {
    report = *named;
    received = Received::message;
  }
  if (received != Received::message || report.kind != Kind::started) {
    const int error = held ? EPERM : received == Received::message && report.kind == Kind::failed ? report.value : ECHILD;
    if (held) run->takeOver();
    const siginfo_t ended = reap(run->supervisor_);
    if (ended.si_code != CLD_EXITED) run->endWhatCameBack();
    Supervisors::shared().reaped(run->supervisor_);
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
  wake(wakeup_.get());  // the supervisor has work: supervise() looks at it now
}

void ContainedRun::release() {
  ::shutdown(channel_.get(), SHUT_WR);
  wake(wakeup_.get());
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
          programEnded(report.value);
        }
        break;
    }
  }
}

// Watches the run until its supervisor has ended. The supervisor is looked at whenever it has
// something to do (asked to stop, or the program's end to tell) and whenever the look at all our
// supervisors found it held: held, it is taken over. The first look is at once, since the run may
// have stopped it before the start returned.
void ContainedRun::supervise(const std::function<void(int waitStatus)>& programEnded) {
  bool channelOpen = true;
  bool look = true;
  for (;;) {
    if (look && !takenOver_ && isHeld(supervisor_)) {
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
      std::uint64_t count;
      [[maybe_unused]] auto length = ::read(wakeup_.get(), &count, sizeof count);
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
  const siginfo_t ended = reap(supervisor_);
  // A supervisor that did not end by itself (the run killed it, or we did) leaves to us what it held.
  if (ended.si_code != CLD_EXITED) endWhatCameBack();
  Supervisors::shared().reaped(supervisor_);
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

// Ends the run without its supervisor, which cannot act, and then the supervisor: it still holds
// every process of the run that left the cgroup, so its descendants and the cgroup are the run.
void ContainedRun::takeOver() {
  // Each process killed stays as a zombie of a parent that does not reap (or goes to the
  // supervisor): a round finds only what was forked meanwhile.
  for (int round = 0; round < 100; ++round) {
    const bool inCgroup = cgroup_ && cgroup_->kill() && cgroup_->isPopulated();
    if (signalDescendants(supervisor_, SIGKILL) == 0 && !inCgroup) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pidfdSignal(supervisorPidfd_.get(), SIGKILL);
}

// The program, waiting for its start, and its parent, the keeper: the process groups they lead
// are the run's.
void ContainedRun::learnNames(pid_t program) {
  const auto listed = runningProcess(program);
  if (!listed) return;
  programName_ = {program, listed->startTime};
  if (const auto keeper = runningProcess(listed->parent); keeper && keeper->parent == supervisor_) {
    keeperName_ = {keeper->pid, keeper->startTime};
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
// lives). Each of the run's is killed with what it started, and reaped; nothing else of ours is
// touched. Rounds go on until a few find nothing, since a keeper killed as its supervisor goes
// hands its own orphans on a moment later.
void ContainedRun::endWhatCameBack() {
  const auto giveUpAt = Clock::now() + seconds(kKilledPatience);
  for (int quietRounds = 0; quietRounds < 3 && Clock::now() < giveUpAt;) {
    if (cgroup_) cgroup_->kill();
    std::vector<ProcessListing> left;
    for (const ProcessListing& listed : Supervisors::shared().children()) {
      if (isOfThisRun(listed)) left.push_back(listed);
    }
    for (const ProcessListing& listed : left) {
      if (listed.state != 'Z') {
        signalDescendants(listed.pid, SIGKILL);
        if (auto handle = ProcessHandle::open(listed)) handle->signal(SIGKILL);
      }
      // Our child, not reaped: its pid is still its own.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(listed.pid), &info, WEXITED | WNOHANG);
    }
    quietRounds = left.empty() ? quietRounds + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace sorvex
