#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "PluginToolSupport.h"
#include "SorvexCore/Platform/ContainedRun.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/RunEscapes.h"
#include "Support/RunLeftovers.h"

namespace sorvex::testing::plugintool::containment {
namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Ending { endsByItself, timedOut, ownerKilled };

constexpr int kTimeout = 2;
// How long `run` gives the plugin's run once it ends (sorvex-plugin/Runner.cpp).
constexpr double kEndWait = 2.2;

std::vector<Escape> escapes(int chainDepth, bool ownerKilled) {
  std::vector<Escape> all = {
      {"orphan in a session of its own", "(setsid sleep @ &)\ntrap '' TERM", 1},
      {"trap that starts a new session and exits", "trap '(setsid sleep @ &); exit' TERM", 0},
      {"orphan of a grandchild", "(sh -c 'sleep @ &' &)", 1},
  };
  for (auto& escape : runnerShellEscapes(chainDepth, ownerKilled)) all.push_back(std::move(escape));
  return all;
}

// `sorvex-plugin run` of a plugin that never answers "initialize", with 0 to 2 closed when asked.
std::shared_ptr<Process> startRun(const fs::path& folder, const ToolEnvironment& env, int timeout, bool closedStreams) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", closedStreams ? "exec \"$@\" <&- >&- 2>&-" : "exec \"$@\"", "sh",
                       binaryPath("sorvex-plugin").native(), "run", folder.native(), "--timeout",
                       std::to_string(timeout)};
  options.environment = processEnvironment();
  (*options.environment)["HOME"] = env.home.native();
  (*options.environment)["TMPDIR"] = env.temporary.native();
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  auto run = Process::spawn(options);
  return run ? *run : nullptr;
}

// Each row's plugin runs at once, under a `sorvex-plugin run` of its own, and every run ends the
// same way: the tool (the owner) is never signalled by its plugin and answers its time-out at its
// time, and nothing the plugin started outlives the run by more than the grace and the bound.
TEST(RunContainmentTest, NothingAPluginStartedSurvivesTheRunAndTheToolIsNeverHarmed) {
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  int caseNumber = 0;
  for (Ending ending : {Ending::endsByItself, Ending::timedOut, Ending::ownerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto table = escapeRows(escapes(ending == Ending::ownerKilled ? kRunnerChainDepth : 0, ending == Ending::ownerKilled), caseNumber);
    std::vector<std::shared_ptr<Process>> tools;
    // A run's time-out counts from its own start.
    std::vector<SteadyClock::time_point> asked;
    for (auto& row : table) {
      const std::string folder = "plugin-" + row.marker;
      dir.write(folder + "/plugin.json", R"({"id": "held", "name": "Held", "version": "1.0", "kind": "process",
          "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
      makeExecutable(dir.write(folder + "/run.sh", "#!/bin/sh\n" +
                                                       row.script(ending == Ending::endsByItself ? kEndsLeaving : kGoesOn) +
                                                       "\n"));
      asked.push_back(SteadyClock::now());
      tools.push_back(startRun(dir / folder, env, ending == Ending::timedOut ? kTimeout : 600, ending == Ending::ownerKilled));
      ASSERT_TRUE(tools.back());
      if (ending == Ending::ownerKilled) {
        // One row at a time: a tool gives up a plugin that has not answered "initialize" within
        // 10 s, which rows started at once on a busy machine would outlast.
        SCOPED_TRACE(row.escape.name);
        ASSERT_TRUE(waitUntilUnderWay(row));
        openGates({row});
        double grace = kEndWait + ContainedRun::ownerGoneGrace;
        if (row.escape.gated && row.escape.endedByOwner) {
          // The tool ended the run of a plugin that hunted its supervisor, and then itself.
          EXPECT_TRUE(tools.back()->wait(60)) << "the tool did not end";
        } else {
          grace = killOwner(*tools.back());
        }
        expectAllGone({row}, SteadyClock::now(), grace);
      }
    }
    if (ending == Ending::ownerKilled) continue;
    // A time-out may come before a plugin is under way on a busy machine, and what a plugin that
    // ends by itself left is stopped with the run at once (its status shows it ran): neither is
    // waited for.
    const double grace = kEndWait + ContainedRun::ownerGoneGrace;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      SCOPED_TRACE(table[i].escape.name);
      switch (ending) {
        case Ending::endsByItself:
          // "initialize failed": the plugin ended before it answered.
          EXPECT_EQ(tools[i]->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 1}));
          break;
        case Ending::timedOut: {
          const double waited = std::chrono::duration<double>(SteadyClock::now() - asked[i]).count();
          const auto status = tools[i]->wait(std::max(kTimeout + kEndWait + kAnswerBound - waited, 0.0));
          EXPECT_TRUE(status) << "not answered at its time";
          // A plugin that hunts its supervisor is ended at once: it fails before its time-out.
          if (status && !table[i].escape.endedByOwner) {
            EXPECT_EQ(status, (ProcessStatus{ProcessStatus::Reason::exited, 3}));
          }
          break;
        }
        case Ending::ownerKilled:
          break;
      }
    }
    expectAllGone(table, SteadyClock::now(), grace);
  }
}

