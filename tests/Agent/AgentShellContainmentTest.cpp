#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"

namespace sorvex::agent_shell_containment {
namespace {

using testing::Escape;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCommandsVariable = "SORVEX_CONTAINED_COMMANDS";
constexpr const char* kTimeoutVariable = "SORVEX_CONTAINED_TIMEOUT";
constexpr const char* kWithoutCgroupsVariable = "SORVEX_CONTAINED_WITHOUT_CGROUPS";
constexpr const char* kDelegatedVariable = "SORVEX_CONTAINED_DELEGATED";
// Between SIGTERM and SIGKILL, at the time-out and after the answer (AgentShell.cpp).
constexpr double kKillDelay = 2;
constexpr double kTimeout = 2;

enum class Ending { endsInTime, timedOut, ownerKilled };

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"orphan of a grandchild", "(sh -c 'sleep @ &' &)", 1},
      {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM", 0},
      {"SIGTERM ignored", "trap '' TERM; sleep @ &", 1},
  };
  for (auto& escape : testing::runnerShellEscapes(chainDepth, ownerKilled)) all.push_back(std::move(escape));
  return all;
}

struct Answer {
  SteadyClock::time_point asked;  // a run's time-out counts from its own request
  std::atomic<bool> arrived{false};
  std::optional<std::expected<AgentShellResult, ScriptHostError>> result;
  SteadyClock::time_point at;
};

// Each row's command runs at once, and every command ends the same way: the owner lives and is
// never signalled, a time-out is answered at its time, and nothing a command started outlives its
// answer by more than the grace and the bound.
TEST(AgentShellContainmentTest, NothingACommandStartedSurvivesItsAnswerAndItsOwnerIsNeverHarmed) {
  int caseNumber = 0;
  for (Ending ending : {Ending::endsInTime, Ending::timedOut, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
    auto table = testing::escapeRows(escapes(ending == Ending::ownerKilled ? testing::kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    const char* tail = ending == Ending::endsInTime ? testing::kEndsLeaving : testing::kGoesOn;
    std::vector<std::string> commands;
    for (const auto& row : table) commands.push_back(row.script(tail));
    std::vector<std::shared_ptr<Answer>> answers;
    std::shared_ptr<Process> owner;
    if (ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("AgentShellContainmentHost.DISABLED_RunsCommands",
                                      {{kCommandsVariable, testing::joinScripts(commands)},
                                       {testing::kClosedStreamsVariable, "1"}});
      ASSERT_TRUE(owner);
    } else {
      for (const auto& command : commands) {
        auto answer = answers.emplace_back(std::make_shared<Answer>());
        answer->asked = SteadyClock::now();
        AgentShell::run(command, "/", JudgedPlaces(), ending == Ending::timedOut ? kTimeout : 600, "/bin/sh", [answer](auto result) {
          answer->result = std::move(result);
          answer->at = SteadyClock::now();
          answer->arrived = true;
        });
      }
    }
    // A time-out may come before a command is under way on a busy machine, and what a command
    // that ends in time left is stopped soon after (its status shows it ran): neither is waited for.
    if (ending == Ending::ownerKilled) {
      for (auto& row : table) ASSERT_TRUE(testing::waitUntilUnderWay(row));
    }
    double grace = kKillDelay;
    if (ending == Ending::ownerKilled) {
      testing::openGates(table, owner->pid());
      grace = testing::killOwner(*owner);
    } else {
      const double limit = ending == Ending::timedOut ? kTimeout + kKillDelay + testing::kAnswerBound : 60;
      ASSERT_TRUE(runMainUntil(
          [&] { return std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->arrived.load(); }); },
          limit))
          << "a command was not answered at its time";
      for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(table[i].escape.name);
        ASSERT_TRUE(answers[i]->result->has_value());
        // A command that kills its supervisor is ended at once, and one that hunts it may lose its
        // status: both are answered all the same.
        const Escape& escape = table[i].escape;
        if (!escape.endedByOwner) {
          EXPECT_EQ(answers[i]->result->value().timedOut, ending == Ending::timedOut);
        }
        if (ending == Ending::endsInTime && !escape.huntsSupervisor) {
          EXPECT_EQ(answers[i]->result->value().exitCode, 3);
        }
        if (ending == Ending::timedOut) {
          EXPECT_LT(std::chrono::duration<double>(answers[i]->at - answers[i]->asked).count(),
                    kTimeout + kKillDelay + testing::kAnswerBound);
        }
      }
    }
    testing::expectAllGone(table, SteadyClock::now(), grace);
    EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
  }
}

