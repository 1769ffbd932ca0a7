/*
 * Follows real forked children through one `ProcessStatFile` to check that repeated reads give the
 * current state and not the one at opening. Children are started and reaped through `ChildWatch`,
 * while `awaitChange` holds each read back until the kernel has made the signalled change. The
 * final wait comes after the zombie has been read, as reaping takes the process off the list.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/RunningProcesses.h"

namespace sorvex {
namespace {

// Waits for the kernel to report `child` stopped or continued, leaving the report in place.
void awaitChange(pid_t child, int change) {
  // An interrupted wait is tried again; another error ends the loop, and the caller's next read
  // shows the unexpected state.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, change | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// One file, opened once, shows each change of the process's state as it comes.
TEST(ProcessStatFileTest, AKeptFileFollowsTheProcess) {
  const pid_t child = ChildWatch::shared().start([] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The loop keeps the child from ever returning into the test's own code.
      for (;;) ::pause();
    }
    return pid;
  });
  ASSERT_GT(child, 0);
  auto file = ProcessStatFile::open(child);
  ASSERT_TRUE(file);
  const auto first = file->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, child);
  EXPECT_EQ(first->parent, ::getpid());
  EXPECT_EQ(*first, *runningProcess(child)) << "as a fresh open reads it";

  ::kill(child, SIGSTOP);
  awaitChange(child, WSTOPPED);
  const auto stopped = file->read();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopOf(*stopped), ProcessStop::stopped);
  EXPECT_EQ(stopped->startTime, first->startTime);

  ::kill(child, SIGCONT);
  awaitChange(child, WCONTINUED);
  const auto resumed = file->read();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(stopOf(*resumed), ProcessStop::none);

  ::kill(child, SIGKILL);
  // The report is left unclaimed, so the child stays a zombie for the read below.
  awaitChange(child, WEXITED);
  const auto ended = file->read();
  ASSERT_TRUE(ended) << "a zombie is still listed";
  EXPECT_EQ(ended->state, 'Z');
  ChildWatch::shared().wait(child);
}

TEST(ProcessStatFileTest, NoFileForAProcessThatIsGone) {
  const pid_t child = ChildWatch::shared().start([] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    return pid;
  });
  ASSERT_GT(child, 0);
  // Once reaped, the pid has no entry to open.
  ChildWatch::shared().wait(child);
  EXPECT_FALSE(ProcessStatFile::open(child));
  EXPECT_FALSE(ProcessStatFile::open(0));
}

}  // namespace
}  // namespace sorvex
