/*
 * Checks that processes started by user code in a Python session are gone soon after the session
 * ends, whichever way it ends, and that the owning process receives no signal meanwhile. For each
 * ending, every escape row becomes Python code that runs in a session of its own. The test waits
 * until the processes are running, ends the sessions and then expects them all gone within a grace
 * period. When the owner itself is to be killed, the sessions live in a second process that runs
 * the disabled host test and receives the code through an environment variable.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Scripting/PythonSession.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"

namespace sorvex::python_containment {
namespace {

using testing::Escape;
using testing::kPatience;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCodeVariable = "SORVEX_CONTAINED_CODE";
// Between SIGTERM and SIGKILL once the session ends (PythonSession.cpp).
constexpr double kTerminateGrace = 1;

// User code that runs a shell script, with $P the bridge's parent, and goes on ignoring SIGTERM.
std::string runningScript(const std::string& script) {
  // Dumping the script as JSON escapes its quotes and newlines, and the result also reads as a
  // Python string literal. Ignored signals stay ignored through fork and exec, so the shell starts
  // out ignoring SIGTERM as well.
  return "import os, signal, subprocess\n"
         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
         "subprocess.run(['/bin/sh', '-c', " +
         nlohmann::json(script + "\nsleep @ &").dump() + "], env=dict(os.environ, P=str(os.getppid())))\n";
}

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"a fork that becomes sleep", "import os\nif os.fork() == 0:\n    os.execvp('sleep', ['sleep', '@'])\n", 1},
      {"a grandchild in a session of its own",
       "import os\n"
       "if os.fork() == 0:\n"
       "    os.setsid()\n"
       "    if os.fork() == 0:\n"
       "        os.execvp('sleep', ['sleep', '@'])\n"
       "    os._exit(0)\n",
       1},
  };
  for (auto& escape : testing::runnerShellEscapes(chainDepth, ownerKilled, "$P")) {
    escape.script = runningScript(escape.script);
    // The sleep that runningScript appends is one more process to wait for.
    ++escape.underWay;
    all.push_back(std::move(escape));
  }
  return all;
}

std::shared_ptr<PythonSession> startedSession() {
  auto session = PythonSession::make({"/usr/bin/python3", {3, 11}, "test"}, {}, processEnvironment());
  EXPECT_TRUE(session->start().has_value());
  return session;
}

// The first three end sessions held by this process: by request, by releasing the last reference,
// or by the bridge calling os._exit. The last kills the process that holds them.
enum class Ending { shutDown, dropped, bridgeExited, ownerKilled };

// Each row's code runs at once, each in a session of its own, and every session ends the same
// way: the owner lives and is never signalled, and nothing the code started outlives its session
// by more than the grace and the bound.
TEST(PythonSessionContainmentTest, NothingUserCodeStartedSurvivesTheSessionAndItsOwnerIsNeverHarmed) {
  int caseNumber = 0;
  for (Ending ending : {Ending::shutDown, Ending::dropped, Ending::bridgeExited, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    // Set up before any session starts, so that a stray signal is noted from the beginning of the
    // round.
    testing::SignalWitness witness({SIGTERM, SIGINT, SIGHUP});
    auto table = testing::escapeRows(escapes(ending == Ending::dropped ? testing::kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    std::vector<std::string> codes;
    for (const auto& row : table) codes.push_back(row.script(""));
    std::vector<std::shared_ptr<PythonSession>> sessions;
    std::vector<std::optional<std::int32_t>> statuses(table.size());
    std::shared_ptr<Process> owner;
    // The sessions belong to the other process here, so both sessions and statuses stay without
    // entries of use in this one.
    if (ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("PythonSessionContainmentHost.DISABLED_RunsCode",
                                      {{kCodeVariable, testing::joinScripts(codes)},
                                       {testing::kClosedStreamsVariable, "1"}});
      ASSERT_TRUE(owner);
    } else {
      for (std::size_t i = 0; i < codes.size(); ++i) {
        auto& session = sessions.emplace_back(startedSession());
        session->setOnTerminate([&statuses, i](std::int32_t status) { statuses[i] = status; });
        session->exec(codes[i], PythonExecMode::exec, std::nullopt, [](auto) {});
      }
    }
    // Ending a session before its code has started anything would let the test pass without
    // checking containment.
    for (auto& row : table) ASSERT_TRUE(testing::waitUntilUnderWay(row, 0));
    const auto allEnded = [&] {
      return runMainUntil([&] { return std::all_of(statuses.begin(), statuses.end(), [](auto& s) { return s.has_value(); }); },
                          kPatience);
    };
    double grace = kTerminateGrace;
    switch (ending) {
      case Ending::shutDown:
        for (auto& session : sessions) session->shutdown();
        ASSERT_TRUE(allEnded());
        break;
      // No status is awaited here; expectAllGone does the waiting.
      case Ending::dropped: sessions.clear(); break;
      case Ending::bridgeExited:
        // Runs go out one at a time, so this exit takes effect after the row's own code has
        // returned.
        for (auto& session : sessions) session->exec("import os\nos._exit(5)\n", PythonExecMode::exec, std::nullopt, [](auto) {});
        ASSERT_TRUE(allEnded());
        // Code that hunts its supervisor may lose the bridge's status.
        for (std::size_t i = 0; i < table.size(); ++i) {
          if (!table[i].escape.huntsSupervisor) {
            EXPECT_EQ(*statuses[i], 5) << table[i].escape.name;
          }
        }
        break;
      case Ending::ownerKilled:
        testing::openGates(table, owner->pid());
        grace = testing::killOwner(*owner);
        break;
    }
    testing::expectAllGone(table, SteadyClock::now(), grace);
    // The callbacks refer to statuses, which is destroyed before sessions, so the sessions are
    // released explicitly. Doing it before reading the witness also counts signals sent during
    // their release.
    sessions.clear();
    EXPECT_EQ(witness.received(), 0) << "the owner was signalled";
  }
  EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
}

// Started again by the test above as the owner it kills, with its standard streams closed.
TEST(PythonSessionContainmentHost, DISABLED_RunsCode) {
  testing::closeStandardStreamsIfAsked();
  const char* codes = std::getenv(kCodeVariable);
  ASSERT_TRUE(codes);
  std::vector<std::shared_ptr<PythonSession>> sessions;
  for (const auto& code : testing::splitScripts(codes)) {
    sessions.push_back(startedSession());
    sessions.back()->exec(code, PythonExecMode::exec, std::nullopt, [](auto) {});
  }
  // The condition is never true, so this only keeps the queue running until the process is killed,
  // with 600 seconds as the limit if nobody does.
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::python_containment
