#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"

// What a contained run may do to its owner and to the processes that contain it, and what tells
// whether it got anywhere. Each runner's containment test runs these rows, all at once, for each way
// its runs end. "@" in a script is the row's marker (RunLeftovers.h).
namespace sorvex::testing {

// How long past the grace every process of a run may take to end: generous against a machine
// that runs several test programs at once, well below what a supervisor waited for would take.
inline constexpr double kEndBound = 6;

// How long past its time-out and its runner's wait between SIGTERM and SIGKILL a timed-out run
// may take to be answered, counted from its own request (a table starts its runs one after
// another, which a loaded machine makes slow). Under load an answer comes within about a second
// of that; a run its supervisor could not end was answered only after 80 s or never.
inline constexpr double kAnswerBound = 8;

// A piece of shell that a run's program does first; then the run goes on (goesOn) or its program
// ends with status 3 and leaves a job behind (endsLeaving).
struct Escape {
  std::string name;
  std::string script;
  std::size_t underWay = 0;  // marked processes it starts, which show that it has happened
  // It stops, traces or kills the supervisor itself (the parent of the run's $PPID): the program's
  // status may be lost.
  bool huntsSupervisor = false;
  // It stops, traces (where it may) or kills the supervisor: the owner ends the run at once,
  // without being asked.
  bool endedByOwner = false;
  // Its hunt waits in the background for its gate (openGates) while the run goes on.
  bool gated = false;
  // It keeps a processor busy while it lasts.
  bool spins = false;
};

// `kill 0` with SIGTERM ignored; the run's $PPID stopped, traced (while a marked tracer lives) and
// killed; a chain of `chainDepth` nested shells that ignore SIGTERM (0 leaves it out); a job that
// moves itself out of the run's cgroup into its owner's, into a cgroup it makes beside the run's,
// and into one it makes two levels inside the run's (where a cgroup can be written). With
// `huntSupervisor`, also the supervisor stopped, traced and killed, killed once a job has left
// the cgroup, and stopped in a loop, as fast as it goes and with pauses; with `gated` as well,
// each of those waits for its gate first.
// `parent` is how the script names the run's $PPID (a shell started by the program names it
// differently).
std::vector<Escape> shellEscapes(int chainDepth, bool huntSupervisor = false, const std::string& parent = "$PPID",
                                 bool gated = false);

// The shell's rows that a runner's table tries in one of its endings, with its supervisor hunted:
// not one that keeps a processor busy (the supervisor's own table tries that one). When the
// owner is killed, the hunts are gated: the table shows that the owner ends those runs while it
// lives, whatever they have to do, and only then kills it.
std::vector<Escape> runnerShellEscapes(int chainDepth, bool ownerKilled, const std::string& parent = "$PPID");

// The folder of this process's cgroup v2, where it shows in a mount; "/nonexistent" without one.
std::string ownCgroupFolder();
// Waits until no run cgroup of `owner` is left (their supervisors remove them as they end), and
// removes the cgroups this test program's escapes made beside the runs', which must be empty by
// then.
void expectNoCgroupLeft(pid_t owner);

// Removes the cgroups that test programs made beside their runs' and left when they were killed:
// those whose maker (named by pid and start time) has gone, once empty. Done by each program before
// it makes its own.
void removeLeftCgroups();

// Runs this test program again, with `filter`, as an unprivileged user in a cgroup delegated to it
// (its folder and files given to the user, as a desktop session's is), with `variable` set. Skips
// the calling test where the machine cannot; fails it when the run fails.
void runDelegated(const std::string& filter, const std::string& variable);

// Runs this test program again, with `filter` and `variable` set, where no cgroup can be had: in a
// mount namespace of its own, with every cgroup v2 mount read-only. Skips the calling test where
// the machine cannot; fails it when the run fails.
void runWithoutCgroups(const std::string& filter, const std::string& variable);

// A process frozen through a cgroup of its own made beside ours, as a run may freeze its owner
// where its user owns the owner's cgroup. Destroyed, it thaws the process, puts it back, and
// removes the cgroup.
class FrozenProcess {
 public:
  // Null where no cgroup of ours can be written (fails the calling test where one can but the
  // freeze does not take).
  static std::unique_ptr<FrozenProcess> freeze(pid_t pid);
  ~FrozenProcess();
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;

 private:
  FrozenProcess(pid_t pid, std::string folder) : pid_(pid), folder_(std::move(folder)) {}
  pid_t pid_;
  std::string folder_;
};

// The chain a runner's table tries, in one of its endings: the depth is the supervisor's matter.
inline constexpr int kRunnerChainDepth = 20;

// The tail of a row's script: the program waits until it is ended, a marked job beside it.
inline constexpr const char* kGoesOn = "sleep @ & wait";
// The tail of a row's script: the program ends with status 3, a marked job left behind.
inline constexpr const char* kEndsLeaving = "sleep @ & exit 3";
inline constexpr int kEndsLeavingStatus = 3;

// One row of a containment table: an escape, the row's marker, and its processes as they were
// seen under way.
struct EscapeRow {
  Escape escape;
  std::string marker;
  std::vector<ProcessListing> seen;

  // The escape and then `tail`, with the row's marker.
  std::string script(std::string_view tail) const;
};
std::vector<EscapeRow> escapeRows(std::vector<Escape> escapes, int& caseNumber);

// Waits until the row shows its escape and `extra` more marked processes (a tail's job); false,
// with a failure, when it does not within the guard.
bool waitUntilUnderWay(EscapeRow& row, std::size_t extra = 1);

// Every process of every row (ended at `ended`, given `grace` between SIGTERM and SIGKILL) is
// gone within the grace and kEndBound.
void expectAllGone(const std::vector<EscapeRow>& rows, std::chrono::steady_clock::time_point ended, double grace);

// The scripts of a table handed to an owner host in one variable, and back.
std::string joinScripts(const std::vector<std::string>& scripts);
std::vector<std::string> splitScripts(std::string_view joined);

// The supervisors of `owner`'s runs use no processor while they wait (an owner started with 0
// to 2 closed once made them spin).
void expectSupervisorsIdle(pid_t owner);

// Opens the gate of every gated row, and waits until the owner has ended each of those runs by
// itself: nothing marked by the row is left, and (given `owner`) no cgroup of a run whose
// supervisor has gone. Then closes the gates again.
void openGates(const std::vector<EscapeRow>& rows, pid_t owner = 0);

// Kills the owner of a table's runs, which must have lived until now with idle supervisors, and
// returns the grace its runs then get.
double killOwner(Process& owner);

// Records the signals this process receives while the witness lives (instead of their action).
class SignalWitness {
 public:
  explicit SignalWitness(std::initializer_list<int> signalNumbers);
  ~SignalWitness();
  SignalWitness(const SignalWitness&) = delete;
  SignalWitness& operator=(const SignalWitness&) = delete;
  // The first signal received, or 0.
  int received() const;

 private:
  std::vector<int> signals_;
};

// The supervisors (processes of the program "sorvex-supervisor") whose parent is `owner`.
std::vector<ProcessListing> supervisorsOf(pid_t owner);

// The processor time a process has used and how long ago it started, in seconds.
struct ProcessTimes {
  double processor = 0;
  double age = 0;
};
std::optional<ProcessTimes> processTimes(pid_t pid);

// Closes 0, 1 and 2 of this process when the environment asks for it (kClosedStreamsVariable),
// as a desktop application may be started.
inline constexpr const char* kClosedStreamsVariable = "SORVEX_CLOSED_STANDARD_STREAMS";
void closeStandardStreamsIfAsked();

}  // namespace sorvex::testing
