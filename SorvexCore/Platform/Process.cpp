#include "SorvexCore/Platform/Process.h"

#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Eventfd.h"
#include "SorvexCore/Platform/Pidfd.h"
#include "SorvexCore/Platform/SpawnSetup.h"
#include "SorvexCore/Platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace sorvex {

namespace {

constexpr int kPidfdIdType = 3;  // P_PIDFD, which glibc 2.36 does not name yet

SystemError errnoError() { return SystemError::fromErrno(errno); }

// Moves a descriptor to 3 or above so that the child's dup2 onto 0, 1 and 2 cannot clobber it.
std::expected<OwnedFD, SystemError> aboveStandardStreams(int fd) {
  OwnedFD owned(fd);
  if (fd >= 3) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errnoError());
  return OwnedFD(moved);
}

// Blocks SIGPIPE in the calling thread for the lifetime of the guard. A write that fails with
// EPIPE leaves a pending SIGPIPE behind; the guard consumes it (unless one was pending before)
// so that it is not delivered when the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
  }
  ~SigpipeGuard() {
    if (sawEPIPE_ && !wasPending_) {
      const timespec zero{0, 0};
      int saved = errno;
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
      errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  void noteEPIPE() { sawEPIPE_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t oldMask_;
  bool wasPending_ = false;
  bool sawEPIPE_ = false;
};

// One write(2) that never raises SIGPIPE; -1 with errno on failure. In a process that ignores the
// signal the guard's three calls would only slow every write down.
ssize_t writeOnce(int fd, const char* data, std::size_t size) {
  std::optional<SigpipeGuard> guard;
  if (!brokenPipeSignalIgnored()) guard.emplace();
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && guard) guard->noteEPIPE();
  return n;
}

std::expected<OwnedFD, SystemError> openNullDevice() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError());
  return aboveStandardStreams(fd);
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until a deadline, for poll(2): -1 without one, 0 when it has passed.
int pollTimeout(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

// MARK: - Pipes

std::expected<Pipe, SystemError> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errnoError());
  OwnedFD writeRaw(fds[1]);
  auto readEnd = aboveStandardStreams(fds[0]);
  if (!readEnd) return std::unexpected(readEnd.error());
  auto writeEnd = aboveStandardStreams(writeRaw.release());
  if (!writeEnd) return std::unexpected(writeEnd.error());
  return Pipe{std::move(*readEnd), std::move(*writeEnd)};
}

std::expected<void, SystemError> writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writeOnce(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(errnoError());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status;
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return result;
}

std::string ProcessLaunchError::description() const { return executable.string() + ": " + error.message; }

// MARK: - Process

struct Process::State {
  pid_t pid = -1;
  bool leadsGroup = false;
  OwnedFD pidfd;  // invalid only on kernels without pidfd_open
  OwnedFD stdinEnd, stdoutEnd, stderrEnd;

  std::shared_ptr<ContainedRun> run;  // set by spawn() for a contained child, then only read

  mutable std::mutex mutex;
  std::condition_variable ended;
  std::optional<ProcessStatus> status;  // set once, under the mutex, when reaped
  bool runEnded = false;                // set once, under the mutex, when nothing of the run is left
  ExitHandler onExit;                   // touched only by spawn() and then the waiter

  // Tells the waiting threads and the exit handler of the end, once it is recorded.
  void tell(ProcessStatus ending) {
    ended.notify_all();
    ExitHandler handler = std::move(onExit);
    onExit = nullptr;
    if (handler) handler(ending);
  }

  // The waiter of a contained child: the supervisor reaps the child and reports its end, then
  // stays until the rest of the run has ended.
  static void waitContained(std::shared_ptr<State> self) {
    self->run->supervise([&](int code) {
      const ProcessStatus ending = WIFEXITED(code) ? ProcessStatus{ProcessStatus::Reason::exited, WEXITSTATUS(code)}
                                                   : ProcessStatus{ProcessStatus::Reason::signalled, WTERMSIG(code)};
      {
        std::lock_guard lock(self->mutex);
        self->status = ending;
      }
      self->tell(ending);
    });
    {
      std::lock_guard lock(self->mutex);
      self->runEnded = true;
    }
    self->ended.notify_all();
  }

