#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/SystemError.h"

// Child processes and the pipes that connect them to us.
//
// A child starts through posix_spawn with an explicit argument list, environment and working
// folder. It inherits no descriptor of ours but 0, 1 and 2, starts with every signal at its
// default action and an empty signal mask, and is reaped by a waiter thread of its own that
// reports its end exactly once. Signals go through a pidfd, so a child that has been reaped is
// never signalled and its process id, reused by another process, is never hit by mistake.
//
// Nothing else in the process may reap our children (no waitpid(-1), no SIGCHLD set to SIG_IGN).

namespace sorvex {

// Both ends of a new pipe, close-on-exec, each at descriptor 3 or above.
struct Pipe {
  OwnedFD readEnd;
  OwnedFD writeEnd;
};
std::expected<Pipe, SystemError> makePipe();

// Writes every byte, retrying after interruptions and short writes. A reader that has gone away
// gives the error EPIPE; SIGPIPE is never raised in this process.
std::expected<void, SystemError> writeAll(int fd, std::string_view data);

// True when the path leads (through links) to a regular file that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// The environment of this process as a map (the first of duplicate names wins).
std::map<std::string, std::string> processEnvironment();

// What a child's standard stream is connected to.
enum class ProcessStream {
  pipe,     // a new pipe; our end is taken with takeStandardInput/Output/Error
  null,     // /dev/null
  inherit,  // our own descriptor of the same number
  // For standard error only: whatever standard output goes to, so both streams arrive in one pipe
  // in the order they were written.
  output,
};

struct ProcessOptions {
  // Run as it is: no search path is consulted, and a relative path is taken from the child's
  // working folder.
  std::filesystem::path executable;
  // The program's name as it sees it (argument zero); empty means the executable's path.
  std::string argumentZero;
  std::vector<std::string> arguments;  // without the program itself
  // The complete environment of the child; none means a copy of ours.
  std::optional<std::map<std::string, std::string>> environment;
  std::filesystem::path directory;  // the working folder; empty means ours
  // The working folder as an open descriptor (O_PATH will do), entered in place of `directory`:
  // the child works in the folder that was opened, wherever a path to it leads by then. Only
  // borrowed for the start: no program the child runs inherits it. -1: none.
  int directoryDescriptor = -1;
  ProcessStream standardInput = ProcessStream::pipe;
  ProcessStream standardOutput = ProcessStream::pipe;
  ProcessStream standardError = ProcessStream::pipe;
  // The child leads a new process group (whose id is its own), so that it and every process it
  // starts can be signalled together (Process::signalGroup).
  bool newProcessGroup = false;
  // The child and everything it starts form one run (ContainedRun.h): stopRun ends all of it, and
  // so does letting go of the last handle or the end of this process. The child then always leads
  // a process group of its own, and is not our own child: its pid still names it (through a
  // pidfd) until it has been reaped.
  bool contained = false;
  // For a contained child: the run is stopped as stopRun(runTimeLimitGrace) does this long after
  // its start (0: never), a time its supervisor keeps from before the child runs, so that a child
  // that stops or freezes us is ended in time all the same.
  double runTimeLimit = 0;
  double runTimeLimitGrace = 0;
};

// A login shell running one command line, as "-lc" and the line would: `shell` with argument zero
// "-" and its file name (which makes any shell a login shell), then "-c" and the line. Some shells
// (tcsh) refuse "-lc".
ProcessOptions loginShellCommand(const std::filesystem::path& shell, std::string line);

// How a child ended.
struct ProcessStatus {
  enum class Reason { exited, signalled };
  Reason reason = Reason::exited;
  int code = 0;  // the exit code, or the number of the signal that ended it

  bool exitedNormally() const { return reason == Reason::exited; }
  bool succeeded() const { return reason == Reason::exited && code == 0; }
  // The termination status as the platform reports it: the exit code, or the signal number.
  int terminationStatus() const { return code; }
  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// A child that could not be started: the program and the system's reason.
struct ProcessLaunchError {
  std::filesystem::path executable;
  SystemError error;
  // "<program>: <reason>", for example "/x/run: No such file or directory".
  std::string description() const;
};

class Process {
 public:
  // Called once, on the child's waiter thread, after the child has ended and been reaped.
  using ExitHandler = std::function<void(ProcessStatus)>;

