#include "SorvexCore/Agent/AgentShell.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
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
  guard.unlock();
  // The run ends with its answer: what the command left running is stopped.
  run->process->stopRun(kKillDelay);
  run->reader.reset();
  run->timer.reset();
  run->process.reset();
  completion(std::move(result));
}

}  // namespace

std::string AgentShell::defaultShell() { return loginShell().native(); }

void AgentShell::run(std::string command, std::string cwd, double timeout, std::string shell, Completion completion) {
  ProcessOptions options = loginShellCommand(shell, std::move(command));
  options.environment = agentEnvironment();
  options.directory = cwd;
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
    // folder when that is what is wrong.
    if (auto folder = fileStatusFollowingLinks(cwd); !folder || !folder->isDirectory()) {
      int code = folder ? ENOTDIR : folder.error();
      return completion(std::unexpected(ScriptHostError("Could not enter " + cwd + ": " + systemErrorText(code))));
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
  {
    std::lock_guard guard(run->lock);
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
