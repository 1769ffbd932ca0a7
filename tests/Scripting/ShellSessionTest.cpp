#include "SorvexCore/Scripting/ShellSession.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Scripting/ProcessTree.h"
#include "Scripting/ProcessWatch.h"
#include "Support/LoginShell.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::allEnd;
using testing::kPatience;
using testing::TempDir;

ShellSession::Environment environmentWithout(const std::string& name) {
  auto environment = processEnvironment();
  environment.erase(name);
  return environment;
}

// One run's output and result as the main queue saw them.
struct Collected {
  std::string out, err;
  std::optional<ShellRunResult> result;
  int completions = 0;
  std::shared_ptr<ShellRun> run;
  std::vector<pid_t> seen;  // the shell and what it started, as last looked at

  bool finished() const { return result.has_value(); }
  bool wait() { return runMainUntil([&] { return finished(); }, kPatience); }
  // Waits until the command has started `count` processes and notes them.
  bool awaitDescendants(std::size_t count) {
    return runMainUntil(
        [&] {
          seen = ProcessTree::descendants(run->processIdentifier());
          return seen.size() >= count;
        },
        kPatience);
  }
  // Every process noted, and the shell, has ended.
  bool allGone() {
    auto pids = seen;
    if (run->processIdentifier() > 0) pids.push_back(run->processIdentifier());
    return allEnd(pids);
  }
};

std::shared_ptr<Collected> start(ShellSession& session, const std::string& line, const std::filesystem::path& folder) {
  auto collected = std::make_shared<Collected>();
  collected->run = session.run(
      line, folder,
      [collected](std::string chunk, bool isError) {
        EXPECT_TRUE(isMainThread());
        (isError ? collected->err : collected->out) += chunk;
      },
      [collected](ShellRunResult result) {
        EXPECT_TRUE(isMainThread());
        collected->result = result;
        ++collected->completions;
      });
  return collected;
}

class ShellSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
  }

  TempDir dir;
  ShellSession session{std::nullopt, environmentWithout("SHELL")};
};

TEST_F(ShellSessionTest, ChoosesTheShell) {
  EXPECT_EQ(session.shellPath(), "/bin/zsh");
  EXPECT_EQ(session.drainTimeout(), 1.0);
  auto notExecutable = environmentWithout("SHELL");
  notExecutable["SHELL"] = dir.write("shell", "#!/bin/sh\n").string();
  EXPECT_EQ(ShellSession(std::nullopt, notExecutable).shellPath(), "/bin/zsh");
  notExecutable["SHELL"] = "/bin/bash";
  EXPECT_EQ(ShellSession(std::nullopt, notExecutable).shellPath(), "/bin/bash");
  EXPECT_EQ(ShellSession("/bin/sh", notExecutable).shellPath(), "/bin/sh");
  EXPECT_EQ(ShellSession::fallbackShellPath(), "/bin/zsh");
}

TEST_F(ShellSessionTest, RunsLines) {
  struct Case {
    std::string line;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"exit 3", 3, "", ""},
      {"cat", 0, "", ""},
      {"printf %s \"$PWD|$SORVEX\"", 0, dir.path().string() + "|1", ""},
      {"printf '\\377out\\n\\376'; printf 'err\\375' >&2", 0, "\xffout\n\xfe", "err\xfd"},
      // A login shell: argument zero is "-" and the shell's name (what "-lc" asks for).
      {"echo ${0}", 0, "-zsh\n", ""},
  };
  auto environment = environmentWithout("SHELL");
  environment["PWD"] = "/elsewhere";
  environment["SORVEX"] = "0";
  session.setEnvironment(environment);
  for (const auto& test : cases) {
    auto run = start(session, test.line, dir.path());
    ASSERT_TRUE(run->wait()) << test.line;
    EXPECT_EQ(run->result->exitStatus, test.status) << test.line;
    EXPECT_FALSE(run->result->terminatedBySignal);
    EXPECT_FALSE(run->result->wasCancelled);
    EXPECT_EQ(run->out, test.out) << test.line;
    EXPECT_EQ(run->err, test.err) << test.line;
    EXPECT_FALSE(run->run->isRunning());
    EXPECT_TRUE(run->allGone());
  }
}

// Any shell runs the line as a login shell: one that refuses "-lc" (tcsh) too, and the login
// shell reads the user's start-up files.
TEST_F(ShellSessionTest, TheLineRunsInALoginShellOfAnyKind) {
  const auto refusing = dir.write("refuses-lc", std::string("#!/bin/sh\n") + testing::kRefusesCombinedOptions +
                                                   "exec /bin/sh -c \"$2\"\n");
  std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
  session.setShellPath(refusing);
  auto run = start(session, "echo ran", dir.path());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->out, "ran\n");
  EXPECT_EQ(run->err, "");

  auto environment = environmentWithout("SHELL");
  environment["HOME"] = dir.mkdir("home").native();
  dir.write("home/.profile", "FROM_PROFILE=read\nexport FROM_PROFILE\n");
  session.setEnvironment(environment);
  session.setShellPath("/bin/sh");
  run = start(session, "echo \"$FROM_PROFILE\"", dir.path());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->out, "read\n");
}

