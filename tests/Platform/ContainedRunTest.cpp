#include "SorvexCore/Platform/ContainedRun.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/MainQueue.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"
#include "Support/SocketClient.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::Escape;
using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kScriptsVariable = "SORVEX_CONTAINED_SCRIPTS";
constexpr const char* kWithoutCgroupsVariable = "SORVEX_CONTAINED_WITHOUT_CGROUPS";
constexpr const char* kDelegatedVariable = "SORVEX_CONTAINED_DELEGATED";
// What is tried again without cgroups and in a delegated cgroup.
constexpr const char* kRepeatedTests =
    "ContainedRunTest.NothingARun*:ContainedRunTest.ARunThatKills*:ContainedRunTest.Hostile*:ContainedRunTest.Orphans*:"
    "ContainedRunTest.ASupervisorHidden*:ContainedRunTest.ASupervisorPid*:ContainedRunTest.AChildForked*:"
    "ContainedRunTest.RunCgroupsLeft*";
// Deep enough that ending it one level per round (a round is at least 20 ms) takes well past
// the bound, shallow enough to start in a moment.
constexpr int kChainDepth = 100;
constexpr double kChainBound = 2;
constexpr double kStopGrace = 0.5;

std::shared_ptr<Process> startContained(const std::string& script, ProcessStream streams = ProcessStream::null) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  options.standardInput = streams;
  options.standardOutput = streams;
  options.standardError = streams;
  options.contained = true;
  auto process = Process::spawn(options);
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().description());
  return process ? *process : nullptr;
}

std::string cgroupOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) return line;
  }
  return {};
}

// The ways out of a process tree, and the escapes that go for the owner or the supervisor.
std::vector<Escape> rows(bool gated) {
  std::vector<Escape> all = {
      {"orphan of a subshell", "(sleep @ &)", 1},
      {"double fork into a session of its own", "(setsid sh -c 'sleep @ & sleep @' &)", 2},
      {"trap that starts a job and exits", "trap 'sleep @ & exit' TERM", 0},
      {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM", 0},
      {"SIGTERM ignored", "trap '' TERM; sleep @ &", 1},
      {"a loop that keeps starting", "(while :; do (sleep @ &); sleep 0.2; done) &", 1},
  };
  for (auto& escape : testing::shellEscapes(kChainDepth, true, "$PPID", gated)) all.push_back(std::move(escape));
  return all;
}

bool isChain(const Escape& escape) { return escape.underWay > static_cast<std::size_t>(kChainDepth); }

enum class Ending { endsByItself, stopped, released, ownerKilled };

const char* name(Ending ending) {
  switch (ending) {
    case Ending::endsByItself: return "the program ends by itself";
    case Ending::stopped: return "stopped";
    case Ending::released: return "handle released";
    case Ending::ownerKilled: return "owner killed";
  }
  return "";
}

// The chain shows that a run ends in one round, whatever its depth: once is enough.
bool isTried(const Escape& escape, Ending ending) { return !isChain(escape) || ending == Ending::stopped; }

// Every row at once, ended one way: the owner is never signalled, every process of every row is
// gone within the grace and the bound (the chain within its own bound), the program's status is
// its own.
void runTable(Ending ending, bool withCgroups, int& caseNumber) {
  SCOPED_TRACE(name(ending));
  testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
  std::vector<Escape> tried;
  for (auto& escape : rows(ending == Ending::ownerKilled)) {
    if (isTried(escape, ending)) tried.push_back(std::move(escape));
  }
  // The chain first: each row's time counts from the end, and the chain has the tighter bound.
  std::stable_partition(tried.begin(), tried.end(), isChain);
  auto table = testing::escapeRows(std::move(tried), caseNumber);
  const std::string tail = ending == Ending::endsByItself ? testing::kEndsLeaving : testing::kGoesOn;
  std::vector<std::shared_ptr<Process>> runs;
  std::shared_ptr<Process> owner;
  // Whatever an assertion leaves running is ended with the table.
  struct EndAll {
    std::vector<std::shared_ptr<Process>>& runs;
    std::shared_ptr<Process>& owner;
    ~EndAll() {
      if (owner) owner->signal(SIGKILL);
      for (auto& run : runs) {
        if (run) run->stopRun(0), run->waitForRunEnd(60);
      }
    }
  } endAll{runs, owner};
  if (ending == Ending::ownerKilled) {
    std::vector<std::string> scripts;
    for (const auto& row : table) scripts.push_back(row.script(tail));
    owner = testing::startOwnerHost("ContainedRunHost.DISABLED_KeepsRuns",
                                    {{kScriptsVariable, testing::joinScripts(scripts)},
                                     {testing::kClosedStreamsVariable, "1"}});
    ASSERT_TRUE(owner);
  } else {
    for (const auto& row : table) {
      runs.push_back(startContained(row.script(tail)));
      ASSERT_TRUE(runs.back()) << row.escape.name;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Escape& escape = table[i].escape;
    ASSERT_TRUE(testing::waitUntilUnderWay(table[i]));
    // A run that stops, traces or kills its supervisor is ended by its owner without being asked,
    // whatever the supervisor has to do.
    if (!runs.empty() && escape.endedByOwner) {
      EXPECT_TRUE(runs[i]->waitForRunEnd(60)) << escape.name;
    }
    if (!runs.empty() && ending != Ending::endsByItself && !escape.huntsSupervisor) {
      EXPECT_EQ(cgroupOf(runs[i]->pid()) != cgroupOf(::getpid()), withCgroups) << escape.name;
    }
  }
  double grace = 0;
  switch (ending) {
    case Ending::endsByItself:
      for (std::size_t i = 0; i < table.size(); ++i) {
        const auto status = runs[i]->wait();
        if (!table[i].escape.huntsSupervisor) {
          EXPECT_EQ(status, (ProcessStatus{ProcessStatus::Reason::exited, testing::kEndsLeavingStatus}))
              << table[i].escape.name;
        }
      }
      runs.clear();
      grace = ContainedRun::ownerGoneGrace;
      break;
    case Ending::stopped:
      for (auto& run : runs) EXPECT_TRUE(run->stopRun(kStopGrace));
      grace = kStopGrace;
      break;
    case Ending::released:
      runs.clear();
      grace = ContainedRun::ownerGoneGrace;
      break;
    case Ending::ownerKilled:
      testing::openGates(table, owner->pid());
      grace = testing::killOwner(*owner);
      break;
  }
  const auto ended = SteadyClock::now();
  if (isChain(table.front().escape)) {
    // One round, whatever the depth: a round per level would take 20 ms a level at least.
    SteadyClock::time_point goneAt;
    EXPECT_TRUE(testing::markersLeft(table.front().seen, {table.front().marker}, goneAt).empty());
    EXPECT_LT(std::chrono::duration<double>(goneAt - ended).count(), grace + kChainBound);
  }
  testing::expectAllGone(table, ended, grace);
  for (auto& run : runs) EXPECT_TRUE(run->waitForRunEnd(60));
  testing::expectNoCgroupLeft(owner ? owner->pid() : ::getpid());
  EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
}

bool withCgroupsHere() {
  auto probe = startContained("exec sleep 600");
  if (!probe) return false;
  const bool held = cgroupOf(probe->pid()) != cgroupOf(::getpid());
  probe->stopRun(0);
  probe->waitForRunEnd(60);
  return held;
}

TEST(ContainedRunTest, NothingARunStartedSurvivesItsEndAndItsOwnerIsNeverHarmed) {
  // The run that repeats this table without cgroups says so (and, to save time, tries the
  // endings that differ there: stopped and the owner gone); here it depends on the machine. The
  // one in a delegated cgroup must have cgroups.
  const bool repeated = std::getenv(kWithoutCgroupsVariable);
  const bool withCgroups = !repeated && withCgroupsHere();
  if (std::getenv(kDelegatedVariable)) {
    ASSERT_TRUE(withCgroups) << "a delegated cgroup gives runs none";
  }
  int caseNumber = 0;
  for (Ending ending : {Ending::endsByItself, Ending::stopped, Ending::released, Ending::ownerKilled}) {
    if (repeated && ending != Ending::stopped && ending != Ending::ownerKilled) continue;
    runTable(ending, withCgroups, caseNumber);
  }
}

// Started again by the test above as the owner it kills: starts each script as a contained run
// that shares our standard streams (closed when asked).
TEST(ContainedRunHost, DISABLED_KeepsRuns) {
  testing::closeStandardStreamsIfAsked();
  const char* scripts = std::getenv(kScriptsVariable);
  ASSERT_TRUE(scripts);
  std::vector<std::shared_ptr<Process>> runs;
  for (const auto& script : testing::splitScripts(scripts)) runs.push_back(startContained(script, ProcessStream::inherit));
  runMainUntil([] { return false; }, 600);
}

// The table again where no cgroup can be had: in a mount namespace of its own, with every cgroup v2
// mount read-only, the supervisor alone holds the runs.
TEST(ContainedRunTest, WithoutCgroupsTheSupervisorHoldsTheRun) {
  if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) {
    GTEST_SKIP() << "this is a repeat";
  }
  testing::runWithoutCgroups(kRepeatedTests, kWithoutCgroupsVariable);
}

// The table and the supervisor killed at once again, owned by an unprivileged user in a cgroup of
// its own, as a desktop session delegates one: its runs may write that cgroup too.
TEST(ContainedRunTest, InADelegatedCgroupAnUnprivilegedOwnerHoldsItsRuns) {
  if (std::getenv(kDelegatedVariable) || std::getenv(kWithoutCgroupsVariable)) {
    GTEST_SKIP() << "this is a repeat";
  }
  testing::runDelegated(kRepeatedTests, kDelegatedVariable);
}

// A program that kills its supervisor first thing may do so before the supervisor has reported the
// start: the start still returns the program, and the run still ends. The race goes either way,
// hence the repeats; a start that waited for a dead supervisor would hang here.
TEST(ContainedRunTest, ARunThatKillsItsSupervisorAtOnceStillStartsAndEnds) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string marker = runMarker(102 + attempt);
    auto run = startContained(withMarker("read -r _ _ _ s _ < /proc/$PPID/stat; kill -9 $s; exec sleep @", marker));
    ASSERT_TRUE(run);
    EXPECT_GT(run->pid(), 0);
    EXPECT_TRUE(run->waitForRunEnd(60));
    // What the supervisor held came back to us, with or without a cgroup.
    EXPECT_TRUE(noneLeft({}, marker));
  }
  testing::expectNoCgroupLeft(::getpid());
}