constexpr const char* kWithoutCgroupsVariable = "SORVEX_CONTAINED_WITHOUT_CGROUPS";
constexpr const char* kDelegatedVariable = "SORVEX_CONTAINED_DELEGATED";

// A plugin whose tool is held, stopped by the plugin over and over or frozen through its cgroup (as
// a run may where its user owns the tool's cgroup): the time-out holds all the same, since the
// supervisor keeps it, and nothing of the plugin is left within the grace and the bound.
TEST(RunContainmentTest, APluginWhoseToolIsHeldEndsAtItsTime) {
  TempDir dir;
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"), {}};
  struct Hold {
    const char* name;
    std::string script;
    bool frozen;
  };
  const std::vector<Hold> holds = {
      {"stopped in a loop",
       "read -r _ _ _ s _ < /proc/$PPID/stat; read -r _ _ _ o _ < /proc/$s/stat\n"
       "(trap '' TERM; while kill -STOP $o 2>/dev/null; do sleep 0.01; done) & sleep @ & wait",
       false},
      {"frozen", "sleep @ & wait", true},
  };
  for (int i = 0; i < static_cast<int>(holds.size()); ++i) {
    SCOPED_TRACE(holds[i].name);
    const std::string marker = runMarker(95 + i);
    const std::string folder = "held-" + marker;
    dir.write(folder + "/plugin.json", R"({"id": "held", "name": "Held", "version": "1.0", "kind": "process",
        "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
    makeExecutable(dir.write(folder + "/run.sh", "#!/bin/sh\n" + withMarker(holds[i].script, marker) + "\n"));
    auto tool = startRun(dir / folder, env, kTimeout, false);
    ASSERT_TRUE(tool);
    const auto seen = waitForMarked(marker, 1);
    const auto started = SteadyClock::now();
    ASSERT_FALSE(seen.empty());
    std::unique_ptr<FrozenProcess> frozen;
    if (holds[i].frozen) {
      frozen = FrozenProcess::freeze(tool->pid());
      // Where no cgroup can be written, only a stop holds the tool; a delegated one always can.
      if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) {
        EXPECT_EQ(frozen != nullptr, std::getenv(kDelegatedVariable) != nullptr) << "frozen or not, in the wrong mode";
      }
    }
    if (!holds[i].frozen || frozen) {
      SteadyClock::time_point goneAt;
      EXPECT_TRUE(markersLeft(seen, {marker}, goneAt).empty()) << "the plugin outlived its time";
      EXPECT_LT(std::chrono::duration<double>(goneAt - started).count(),
                kTimeout + kEndWait + ContainedRun::ownerGoneGrace + kEndBound);
    }
    tool->signal(SIGKILL);
    tool->wait();
    frozen.reset();
    EXPECT_TRUE(noneLeft(seen, marker));
    expectNoCgroupLeft(tool->pid());
  }
}

// The held tools again where no cgroup can be had, and run by an unprivileged user in a delegated
// cgroup.
TEST(RunContainmentTest, AHeldToolInEveryContainmentMode) {
  if (std::getenv(kWithoutCgroupsVariable) || std::getenv(kDelegatedVariable)) GTEST_SKIP() << "this is a repeat";
  constexpr const char* kRepeated = "RunContainmentTest.APluginWhoseToolIsHeld*";
  {
    SCOPED_TRACE("without cgroups");
    runWithoutCgroups(kRepeated, kWithoutCgroupsVariable);
  }
  SCOPED_TRACE("delegated");
  runDelegated(kRepeated, kDelegatedVariable);
}

// A copy of the tool put where nothing stands beside it, as in a prefix it was copied to alone,
// finds no supervisor: it refuses to run the plugin and says why, and never takes the one in the
// folder it was built in.
TEST(RunContainmentTest, ACopyWithNoSupervisorBesideItRunsNothing) {
  for (const char* installed : {"/usr/local/libexec/sorvex/sorvex-supervisor", "/usr/libexec/sorvex/sorvex-supervisor"}) {
    if (fs::exists(installed)) GTEST_SKIP() << "a supervisor is installed at " << installed;
  }
  TempDir dir;
  const fs::path copy = dir.mkdir("prefix/bin") / "sorvex-plugin";
  fs::copy_file(binaryPath("sorvex-plugin"), copy);
  dir.write("plugin/plugin.json", R"({"id": "planted", "name": "Planted", "version": "1.0", "kind": "process",
      "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
  const fs::path ran = dir / "ran";
  makeExecutable(dir.write("plugin/run.sh", "#!/bin/sh\ntouch " + shellEscape(ran.native()) + "\nexec sleep 600\n"));
  auto result = runShell("cd " + shellEscape(dir.path().native()) + " && HOME=" + shellEscape(dir.mkdir("home").native()) +
                         " TMPDIR=" + shellEscape(dir.mkdir("tmp").native()) + " timeout -s KILL 60 " +
                         shellEscape(copy.native()) + " run " + shellEscape((dir / "plugin").native()) + " --timeout 5");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("sorvex-supervisor is not installed beside this program"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(ran)) << "the plugin ran";
}

}  // namespace
}  // namespace sorvex::testing::plugintool::containment
