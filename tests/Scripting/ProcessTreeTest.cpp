/*
 * Checks how a process's descendants are listed and how a whole tree is stopped, first with
 * made-up child lists and then with real shells. The real cases start a shell, poll until the
 * expected descendants exist, stop the tree, and check both the shell's exit status and that the
 * listed processes ended. The list has to be taken before stopping, since descendants of a dead
 * shell can no longer be found through it.
 */
#include "SorvexCore/Scripting/ProcessTree.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "SorvexCore/Platform/Process.h"
#include "Scripting/ProcessWatch.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::allEnd;
using testing::hasEnded;

// A failed spawn is recorded and gives a null pointer, so callers assert on the result before
// using it. The null streams keep background children from holding the test's own input and
// output.
std::shared_ptr<Process> startShell(const std::string& line) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", line};
  options.standardInput = options.standardOutput = options.standardError = ProcessStream::null;
  auto process = Process::spawn(options);
  EXPECT_TRUE(process.has_value());
  return process ? *process : nullptr;
}

// Waits until the process has `count` descendants and returns them.
std::vector<pid_t> awaitDescendants(pid_t pid, std::size_t count) {
  std::vector<pid_t> found;
  runMainUntil(
      [&] {
        found = ProcessTree::descendants(pid);
        return found.size() >= count;
      },
      20);
  // Polling stops at `count` or more, while this demands the exact number, so an unexpected extra
  // process also fails the test.
  EXPECT_EQ(found.size(), count);
  return found;
}

TEST(ProcessTreeTest, WalksChildListsDeepestFirst) {
  using Lists = std::map<pid_t, std::vector<pid_t>>;
  struct Case {
    const char* name;
    Lists lists;
    std::vector<pid_t> expected;
  };
  // The first row visits 3, 5, 2, 4, and the result is that order reversed: 4, 2, 5, 3. Reversing
  // puts each process before its parent. Ids of 0 or below must go because kill() takes them for
  // groups of processes, not for one.
  const Case cases[] = {
      {"the last child is walked first", {{1, {2, 3}}, {2, {4}}, {3, {5}}}, {4, 2, 5, 3}},
      {"a single child", {{1, {7}}}, {7}},
      {"no children", {}, {}},
      {"repeats count once, the process itself never", {{1, {2, 3, 2}}, {2, {3}}, {3, {1}}}, {3, 2}},
      {"ids of 0 or below are dropped", {{1, {0, -4, 2}}, {2, {0}}}, {2}},
  };
  for (const auto& test : cases) {
    // Stands in for the system's child listing; an id absent from the map has no children.
    auto lister = [&](pid_t pid) {
      auto found = test.lists.find(pid);
      return found == test.lists.end() ? std::vector<pid_t>{} : found->second;
    };
    EXPECT_EQ(ProcessTree::descendants(1, lister), test.expected) << test.name;
  }
}

TEST(ProcessTreeTest, ListsARealTreeEveryProcessBeforeItsParent) {
  // The shell stays busy after its children end, so that it is still there for its own SIGTERM.
  auto shell = startShell("sh -c 'sleep 300; :' & sh -c 'sleep 300; :' & wait; while :; do :; done");
  ASSERT_TRUE(shell);
  // Two inner shells with one sleep each. The ":" after each sleep keeps the inner shell from
  // replacing itself with it, which would leave two descendants instead of four.
  const auto found = awaitDescendants(shell->pid(), 4);

  std::map<pid_t, std::size_t> position;
  for (std::size_t i = 0; i < found.size(); ++i) position[found[i]] = i;
  // The map has one key per id, so equal sizes mean that no process was listed twice.
  EXPECT_EQ(position.size(), found.size());
  std::size_t children = 0;
  for (pid_t pid : found) {
    auto listing = runningProcess(pid);
    ASSERT_TRUE(listing);
    // The outer shell is not in its own list, so its direct children have no position to compare
    // with. Any other parent must be listed, and later than its child.
    if (listing->parent == shell->pid()) {
      ++children;
      continue;
    }
    ASSERT_TRUE(position.contains(listing->parent));
    EXPECT_LT(position[pid], position[listing->parent]);
  }
  EXPECT_EQ(children, 2u);
  const auto direct = ProcessTree::children(shell->pid());
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_LT(direct[0], direct[1]);

  EXPECT_TRUE(ProcessTree::stop(shell, 5));
  EXPECT_TRUE(allEnd(found));
  EXPECT_EQ(shell->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGTERM}));
}