TEST(ContainedRunTest, SigtermComesFirstAndTheGraceCanBeShortened) {
  const std::string marker = runMarker(100);
  // The job ignores SIGTERM, so that the shell is still waiting for it when SIGTERM comes.
  auto run = startContained(withMarker("trap 'exit 7' TERM; (trap '' TERM; exec sleep @) & wait", marker));
  ASSERT_TRUE(run);
  const auto seen = waitForMarked(marker, 1);
  ASSERT_EQ(seen.size(), 1u);
  // With a grace this long, only SIGTERM can have ended the shell in the guard's time.
  run->stopRun(600);
  EXPECT_EQ(run->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 7}));
  EXPECT_FALSE(run->runHasEnded());
  run->stopRun(0);
  EXPECT_TRUE(run->waitForRunEnd(60));
  EXPECT_TRUE(noneLeft(seen, marker));
}

TEST(ContainedRunTest, ARunWithNothingLeftEndsByItselfAndOneWithLeftoversDoesNot) {
  auto quiet = startContained("exit 3");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 3}));
  EXPECT_TRUE(quiet->waitForRunEnd(60));

  const std::string marker = runMarker(101);
  auto leaving = startContained(withMarker("sleep @ & exit 0", marker));
  ASSERT_TRUE(leaving);
  EXPECT_TRUE(leaving->wait().succeeded());
  const auto seen = waitForMarked(marker, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(leaving->runHasEnded());
  EXPECT_FALSE(leaving->signal(SIGTERM));  // the program itself has ended
  leaving->stopRun(0);
  EXPECT_TRUE(leaving->waitForRunEnd(60));
  EXPECT_TRUE(noneLeft(seen, marker));
}

// The program's end seen and its report read in the same look: it is told once, as it was, and
// not as a status the supervisor could not tell.
TEST(ContainedRunTest, AnEndSeenAndReportedAtOnceIsToldOnceAsItWas) {
  const std::string marker = runMarker(130);
  std::string script = withMarker("sleep @ & exit 3", marker);
  char shell[] = "sh";
  char option[] = "-c";
  char* const arguments[] = {shell, option, script.data(), nullptr};
  ContainedCommand command;
  command.executable = "/bin/sh";
  command.arguments = arguments;
  command.environment = environ;
  auto started = ContainedRun::start(command);
  ASSERT_TRUE(started) << started.error().message;
  auto run = *started;
  // Reaped by the supervisor, which has told its end by then; the sleep keeps the supervisor, so
  // that the first look finds both the end and its report.
  const auto reaped = [&] {
    return ::syscall(SYS_pidfd_send_signal, run->pidfd(), 0, nullptr, 0) != 0 && errno == ESRCH;
  };
  for (const auto giveUp = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                              std::chrono::duration<double>(testing::kPatience));
       !reaped() && SteadyClock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reaped());
  std::vector<int> told;
  run->supervise([&](int status) {
    told.push_back(status);
    run->stop(0);
  });
  EXPECT_EQ(told, std::vector<int>{3 << 8});
  EXPECT_TRUE(noneLeft({}, marker));
}

