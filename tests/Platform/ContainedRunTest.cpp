#include "SorvexCore/Platform/ContainedRun.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/RunLeftovers.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;

constexpr const char* kScriptVariable = "SORVEX_CONTAINED_SCRIPT";

std::shared_ptr<Process> startContained(const std::string& script) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  options.contained = true;
  auto process = Process::spawn(options);
  EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().description());
  return process ? *process : nullptr;
}

// Ways out of a process tree, each with the number of marked processes that show it is under way.
struct Escape {
  const char* name;
  const char* script;
  std::size_t underWay;
};

const Escape kEscapes[] = {
    {"orphan of a subshell", "(sleep @ &); sleep @", 2},
    {"double fork into a session of its own", "(setsid sh -c 'sleep @ & sleep @' &); sleep @", 3},
    {"trap that starts a job and exits", "trap 'sleep @ & exit' TERM; sleep @ & wait", 1},
    {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM; sleep @ & wait", 1},
    {"SIGTERM ignored", "trap '' TERM; sleep @ & sleep @", 2},
    {"a loop that keeps starting", "while :; do (sleep @ &); sleep 0.05; done", 1},
};

enum class Ending { stopped, released, ownerKilled };

const char* name(Ending ending) {
  switch (ending) {
    case Ending::stopped: return "stopped";
    case Ending::released: return "handle released";
    case Ending::ownerKilled: return "owner killed";
  }
  return "";
}

TEST(ContainedRunTest, NothingARunStartedSurvivesItsEnd) {
  int caseNumber = 0;
  for (Ending ending : {Ending::stopped, Ending::released, Ending::ownerKilled}) {
    for (const Escape& escape : kEscapes) {
      SCOPED_TRACE(std::string(escape.name) + ", " + name(ending));
      const std::string marker = runMarker(++caseNumber);
      const std::string script = withMarker(escape.script, marker);
      std::shared_ptr<Process> owner;
      std::shared_ptr<Process> run;
      if (ending == Ending::ownerKilled) {
        owner = testing::startOwnerHost("ContainedRunHost.DISABLED_KeepsARun", {{kScriptVariable, script}});
        ASSERT_TRUE(owner);
      } else {
        run = startContained(script);
        ASSERT_TRUE(run);
      }
      const auto seen = waitForMarked(marker, escape.underWay);
      ASSERT_GE(seen.size(), escape.underWay);
      switch (ending) {
        case Ending::stopped:
          EXPECT_TRUE(run->stopRun(1));
          EXPECT_TRUE(run->waitForRunEnd(60));
          EXPECT_TRUE(run->runHasEnded());
          break;
        case Ending::released: run.reset(); break;
        case Ending::ownerKilled:
          owner->signal(SIGKILL);
          owner->wait();
          break;
      }
      EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " left";
    }
  }
}

// Started again by the test above as the owner it kills.
TEST(ContainedRunHost, DISABLED_KeepsARun) {
  const char* script = std::getenv(kScriptVariable);
  ASSERT_TRUE(script);
  auto run = startContained(script);
  ASSERT_TRUE(run);
  runMainUntil([] { return false; }, 600);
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
  options.arguments = {"-c", "read line; echo \"$line $GREETING\"; echo oops >&2; ls /proc/self/fd"};
  options.environment = std::map<std::string, std::string>{{"GREETING", "hello"}, {"PATH", "/usr/bin:/bin"}};
  options.standardError = ProcessStream::output;
  options.contained = true;
  auto result = runProcess(options, "line\n", 60);
  ASSERT_TRUE(result && *result);
  // Nothing of ours but 0, 1 and 2 (and the listing's own descriptor) reaches the program.
  EXPECT_EQ((*result)->standardOutput, "line hello\noops\n0\n1\n2\n3\n");
}

}  // namespace
}  // namespace sorvex