TEST_F(ShellSessionTest, AShellThatCannotStartGives127) {
  session.setShellPath(dir / "missing-shell");
  auto run = start(session, "echo hi", dir.path());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->err, "sorvex: cannot start " + (dir / "missing-shell").string() + ": No such file or directory\n");
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(*run->result, (ShellRunResult{127, 0, false, false}));
  EXPECT_FALSE(run->run->isRunning());
  EXPECT_EQ(run->run->processIdentifier(), 0);
  run->run->cancel(0);
}

TEST_F(ShellSessionTest, CompletesOnceAfterTheOutput) {
  session.setDrainTimeout(0.05);
  auto run = start(session, "echo one; echo two >&2", dir.path());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->out, "one\n");
  EXPECT_EQ(run->err, "two\n");
  // The drain timer fires too, after the group has finished the run.
  runMainUntil([] { return false; }, 0.3);
  EXPECT_EQ(run->completions, 1);
}

TEST_F(ShellSessionTest, CancelEndsTheCommandWithTermination) {
  auto run = start(session, "sleep 30", dir.path());
  EXPECT_TRUE(run->run->isRunning());
  run->run->cancel(5);
  EXPECT_TRUE(run->run->wasCancelled());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->result->exitStatus, 143);
  EXPECT_TRUE(run->result->terminatedBySignal);
  EXPECT_TRUE(run->result->wasCancelled);
  EXPECT_TRUE(run->allGone());
}

TEST_F(ShellSessionTest, CancelKillsAShellThatIgnoresTermination) {
  // Busy once its child is killed, so that the shell is still there for its own SIGKILL.
  auto run = start(session, "trap '' TERM; sleep 30; while :; do :; done", dir.path());
  ASSERT_TRUE(run->awaitDescendants(1));
  run->run->cancel(0.2);
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->result->exitStatus, 137);
  EXPECT_TRUE(run->result->terminatedBySignal);
  EXPECT_TRUE(run->allGone());
}

TEST_F(ShellSessionTest, OnlyTheFirstCancelSignals) {
  auto run = start(session, "trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done", dir.path());
  ASSERT_TRUE(runMainUntil([&] { return run->out == "ready\n"; }, kPatience));
  run->run->cancel(1);
  run->run->cancel(0);
  ASSERT_TRUE(run->wait());
  // The first cancel's grace let the trap run; a second, immediate one would have killed the shell
  // first. Not compared whole: a child of the shell that gets the signal between its fork and its
  // exec may run the trap itself, writing the parent's unwritten output again.
  EXPECT_TRUE(run->out.starts_with("ready\n")) << run->out;
  EXPECT_NE(run->out.find("term\n"), std::string::npos) << run->out;
  EXPECT_EQ(run->result->exitStatus, 137);
  EXPECT_TRUE(run->result->wasCancelled);
  EXPECT_TRUE(run->allGone());
}

TEST_F(ShellSessionTest, CancelAfterTheEndSendsNothing) {
  auto run = start(session, "exit 0", dir.path());
  ASSERT_TRUE(run->wait());
  run->run->cancel(0);
  EXPECT_TRUE(run->run->wasCancelled());
  EXPECT_FALSE(run->result->wasCancelled);
}

TEST_F(ShellSessionTest, CancelStopsChildrenThatOutliveTheirShell) {
  auto run = start(session, "(trap '' TERM; sleep 300; :) & (trap '' TERM; sleep 300; :) & wait", dir.path());
  ASSERT_TRUE(run->awaitDescendants(4));
  run->run->cancel(0.5);
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->result->exitStatus, 143);
  EXPECT_TRUE(run->result->wasCancelled);
  run->run.reset();  // the delayed kill does not need the run
  EXPECT_TRUE(allEnd(run->seen));
}

TEST_F(ShellSessionTest, ABackgroundHolderEndsTheRunAfterTheDrainTime) {
  session.setDrainTimeout(0.3);
  auto run = start(session, "sleep 30 & echo $!", dir.path());
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(run->result->exitStatus, 0);
  EXPECT_GE(run->result->duration, 0.3);
  EXPECT_LT(run->result->duration, 25);
  const pid_t holder = std::stoi(run->out);
  auto listing = runningProcess(holder);
  ASSERT_TRUE(listing);
  auto handle = ProcessHandle::open(*listing);
  ASSERT_TRUE(handle);
  handle->signal(SIGKILL);
  EXPECT_TRUE(allEnd({holder}));
}

}  // namespace
}  // namespace sorvex
