#include "SorvexCore/Platform/ChildWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Eventfd.h"
#include "SorvexCore/Platform/Pidfd.h"
#include "SorvexCore/Platform/RunningProcesses.h"

namespace sorvex {

namespace {

// A tracer's hold is told to nobody but the tracer, so supervisors are looked at for one this
// seldom (only a privileged run can trace one); a stop the kernel tells at once.
constexpr double kTracerLookSeconds = 5;
// How long a known child that has ended is left to its own waiter before the watch looks again.
constexpr auto kOwnWaiterPatience = std::chrono::milliseconds(20);
// waitid's P_PIDFD, which the C library does not name yet.
constexpr auto kByPidfd = static_cast<idtype_t>(3);

void seize(ChildWatch::Supervised& supervised) {
  supervised.seized = true;
  platform::wakeEventfd(supervised.wakeup.get());
}

}  // namespace

ChildWatch& ChildWatch::shared() {
  static auto* watch = new ChildWatch;  // never destroyed: children may end while the process exits
  return *watch;
}

pid_t ChildWatch::start(const std::function<pid_t()>& spawn, std::shared_ptr<Supervised> supervised) {
  std::lock_guard lock(mutex_);
  if (supervised) {
    if (!supervised->wakeup) {
      errno = EBADF;
      return -1;
    }
    if (!watching_) {
      watchWakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!watchWakeup_) return -1;
      try {
        std::thread([this] { watch(); }).detach();
      } catch (const std::system_error&) {
        errno = EAGAIN;
        return -1;
      }
      watching_ = true;
    }
    if (supervisors_ == 0) {
      int already = 0;
      wasSubreaper_ = ::prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0) == 0 && already != 0;
      if (!wasSubreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }
  }
  const pid_t started = spawn();
  if (started > 0) {
    if (supervised && supervisors_++ == 0) wakeWatch();  // it waits on its orphans alone
    known_[started] = {std::move(supervised)};
    ++generation_;
    changed_.notify_all();
    if (supervisors_ > 0 && !looking_) {
      looking_ = true;
      lookLater();
    }
  } else if (supervised && supervisors_ == 0 && !wasSubreaper_) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  return started;
}

void ChildWatch::reaped(pid_t child, const std::function<void()>& reap) {
  std::lock_guard lock(mutex_);
  reap();
  forget(child);
}

int ChildWatch::wait(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  reaped(child, [&] {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return status;
}

void ChildWatch::forget(pid_t child) {
  const auto found = known_.find(child);
  if (found == known_.end()) return;
  const bool lastRun = found->second.supervised && --supervisors_ == 0;
  known_.erase(found);
  changed_.notify_all();
  if (lastRun && !wasSubreaper_) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    awaitOrphansUnderWay();
    keepOrphans();
  }
}

// A process that was ending as the flag was cleared may have read it before and hand us its
// children a moment later. The kernel reads the flag and moves the children in one hold of the
// process tree's lock, which every wait for any child takes as well: once such a wait has
// returned, each orphan handed to us under the flag is our child in a listing. Nothing is taken.
void ChildWatch::awaitOrphansUnderWay() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// No orphan comes to us any more: every child we did not start is one that came while we were a
// subreaper. Each is kept by its pidfd, checked to hold the listed child, and reaped as it ends.
void ChildWatch::keepOrphans() {
  const pid_t self = ::getpid();
  bool kept = false;
  for (const ProcessListing& listed : runningProcesses()) {
    if (listed.parent != self || known_.contains(listed.pid)) continue;
    OwnedFD pidfd(platform::pidfdOpen(listed.pid));
    if (!pidfd) continue;  // reaped meanwhile, or out of descriptors: left as it was before
    const auto now = runningProcess(listed.pid);
    if (!now || now->startTime != listed.startTime || now->parent != self) continue;
    orphans_.push_back(std::move(pidfd));
    kept = true;
  }
  if (kept) wakeWatch();
}

void ChildWatch::wakeWatch() {
  if (watchWakeup_) platform::wakeEventfd(watchWakeup_.get());
}

void ChildWatch::reapIfOrphan(pid_t child) {
  std::lock_guard lock(mutex_);
  if (known_.contains(child)) return;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
}

bool ChildWatch::isKnown(pid_t child) {
  std::lock_guard lock(mutex_);
  return known_.contains(child);
}

// While a run lives, waits for any child to stop or end, without reaping it: a supervisor that
// stopped is told to its run; an orphan that ended is reaped; a child of ours that ended is left
// to its waiter. Once none lives, waits on the orphans it kept alone.
void ChildWatch::watch() {
  for (;;) {
    std::uint64_t generation;
    bool runsLive;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
      runsLive = supervisors_ > 0;
    }
    if (!runsLive) {
      awaitOrphans();
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No child at all: none can come to us before we start one.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return generation_ != generation; });
      continue;
    }
    const pid_t child = info.si_pid;
    if (child <= 0) continue;
    std::unique_lock lock(mutex_);
    // The last run ended while we waited: what this child did is not ours to take.
    if (supervisors_ == 0) continue;
    const auto found = known_.find(child);
    if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
      // Taken, so that it is told once; nothing of ours waits for a stop.
      siginfo_t taken{};
      ::waitid(P_PID, static_cast<id_t>(child), &taken, WSTOPPED | WNOHANG);
      if (found != known_.end() && found->second.supervised) seize(*found->second.supervised);
    } else if (found != known_.end()) {
      changed_.wait_for(lock, kOwnWaiterPatience, [&] { return !known_.contains(child); });
    } else {
      siginfo_t reaped{};
      ::waitid(P_PID, static_cast<id_t>(child), &reaped, WEXITED | WNOHANG);
    }
  }
}