// A job that keeps stopping the supervisor once the program's end has been told, when the
// supervisor has nothing left to do: the run is ended all the same, and the status told stays.
TEST(ContainedRunTest, AJobThatKeepsStoppingTheSupervisorWhenNothingIsDueIsEnded) {
  const std::string marker = runMarker(132);
  auto run = startContained(withMarker("read -r _ _ _ s _ < /proc/$PPID/stat; "
                                       "exec 3<&0; (read go <&3; sleep @ & while kill -STOP $s 2>/dev/null; do :; done) & exit 4",
                                       marker),
                            ProcessStream::pipe);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 4}));
  EXPECT_FALSE(run->runHasEnded());
  {
    const OwnedFD go = run->takeStandardInput();
    ASSERT_TRUE(writeAll(go.get(), "go\n"));
  }
  EXPECT_TRUE(run->waitForRunEnd(60));
  EXPECT_EQ(run->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 4}));
  EXPECT_TRUE(noneLeft({}, marker));
  testing::expectNoCgroupLeft(::getpid());
}

// Runs beside each other that stop their supervisor once, keep stopping it or kill it, each at a
// moment of its life drawn at random, or leave it alone: each run that hunts is ended without being
// asked, and every other ends by itself with its own status, never taken over in another's place.
TEST(ContainedRunTest, HuntsAtRandomMomentsEndOnlyTheRunsThatHunt) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> hunts = {
      "",
      "kill -STOP $s",
      "while kill -STOP $s 2>/dev/null; do :; done",
      "while kill -STOP $s 2>/dev/null; do sleep 0.02; done",
      "kill -9 $s",
  };
  struct Tried {
    std::shared_ptr<Process> run;
    std::string marker;
    bool hunts;
  };
  std::vector<Tried> tried;
  for (int i = 0; i < 40; ++i) {
    const std::string& hunt = hunts[random() % hunts.size()];
    const std::string moment = "0." + std::to_string(random() % 400 + 100);  // into the run, in seconds
    const std::string marker = runMarker(140 + i);
    const std::string script = hunt.empty() ? "sleep " + moment + "; exit 5"
                                            : "read -r _ _ _ s _ < /proc/$PPID/stat; (trap '' TERM; sleep " + moment +
                                                  "; " + hunt + ") & sleep @ & wait";
    tried.push_back({startContained(withMarker(script, marker)), marker, !hunt.empty()});
    ASSERT_TRUE(tried.back().run);
  }
  for (const Tried& one : tried) {
    SCOPED_TRACE(one.marker);
    EXPECT_TRUE(one.run->waitForRunEnd(60));
    if (!one.hunts) {
      EXPECT_EQ(one.run->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 5}));
    }
    EXPECT_TRUE(noneLeft({}, one.marker));
  }
  testing::expectNoCgroupLeft(::getpid());
}

// A run that kills its supervisor once its job has left the cgroup, among other runs and children
// of ours: what it left is ended, and nothing else. The other runs and the children we started
// ourselves (one leading a process group of its own, started after the killed supervisor) finish
// with their exact output.
TEST(ContainedRunTest, ARunThatKillsItsSupervisorEndsAloneAmongOthers) {
  const std::string marker = runMarker(131);
  const std::string job = withCgroupsHere()
                              ? "sh -c 'echo $$ > \"$1/cgroup.procs\"; exec sleep \"$2\"' x '" + testing::ownCgroupFolder() + "' @ &"
                              : "sleep @ &";
  auto hostile = startContained(withMarker("read go; read -r _ _ _ s _ < /proc/$PPID/stat; " + job +
                                               " while ! grep -qx sleep /proc/$!/comm; do sleep 0.01; done; "
                                               "kill -9 $s; exec sleep @",
                                           marker),
                                ProcessStream::pipe);
  ASSERT_TRUE(hostile);
  struct Other {
    std::shared_ptr<Process> process;
    std::string expected;
  };
  std::vector<Other> others;
  for (const bool contained : {true, false}) {
    for (const bool newProcessGroup : {false, true}) {
      if (contained && newProcessGroup) continue;  // a contained program always leads a group
      for (int copy = 0; copy < (contained ? 3 : 1); ++copy) {
        ProcessOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", "read line; echo \"$line\"; echo \"$line\" >&2; exit 7"};
        options.standardError = ProcessStream::output;
        options.contained = contained;
        options.newProcessGroup = newProcessGroup;
        auto process = Process::spawn(options);
        ASSERT_TRUE(process) << process.error().description();
        const std::string line = (contained ? "run " : newProcessGroup ? "group " : "child ") + std::to_string(copy);
        others.push_back({*process, line + "\n" + line + "\n"});
      }
    }
  }
  {
    const OwnedFD go = hostile->takeStandardInput();
    ASSERT_TRUE(writeAll(go.get(), "go\n"));
  }
  EXPECT_TRUE(hostile->waitForRunEnd(60));
  EXPECT_TRUE(noneLeft({}, marker));
  for (Other& other : others) {
    SCOPED_TRACE(other.expected);
    EXPECT_TRUE(other.process->isRunning());
    const OwnedFD input = other.process->takeStandardInput();
    ASSERT_TRUE(writeAll(input.get(), other.expected.substr(0, other.expected.find('\n') + 1)));
  }
  for (Other& other : others) {
    SCOPED_TRACE(other.expected);
    EXPECT_EQ(other.process->readStandardOutputUntilExit(), other.expected);
    EXPECT_EQ(other.process->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 7}));
  }
  testing::expectNoCgroupLeft(::getpid());
}

TEST(ContainedRunTest, TheProgramIsSignalledAndReportedLikeAnyChild) {
  auto run = startContained("kill -USR1 $$; sleep 600");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGUSR1}));

  auto waiting = startContained("exec sleep 600");
  ASSERT_TRUE(waiting);
  EXPECT_GT(waiting->pid(), 0);
  EXPECT_TRUE(waiting->signal(SIGINT));
  EXPECT_EQ(waiting->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGINT}));
  EXPECT_TRUE(waiting->waitForRunEnd(60));
}

