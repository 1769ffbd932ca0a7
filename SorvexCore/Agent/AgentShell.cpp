#include "SorvexCore/Agent/AgentShell.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/MoveWatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

constexpr double kKillDelay = 2;
constexpr auto kOutputGrace = std::chrono::seconds(1);

// One command line, from launch to delivery.
struct Run {
  std::shared_ptr<Process> process;
  std::unique_ptr<PipeReader> reader;
  std::shared_ptr<DispatchWorkItem> timer;
  double start = 0;

  std::mutex lock;
  std::condition_variable changed;
  bool armed = false;  // process, reader and timer are in place
  bool outputEnded = false;
  std::string output;
  bool truncated = false;
  bool timedOut = false;
  // Given in place of the result: the run was stopped as soon as it started.
  std::optional<ScriptHostError> refusal;

  void append(std::string_view chunk) {
    std::lock_guard guard(lock);
    const auto room = static_cast<std::size_t>(AgentShell::maxOutputBytes) - output.size();
    if (chunk.size() > room) truncated = true;
    output.append(chunk.substr(0, std::min(room, chunk.size())));
  }
};

std::map<std::string, std::string> agentEnvironment() {
  auto environment = processEnvironment();
  environment["TERM"] = "dumb";
  environment["NO_COLOR"] = "1";
  environment["PAGER"] = "cat";
  environment["GIT_PAGER"] = "cat";
  environment["SORVEX_AGENT"] = "1";
  return environment;
}

void finish(const std::shared_ptr<Run>& run, ProcessStatus status, const AgentShell::Completion& completion) {
  std::unique_lock guard(run->lock);
  run->changed.wait(guard, [&] { return run->armed; });
  // A command that ended in time is never signalled.
  run->timer->cancel();
  // A background process may hold the pipe open; what it writes later is lost.
  if (!run->changed.wait_for(guard, kOutputGrace, [&] { return run->outputEnded; })) {
    guard.unlock();
    run->reader->cancel();
    guard.lock();
  }
  AgentShellResult result{status.terminationStatus(), unicode::sanitizedUTF8(run->output), run->truncated,
                          run->timedOut || run->process->runTimedOut(), Clock::shared()->uptime() - run->start};
  auto refusal = run->refusal;
  guard.unlock();
  // The run ends with its answer: what the command left running is stopped.
  run->process->stopRun(kKillDelay);
  run->reader.reset();
  run->timer.reset();
  run->process.reset();
  if (refusal) return completion(std::unexpected(std::move(*refusal)));
  completion(std::move(result));
}

// The working folder a call judged, entered through a descriptor of the object judged, never by
// its path again: a link swapped in or a folder moved there since is not entered in its stead.
struct JudgedFolder {
  OwnedFD fd;
  MoveWatch watch;

  // The folder as `judged` pins it: none when nothing is judged; ESTALE when the path no longer
  // leads to what was judged.
  static std::expected<std::optional<JudgedFolder>, int> open(const std::string& cwd, const JudgedPlaces& judged) {
    if (!judged.judges()) return std::nullopt;
    OwnedFD fd(DescriptorFacts::openWithoutLinks(AT_FDCWD, cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, judged));
    if (!fd.isValid()) return std::unexpected(errno == EXDEV ? ESTALE : errno);
    MoveWatch watch = MoveWatch::above(fd.get());
    JudgedFolder folder{std::move(fd), std::move(watch)};
    if (!folder.stood(judged)) return std::unexpected(ESTALE);
    return folder;
  }
  // Whether it stood where it was judged from its opening until now: asked once the program runs,
  // it tells that the folder entered lay there when it was entered (where first, then the watch).
  bool stood(const JudgedPlaces& judged) const { return judged.standsWherePinned(fd.get()) && !watch.sawMove(); }
};

}  // namespace

std::string AgentShell::defaultShell() { return loginShell().native(); }

void AgentShell::run(std::string command, std::string cwd, const JudgedPlaces& judged, double timeout,
                     std::string shell, Completion completion) {
  auto enterFailure = [&](int code) { return ScriptHostError("Could not enter " + cwd + ": " + systemErrorText(code)); };
  auto folder = JudgedFolder::open(cwd, judged);
  if (!folder) return completion(std::unexpected(enterFailure(folder.error())));
  ProcessOptions options = loginShellCommand(shell, std::move(command));
  options.environment = agentEnvironment();
  options.directory = cwd;
  if (*folder) options.directoryDescriptor = (*folder)->fd.get();
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::pipe;
  options.standardError = ProcessStream::output;
  options.contained = true;
  const double limit = std::isnan(timeout) ? 1.0 : std::clamp(timeout, 1.0, maxTimeout);
  // The supervisor keeps the time too, from before the command runs: a command that stops or
  // freezes us is ended at its time.
  options.runTimeLimit = limit;
  options.runTimeLimitGrace = kKillDelay;

  auto run = std::make_shared<Run>();
  run->start = Clock::shared()->uptime();
  auto launched = Process::spawn(options, [run, completion](ProcessStatus status) {
    DispatchQueue::global(QualityOfService::userInitiated).async([run, status, completion] {
      finish(run, status, completion);
    });
  });
  if (!launched) {
    // The launch fails alike for a missing shell and a working folder it cannot enter: name the
    // folder when that is what is wrong (one opened as judged is there and a folder).
    if (!*folder) {
      if (auto status = fileStatusFollowingLinks(cwd); !status || !status->isDirectory()) {
        return completion(std::unexpected(enterFailure(status ? ENOTDIR : status.error())));
      }
    }
    return completion(std::unexpected(
        ScriptHostError("Could not start " + shell + ": " + launched.error().error.message)));
  }
  std::shared_ptr<Process> process = *launched;
  auto reader = PipeReader::start(process->takeStandardOutput(), [run](std::string chunk) {
    if (chunk.empty()) {
      std::lock_guard guard(run->lock);
      run->outputEnded = true;
      run->changed.notify_all();
      return;
    }
    // Past the cap the pipe is still drained, so the command never stalls on a full pipe.
    run->append(chunk);
  });

  std::weak_ptr<Run> weak = run;
  auto timer = std::make_shared<DispatchWorkItem>([weak] {
    auto run = weak.lock();
    if (!run) return;
    std::shared_ptr<Process> process;
    {
      std::lock_guard guard(run->lock);
      process = run->process;
      if (!process || !process->isRunning()) return;
      run->timedOut = true;
    }
    process->stopRun(kKillDelay);
  });
  // Started: a folder moved since it was judged may have been entered where it lay then, so what
  // ran there is ended and nothing of it answered.
  const bool refused = *folder && !(*folder)->stood(judged);
  if (refused) process->stopRun(0);
  {
    std::lock_guard guard(run->lock);
    if (refused) run->refusal = enterFailure(ESTALE);
    run->process = process;
    if (reader) {
      run->reader = std::move(*reader);
    } else {
      run->outputEnded = true;  // nothing can be read; the result carries no output
    }
    run->timer = timer;
    run->armed = true;
  }
  run->changed.notify_all();
  DispatchQueue::global().asyncAfter(limit, timer);
}

}  // namespace sorvex
