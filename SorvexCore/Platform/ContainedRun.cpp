#include "SorvexCore/Platform/ContainedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sorvex {

namespace {

// What the supervisor tells us: the program runs (its pid, with a pidfd attached), could not be
// started (the errno), or ended (its wait status).
enum ReportKind : int { kStarted = 1, kFailed = 2, kExited = 3 };
struct Report {
  int kind = 0;
  int value = 0;
};

// What we tell the supervisor; the only command is to stop the run.
struct StopCommand {
  double grace = 0;
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// MARK: - The supervisor
//
// Everything up to the next mark runs in a child of a threaded process: only async-signal-safe
// calls, no allocation, no locks, no return.

[[noreturn]] void leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

long long nowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

char* appendNumber(char* out, unsigned long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

struct Listing {
  pid_t pid;
  pid_t parent;
  unsigned long long startTime;
};

// The parent and start time of a process from /proc/<pid>/stat; the command name in parentheses
// may hold anything, so fields are counted from the last ")".
bool readStat(pid_t pid, Listing& listing) {
  char path[48] = "/proc/";
  char* end = appendNumber(path + 6, static_cast<unsigned long>(pid));
  std::memcpy(end, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return false;
  ssize_t close = length - 1;
  while (close >= 0 && text[close] != ')') --close;
  if (close < 0) return false;
  // After ")": the state is field 0, the parent field 1, the start time field 19.
  const char* at = text + close + 1;
  const char* stop = text + length;
  long long parent = -1;
  bool haveStart = false;
  for (int field = 0; field <= 19; ++field) {
    while (at < stop && *at == ' ') ++at;
    const char* token = at;
    while (at < stop && *at != ' ' && *at != '\n') ++at;
    if (token == at) return false;
    if (field != 1 && field != 19) continue;
    unsigned long long value = 0;
    for (const char* digit = token; digit < at; ++digit) {
      if (*digit < '0' || *digit > '9') return false;
      value = value * 10 + static_cast<unsigned>(*digit - '0');
    }
    if (field == 1) {
      parent = static_cast<long long>(value);
    } else {
      listing.startTime = value;
      haveStart = true;
    }
  }
  listing.pid = pid;
  listing.parent = static_cast<pid_t>(parent);
  return haveStart;
}

// The process table, in memory mapped once when the supervisor starts.
struct Table {
  Listing* listings = nullptr;
  std::uint32_t* order = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;

  bool map() {
    capacity = 1 << 17;
    const std::size_t bytes = capacity * (sizeof(Listing) + sizeof(std::uint32_t));
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    listings = static_cast<Listing*>(memory);
    order = reinterpret_cast<std::uint32_t*>(listings + capacity);
    return true;
  }

  // Every process now; one that is not listed (the table is full) still gets SIGKILL in its turn.
  void read() {
    count = 0;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(8) char entries[16384];
    for (;;) {
      const long length = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
      if (length <= 0) break;
      for (long offset = 0; offset < length;) {
        unsigned short recordLength;
        std::memcpy(&recordLength, entries + offset + 16, sizeof recordLength);
        const char* name = entries + offset + 19;  // after inode, offset, length and type
        offset += recordLength;
        unsigned long pid = 0;
        const char* digit = name;
        for (; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + static_cast<unsigned>(*digit - '0');
        if (digit == name || *digit != '\0' || count == capacity) continue;
        if (readStat(static_cast<pid_t>(pid), listings[count])) ++count;
      }
    }
    ::close(proc);
  }
};

// SIGTERM to every process below `self`, the program first and then level by level: a shell learns
// of its stop before it can see its children end (and report a clean exit, or start new ones).
// Each is signalled through a pidfd that is checked to hold the listed process (same start time),
// so a reused pid is never hit.
void terminateAll(Table& table, pid_t self) {
  table.read();
  std::size_t found = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.listings[i].parent == self) table.order[found++] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t next = 0; next < found; ++next) {
    const pid_t parent = table.listings[table.order[next]].pid;
    for (std::size_t i = 0; i < table.count && found < table.capacity; ++i) {
      if (table.listings[i].parent == parent) table.order[found++] = static_cast<std::uint32_t>(i);
    }
  }
  for (std::size_t next = 0; next < found; ++next) {
    const Listing& listed = table.listings[table.order[next]];
    const int pidfd = pidfdOpen(listed.pid);
    if (pidfd < 0) continue;
    Listing now{};
    if (readStat(listed.pid, now) && now.startTime == listed.startTime) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    }
    ::close(pidfd);
  }
}

// SIGKILL to the supervisor's own children. Only the supervisor reaps them, and it does not
// between the listing and the signal, so every pid here is still the listed child's.
void killChildren(Table& table, pid_t self) {
  table.read();
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.listings[i].parent == self) ::kill(table.listings[i].pid, SIGKILL);
  }
}