TEST(ContainedRunTest, AProgramThatCannotStartFailsAsWithoutContainment) {
  testing::TempDir folder;
  for (bool contained : {false, true}) {
    ProcessOptions options;
    options.executable = folder.path() / "missing";
    options.contained = contained;
    auto missing = Process::spawn(options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error.code, ENOENT);

    options.executable = "/bin/sh";
    options.directory = folder.path() / "no such folder";
    auto nowhere = Process::spawn(options);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().error.code, ENOENT);
  }
}

TEST(ContainedRunTest, StreamsAndEnvironmentReachTheProgram) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.argumentZero = "-own-name";
  options.arguments = {"-c", "read line; echo \"$line $GREETING $0\"; echo oops >&2; ls /proc/self/fd"};
  options.environment = std::map<std::string, std::string>{{"GREETING", "hello"}, {"PATH", "/usr/bin:/bin"}};
  options.standardError = ProcessStream::output;
  options.contained = true;
  auto result = runProcess(options, "line\n", 60);
  ASSERT_TRUE(result && *result);
  // Nothing of ours but 0, 1 and 2 (and the listing's own descriptor) reaches the program.
  EXPECT_EQ((*result)->standardOutput, "line hello -own-name\noops\n0\n1\n2\n3\n");
}

// A process group of its own, but our session (and so our terminal, for job control and sudo),
// our privileges and our namespaces.
TEST(ContainedRunTest, TheProgramLeadsAGroupInOurSessionWithOurPrivileges) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c",
                       "read -r _ _ _ _ group session _ < /proc/self/stat; echo $$ $group $session; "
                       "grep NoNewPrivs /proc/self/status; readlink /proc/self/ns/user /proc/self/ns/pid"};
  options.contained = true;
  auto result = runProcess(options, {}, 60);
  ASSERT_TRUE(result && *result);
  std::istringstream words((*result)->standardOutput);
  std::string pid, group, session, privileges, flag, userSpace, pidSpace;
  words >> pid >> group >> session >> privileges >> flag >> userSpace >> pidSpace;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, std::to_string(::getsid(0)));
  EXPECT_EQ(flag, "0");
  EXPECT_EQ(userSpace, std::filesystem::read_symlink("/proc/self/ns/user").native());
  EXPECT_EQ(pidSpace, std::filesystem::read_symlink("/proc/self/ns/pid").native());

  // Job control inside a line: a job in a group of its own, ended by its number.
  options.executable = "/bin/bash";
  options.arguments = {"-c",
                       "set -m; sleep 600 & read -r _ _ _ _ group _ < /proc/$!/stat; [ $group = $! ] && echo own; "
                       "kill %1; wait %1; echo $?"};
  result = runProcess(options, {}, 60);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->standardOutput, "own\n143\n");
}

// The zombies among our children: what came back to us and was never reaped.
std::vector<ProcessListing> zombieChildren() {
  std::vector<ProcessListing> found;
  for (const auto& listing : runningProcesses()) {
    if (listing.parent == ::getpid() && listing.state == 'Z') found.push_back(listing);
  }
  return found;
}

// A line that forks a copy of itself and exits, as fast as it can, in the run's process group:
// every listing of the run's processes misses the newest copy. Each copy carries the marker in its
// environment.
std::string forkAndExitLine(const std::string& marker, bool killSupervisor) {
  std::string script =
      "export SORVEX_RUN_MARK=@; /usr/bin/python3 -I -S -c 'import os, signal\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "while True:\n"
      "  if os.fork(): os._exit(0)' & ";
  if (killSupervisor) script += "read -r _ _ _ s _ < /proc/$PPID/stat; kill -9 $s; ";
  return withMarker(script + "exec sleep @", marker);
}

// The same loop, held by a parent that takes its orphans (a child subreaper), has left its own
// parent (so no process of the run leads to it) and then leaves the run's group for a session of
// its own: only a kill of the whole group reaches the loop. The parent kills the supervisor, if
// asked, and ends once the loop is gone.
std::string hiddenForkAndExitLine(const std::string& marker, bool killSupervisor) {
  std::string script =
      "export SORVEX_RUN_MARK=@; read -r _ _ _ s _ < /proc/$PPID/stat; "
      "(/usr/bin/python3 -I -S -c 'import os, signal, sys, time, ctypes\n"
      "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
      "supervisor = int(sys.argv[1])\n"
      "while os.getppid() != supervisor: time.sleep(0.001)\n"
      "ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n"
      "if os.fork() == 0:\n"
      "  while True:\n"
      "    if os.fork(): os._exit(0)\n"
      "os.setsid()\n";
  if (killSupervisor) script += "os.kill(supervisor, 9)\n";
  script +=
      "while True:\n"
      "  try: os.wait()\n"
      "  except ChildProcessError: break' $s &); ";
  return withMarker(script + "exec sleep @", marker);
}

// Without a cgroup only the process group holds such a line: it ends with its run, its supervisor
// killed or not, and nothing of it stays a zombie of ours.
TEST(ContainedRunTest, HostileForkAndExitLinesEndWithTheirRun) {
  if (std::getenv(kWithoutCgroupsVariable)) {
    ASSERT_FALSE(withCgroupsHere()) << "the repeat without cgroups has them";
  }
  if (std::getenv(kDelegatedVariable)) {
    ASSERT_TRUE(withCgroupsHere()) << "a delegated cgroup gives runs none";
  }
  struct Case {
    const char* name;
    std::string (*line)(const std::string&, bool);
    bool killSupervisor;
  };
  const Case cases[] = {
      {"stopped", forkAndExitLine, false},
      {"supervisor killed", forkAndExitLine, true},
      {"under a parent that left the group, stopped", hiddenForkAndExitLine, false},
      {"under a parent that left the group, supervisor killed", hiddenForkAndExitLine, true},
  };
  int number = 0;
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.name);
    const std::string marker = runMarker(150 + number++);
    // The run's end counts from its start when it kills its supervisor at once, else from the stop.
    auto ended = SteadyClock::now();
    auto run = startContained(tried.line(marker, tried.killSupervisor));
    ASSERT_TRUE(run);
    if (!tried.killSupervisor) {
      ASSERT_FALSE(waitForMarked(marker, 2).empty());
      ended = SteadyClock::now();
      run->stopRun(0);
    }
    EXPECT_TRUE(run->waitForRunEnd(60));
    EXPECT_TRUE(noneLeft({}, marker));
    // Listings that each miss the newest copy would take many rounds; one group kill takes one.
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - ended).count(),
              (tried.killSupervisor ? ContainedRun::ownerGoneGrace : 0) + testing::kEndBound);
    std::vector<ProcessListing> zombies;
    EXPECT_TRUE(runMainUntil([&] { return (zombies = zombieChildren()).empty(); }, testing::kPatience))
        << zombies.size() << " zombies left";
  }
  testing::expectNoCgroupLeft(::getpid());
}

