#include "SorvexCore/Scripting/ShellSession.h"

#include <chrono>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"

namespace sorvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What a line leaves running gets this long between SIGTERM and SIGKILL once its run has ended.
constexpr double kLeftoverGrace = 2;

// What one run shares between its readers, its exit handler and its finishing.
struct RunState {
  std::shared_ptr<ShellRun> run;
  std::shared_ptr<Process> process;
  ShellSession::Completion completion;
  SteadyClock::time_point start;
  DispatchGroup ends;

  std::mutex mutex;  // guards the readers and `finished`
  std::unique_ptr<PipeReader> readers[2];
  bool finished = false;

  void finish() {
    std::unique_ptr<PipeReader> stopped[2];
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      stopped[0] = std::move(readers[0]);
      stopped[1] = std::move(readers[1]);
    }
    // Output that arrives after this point is not read.
    for (auto& reader : stopped) {
      if (reader) reader->cancel();
    }
    ShellRunResult result;
    if (auto status = process->status(); status && !status->exitedNormally()) {
      result.terminatedBySignal = true;
      result.exitStatus = 128 + status->code;
    } else if (status) {
      result.exitStatus = status->code;
    }
    result.duration = std::chrono::duration<double>(SteadyClock::now() - start).count();
    result.wasCancelled = run->wasCancelled();
    // Each line is a shell session of its own, and its end is the run's: background jobs go too.
    process->stopRun(kLeftoverGrace);
    DispatchQueue::main().async([completion = std::move(completion), result] { completion(result); });
  }
};

}  // namespace

// MARK: - ShellRun

bool ShellRun::isRunning() const { return process_ && process_->isRunning(); }

pid_t ShellRun::processIdentifier() const { return process_ ? process_->pid() : 0; }

bool ShellRun::wasCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ShellRun::cancel(double killAfterSeconds) {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  if (process_ && process_->isRunning()) process_->stopRun(killAfterSeconds);
}

// MARK: - ShellSession

ShellSession::ShellSession(std::optional<std::filesystem::path> shellPath, std::optional<Environment> environment)
    : environment_(environment ? std::move(*environment) : processEnvironment()) {
  if (shellPath) {
    shellPath_ = std::move(*shellPath);
  } else if (auto shell = environment_.find("SHELL"); shell != environment_.end() && isExecutableFile(shell->second)) {
    shellPath_ = shell->second;
  } else {
    shellPath_ = fallbackShellPath();
  }
}

std::filesystem::path ShellSession::fallbackShellPath() {
  for (const char* path : {"/bin/zsh", "/bin/bash"}) {
    if (isExecutableFile(path)) return path;
  }
  return "/bin/sh";
}

std::filesystem::path ShellSession::shellPath() const {
  std::lock_guard lock(mutex_);
  return shellPath_;
}

void ShellSession::setShellPath(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  shellPath_ = std::move(path);
}

ShellSession::Environment ShellSession::environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

void ShellSession::setEnvironment(Environment environment) {
  std::lock_guard lock(mutex_);
  environment_ = std::move(environment);
}

double ShellSession::drainTimeout() const {
  std::lock_guard lock(mutex_);
  return drainTimeout_;
}

void ShellSession::setDrainTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  drainTimeout_ = seconds;
}

std::shared_ptr<ShellRun> ShellSession::run(const std::string& line, const std::filesystem::path& directory,
                                            OutputHandler output, Completion completion) {
  ProcessOptions options;
  double drain;
  {
    std::lock_guard lock(mutex_);
    options = loginShellCommand(shellPath_, line);
    options.environment = environment_;
    drain = drainTimeout_;
  }
  options.directory = directory;
  (*options.environment)["PWD"] = directory.string();
  (*options.environment)["SORVEX"] = "1";
  options.standardInput = ProcessStream::null;
  options.contained = true;

  auto state = std::make_shared<RunState>();
  state->completion = std::move(completion);
  for (int i = 0; i < 3; ++i) state->ends.enter();
  state->start = SteadyClock::now();
  // The exit handler runs on the waiter thread: the drain timer starts from there.
  auto spawned = Process::spawn(options, [state, drain](ProcessStatus) {
    state->ends.leave();
    DispatchQueue::global().asyncAfter(drain, [state] { state->finish(); });
  });
  if (!spawned) {
    auto message = "sorvex: cannot start " + options.executable.string() + ": " + spawned.error().error.message + "\n";
    DispatchQueue::main().async(
        [output = std::move(output), completion = std::move(state->completion), message = std::move(message)] {
          if (output) output(message, true);
          completion(ShellRunResult{127, 0, false, false});
        });
    return std::make_shared<ShellRun>(nullptr);
  }
  state->process = *spawned;
  state->run = std::make_shared<ShellRun>(state->process);

  auto shared = std::make_shared<OutputHandler>(std::move(output));
  OwnedFD pipes[2] = {state->process->takeStandardOutput(), state->process->takeStandardError()};
  for (int stream = 0; stream < 2; ++stream) {
    const bool isError = stream == 1;
    // The reader's handler holds the state only weakly: the state owns the reader.
    std::weak_ptr<RunState> weak = state;
    auto reader = PipeReader::start(std::move(pipes[stream]), [weak, shared, isError](std::string chunk) {
      auto state = weak.lock();
      if (!state) return;
      if (chunk.empty()) {
        state->ends.leave();
        return;
      }
      DispatchQueue::main().async([shared, isError, chunk = std::move(chunk)]() mutable {
        if (*shared) (*shared)(std::move(chunk), isError);
      });
    });
    if (!reader) {
      state->ends.leave();  // no reader, no output: this stream counts as drained
      continue;
    }
    std::unique_lock lock(state->mutex);
    if (state->finished) continue;  // the reader stops as it goes away
    state->readers[stream] = std::move(*reader);
  }
  // Weakly: a background process may keep a pipe open for good, and the group with it.
  std::weak_ptr<RunState> weak = state;
  state->ends.notify(DispatchQueue::global(), [weak] {
    if (auto state = weak.lock()) state->finish();
  });
  return state->run;
}

}  // namespace sorvex