  // The waiter: sees the end without reaping, reaps under the mutex (so that signal() never
  // races with the reuse of the id), then reports.
  static void wait(std::shared_ptr<State> self) {
    siginfo_t info{};
    const bool byPidfd = self->pidfd.isValid();
    const auto idType = static_cast<idtype_t>(byPidfd ? kPidfdIdType : P_PID);
    const id_t id = byPidfd ? static_cast<id_t>(self->pidfd.get()) : static_cast<id_t>(self->pid);
    while (waitid(idType, id, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ProcessStatus ending;
    {
      // Reaped under the mutex, so that signal() never races with the reuse of the id.
      std::lock_guard lock(self->mutex);
      std::memset(&info, 0, sizeof info);
      ChildWatch::shared().reaped(self->pid, [&] {
        while (waitid(idType, id, &info, WEXITED) != 0 && errno == EINTR) {
        }
      });
      ending = info.si_code == CLD_EXITED ? ProcessStatus{ProcessStatus::Reason::exited, info.si_status}
                                          : ProcessStatus{ProcessStatus::Reason::signalled, info.si_status};
      self->status = ending;
      self->runEnded = true;
    }
    self->tell(ending);
  }
};

std::expected<std::shared_ptr<Process>, ProcessLaunchError> Process::spawn(const ProcessOptions& options,
                                                                          ExitHandler onExit) {
  auto fail = [&](SystemError error) {
    return std::unexpected(ProcessLaunchError{options.executable, std::move(error)});
  };

  auto state = std::make_shared<State>();
  OwnedFD childEnds[3];
  const ProcessStream modes[3] = {options.standardInput, options.standardOutput, options.standardError};
  OwnedFD* parentEnds[3] = {&state->stdinEnd, &state->stdoutEnd, &state->stderrEnd};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == ProcessStream::pipe) {
      auto pipe = makePipe();
      if (!pipe) return fail(pipe.error());
      if (stream == 0) {
        childEnds[stream] = std::move(pipe->readEnd);
        *parentEnds[stream] = std::move(pipe->writeEnd);
      } else {
        childEnds[stream] = std::move(pipe->writeEnd);
        *parentEnds[stream] = std::move(pipe->readEnd);
      }
    } else if (modes[stream] == ProcessStream::null) {
      auto null = openNullDevice();
      if (!null) return fail(null.error());
      childEnds[stream] = std::move(*null);
    }
  }

  int streams[3];
  for (int stream = 0; stream < 3; ++stream) streams[stream] = childEnds[stream] ? childEnds[stream].get() : -1;
  SpawnSetup setup(streams, options.directory.empty() ? nullptr : options.directory.c_str(),
                   options.directoryDescriptor);
  if (options.standardError == ProcessStream::output) setup.duplicate(1, 2);
  // Whatever the rest of the process opened without O_CLOEXEC stays with us.
  setup.close(3);
  if (options.newProcessGroup) setup.newProcessGroup();

  std::vector<std::string> argvStorage;
  argvStorage.reserve(options.arguments.size() + 1);
  argvStorage.push_back(options.argumentZero.empty() ? options.executable.string() : options.argumentZero);
  argvStorage.insert(argvStorage.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    envStorage.reserve(options.environment->size());
    for (const auto& [name, value] : *options.environment) envStorage.push_back(name + "=" + value);
    for (auto& entry : envStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  state->leadsGroup = options.newProcessGroup || options.contained;
  state->onExit = std::move(onExit);
  if (options.contained) {
    ContainedCommand command;
    command.executable = options.executable.c_str();
    command.arguments = argv.data();
    command.environment = environment;
    command.directory = options.directory.empty() ? nullptr : options.directory.c_str();
    command.directoryDescriptor = options.directoryDescriptor;
    std::copy(streams, streams + 3, command.streams);
    command.standardErrorToOutput = options.standardError == ProcessStream::output;
    command.stopAfter = options.runTimeLimit;
    command.stopAfterGrace = options.runTimeLimitGrace;
    auto run = ContainedRun::start(command);
    if (!run) return fail(run.error());
    for (auto& end : childEnds) end.reset();
    state->pid = (*run)->pid();
    if ((*run)->pidfd() >= 0) state->pidfd = OwnedFD(::fcntl((*run)->pidfd(), F_DUPFD_CLOEXEC, 3));
    state->run = std::move(*run);
    try {
      std::thread(&State::waitContained, state).detach();
    } catch (const std::system_error&) {
      state->run->stop(0);
      state->run->supervise([](int) {});
      return fail(SystemError::fromErrno(EAGAIN));
    }
    return std::shared_ptr<Process>(new Process(std::move(state)));
  }

  pid_t pid = -1;
  int rc = 0;
  // Known to the child watch from its start, so that it is never reaped as an orphan handed to us.
  ChildWatch::shared().start([&] {
    atOwnersPriority([&] {
      rc = posix_spawn(&pid, options.executable.c_str(), setup.actions(), setup.attributes(), argv.data(), environment);
    });
    return rc == 0 ? pid : -1;
  });
  if (rc != 0) return fail(SystemError::fromErrno(rc));
  for (auto& end : childEnds) end.reset();

  state->pid = pid;
  // The child cannot have been reaped yet (only its waiter reaps), so the id is still its own.
  int pidfd = platform::pidfdOpen(pid);
  if (pidfd >= 0) state->pidfd = OwnedFD(pidfd);
  try {
    std::thread(&State::wait, state).detach();
  } catch (const std::system_error&) {
    if (state->pidfd) {
      platform::pidfdSendSignal(state->pidfd.get(), SIGKILL);
    } else {
      ::kill(pid, SIGKILL);
    }
    ChildWatch::shared().reaped(pid, [&] {
      int ignored;
      waitpid(pid, &ignored, 0);
    });
    return fail(SystemError::fromErrno(EAGAIN));
  }
  return std::shared_ptr<Process>(new Process(std::move(state)));
}

// The last handle going is the owner going: what is left of a contained run is stopped.
Process::~Process() {
  if (state_->run) state_->run->release();
}

pid_t Process::pid() const { return state_->pid; }

bool Process::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return !state_->status.has_value();
}

std::optional<ProcessStatus> Process::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

bool Process::signal(int signalNumber) const {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return false;
  if (state_->pidfd) return platform::pidfdSendSignal(state_->pidfd.get(), signalNumber) == 0;
  // A contained child is reaped by its supervisor: without a pidfd its id is not safe to use.
  if (state_->run) return false;
  return ::kill(state_->pid, signalNumber) == 0;
}

bool Process::stopRun(double graceSeconds) const {
  if (!state_->run) return false;
  state_->run->stop(graceSeconds);
  return true;
}

std::optional<double> Process::runProcessorSeconds() const {
  return state_->run ? state_->run->processorSeconds() : std::nullopt;
}

bool Process::runTimedOut() const { return state_->run && state_->run->timedOut(); }

bool Process::runHasEnded() const {
  std::lock_guard lock(state_->mutex);
  return state_->runEnded;
}

bool Process::waitForRunEnd(double timeoutSeconds) const {
  std::unique_lock lock(state_->mutex);
  auto limit = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0);
  return state_->ended.wait_for(lock, limit, [&] { return state_->runEnded; });
}