// The cgroup of a run's program, by name; empty without one.
std::string runCgroupName(pid_t program) {
  const std::string line = cgroupOf(program);
  const std::string own = cgroupOf(::getpid());
  if (line == own) return {};
  return line.substr(line.rfind('/') + 1);
}

// What a run of ours may do to the folder where its owner makes run cgroups, for a moment: each
// costs at most the run started meanwhile (which then fails, saying why), never the runs after it.
TEST(ContainedRunTest, HostileCgroupObstaclesCostNoLaterRunItsCgroup) {
  if (std::getenv(kWithoutCgroupsVariable) || !withCgroupsHere()) GTEST_SKIP() << "no cgroups here";
  const std::filesystem::path home = testing::ownCgroupFolder();
  struct Obstacle {
    std::string name;
    std::function<bool()> apply;  // false when it cannot be tried here
    std::function<void()> lift;
  };
  std::vector<std::filesystem::path> squatted;
  std::string maxDescendants;
  const std::vector<Obstacle> obstacles = {
      {"the next names made in advance",
       [&] {
         auto probe = startContained("exec sleep 600");
         if (!probe) return false;
         const std::string name = runCgroupName(probe->pid());
         probe->stopRun(0);
         probe->waitForRunEnd(60);
         // A name that counts is guessed; any other is tried as if it counted in hexadecimal.
         const auto dash = name.rfind('-');
         const std::string stem = name.substr(0, dash + 1), last = name.substr(dash + 1);
         const bool decimal = last.find_first_not_of("0123456789") == std::string::npos;
         const unsigned long long at = std::stoull(last, nullptr, decimal ? 10 : 16);
         for (unsigned long long next = at + 1; next <= at + 200; ++next) {
           std::ostringstream text;
           if (decimal) {
             text << next;
           } else {
             text << std::hex << std::setw(static_cast<int>(last.size())) << std::setfill('0') << next;
           }
           squatted.push_back(home / (stem + text.str()));
           ::mkdir(squatted.back().c_str(), 0755);
         }
         return true;
       },
       [&] {
         for (const auto& folder : squatted) ::rmdir(folder.c_str());
       }},
      {"the owner's folder read-only",
       [&] { return ::geteuid() != 0 && ::chmod(home.c_str(), 0555) == 0; },
       [&] { ::chmod(home.c_str(), 0755); }},
      {"no more descendants allowed",
       [&] {
         std::ifstream current(home / "cgroup.max.descendants");
         if (!std::getline(current, maxDescendants)) return false;
         std::ofstream limit(home / "cgroup.max.descendants");
         return static_cast<bool>(limit << "0" << std::flush);
       },
       [&] { std::ofstream(home / "cgroup.max.descendants") << maxDescendants << std::flush; }},
  };
  for (const Obstacle& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    if (!obstacle.apply()) continue;
    ProcessOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"600"};
    options.contained = true;
    auto hit = Process::spawn(options);
    if (hit) {
      EXPECT_NE(runCgroupName((*hit)->pid()), "") << "a run went without its cgroup";
      (*hit)->stopRun(0);
      EXPECT_TRUE((*hit)->waitForRunEnd(60));
    } else {
      EXPECT_NE(hit.error().error.message.find("cgroup"), std::string::npos) << hit.error().description();
    }
    obstacle.lift();
    auto later = startContained("exec sleep 600");
    ASSERT_TRUE(later);
    EXPECT_NE(runCgroupName(later->pid()), "") << "a later run went without its cgroup";
    later->stopRun(0);
    EXPECT_TRUE(later->waitForRunEnd(60));
  }
  testing::expectNoCgroupLeft(::getpid());
}

constexpr const char* kPrivateMountsVariable = "SORVEX_CONTAINED_PRIVATE_MOUNTS";

// Runs `test` of this program again under unshare with `namespaces`, `variable` set; skips where
// unshare cannot.
void rerunUnderUnshare(std::vector<std::string> namespaces, const std::string& test, const char* variable) {
  ProcessOptions options;
  options.executable = "/usr/bin/unshare";
  options.arguments = std::move(namespaces);
  options.arguments.push_back(std::filesystem::read_symlink("/proc/self/exe").native());
  options.arguments.push_back("--gtest_filter=" + test);
  options.environment = processEnvironment();
  (*options.environment)[variable] = "1";
  options.standardError = ProcessStream::output;
  auto result = runProcess(options);
  ASSERT_TRUE(result && *result);
  if ((*result)->standardOutput.starts_with("unshare:")) GTEST_SKIP() << (*result)->standardOutput;
  EXPECT_TRUE((*result)->status.succeeded()) << (*result)->standardOutput;
}

// A run that hides its supervisor's /proc entry under another process's and then stops it is
// taken over all the same: the stop is the kernel's word, and our child's state that cannot be
// read is taken for seized. Tried in a mount namespace of its own, which the mount leaves with.
TEST(ContainedRunTest, ASupervisorHiddenUnderProcIsTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may mount";
  // The repeat without cgroups has a mount namespace of its own already.
  if (!std::getenv(kPrivateMountsVariable) && !std::getenv(kWithoutCgroupsVariable)) {
    rerunUnderUnshare({"--mount", "--propagation", "private"}, "ContainedRunTest.ASupervisorHiddenUnderProcIsTakenOver",
                      kPrivateMountsVariable);
    return;
  }
  for (const char* hunt : {"kill -STOP $s", "kill -STOP $s; sleep 0.3; kill -CONT $s"}) {
    SCOPED_TRACE(hunt);
    const std::string marker = runMarker(160);
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", withMarker(std::string("read -r _ _ _ s _ < /proc/$PPID/stat; "
                                                      "mount --bind /proc/1 /proc/$s || exit 9; ") +
                                              hunt + "; exec sleep @",
                                          marker)};
    options.contained = true;
    // Its time, which its supervisor's own timer keeps, ends it even if it is never taken over:
    // then the row fails, telling so, rather than waiting for good.
    options.runTimeLimit = testing::kPatience;
    auto run = Process::spawn(options);
    ASSERT_TRUE(run) << run.error().description();
    EXPECT_TRUE((*run)->waitForRunEnd(options.runTimeLimit + testing::kPatience));
    const auto status = (*run)->wait(testing::kPatience);
    ASSERT_TRUE(status) << "the program outlived its run";
    EXPECT_NE(*status, (ProcessStatus{ProcessStatus::Reason::exited, 9})) << "the mount failed";
    EXPECT_FALSE((*run)->runTimedOut()) << "never taken over: it ended only at its time";
    EXPECT_TRUE(noneLeft({}, marker));
  }
}