  // Starts a child. The exit handler (when given) learns of its end; it must return quickly
  // and hand longer work to a queue.
  static std::expected<std::shared_ptr<Process>, ProcessLaunchError> spawn(const ProcessOptions& options,
                                                                           ExitHandler onExit = {});

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  // True until the waiter has reaped the child.
  bool isRunning() const;
  // The end of the child, once it has been reaped.
  std::optional<ProcessStatus> status() const;

  // Sends a signal while the child has not been reaped; false when it has or the system refused.
  bool signal(int signalNumber) const;

  // For a child that leads a process group (newProcessGroup, or contained): sends a signal to
  // every process of its group, its own children included, also after the child itself has
  // ended. False when no process of the group is left, or the child leads no group.
  bool signalGroup(int signalNumber) const;
  // Whether a process of the child's group is still there (one that has ended but is not yet
  // reaped by its parent counts).
  bool groupExists() const;

  // For a contained child: SIGTERM to every process of the run, the child first, then SIGKILL after
  // the grace time to whatever is left, whatever the run does to the processes that contain it.
  // False, and nothing is sent, for a child without containment.
  bool stopRun(double graceSeconds) const;
  // For a contained child: the processor time its run has used so far (ContainedRun); none for
  // another child, or when it cannot be known.
  std::optional<double> runProcessorSeconds() const;
  // Whether the run's time (ProcessOptions::runTimeLimit) ran out before the child ended; known once
  // its end is.
  bool runTimedOut() const;
  // Whether no process of the run is left (without containment: the child has been reaped).
  bool runHasEnded() const;
  bool waitForRunEnd(double timeoutSeconds) const;

  // Waits for the end of the child; none when the time ran out first.
  ProcessStatus wait() const;
  std::optional<ProcessStatus> wait(double timeoutSeconds) const;

  // Our ends of the pipes (each can be taken once; an invalid descriptor when the stream was no
  // pipe or was taken before). Taking them hands over their closing to the caller.
  OwnedFD takeStandardInput();
  OwnedFD takeStandardOutput();
  OwnedFD takeStandardError();

  // Takes the standard output pipe and reads it to its end, or until the child has ended and the
  // pipe holds nothing more, so that a grandchild keeping the pipe open cannot hold the reader.
  // Empty when the output was no pipe or was taken before.
  std::string readStandardOutputUntilExit();

  struct State;  // shared with the waiter thread

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT are first passed on to the process group
// `group` and then end this process as they would have: a child in a group of its own does not
// get the terminal's signals by itself. Signals this process ignores stay ignored.
void forwardTerminationSignals(pid_t group);

// Reads one descriptor on a thread of its own and hands every chunk, as it arrives, to the
// handler on that thread; the end of the stream (or a read error) is one final empty chunk.
// Destroying the reader or calling cancel() stops it without the final chunk; the handler is
// never called after cancel() has returned, unless cancel() is called from inside the handler.
// Once stopped, the reader closes the descriptor and lets go of the handler.
class PipeReader {
 public:
  using ChunkHandler = std::function<void(std::string chunk)>;

  static std::expected<std::unique_ptr<PipeReader>, SystemError> start(OwnedFD fd, ChunkHandler handler,
                                                                       std::size_t chunkBytes = 65536);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  void cancel();

  struct State;

 private:
  explicit PipeReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs a program to its end, collecting its standard output and error, with its standard input
// fed from `input`. With a time limit, the child (a contained one with its whole run) is killed
// (SIGKILL) when the limit passes and the result is none; the call never waits past the limit.
struct ProcessOutput {
  ProcessStatus status;
  std::string standardOutput;
  std::string standardError;
};
std::expected<std::optional<ProcessOutput>, ProcessLaunchError> runProcess(
    ProcessOptions options, std::string_view input = {}, std::optional<double> timeoutSeconds = std::nullopt);

}  // namespace sorvex