// A group's id is not handed out again while any process of the group lives. Only once the
// group is empty and the child reaped could another group take it, after the ids wrapped around.
bool Process::signalGroup(int signalNumber) const {
  if (!state_->leadsGroup) return false;
  return ::kill(-state_->pid, signalNumber) == 0;
}

bool Process::groupExists() const { return signalGroup(0); }

ProcessStatus Process::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::string Process::readStandardOutputUntilExit() {
  OwnedFD out = takeStandardOutput();
  std::string result;
  if (!out) return result;
  char buffer[65536];
  bool ended = false;
  for (;;) {
    // Without a pidfd the end of the child is noticed by a short poll time-out instead.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {state_->pidfd.get(), POLLIN, 0}};
    const nfds_t count = state_->pidfd && !ended ? 2 : 1;
    const int ready = ::poll(fds, count, ended ? 0 : (count == 2 ? -1 : 50));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n > 0) {
        result.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of the stream or a read error
    }
    if (ended) break;  // the child is gone and the pipe is drained
    if ((count == 2 && fds[1].revents) || (count == 1 && !isRunning())) {
      ended = true;
      fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  return result;
}

std::optional<ProcessStatus> Process::wait(double timeoutSeconds) const {
  std::unique_lock lock(state_->mutex);
  auto limit = std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0);
  state_->ended.wait_for(lock, limit, [&] { return state_->status.has_value(); });
  return state_->status;
}

OwnedFD Process::takeStandardInput() { return std::move(state_->stdinEnd); }
OwnedFD Process::takeStandardOutput() { return std::move(state_->stdoutEnd); }
OwnedFD Process::takeStandardError() { return std::move(state_->stderrEnd); }

ProcessOptions loginShellCommand(const std::filesystem::path& shell, std::string line) {
  ProcessOptions options;
  options.executable = shell;
  options.argumentZero = "-" + shell.filename().string();
  options.arguments = {"-c", std::move(line)};
  return options;
}

// MARK: - Passing on signals

namespace {

std::atomic<pid_t> forwardedGroup{0};

void forwardAndEnd(int signalNumber) {
  pid_t group = forwardedGroup.load();
  if (group > 0) ::kill(-group, signalNumber);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

}  // namespace

void forwardTerminationSignals(pid_t group) {
  forwardedGroup.store(group);
  struct sigaction action {};
  action.sa_handler = forwardAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal ignored from the start (a background job's SIGINT) stays ignored.
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signalNumber, &action, nullptr);
  }
}

// MARK: - PipeReader

