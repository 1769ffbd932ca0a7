#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "AgentToolFixture.h"
#include "SorvexCore/Agent/AgentShell.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/LoginShell.h"
#include "Support/MainQueue.h"
#include "Support/RunLeftovers.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  std::mutex lock;
  std::condition_variable done;
  std::optional<std::expected<AgentShellResult, ScriptHostError>> result;
  bool onCallerThread = false;
};

// Runs a line and waits for its answer; the waiting itself is not what is measured. The shell is
// sh, not the user's own, whose start-up files may take longer than a short time-out.
std::expected<AgentShellResult, ScriptHostError> shell(const std::string& command, double timeout = 30,
                                                       const std::string& cwd = "/",
                                                       const std::string& program = "/bin/sh") {
  auto ran = std::make_shared<Ran>();
  const auto caller = std::this_thread::get_id();
  AgentShell::run(command, cwd, JudgedPlaces(), timeout, program, [ran, caller](auto result) {
    std::lock_guard guard(ran->lock);
    ran->onCallerThread = std::this_thread::get_id() == caller;
    ran->result = std::move(result);
    ran->done.notify_all();
  });
  std::unique_lock guard(ran->lock);
  EXPECT_TRUE(ran->done.wait_for(guard, std::chrono::duration<double>(testing::kPatience), [&] { return ran->result.has_value(); }));
  return ran->result.value_or(std::unexpected(ScriptHostError("no answer")));
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone once the kernel has reaped it through its parent, which may take a moment.
void expectGone(pid_t pid) {
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
       processExists(pid) && std::chrono::steady_clock::now() < limit;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(processExists(pid));
}

pid_t readPid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(AgentShellTest, TheDefaultShellIsTheUsersLoginShell) {
  {
    testing::ScopedEnv shell("SHELL", "/bin/sh");
    EXPECT_EQ(AgentShell::defaultShell(), "/bin/sh");
  }
  // Without a usable $SHELL: the user database's shell, else sh; never zsh just because it exists.
  const passwd* entry = ::getpwuid(::geteuid());
  const std::string database = entry && entry->pw_shell && entry->pw_shell[0] == '/' && ::access(entry->pw_shell, X_OK) == 0
                                   ? entry->pw_shell
                                   : "/bin/sh";
  for (const char* value : {"", "sh", "/no/such/shell"}) {
    testing::ScopedEnv shell("SHELL", value);
    EXPECT_EQ(AgentShell::defaultShell(), database) << value;
  }
}

TEST(AgentShellTest, AShellThatRefusesCombinedOptionsRunsTheCommand) {
  testing::TempDir dir;
  const auto refusing = dir.write("refuses-lc", std::string("#!/bin/sh\n") + testing::kRefusesCombinedOptions +
                                                   "exec /bin/sh -c \"$2\"\n");
  fs::permissions(refusing, fs::perms::owner_all);
  const auto answer = shell("echo ran", 30, "/", refusing.native());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->exitCode, 0);
  EXPECT_EQ(answer->output, "ran\n");
}