TEST(ProcessTreeTest, AChildlessOrMissingProcessHasNoDescendants) {
  // With exec the shell becomes the sleep, so the process has no child. The other ids below are
  // one far above those normally handed out and two that name no single process.
  auto sleeper = startShell("exec sleep 300");
  ASSERT_TRUE(sleeper);
  for (pid_t pid : {sleeper->pid(), pid_t{0x3ffffff0}, pid_t{0}, pid_t{-1}}) {
    EXPECT_TRUE(ProcessTree::children(pid).empty()) << pid;
    EXPECT_TRUE(ProcessTree::descendants(pid).empty()) << pid;
  }
  EXPECT_TRUE(ProcessTree::stop(sleeper, 5));
  EXPECT_EQ(sleeper->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGTERM}));
}

TEST(ProcessTreeTest, StopKillsDescendantsThatIgnoreTerminationAfterTheirShellDied) {
  // An ignored signal stays ignored in child processes, so the subshells and their sleeps all
  // survive SIGTERM. The outer shell sets no trap and dies from it.
  auto shell = startShell("(trap '' TERM; sleep 300; :) & (trap '' TERM; sleep 300; :) & wait");
  ASSERT_TRUE(shell);
  const auto listed = awaitDescendants(shell->pid(), 4);

  EXPECT_TRUE(ProcessTree::stop(shell, 0.5));
  EXPECT_EQ(shell->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGTERM}));
  // The shell is gone, so they are no longer its descendants; the delayed kill still finds them.
  EXPECT_TRUE(allEnd(listed));
}

TEST(ProcessTreeTest, StopKillsAShellThatIgnoresTermination) {
  // The loop keeps the shell alive once its sleep is gone; otherwise it could exit by itself and
  // the status would not show SIGKILL.
  auto shell = startShell("trap '' TERM; sleep 300; while :; do :; done");
  ASSERT_TRUE(shell);
  const auto listed = awaitDescendants(shell->pid(), 1);
  EXPECT_TRUE(ProcessTree::stop(shell, 0.2));
  EXPECT_EQ(shell->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGKILL}));
  EXPECT_TRUE(allEnd(listed));
}

TEST(ProcessTreeTest, StopSendsNothingOnceTheProcessHasEnded) {
  auto shell = startShell("exit 0");
  ASSERT_TRUE(shell);
  // Waiting first makes sure that the process has ended and been collected; from then on its id
  // may belong to another process.
  shell->wait();
  EXPECT_FALSE(ProcessTree::stop(shell, 0));
  EXPECT_FALSE(ProcessTree::stop(nullptr, 0));
}

TEST(ProcessTreeTest, ListingReadsCommandNamesWithParenthesesAndSpaces) {
  testing::TempDir dir;
  // Linux, for one, lists the command name in parentheses before the state and the parent id. A
  // reader that stopped at the first ")" would take 1 for the state and 2 for the parent.
  const auto odd = dir / "a) 1 2 (b";
  std::filesystem::create_symlink("/bin/sleep", odd);
  ProcessOptions options;
  options.executable = odd;
  options.arguments = {"300"};
  options.standardInput = options.standardOutput = options.standardError = ProcessStream::null;
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  auto listing = runningProcess((*process)->pid());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->parent, ::getpid());
  EXPECT_NE(listing->startTime, 0u);

  auto handle = ProcessHandle::open(*listing);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->hasListedParent());
  EXPECT_FALSE(handle->hasEnded());
  // An id alone does not identify a process, as ids are reused; open() also compares the start
  // time and refuses this listing.
  auto moved = *listing;
  moved.startTime += 1;  // another process that got the same id
  EXPECT_FALSE(ProcessHandle::open(moved));

  EXPECT_TRUE(handle->signal(SIGKILL));
  EXPECT_EQ((*process)->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGKILL}));
  EXPECT_TRUE(handle->hasEnded());
  EXPECT_FALSE(handle->hasListedParent());
  // The test's own process is running, so this catches a helper that reports everything as ended.
  EXPECT_FALSE(hasEnded(::getpid()));
}

}  // namespace
}  // namespace sorvex
