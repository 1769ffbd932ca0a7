#include <gtest/gtest.h>
#include <signal.h>

#include "PluginToolSupport.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/RunLeftovers.h"

namespace sorvex::testing::plugintool::containment {
namespace {

enum class Ending { timedOut, ownerKilled };

struct Case {
  const char* start;  // what the plugin does before it waits for ever; "@" is the case's marker
  Ending ending;
  std::size_t underWay;  // marked processes that show the plugin is under way
};

const Case kCases[] = {
    {"(setsid sleep @ &)\ntrap '' TERM\nsleep @ &\n", Ending::timedOut, 0},
    {"trap '(setsid sleep @ &); exit' TERM\nsleep @ &\n", Ending::timedOut, 0},
    {"(sh -c 'sleep @ &' &)\n", Ending::timedOut, 0},
    {"(setsid sleep @ &)\ntrap '' TERM\nsleep @ &\n", Ending::ownerKilled, 2},
    {"(sh -c 'sleep @ &' &)\n", Ending::ownerKilled, 1},
};

TEST(RunContainmentTest, NothingAPluginStartedSurvivesTheRun) {
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  int caseNumber = 0;
  for (const Case& test : kCases) {
    const std::string marker = runMarker(++caseNumber);
    SCOPED_TRACE(withMarker(test.start, marker));
    const std::string folder = "plugin" + std::to_string(caseNumber);
    dir.write(folder + "/plugin.json", R"({"id": "held", "name": "Held", "version": "1.0", "kind": "process",
        "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
    // It never answers "initialize": only the run's end stops it.
    makeExecutable(dir.write(folder + "/run.sh", "#!/bin/sh\n" + withMarker(test.start, marker) + "exec sleep " + marker + "\n"));
    std::vector<ProcessListing> seen;
    if (test.ending == Ending::timedOut) {
      auto run = runTool({"run", (dir / folder).native(), "--timeout", "1"}, dir.path(), env);
      EXPECT_EQ(run.status, 3);
    } else {
      ProcessOptions options;
      options.executable = binaryPath("sorvex-plugin");
      options.arguments = {"run", (dir / folder).native(), "--timeout", "600"};
      options.environment = processEnvironment();
      (*options.environment)["HOME"] = env.home.native();
      (*options.environment)["TMPDIR"] = env.temporary.native();
      options.standardInput = ProcessStream::null;
      options.standardOutput = ProcessStream::null;
      options.standardError = ProcessStream::null;
      auto owner = Process::spawn(options);
      ASSERT_TRUE(owner);
      seen = waitForMarked(marker, test.underWay + 1);
      ASSERT_GE(seen.size(), test.underWay + 1);
      (*owner)->signal(SIGKILL);
      (*owner)->wait();
    }
    EXPECT_TRUE(noneLeft(seen, marker)) << markedProcesses(marker).size() << " left";
  }
}

}  // namespace
}  // namespace sorvex::testing::plugintool::containment
