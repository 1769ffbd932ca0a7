#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/RunLeftovers.h"

namespace sorvex::agent_shell_containment {
namespace {

using testing::kPatience;
using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;

constexpr const char* kCommandVariable = "SORVEX_CONTAINED_COMMAND";

enum class Ending { timedOut, endedInTime, ownerKilled };

struct Case {
  const char* command;  // "@" is the case's marker
  Ending ending;
  std::size_t underWay;  // marked processes that show the command is under way
};

const Case kCases[] = {
    {"(sh -c 'sleep @ &' &); sleep @", Ending::timedOut, 0},
    {"trap '' TERM; sleep @ & sleep @", Ending::timedOut, 0},
    {"trap '(setsid sleep @ &); exit' TERM; sleep @ & wait", Ending::timedOut, 0},
    {"while :; do sleep @ & sleep 0.05; done", Ending::timedOut, 0},
    // A command that ended in time ends its run: what it left behind goes with it.
    {"sleep @ &", Ending::endedInTime, 0},
    {"(setsid sleep @ > /dev/null &)", Ending::endedInTime, 0},
    {"sleep @", Ending::ownerKilled, 1},
    {"(sh -c 'sleep @ &' &); sleep @", Ending::ownerKilled, 2},
};

TEST(AgentShellContainmentTest, NothingACommandStartedSurvivesItsAnswer) {
  int caseNumber = 0;
  for (const Case& test : kCases) {
    const std::string marker = runMarker(++caseNumber);
    const std::string command = withMarker(test.command, marker);
    SCOPED_TRACE(command);
    std::shared_ptr<Process> owner;
    auto answer = std::make_shared<std::optional<std::expected<AgentShellResult, ScriptHostError>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    if (test.ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("AgentShellContainmentHost.DISABLED_RunsACommand", {{kCommandVariable, command}});
      ASSERT_TRUE(owner);
    } else {
      AgentShell::run(command, "/", test.ending == Ending::timedOut ? 1 : 600, "/bin/sh", [answer, answered](auto result) {
        *answer = std::move(result);
        answered->store(true);
      });
    }
    const auto seen = waitForMarked(marker, test.underWay);
    ASSERT_GE(seen.size(), test.underWay);
    if (owner) {
      owner->signal(SIGKILL);
      owner->wait();
    } else {
      ASSERT_TRUE(runMainUntil([&] { return answered->load(); }, 60));
      ASSERT_TRUE(answer->has_value() && answer->value().has_value());
      EXPECT_EQ(answer->value()->timedOut, test.ending == Ending::timedOut);
    }
    EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " left";
  }
}

// Started again by the test above as the owner it kills.
TEST(AgentShellContainmentHost, DISABLED_RunsACommand) {
  const char* command = std::getenv(kCommandVariable);
  ASSERT_TRUE(command);
  AgentShell::run(command, "/", 600, "/bin/sh", [](auto) {});
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::agent_shell_containment
