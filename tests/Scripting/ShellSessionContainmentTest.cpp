#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Scripting/ShellSession.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"

namespace sorvex::shell_containment {
namespace {

using testing::Escape;
using testing::kPatience;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLinesVariable = "SORVEX_CONTAINED_LINES";
constexpr double kCancelGrace = 0.5;
// What a line leaves running gets this long once its result is in (ShellSession.cpp).
constexpr double kLeftoverGrace = 2;

enum class Ending { endsByItself, cancelled, ownerKilled };

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"orphan of a subshell", "(sleep @ &)", 1},
      {"trap that starts a job and exits", "trap 'sleep @ & exit' TERM", 0},
      {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM", 0},
      {"SIGTERM ignored", "trap '' TERM; sleep @ &", 1},
      {"a loop that keeps starting", "(while :; do sleep @ & sleep 0.2; done) &", 1},
  };
  for (auto& escape : testing::runnerShellEscapes(chainDepth, ownerKilled)) all.push_back(std::move(escape));
  return all;
}

// Each row's line runs at once, and every line ends the same way: the owner lives and is never
// signalled, and nothing a line started outlives its run by more than the grace and the bound.
TEST(ShellSessionContainmentTest, NothingALineStartedSurvivesItsRunAndItsOwnerIsNeverHarmed) {
  ShellSession session("/bin/sh");
  session.setDrainTimeout(0.2);
  int caseNumber = 0;
  for (Ending ending : {Ending::endsByItself, Ending::cancelled, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
    auto table = testing::escapeRows(escapes(ending == Ending::cancelled ? testing::kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    const char* tail = ending == Ending::endsByItself ? testing::kEndsLeaving : testing::kGoesOn;
    std::vector<std::string> lines;
    for (const auto& row : table) lines.push_back(row.script(tail));
    std::vector<std::optional<ShellRunResult>> results(table.size());
    std::vector<std::shared_ptr<ShellRun>> runs;
    std::shared_ptr<Process> owner;
    if (ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("ShellSessionContainmentHost.DISABLED_RunsLines",
                                      {{kLinesVariable, testing::joinScripts(lines)},
                                       {testing::kClosedStreamsVariable, "1"}});
      ASSERT_TRUE(owner);
    } else {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        runs.push_back(session.run(lines[i], "/", nullptr, [&results, i](ShellRunResult ending) { results[i] = ending; }));
      }
    }
    // A line that ends by itself has what it left stopped soon after: its status shows it ran.
    if (ending != Ending::endsByItself) {
      for (auto& row : table) ASSERT_TRUE(testing::waitUntilUnderWay(row));
    }
    const auto allAnswered = [&] {
      return runMainUntil([&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }); },
                          kPatience);
    };
    double grace = 0;
    switch (ending) {
      case Ending::endsByItself:
        ASSERT_TRUE(allAnswered());
        // A line that hunts its supervisor may lose its status.
        for (std::size_t i = 0; i < table.size(); ++i) {
          if (!table[i].escape.huntsSupervisor) {
            EXPECT_EQ(results[i]->exitStatus, 3) << table[i].escape.name;
          }
        }
        grace = kLeftoverGrace;
        break;
      case Ending::cancelled:
        for (auto& run : runs) run->cancel(kCancelGrace);
        grace = kCancelGrace;
        break;
      case Ending::ownerKilled:
        testing::openGates(table, owner->pid());
        grace = testing::killOwner(*owner);
        break;
    }
    testing::expectAllGone(table, SteadyClock::now(), grace);
    if (ending == Ending::cancelled) {
      ASSERT_TRUE(allAnswered());
      // A line that kills its supervisor has ended before it could be cancelled.
      for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].escape.endedByOwner) {
          EXPECT_TRUE(results[i]->wasCancelled) << table[i].escape.name;
        }
      }
    }
    EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
  }
  EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
}

// Started again by the test above as the owner it kills, with its standard streams closed.
TEST(ShellSessionContainmentHost, DISABLED_RunsLines) {
  testing::closeStandardStreamsIfAsked();
  const char* lines = std::getenv(kLinesVariable);
  ASSERT_TRUE(lines);
  ShellSession session("/bin/sh");
  std::vector<std::shared_ptr<ShellRun>> runs;
  for (const auto& line : testing::splitScripts(lines)) runs.push_back(session.run(line, "/", nullptr, [](ShellRunResult) {}));
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::shell_containment