TEST(AgentShellTest, OutputIsCappedAtItsLimit) {
  auto exact = shell("head -c 65536 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->output, std::string(65536, 'a'));
  EXPECT_FALSE(exact->truncated);
  auto over = shell("head -c 65537 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->output.size(), 65536u);
  EXPECT_TRUE(over->truncated);
  // A command that writes far more still ends: the pipe is drained past the cap.
  auto flood = shell("head -c 3000000 /dev/zero; echo end >&2; exit 4");
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->exitCode, 4);
  EXPECT_TRUE(flood->truncated);
}

TEST(AgentShellTest, ACutCharacterBecomesAReplacementCharacter) {
  auto cut = shell("head -c 65535 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(cut->output.ends_with("a\xEF\xBF\xBD"));
}

TEST(AgentShellTest, BothStreamsInOrderWithTheAgentEnvironment) {
  testing::ScopedEnv term("TERM", "xterm-256color");
  testing::ScopedEnv pager("PAGER", "less");
  testing::TempDir dir;
  auto result = shell(
      "echo out; echo err >&2; printf '%s|%s|%s|%s|%s|' \"$TERM\" \"$NO_COLOR\" \"$PAGER\" \"$GIT_PAGER\" "
      "\"$SORVEX_AGENT\"; pwd; cat; echo eof",
      30, dir.path().string());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "out\nerr\ndumb|1|cat|cat|1|" + fs::canonical(dir.path()).string() + "\neof\n");
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_FALSE(result->timedOut);
}

TEST(AgentShellTest, AMissingShellFailsBeforeRunReturns) {
  bool called = false;
  std::optional<std::string> message;
  AgentShell::run("true", "/", JudgedPlaces(), 1, "/no/such/shell", [&](auto result) {
    called = true;
    if (!result) message = result.error().message;
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(message, "Could not start /no/such/shell: No such file or directory");
}

// The time-out of these runs (one second) may come before the shell got anywhere on a busy
// machine: what they started is found by the mark every process of the run inherits, and a
// shell that ignores SIGTERM is only known to when its child, started after the trap, is there.
TEST(AgentShellTest, ATimedOutCommandIsStoppedWithEverythingItStarted) {
  testing::TempDir dir;
  const std::string marker = testing::runMarker(0);
  testing::ScopedEnv mark(testing::kMarkVariable, marker);
  // sh waits for its child; SIGTERM ends both.
  auto result = shell("sleep 600 & echo $! > " + (dir / "child").string() + "; wait", 0);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->exitCode, SIGTERM);
  EXPECT_GE(result->elapsed, 1.0);
  EXPECT_TRUE(testing::noneLeft({}, marker)) << "a process of the run is still there";
  if (pid_t child = readPid(dir / "child"); child > 0) expectGone(child);
}

TEST(AgentShellTest, AShellThatIgnoresTerminationIsKilled) {
  testing::TempDir dir;
  const std::string marker = testing::runMarker(0);
  testing::ScopedEnv mark(testing::kMarkVariable, marker);
  auto result = shell("trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > " + (dir / "child").string() +
                          "; while :; do sleep 1; done' & wait; wait",
                      std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  if (pid_t child = readPid(dir / "child"); child > 0) {
    EXPECT_EQ(result->exitCode, SIGKILL);
    EXPECT_GE(result->elapsed, 3.0);  // one second, then two more before SIGKILL
    expectGone(child);
  }
  EXPECT_TRUE(testing::noneLeft({}, marker)) << "a process of the run is still there";
}

TEST(AgentShellTest, ACommandEndingInTimeIsNeverSignalled) {
  auto result = shell("trap 'echo got TERM' TERM; echo ok", -1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "ok\n");
  EXPECT_FALSE(result->timedOut);
}

TEST(AgentShellTest, ABackgroundHolderDelaysTheAnswerOneSecond) {
  testing::TempDir dir;
  auto result = shell("echo first; sleep 30 & echo $! > " + (dir / "holder").string() + "; echo done");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, "first\ndone\n");
  EXPECT_FALSE(result->timedOut);
  EXPECT_GE(result->elapsed, 1.0);
  if (pid_t holder = readPid(dir / "holder"); holder > 0) ::kill(holder, SIGKILL);
}

class AgentShellToolTest : public testing::AgentToolFixture {};

TEST_F(AgentShellToolTest, RunShellThroughTheServer) {
  auto hi = call("run_shell", {{"command", "echo hi"}});
  EXPECT_EQ(hi["content"][0]["text"], "exit code 0\n\nhi\n");
  EXPECT_EQ(hi["structuredContent"]["cwd"], home.string());
  EXPECT_EQ(hi["structuredContent"]["exit_code"], 0);

  auto killed = call("run_shell", {{"command", "sleep 600"}, {"timeout", 0.2}});
  EXPECT_EQ(killed["content"][0]["text"], "exit code 15 (killed after 1 s timeout)\n\n");
  EXPECT_EQ(killed["structuredContent"]["timed_out"], true);
  EXPECT_EQ(killed["isError"], false);

  EXPECT_EQ(failure("run_shell", {{"command", std::string("echo a\0b", 8)}}),
            "`command` must not contain a NUL character.");
  EXPECT_EQ(failure("run_shell", {{"command", "true"}, {"cwd", "Hidden"}}), hiddenText(h("Hidden")));
  policy = AgentPolicy(true, {}, true);
  EXPECT_EQ(failure("run_shell", {{"command", "true"}}),
            "Sorvex is in read-only agent mode: run_shell is not allowed. The user can change this in Settings "
            "\u203a AI Agents.");
}

// The shell starts in the folder the call judged or not at all: whatever becomes of its name
// between the judgement and the start, it never starts in the hidden folder.
TEST_F(AgentShellToolTest, TheShellStartsOnlyInTheFolderJudged) {
  struct Swapping : testing::TestAgentHost {
    using TestAgentHost::TestAgentHost;
    std::function<void()> swap;
    void runShell(std::string command, std::string cwd, JudgedPlaces judged, double timeout,
                  Completion<AgentShellResult> completion) override {
      swap();
      AgentHost::runShell(std::move(command), std::move(cwd), std::move(judged), timeout, std::move(completion));
    }
  };
  auto swapping = std::make_shared<Swapping>(home, home, dir / "Trash");
  server->host = swapping;
  dir.write("home/Hidden/hidden-only.txt", "SECRET");
  const fs::path w = home / "w";
  const fs::path old = home / "w-old";
  const fs::path inHidden = hiddenFolder / "w";
  // w is moved to `movedTo`; then a link to `linkTo`, a new folder, or w itself comes back there.
  struct Swap {
    const char* name;
    fs::path movedTo;
    std::optional<fs::path> linkTo;
    bool newFolder;
    bool back;
  };
  const std::vector<Swap> swaps = {
      {"moved into the hidden folder", inHidden, std::nullopt, false, false},
      {"moved there, a link to it left", inHidden, inHidden, false, false},
      {"swapped for a link to the hidden folder", old, hiddenFolder, false, false},
      {"moved there, another folder made in its place", inHidden, std::nullopt, true, false},
      {"moved there and back", inHidden, std::nullopt, false, true},
  };
  for (const auto& each : swaps) {
    SCOPED_TRACE(each.name);
    for (const auto& path : {w, old, inHidden}) fs::remove_all(path);
    dir.write("home/w/mine.txt", "mine");
    swapping->swap = [&] {
      fs::rename(w, each.movedTo);
      if (each.linkTo) fs::create_directory_symlink(*each.linkTo, w);
      if (each.newFolder) fs::create_directory(w);
      if (each.back) fs::rename(each.movedTo, w);
    };
    const json answer = call("run_shell", {{"command", "pwd -P; ls"}, {"cwd", h("w")}});
    const std::string text = answer.dump();
    EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden-only"), std::string::npos) << text;
    EXPECT_EQ(answer.value("isError", true), !each.back) << text;
    if (each.back) {
      EXPECT_EQ(answer["structuredContent"]["output"], fs::canonical(w).string() + "\nmine.txt\n");
    }
  }
}

TEST_F(AgentShellToolTest, TheDefaultAnswersOnTheMainQueue) {
  std::optional<bool> onMain;
  host->runShell("echo x", "/", JudgedPlaces(), 5, [&](auto) { onMain = isMainThread(); });
  ASSERT_TRUE(runMainUntil([&] { return onMain.has_value(); }, testing::kPatience));
  EXPECT_TRUE(*onMain);
  onMain.reset();
  // A working folder that is gone fails the launch.
  std::string message;
  host->runShell("echo x", (dir / "missing").string(), JudgedPlaces(), 5, [&](auto result) {
    onMain = isMainThread();
    if (!result) message = result.error().message;
  });
  ASSERT_TRUE(runMainUntil([&] { return onMain.has_value(); }, testing::kPatience));
  EXPECT_TRUE(*onMain);
  EXPECT_EQ(message, "Could not enter " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace sorvex