constexpr const char* kOwnPidSpaceVariable = "SORVEX_CONTAINED_OWN_PID_SPACE";

// The supervisor of a run: the parent of its program's parent (the keeper).
pid_t supervisorOf(pid_t program) {
  const auto listed = runningProcess(program);
  const auto keeper = listed ? runningProcess(listed->parent) : std::nullopt;
  return keeper ? keeper->parent : 0;
}

// Holds the clean-up of the run whose supervisor has the pid `held` right after that supervisor
// is reaped (its pid free), until released: the moment a clean-up that still knew the run by its
// supervisor's pid would meet the next run given that pid.
struct HeldCleanUp {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline pid_t held = 0;
  static inline bool reached = false;

  static void hook(pid_t supervisor) {
    std::unique_lock lock(mutex);
    if (held == 0 || supervisor != held) return;
    reached = true;
    changed.notify_all();
    changed.wait(lock, [] { return held == 0; });
  }
  static void hold(pid_t supervisor) {
    std::lock_guard lock(mutex);
    held = supervisor;
    reached = false;
  }
  static bool awaitReached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [] { return reached; });
  }
  static void release() {
    std::lock_guard lock(mutex);
    held = 0;
    changed.notify_all();
  }
};

// A run's supervisor killed, and its pid handed to the next run's supervisor while the first
// run's end is still being seen to (held there on purpose): the new run stays ours, so a stop of
// its supervisor is taken over. The pid is handed out again on purpose, in a pid namespace of our
// own (a user namespace too, unprivileged), where ns_last_pid names the pid the next process gets.
TEST(ContainedRunTest, ASupervisorPidHandedOutAgainKeepsTheNewRunOurs) {
  if (!std::getenv(kOwnPidSpaceVariable)) {
    std::vector<std::string> namespaces;
    if (::geteuid() != 0) namespaces = {"--user", "--map-root-user"};
    // A shell leads the namespace, so that the test program is no init, whose signals differ.
    for (const char* argument : {"--pid", "--fork", "--mount", "--propagation", "private", "--mount-proc", "/bin/sh",
                                 "-c", "\"$@\"; exit $?", "sh"}) {
      namespaces.push_back(argument);
    }
    rerunUnderUnshare(namespaces, "ContainedRunTest.ASupervisorPidHandedOutAgainKeepsTheNewRunOurs", kOwnPidSpaceVariable);
    return;
  }
  ContainedRun::setSupervisorReapedHook(&HeldCleanUp::hook);
  // Whatever fails, no clean-up stays held.
  const std::shared_ptr<void> unhook(nullptr, [](void*) {
    HeldCleanUp::release();
    ContainedRun::setSupervisorReapedHook(nullptr);
  });
  int handedOut = 0;
  for (int attempt = 0; attempt < 10 && handedOut < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string firstMarker = runMarker(190 + attempt);
    auto first = startContained(withMarker("exec sleep @", firstMarker));
    ASSERT_TRUE(first);
    const pid_t reused = supervisorOf(first->pid());
    ASSERT_GT(reused, 0);
    HeldCleanUp::hold(reused);
    ASSERT_EQ(::kill(reused, SIGKILL), 0);
    // Reaped, its pid is free: the next process we start gets it.
    ASSERT_TRUE(HeldCleanUp::awaitReached()) << "the killed supervisor was not reaped";
    ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/sys/kernel/ns_last_pid") << reused - 1 << std::flush));
    const std::string marker = runMarker(180 + attempt);
    auto second = startContained(withMarker("read -r _ _ _ s _ < /proc/$PPID/stat; read go; kill -STOP $s; exec sleep @",
                                            marker),
                                 ProcessStream::pipe);
    HeldCleanUp::release();
    ASSERT_TRUE(second);
    const bool sameSupervisor = supervisorOf(second->pid()) == reused;
    handedOut += sameSupervisor ? 1 : 0;
    // The first run's clean-up has gone past where it was held once it has ended.
    EXPECT_TRUE(first->waitForRunEnd(60));
    {
      const OwnedFD go = second->takeStandardInput();
      ASSERT_TRUE(writeAll(go.get(), "go\n"));
    }
    EXPECT_TRUE(second->waitForRunEnd(60)) << (sameSupervisor ? "the run with the pid handed out again" : "");
    if (!second->runHasEnded()) {
      // A stop asked makes the run look at its supervisor itself.
      second->stopRun(0);
      EXPECT_TRUE(second->waitForRunEnd(60));
    }
    EXPECT_TRUE(noneLeft({}, firstMarker));
    EXPECT_TRUE(noneLeft({}, marker));
  }
  EXPECT_GT(handedOut, 0) << "no supervisor was given the pid of one just reaped";
  testing::expectNoCgroupLeft(::getpid());
}

