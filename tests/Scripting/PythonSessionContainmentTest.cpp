#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Scripting/PythonSession.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/RunLeftovers.h"

namespace sorvex::python_containment {
namespace {

using testing::kPatience;
using testing::markedProcesses;
using testing::noneLeft;
using testing::runMarker;
using testing::waitForMarked;
using testing::withMarker;

constexpr const char* kCodeVariable = "SORVEX_CONTAINED_CODE";
constexpr const char* kMarkerVariable = "SORVEX_CONTAINED_MARKER";

// The child execs `sleep` with the marker; the bridge itself goes on.
constexpr const char* kForkedSleep =
    "import os\n"
    "if os.fork() == 0:\n"
    "    os.execvp('sleep', ['sleep', '@'])\n";
// A grandchild in a session of its own, handed to whoever adopts orphans.
constexpr const char* kDaemon =
    "import os\n"
    "if os.fork() == 0:\n"
    "    os.setsid()\n"
    "    if os.fork() == 0:\n"
    "        os.execvp('sleep', ['sleep', '@'])\n"
    "    os._exit(0)\n";
// A copy of the bridge that only waits.
constexpr const char* kCopy =
    "import os, time\n"
    "if os.fork() == 0:\n"
    "    time.sleep(100000)\n"
    "    os._exit(0)\n";

// Every process of the session carries the marker in its environment, the bridge included.
std::shared_ptr<PythonSession> startedSession(const std::string& marker) {
  auto environment = processEnvironment();
  environment[testing::kMarkVariable] = marker;
  auto session = PythonSession::make({"/usr/bin/python3", {3, 11}, "test"}, {}, environment);
  EXPECT_TRUE(session->start().has_value());
  return session;
}

bool runCode(PythonSession& session, const std::string& code) {
  bool done = false;
  session.exec(code, PythonExecMode::exec, std::nullopt, [&](auto) { done = true; });
  return runMainUntil([&] { return done; }, kPatience);
}

enum class Ending { shutDown, dropped, bridgeExited, ownerKilled };

struct Case {
  const char* code;
  Ending ending;
};

const Case kCases[] = {
    {kForkedSleep, Ending::shutDown}, {kDaemon, Ending::shutDown},     {kCopy, Ending::shutDown},
    {kForkedSleep, Ending::dropped},  {kDaemon, Ending::dropped},      {kCopy, Ending::dropped},
    {kDaemon, Ending::bridgeExited},  {kCopy, Ending::bridgeExited},   {kForkedSleep, Ending::ownerKilled},
    {kDaemon, Ending::ownerKilled},
};

TEST(PythonSessionContainmentTest, NothingUserCodeStartedSurvivesTheSession) {
  int caseNumber = 0;
  for (const Case& test : kCases) {
    const std::string marker = runMarker(++caseNumber);
    const std::string code = withMarker(test.code, marker);
    SCOPED_TRACE(code + " ending " + std::to_string(static_cast<int>(test.ending)));
    std::shared_ptr<PythonSession> session;
    std::shared_ptr<Process> owner;
    if (test.ending == Ending::ownerKilled) {
      owner = testing::startOwnerHost("PythonSessionContainmentHost.DISABLED_RunsCode",
                                      {{kCodeVariable, code}, {kMarkerVariable, marker}});
      ASSERT_TRUE(owner);
    } else {
      session = startedSession(marker);
      ASSERT_TRUE(runCode(*session, code));
    }
    // The bridge and what the code left running.
    const auto seen = waitForMarked(marker, 2);
    ASSERT_GE(seen.size(), 2u);
    switch (test.ending) {
      case Ending::shutDown: {
        std::optional<std::int32_t> status;
        session->setOnTerminate([&](std::int32_t ending) { status = ending; });
        session->shutdown();
        ASSERT_TRUE(runMainUntil([&] { return status.has_value(); }, kPatience));
        break;
      }
      case Ending::dropped: session.reset(); break;
      case Ending::bridgeExited: {
        std::optional<std::int32_t> status;
        session->setOnTerminate([&](std::int32_t ending) { status = ending; });
        session->exec("import os\nos._exit(5)\n", PythonExecMode::exec, std::nullopt, [](auto) {});
        ASSERT_TRUE(runMainUntil([&] { return status.has_value(); }, kPatience));
        EXPECT_EQ(*status, 5);
        break;
      }
      case Ending::ownerKilled:
        owner->signal(SIGKILL);
        owner->wait();
        break;
    }
    EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " marked left";
    session.reset();
  }
  EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
}

// Started again by the test above as the owner it kills.
TEST(PythonSessionContainmentHost, DISABLED_RunsCode) {
  const char* code = std::getenv(kCodeVariable);
  const char* marker = std::getenv(kMarkerVariable);
  ASSERT_TRUE(code && marker);
  auto session = startedSession(marker);
  session->exec(code, PythonExecMode::exec, std::nullopt, [](auto) {});
  runMainUntil([] { return false; }, 600);
}

}  // namespace
}  // namespace sorvex::python_containment