void sendReport(int channel, Report report, int fd = -1) {
  iovec data{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor but those kept (at most a handful).
void closeAllBut(int* kept, int count) {
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && kept[j - 1] > kept[j]; --j) {
      const int swap = kept[j];
      kept[j] = kept[j - 1];
      kept[j - 1] = swap;
    }
  }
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

// The program, between fork and exec: a failure is written to `failure` as an errno.
[[noreturn]] void startProgram(const ContainedCommand& command, int failure, pid_t supervisor) {
  auto fail = [&](int error) {
    [[maybe_unused]] auto written = ::write(failure, &error, sizeof error);
    leave(127);
  };
  // Should the supervisor be killed, the program goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != supervisor) leave(127);
  if (command.newProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
  for (int stream = 0; stream < 3; ++stream) {
    if (command.streams[stream] >= 0 && ::dup2(command.streams[stream], stream) < 0) fail(errno);
  }
  if (command.standardErrorToOutput && ::dup2(1, 2) < 0) fail(errno);
  if (command.directory && ::chdir(command.directory) != 0) fail(errno);
  if (failure != 3) {
    if (::dup3(failure, 3, O_CLOEXEC) < 0) fail(errno);
    failure = 3;
  }
  ::syscall(SYS_close_range, 4U, ~0U, 0);
  setAllSignals(SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(command.executable, command.arguments, command.environment);
  fail(errno);
  leave(127);
}

[[noreturn]] void supervise(const ContainedCommand& command, int channel) {
  const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
  // Our owner's handlers mean nothing here, and the terminal's signals are not for us: the run
  // is stopped through the channel or when it closes.
  setAllSignals(SIG_DFL);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                           SIGTTOU}) {
    ::sigaction(signalNumber, &ignore, nullptr);
  }
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &children, nullptr);

  int kept[4] = {channel, command.streams[0], command.streams[1], command.streams[2]};
  closeAllBut(kept, 4);
  Table table;
  int failure[2];
  const int events = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || events < 0 || !table.map() ||
      ::pipe2(failure, O_CLOEXEC) != 0) {
    sendReport(channel, {kFailed, errno});
    leave(0);
  }
  const pid_t program = ::fork();
  if (program < 0) {
    sendReport(channel, {kFailed, errno});
    leave(0);
  }
  if (program == 0) startProgram(command, failure[1], self);
  ::close(failure[1]);
  int error = 0;
  ssize_t length;
  do {
    length = ::read(failure[0], &error, sizeof error);
  } while (length < 0 && errno == EINTR);
  ::close(failure[0]);
  for (int fd : command.streams) {
    if (fd >= 0) ::close(fd);
  }
  // Nothing of our owner's stays open here: its standard streams may be pipes someone reads.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null >= 0 && null != stream) ::dup2(null, stream);
  }
  if (null > 2) ::close(null);
  if (length == sizeof error) {
    int status;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    sendReport(channel, {kFailed, error});
    leave(0);
  }
  const int programPidfd = pidfdOpen(program);
  sendReport(channel, {kStarted, program}, programPidfd);
  if (programPidfd >= 0) ::close(programPidfd);

  bool stopping = false;
  bool killing = false;
  bool ownerGone = false;
  long long killAt = 0;
  auto stop = [&](double grace) {
    if (!(grace > 0)) grace = 0;
    if (grace > 1e6) grace = 1e6;
    const long long at = nowMilliseconds() + static_cast<long long>(grace * 1000);
    if (!stopping) {
      stopping = true;
      killAt = at;
      terminateAll(table, self);
    } else if (at < killAt) {
      killAt = at;
    }
    if (nowMilliseconds() >= killAt) killing = true;
  };

  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped > 0) {
        if (reaped == program) sendReport(channel, {kExited, status});
        continue;
      }
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0) leave(0);  // no process of the run is left
      break;
    }
    if (killing) killChildren(table, self);
    int timeout = -1;
    if (killing) {
      // An orphan handed to us raises no SIGCHLD; the next round looks again.
      timeout = 20;
    } else if (stopping) {
      const long long left = killAt - nowMilliseconds();
      timeout = left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    pollfd watched[2] = {{events, POLLIN, 0}, {ownerGone ? -1 : channel, POLLIN, 0}};
    if (::poll(watched, 2, timeout) < 0 && errno != EINTR) leave(1);
    if (watched[0].revents) {
      signalfd_siginfo drained[8];
      while (::read(events, drained, sizeof drained) > 0) {
      }
    }
    if (watched[1].revents) {
      StopCommand command;
      const ssize_t received = ::recv(channel, &command, sizeof command, MSG_DONTWAIT);
      if (received == sizeof command) {
        stop(command.grace);
      } else if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
        ownerGone = true;
        stop(ContainedRun::ownerGoneGrace);
      }
    }
    if (stopping && !killing && nowMilliseconds() >= killAt) killing = true;
  }
}

