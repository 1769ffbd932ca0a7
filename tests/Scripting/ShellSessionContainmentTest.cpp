#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Scripting/ShellSession.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/RunLeftovers.h"

namespace sorvex::shell_containment {
namespace {

using testing::kPatience;
using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;

constexpr const char* kLineVariable = "SORVEX_CONTAINED_LINE";

enum class Ending { cancelled, endedByItself, ownerKilled };

struct Case {
  const char* line;  // "@" is the case's marker
  Ending ending;
  std::size_t underWay;  // marked processes that show the line is under way
};

const Case kCases[] = {
    {"(sleep @ &); sleep @", Ending::cancelled, 2},
    {"trap 'sleep @ & exit' TERM; sleep @ & wait", Ending::cancelled, 1},
    {"trap '(setsid sleep @ &); exit' TERM; sleep @ & wait", Ending::cancelled, 1},
    {"trap '' TERM; sleep @ & sleep @", Ending::cancelled, 2},
    {"while :; do sleep @ & sleep 0.05; done", Ending::cancelled, 1},
    // The line's end is its session's end: background jobs do not outlive the result.
    {"sleep @ &", Ending::endedByItself, 0},
    {"(setsid sleep @ &)", Ending::endedByItself, 0},
    {"sleep @", Ending::ownerKilled, 1},
    {"(setsid sleep @ &); sleep @", Ending::ownerKilled, 2},
};

TEST(ShellSessionContainmentTest, NothingALineStartedSurvivesItsRun) {
  ShellSession session("/bin/sh");
  session.setDrainTimeout(0.2);
  int caseNumber = 0;
  for (const Case& test : kCases) {
    const std::string marker = runMarker(++caseNumber);
    const std::string line = withMarker(test.line, marker);
    SCOPED_TRACE(line);
    std::optional<ShellRunResult> result;
    std::shared_ptr<ShellRun> run;
    std::shared_ptr<Process> owner;
    if (test.ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("ShellSessionContainmentHost.DISABLED_RunsALine", {{kLineVariable, line}});
      ASSERT_TRUE(owner);
    } else {
      run = session.run(line, "/", nullptr, [&](ShellRunResult ending) { result = ending; });
    }
    const auto seen = waitForMarked(marker, test.underWay);
    ASSERT_GE(seen.size(), test.underWay);
    switch (test.ending) {
      case Ending::cancelled:
        run->cancel(1);
        ASSERT_TRUE(runMainUntil([&] { return result.has_value(); }, kPatience));
        EXPECT_TRUE(result->wasCancelled);
        break;
      case Ending::endedByItself:
        ASSERT_TRUE(runMainUntil([&] { return result.has_value(); }, kPatience));
        EXPECT_EQ(result->exitStatus, 0);
        break;
      case Ending::ownerKilled:
        owner->signal(SIGKILL);
        owner->wait();
        break;
    }
    EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " left";
  }
  EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
}

// Started again by the test above as the owner it kills.
TEST(ShellSessionContainmentHost, DISABLED_RunsALine) {
  const char* line = std::getenv(kLineVariable);
  ASSERT_TRUE(line);
  ShellSession session("/bin/sh");
  auto run = session.run(line, "/", nullptr, [](ShellRunResult) {});
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::shell_containment
