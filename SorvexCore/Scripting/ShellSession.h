#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Scripting/ShellLineInterpretation.h"

namespace sorvex {

class Process;

struct ShellRunResult {
  // The exit status, 128 plus the signal number when a signal ended the shell, 127 when the
  // shell could not be started.
  std::int32_t exitStatus = 0;
  double duration = 0;  // seconds, from just before the launch
  bool wasCancelled = false;
  bool terminatedBySignal = false;
  friend bool operator==(const ShellRunResult&, const ShellRunResult&) = default;
};

// One running command line.
class ShellRun {
 public:
  bool isRunning() const;
  // 0 for a run whose shell could not be started.
  pid_t processIdentifier() const;
  bool wasCancelled() const;

  // Stops the command and everything it started, wherever it went: SIGTERM now, SIGKILL after the
  // delay to whatever is left. Only the first call counts; a run that has ended gets no signal.
  // What a line leaves behind is stopped anyway when its result is put together.
  void cancel(double killAfterSeconds);

  explicit ShellRun(std::shared_ptr<Process> process) : process_(std::move(process)) {}

 private:
  const std::shared_ptr<Process> process_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
};

// Runs the lines of the command line under the panels, each in a login shell of its own
// (loginShellCommand: what "-lc" and the line ask for, in a form every shell takes), streaming its
// output as it comes.
class ShellSession {
 public:
  using Environment = std::map<std::string, std::string>;
  // A chunk exactly as the pipe delivered it; true for standard error.
  using OutputHandler = std::function<void(std::string chunk, bool isStandardError)>;
  using Completion = std::function<void(ShellRunResult)>;

  // The shell is the given path; else $SHELL of the environment when it names an executable
  // file; else the first present of /bin/zsh, /bin/bash and /bin/sh. The environment is the
  // given one, else this process's, read now.
  explicit ShellSession(std::optional<std::filesystem::path> shellPath = std::nullopt,
                        std::optional<Environment> environment = std::nullopt);

  // The first present of /bin/zsh, /bin/bash and /bin/sh (/bin/sh when none is).
  static std::filesystem::path fallbackShellPath();

  std::filesystem::path shellPath() const;
  void setShellPath(std::filesystem::path path);
  Environment environment() const;
  void setEnvironment(Environment environment);
  // How long a run waits for the rest of its output once the shell has exited.
  double drainTimeout() const;
  void setDrainTimeout(double seconds);

  // Runs a line in `directory`, with "PWD" set to it and "SORVEX" to "1" and standard input from
  // the null device. `output` and then `completion` (exactly once) are called on the main queue.
  std::shared_ptr<ShellRun> run(const std::string& line, const std::filesystem::path& directory, OutputHandler output,
                                Completion completion);

  // Whether a typed line is empty, only changes the folder ("cd" or "pushd" with at most one
  // argument and no command separators), or is a command to run.
  ShellLineInterpretation interpret(std::string_view line, const std::filesystem::path& folder) const;

  // The words of a line with shell-like quoting: backslashes escape any character (inside double
  // quotes too), quotes group, unclosed quotes run to the end.
  static std::vector<std::string> splitWords(std::string_view line);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path shellPath_;
  Environment environment_;
  double drainTimeout_ = 1.0;
};

}  // namespace sorvex