// MARK: - Our side

bool receiveReport(int channel, Report& report, OwnedFD* attached) {
  iovec data{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t length;
  do {
    length = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (attached) {
      attached->reset(fd);
    } else {
      ::close(fd);
    }
  }
  return length == static_cast<ssize_t>(sizeof report);
}

// A descriptor at 3 or above, so that the program's streams, moved onto 0 to 2, never hit it.
OwnedFD aboveStandardStreams(int fd) {
  OwnedFD owned(fd);
  if (fd >= 3) return owned;
  return OwnedFD(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<ContainedRun, SystemError> ContainedRun::start(const ContainedCommand& command) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(SystemError::fromErrno(errno));
  }
  OwnedFD ours = aboveStandardStreams(pair[0]);
  OwnedFD theirs = aboveStandardStreams(pair[1]);
  if (!ours || !theirs) return std::unexpected(SystemError::fromErrno(EMFILE));
  const pid_t supervisor = ::fork();
  if (supervisor < 0) return std::unexpected(SystemError::fromErrno(errno));
  if (supervisor == 0) supervise(command, theirs.get());
  theirs.reset();

  ContainedRun run;
  run.supervisor_ = supervisor;
  run.supervisorPidfd_ = OwnedFD(pidfdOpen(supervisor));
  run.channel_ = std::move(ours);
  Report report;
  OwnedFD programPidfd;
  if (!receiveReport(run.channel_.get(), report, &programPidfd) || report.kind != kStarted) {
    const int error = report.kind == kFailed ? report.value : ECHILD;
    run.waitForEnd();
    return std::unexpected(SystemError::fromErrno(error));
  }
  run.pid_ = report.value;
  run.pidfd_ = std::move(programPidfd);
  return run;
}

std::optional<int> ContainedRun::waitForProgram() const {
  Report report;
  while (receiveReport(channel_.get(), report, nullptr)) {
    if (report.kind == kExited) return report.value;
  }
  return std::nullopt;
}

void ContainedRun::waitForEnd() {
  Report report;
  while (receiveReport(channel_.get(), report, nullptr)) {
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(supervisor_), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

void ContainedRun::stop(double graceSeconds) const {
  const StopCommand command{graceSeconds};
  while (::send(channel_.get(), &command, sizeof command, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void ContainedRun::release() const { ::shutdown(channel_.get(), SHUT_WR); }

bool ContainedRun::hasEnded() const {
  if (supervisorPidfd_) {
    pollfd ended{supervisorPidfd_.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(supervisor_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace sorvex