// Descriptors we hold open, up to one below `limit`, so that exactly `free` numbers are left.
struct DescriptorsShort {
  rlimit saved{};
  OwnedFD null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  std::vector<OwnedFD> taken;
  explicit DescriptorsShort(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    for (;;) {
      OwnedFD next(::fcntl(null.get(), F_DUPFD_CLOEXEC, 0));
      if (!next || next.get() >= 900) break;
      taken.push_back(std::move(next));
    }
    // Every number below the highest taken is in use now.
    const int limit = taken.empty() ? 0 : taken.back().get() + 1;
    for (int i = 0; i < free && !taken.empty(); ++i) taken.pop_back();
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsShort() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Short of descriptors by any number a start needs, a start fails with EMFILE and leaves nothing,
// or runs with its whole hold: never without its cgroup, nor without the program's pidfd, through
// which its process group is reached.
TEST(ContainedRunTest, HostileDescriptorShortageFailsCleanlyOrRunsContained) {
  const bool withCgroups = !std::getenv(kWithoutCgroupsVariable) && withCgroupsHere();
  ContainedCommand command;
  char shell[] = "sh";
  char option[] = "-c";
  std::string script = "exec sleep 600";
  char* const arguments[] = {shell, option, script.data(), nullptr};
  command.executable = "/bin/sh";
  command.arguments = arguments;
  command.environment = environ;
  const int before = testing::openDescriptorCount();
  for (int free = 0; free <= 12; ++free) {
    SCOPED_TRACE(free);
    auto started = [&] {
      const DescriptorsShort shortage(free);
      return ContainedRun::start(command);
    }();
    if (!started) {
      EXPECT_EQ(started.error().code, EMFILE) << started.error().message;
      continue;
    }
    auto run = *started;
    EXPECT_EQ(runCgroupName(run->pid()) != "", withCgroups) << "a run went without its cgroup";
    EXPECT_GE(run->pidfd(), 0) << "a run went without its program's pidfd";
    run->stop(0);
    run->supervise([](int) {});
  }
  // Earlier tests' runs may still be closing theirs: none may be left over from these starts.
  EXPECT_TRUE(runMainUntil([&] { return testing::openDescriptorCount() <= before; }, testing::kPatience))
      << testing::openDescriptorCount() << " descriptors open, " << before << " before";
  testing::expectNoCgroupLeft(::getpid());
}

// While a run lives we are a child subreaper, so the orphans of any child of ours come to us: each
// is reaped when it ends, ours or not, and no child we wait for is taken from its waiter.
// Five processes orphaned by a plain child of ours, which has ended: they come to us while a run
// lives.
std::vector<ProcessListing> spawnOrphans(const std::string& marker) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", withMarker("for i in 1 2 3 4 5; do (sleep @ &); done; exit 6", marker)};
  auto plain = Process::spawn(options);
  if (!plain) return {};
  EXPECT_EQ((*plain)->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 6}));
  return waitForMarked(marker, 5);
}

// Waits until none of the orphans is left, zombie or not.
void expectOrphansReaped(const std::vector<ProcessListing>& orphans) {
  EXPECT_TRUE(runMainUntil(
      [&] {
        return std::none_of(orphans.begin(), orphans.end(), [](const auto& orphan) {
          const auto now = runningProcess(orphan.pid);
          return now && now->startTime == orphan.startTime;
        });
      },
      testing::kPatience))
      << "an orphan stays a zombie";
}

// Kills the orphans and waits until none of them is left.
void expectOrphansReapedOnceKilled(const std::vector<ProcessListing>& orphans) {
  for (const auto& orphan : orphans) {
    EXPECT_EQ(orphan.parent, ::getpid());
    if (auto handle = ProcessHandle::open(orphan)) handle->signal(SIGKILL);
  }
  expectOrphansReaped(orphans);
}

// A test program killed before it removed the cgroups it made beside its runs' leaves them to the
// next one, which removes those whose maker (pid and start time) has gone, inner cgroups first,
// and keeps a live maker's, one whose pid now names another process, and one named by a pid alone.
TEST(ContainedRunTest, CgroupsLeftByAKilledTestProgramGoWithTheNextOne) {
  const std::string home = testing::ownCgroupFolder();
  if (home == "/nonexistent" || ::access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "no cgroup of ours to write";
  const auto self = runningProcess(::getpid());
  ASSERT_TRUE(self);
  const pid_t maker = ChildWatch::shared().start([] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    return pid;
  });
  ASSERT_GT(maker, 0);
  const auto made = runningProcess(maker);
  ASSERT_TRUE(made);
  const auto identity = [](pid_t pid, std::uint64_t start) { return std::to_string(pid) + "." + std::to_string(start); };
  const std::string killed = identity(maker, made->startTime);
  const std::vector<std::string> gone = {home + "/sorvex-escape-" + killed + "-1",
                                         home + "/sorvex-delegated-" + killed,
                                         home + "/sorvex-frozen-" + killed + "-99",
                                         // Our pid, handed out before to a maker now gone.
                                         home + "/sorvex-escape-" + identity(::getpid(), self->startTime + 1) + "-1"};
  const std::vector<std::string> kept = {home + "/sorvex-escape-" + identity(::getpid(), self->startTime) + "-1",
                                         home + "/sorvex-escape-" + std::to_string(maker) + "-1"};
  for (const auto& folder : gone) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  for (const auto& folder : kept) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  const std::string inner = gone[1] + "/sorvex-run-1-0";
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(::kill(maker, SIGKILL), 0);
  ChildWatch::shared().wait(maker);
  testing::removeLeftCgroups();
  for (const auto& folder : gone) EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " is left";
  for (const auto& folder : kept) {
    EXPECT_EQ(::access(folder.c_str(), F_OK), 0) << folder << " was removed";
    ::rmdir(folder.c_str());
  }
  ::rmdir(inner.c_str());
  for (const auto& folder : gone) ::rmdir(folder.c_str());
}

constexpr const char* kFreshOwnerVariable = "SORVEX_CONTAINED_FRESH_OWNER";