struct PipeReader::State {
  OwnedFD fd;
  OwnedFD wakeup;  // an eventfd that cancel() signals
  ChunkHandler handler;
  std::size_t chunkBytes = 65536;

  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  bool inHandler = false;
  std::thread::id thread;

  // Hands one chunk over unless cancelled; false when the reader is to stop.
  bool deliver(std::string chunk) {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return false;
      inHandler = true;
    }
    handler(std::move(chunk));
    {
      std::lock_guard lock(mutex);
      inHandler = false;
    }
    idle.notify_all();
    return true;
  }

  static void run(std::shared_ptr<State> self) {
    {
      std::lock_guard lock(self->mutex);
      self->thread = std::this_thread::get_id();
    }
    pollfd fds[2] = {{self->fd.get(), POLLIN, 0}, {self->wakeup.get(), POLLIN, 0}};
    while (true) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      std::string chunk;
      ssize_t n = 0;
      // Read straight into the chunk, without clearing its bytes first.
      chunk.resize_and_overwrite(self->chunkBytes, [&](char* bytes, std::size_t size) {
        n = ::read(self->fd.get(), bytes, size);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      });
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        self->deliver(std::string());
        break;
      }
      if (!self->deliver(std::move(chunk))) break;
    }
    self->fd.reset();
    ChunkHandler released;
    {
      std::lock_guard lock(self->mutex);
      released = std::move(self->handler);
      self->handler = nullptr;
    }
  }
};

std::expected<std::unique_ptr<PipeReader>, SystemError> PipeReader::start(OwnedFD fd, ChunkHandler handler,
                                                                        std::size_t chunkBytes) {
  auto state = std::make_shared<State>();
  int wakeup = eventfd(0, EFD_CLOEXEC);
  if (wakeup < 0) return std::unexpected(errnoError());
  state->wakeup = OwnedFD(wakeup);
  state->fd = std::move(fd);
  state->handler = std::move(handler);
  state->chunkBytes = chunkBytes > 0 ? chunkBytes : 65536;
  try {
    std::thread(&State::run, state).detach();
  } catch (const std::system_error&) {
    return std::unexpected(SystemError::fromErrno(EAGAIN));
  }
  return std::unique_ptr<PipeReader>(new PipeReader(std::move(state)));
}

PipeReader::~PipeReader() { cancel(); }

void PipeReader::cancel() {
  std::unique_lock lock(state_->mutex);
  if (!state_->cancelled) {
    state_->cancelled = true;
    platform::wakeEventfd(state_->wakeup.get());
  }
  if (state_->thread == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [&] { return !state_->inHandler; });
}

// MARK: - Running to the end

std::expected<std::optional<ProcessOutput>, ProcessLaunchError> runProcess(ProcessOptions options,
                                                                          std::string_view input,
                                                                          std::optional<double> timeoutSeconds) {
  std::optional<SteadyClock::time_point> deadline;
  if (timeoutSeconds) {
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(*timeoutSeconds > 0 ? *timeoutSeconds : 0));
  }
  auto spawned = Process::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  auto process = std::move(*spawned);

  OwnedFD in = process->takeStandardInput();
  OwnedFD out = process->takeStandardOutput();
  OwnedFD err = process->takeStandardError();
  for (OwnedFD* fd : {&in, &out, &err}) {
    if (*fd) fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  if (in && input.empty()) in.reset();

  ProcessOutput result;
  std::size_t written = 0;
  char buffer[65536];
  auto giveUp = [&] {
    if (!process->stopRun(0)) process->signal(SIGKILL);
    return std::optional<ProcessOutput>();
  };

  while (in || out || err) {
    pollfd fds[3];
    OwnedFD* owners[3];
    nfds_t count = 0;
    if (in) fds[count] = {in.get(), POLLOUT, 0}, owners[count++] = &in;
    if (out) fds[count] = {out.get(), POLLIN, 0}, owners[count++] = &out;
    if (err) fds[count] = {err.get(), POLLIN, 0}, owners[count++] = &err;
    int ready = ::poll(fds, count, pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && deadline && SteadyClock::now() >= *deadline) return giveUp();
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (!fds[i].revents) continue;
      OwnedFD& fd = *owners[i];
      if (&fd == &in) {
        ssize_t n = writeOnce(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN) || written == input.size()) fd.reset();
        continue;
      }
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (&fd == &out ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }

  if (deadline) {
    auto left = std::chrono::duration<double>(*deadline - SteadyClock::now()).count();
    auto status = process->wait(left);
    if (!status) return giveUp();
    result.status = *status;
  } else {
    result.status = process->wait();
  }
  return std::optional<ProcessOutput>(std::move(result));
}

}  // namespace sorvex