// Until a run starts, reaps each kept orphan as it ends, through its pidfd: no other child is
// looked at. Only this thread drops a kept pidfd, so the ones polled stay open meanwhile.
void ChildWatch::awaitOrphans() {
  std::vector<pollfd> watched;
  {
    std::lock_guard lock(mutex_);
    if (supervisors_ > 0) return;
    watched.push_back({watchWakeup_.get(), POLLIN, 0});
    for (const OwnedFD& orphan : orphans_) watched.push_back({orphan.get(), POLLIN, 0});
  }
  if (::poll(watched.data(), watched.size(), -1) < 0) return;
  if (watched[0].revents) {
    std::uint64_t count;
    [[maybe_unused]] auto length = ::read(watchWakeup_.get(), &count, sizeof count);
  }
  std::lock_guard lock(mutex_);
  std::erase_if(orphans_, [&](const OwnedFD& orphan) {
    const auto polled = std::find_if(watched.begin() + 1, watched.end(),
                                     [&](const pollfd& entry) { return entry.fd == orphan.get(); });
    if (polled == watched.end() || !polled->revents) return false;
    // Ended: reaped here, or already (by a run's clean-up, or while a later run lived).
    siginfo_t reaped{};
    return ::waitid(kByPidfd, static_cast<id_t>(orphan.get()), &reaped, WEXITED | WNOHANG) != 0 ||
           reaped.si_pid != 0;
  });
}

// On the system's clock, never the shared one: a clock put in its place (and dropped with what it
// held) would end the looks for good.
void ChildWatch::lookLater() {
  Clock::system()->scheduleAfter(kTracerLookSeconds, [this] {
    DispatchQueue::global(QualityOfService::utility).async([this] { lookForTracers(); });
  });
}

// Under the lock, so that no supervisor looked at is reaped meanwhile: its pid is its own.
void ChildWatch::lookForTracers() {
  std::lock_guard lock(mutex_);
  for (auto& [pid, known] : known_) {
    if (known.supervised && !known.supervised->seized && isSeizedSupervisor(pid, known)) seize(*known.supervised);
  }
  if (supervisors_ > 0) {
    lookLater();
  } else {
    looking_ = false;
  }
}

// As isSeizedChild, through the supervisor's stat file kept open from one look to the next: a look
// is one read where an open, a read and a close were.
bool ChildWatch::isSeizedSupervisor(pid_t pid, Known& known) {
  if (!known.stat) known.stat = ProcessStatFile::open(pid);
  if (!known.stat) return isSeizedChild(pid);
  const auto listed = known.stat->read();
  if (!listed) return errno != ENOMEM;
  return stopOf(*listed) != ProcessStop::none;
}

bool isSeizedChild(pid_t child) {
  // Our unreaped child always has its /proc entry: one that cannot be read, or that shows another
  // process, has been hidden. Short of descriptors or memory we cannot tell, and look again later.
  errno = 0;
  const auto listed = runningProcess(child);
  if (!listed) return errno != EMFILE && errno != ENFILE && errno != ENOMEM;
  return stopOf(*listed) != ProcessStop::none;
}

}  // namespace sorvex