// A command whose owner is held, stopped by the command over and over or frozen through its
// cgroup (as a run may where its user owns the owner's cgroup), and its supervisor stopped as
// well: its time-out holds all the same, since the supervisor keeps it and the kernel resumes it
// at each step, and nothing of it is left within the grace and the bound.
TEST(AgentShellContainmentTest, ACommandWhoseOwnerIsHeldEndsAtItsTime) {
  // Long enough for a look through all of /proc on a busy machine to see the command before its
  // time ends it: the test can judge only a command it saw.
  constexpr double kHeldTimeout = 10;
  struct Hold {
    const char* name;
    std::string command;
    bool frozen;
  };
  const std::vector<Hold> holds = {
      {"stopped in a loop",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; while kill -STOP $o 2>/dev/null; do sleep 0.01; done) & sleep @ & wait",
       false},
      {"frozen", "sleep @ & wait", true},
      // Nothing of ours is left to act but the supervisor's own timer.
      {"stopped with its supervisor",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; kill -STOP $o; kill -STOP $s; sleep @) & sleep @ & wait",
       false},
      {"stopped with its supervisor in a loop",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat; "
       "(trap '' TERM; while kill -STOP $o 2>/dev/null && kill -STOP $s 2>/dev/null; do sleep 0.01; done) & "
       "sleep @ & wait",
       false},
  };
  for (int i = 0; i < static_cast<int>(holds.size()); ++i) {
    SCOPED_TRACE(holds[i].name);
    const std::string marker = testing::runMarker(90 + i);
    auto owner = testing::startOwnerHost("AgentShellContainmentHost.DISABLED_RunsCommands",
                                         {{kCommandsVariable, testing::joinScripts({testing::withMarker(holds[i].command, marker)})},
                                          {kTimeoutVariable, std::to_string(kHeldTimeout)},
                                          {testing::kClosedStreamsVariable, "1"}});
    ASSERT_TRUE(owner);
    const auto seen = testing::waitForMarked(marker, 1);
    const auto started = SteadyClock::now();
    if (seen.empty()) {
      // The held owner would outlive the test, stopped, with the run's cgroup.
      ADD_FAILURE() << "the command was never seen under way";
      owner->signal(SIGKILL);
      owner->wait();
      continue;
    }
    std::unique_ptr<testing::FrozenProcess> frozen;
    if (holds[i].frozen) {
      frozen = testing::FrozenProcess::freeze(owner->pid());
      // Where no cgroup can be written, only a stop holds the owner; a delegated one always can.
      if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) {
        EXPECT_EQ(frozen != nullptr, std::getenv(kDelegatedVariable) != nullptr) << "frozen or not, in the wrong mode";
      }
    }
    if (!holds[i].frozen || frozen) {
      SteadyClock::time_point goneAt;
      EXPECT_TRUE(testing::markersLeft(seen, {marker}, goneAt).empty()) << "the command outlived its time";
      EXPECT_LT(std::chrono::duration<double>(goneAt - started).count(), kHeldTimeout + kKillDelay + testing::kEndBound);
    }
    owner->signal(SIGKILL);
    owner->wait();
    frozen.reset();
    EXPECT_TRUE(testing::noneLeft(seen, marker));
    testing::expectNoCgroupLeft(owner->pid());
  }
}

// A command whose line forks a copy of itself and exits, as fast as it can, in the command's process
// group, and that kills its supervisor or is timed out: it is answered within its bound, and
// nothing of it is left within the grace and the bound, not even a zombie of ours. Without a
// cgroup only the process group holds such a line.
TEST(AgentShellContainmentTest, AForkAndExitLineEndsWithItsCommand) {
  for (const bool killSupervisor : {false, true}) {
    SCOPED_TRACE(killSupervisor ? "supervisor killed" : "timed out");
    const std::string marker = testing::runMarker(97 + (killSupervisor ? 1 : 0));
    const std::string command = testing::withMarker(
        std::string("export SORVEX_RUN_MARK=@; /usr/bin/python3 -I -S -c 'import os, signal\n"
                    "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                    "while True:\n"
                    "  if os.fork(): os._exit(0)' & ") +
            (killSupervisor ? "read -r _ _ _ s _ < /proc/$PPID/stat; kill -9 $s; " : "") + "sleep @ & wait",
        marker);
    auto answer = std::make_shared<Answer>();
    answer->asked = SteadyClock::now();
    AgentShell::run(command, "/", JudgedPlaces(), kTimeout, "/bin/sh", [answer](auto result) {
      answer->result = std::move(result);
      answer->at = SteadyClock::now();
      answer->arrived = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return answer->arrived.load(); }, kTimeout + kKillDelay + testing::kAnswerBound))
        << "not answered at its time";
    SteadyClock::time_point goneAt;
    EXPECT_TRUE(testing::markersLeft({}, {marker}, goneAt).empty()) << "the line outlived its answer";
    EXPECT_LT(std::chrono::duration<double>(goneAt - answer->at).count(), kKillDelay + testing::kEndBound);
    std::size_t zombies = 0;
    EXPECT_TRUE(runMainUntil(
        [&] {
          zombies = 0;
          for (const auto& listing : runningProcesses()) {
            if (listing.parent == ::getpid() && listing.state == 'Z') ++zombies;
          }
          return zombies == 0;
        },
        testing::kPatience))
        << zombies << " zombies left";
  }
}

// The held owners and the fork-and-exit lines again where no cgroup can be had, and owned by an
// unprivileged user in a delegated cgroup.
TEST(AgentShellContainmentTest, TheHostileCommandsInEveryContainmentMode) {
  if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) GTEST_SKIP() << "this is a repeat";
  constexpr const char* kRepeated =
      "AgentShellContainmentTest.ACommandWhoseOwnerIsHeld*:AgentShellContainmentTest.AForkAndExitLine*";
  {
    SCOPED_TRACE("without cgroups");
    testing::runWithoutCgroups(kRepeated, kWithoutCgroupsVariable);
  }
  SCOPED_TRACE("delegated");
  testing::runDelegated(kRepeated, kDelegatedVariable);
}

// Started again by the tests above as the owner, with its standard streams closed.
TEST(AgentShellContainmentHost, DISABLED_RunsCommands) {
  testing::closeStandardStreamsIfAsked();
  const char* commands = std::getenv(kCommandsVariable);
  ASSERT_TRUE(commands);
  const char* timeout = std::getenv(kTimeoutVariable);
  for (const auto& command : testing::splitScripts(commands)) {
    AgentShell::run(command, "/", JudgedPlaces(), timeout ? std::stod(timeout) : 600, "/bin/sh", [](auto) {});
  }
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::agent_shell_containment