// A run's cgroup is left when its owner dies after the run killed its supervisor and before the
// owner saw to its end. The next owner to make a run cgroup there removes, before its first, those
// whose owner (pid and start time) has gone, with the cgroups their runs made inside them; it keeps
// a living owner's, one named by a pid alone, and one that still holds a process.
TEST(ContainedRunTest, RunCgroupsLeftByAKilledOwnerGoWithTheNextOwner) {
  if (std::getenv(kFreshOwnerVariable)) {
    // The next owner: its first run.
    auto run = startContained("exit 0");
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->waitForRunEnd(60));
    return;
  }
  const std::string home = testing::ownCgroupFolder();
  if (std::getenv(kWithoutCgroupsVariable) || home == "/nonexistent" || ::access(home.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no cgroup of ours to write";
  }
  const auto self = runningProcess(::getpid());
  ASSERT_TRUE(self);
  const auto startPausing = [] {
    return ChildWatch::shared().start([] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      return pid;
    });
  };
  const pid_t owner = startPausing();
  ASSERT_GT(owner, 0);
  const auto listed = runningProcess(owner);
  ASSERT_TRUE(listed);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  ChildWatch::shared().wait(owner);
  // Named as an owner names them: its mark, then 16 random hexadecimal digits.
  const auto runCgroup = [&](pid_t pid, std::optional<std::uint64_t> started, const std::string& random) {
    OwnerMark mark = OwnerMark::current();
    mark.pid = static_cast<std::uint64_t>(pid);
    if (started) mark.started = *started;
    return home + "/sorvex-run-" + (started ? mark.text() : std::to_string(pid)) + "-" + random;
  };
  const std::string random = "0123456789abcdef";
  const std::vector<std::string> gone = {runCgroup(owner, listed->startTime, random),
                                         runCgroup(owner, listed->startTime, "fedcba9876543210"),
                                         // Our pid, handed out before to an owner now gone.
                                         runCgroup(::getpid(), self->startTime + 1, random)};
  const std::string inner = gone[1] + "/inner";
  const std::string holding = runCgroup(owner, listed->startTime, "1111111111111111");
  const std::vector<std::string> kept = {runCgroup(::getpid(), self->startTime, random),
                                         runCgroup(owner, std::nullopt, random), holding};
  for (const auto& folder : gone) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  for (const auto& folder : kept) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  const pid_t held = startPausing();
  ASSERT_GT(held, 0);
  EXPECT_TRUE(static_cast<bool>(std::ofstream(holding + "/cgroup.procs") << held << std::flush));

  ProcessOptions options;
  options.executable = std::filesystem::read_symlink("/proc/self/exe");
  options.arguments = {"--gtest_filter=ContainedRunTest.RunCgroupsLeftByAKilledOwnerGoWithTheNextOwner"};
  options.environment = processEnvironment();
  (*options.environment)[kFreshOwnerVariable] = "1";
  options.standardError = ProcessStream::output;
  auto result = runProcess(options);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->status.succeeded()) << (*result)->standardOutput;

  for (const auto& folder : gone) EXPECT_NE(::access(folder.c_str(), F_OK), 0) << folder << " is left";
  for (const auto& folder : kept) EXPECT_EQ(::access(folder.c_str(), F_OK), 0) << folder << " was removed";
  ::kill(held, SIGKILL);
  ChildWatch::shared().wait(held);
  EXPECT_TRUE(runMainUntil([&] { return ::rmdir(holding.c_str()) == 0 || errno == ENOENT; }, testing::kPatience));
  for (const auto& folder : kept) ::rmdir(folder.c_str());
  ::rmdir(inner.c_str());
  for (const auto& folder : gone) ::rmdir(folder.c_str());
}

TEST(ContainedRunTest, OrphansThatComeToUsAreReaped) {
  auto run = startContained("exec sleep 600");
  ASSERT_TRUE(run);
  const auto orphans = spawnOrphans(runMarker(170));
  ASSERT_EQ(orphans.size(), 5u);
  expectOrphansReapedOnceKilled(orphans);
  run->stopRun(0);
  EXPECT_TRUE(run->waitForRunEnd(60));
}

bool isSubreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

// Runs of earlier tests may still be seeing to their ends.
bool noRunLives() { return runMainUntil([] { return !isSubreaper(); }, testing::kPatience); }

// Orphans that came to us while a run lived and outlive every run are still ours: each is reaped
// as it ends, though no run lives to make us a subreaper any more.
TEST(ContainedRunTest, OrphansThatOutliveEveryRunAreStillReaped) {
  std::vector<ProcessListing> orphans;
  {
    auto run = startContained("exec sleep 600");
    ASSERT_TRUE(run);
    orphans = spawnOrphans(runMarker(171));
    ASSERT_EQ(orphans.size(), 5u);
    run->stopRun(0);
    EXPECT_TRUE(run->waitForRunEnd(60));
  }
  ASSERT_TRUE(noRunLives()) << "still a subreaper with no run";
  expectOrphansReapedOnceKilled(orphans);
}

// Orphans that came to us while a run lived and end as that run, the last, ends (they wait for
// its program to close a FIFO): whether each ends before we stop being a subreaper, as we stop, or
// after, none stays a zombie. The moment cannot be forced, hence the rounds.
TEST(ContainedRunTest, OrphansThatEndAsTheLastRunEndsAreReaped) {
  testing::TempDir folder;
  const std::string fifo = folder / "ends";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(noRunLives()) << "still a subreaper with no run";
    // Its writer is the run's program alone: its end is the orphans' end of file.
    auto run = startContained("exec 9>'" + fifo + "'; exec sleep 600");
    ASSERT_TRUE(run);
    const std::string marker = runMarker(172 + round);
    ProcessOptions options;
    options.executable = "/bin/sh";
    // Opened before the orphans are started, so that each holds it from its start.
    options.arguments = {"-c", withMarker("exec 3<'" + fifo + "'; for i in 1 2 3 4 5; do (sh -c 'read -r x <&3' @ &); done; "
                                          "exit 6",
                                          marker)};
    auto plain = Process::spawn(options);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 6}));
    const auto orphans = waitForMarked(marker, 5);
    ASSERT_EQ(orphans.size(), 5u);
    for (const auto& orphan : orphans) EXPECT_EQ(orphan.parent, ::getpid()) << "not handed to us";
    run->stopRun(0);
    EXPECT_TRUE(run->waitForRunEnd(60));
    expectOrphansReaped(orphans);
  }
}

// Once no run lives, a child forked by code that knows nothing of runs (so not through the child
// watch, as every other test's children are) is its own waiter's: its end is never taken, while
// children started as usual live beside it. Several, since a watch that took them would race each
// waiter.
TEST(ContainedRunTest, AChildForkedOnceNoRunLivesIsLeftToItsWaiter) {
  {
    auto run = startContained("exec sleep 600");
    ASSERT_TRUE(run);
    run->stopRun(0);
    EXPECT_TRUE(run->waitForRunEnd(60));
  }
  ASSERT_TRUE(noRunLives()) << "still a subreaper with no run";
  // A child started as usual lives meanwhile, so that the watch has a child to wait for.
  ProcessOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"600"};
  auto usual = Process::spawn(options);
  ASSERT_TRUE(usual);
  struct EndUsual {
    std::shared_ptr<Process> process;
    ~EndUsual() { process->signal(SIGKILL), process->wait(); }
  } endUsual{*usual};
  for (int child = 0; child < 8; ++child) {
    SCOPED_TRACE(child);
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    OwnedFD gateRead(gate[0]), gateWrite(gate[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gateWrite.get());
      char byte;
      [[maybe_unused]] auto length = ::read(gateRead.get(), &byte, 1);
      ::_exit(40 + child);
    }
    gateRead.reset();
    const OwnedFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd);
    gateWrite.reset();
    pollfd ended{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, -1), 1);
    const auto listed = runningProcess(pid);
    EXPECT_TRUE(listed && listed->state == 'Z' && listed->parent == ::getpid()) << "taken before its waiter";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "taken before its waiter";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 40 + child);
  }
}

}  // namespace
}  // namespace sorvex
