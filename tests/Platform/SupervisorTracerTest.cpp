#include <signal.h>
#include <sys/ptrace.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/RunningProcesses.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

// A tracer that is not the owner holds a run's supervisor in a stop that only the tracer is told
// of: the owner's look for tracers finds it, and the run is ended without its supervisor.
TEST(SupervisorTracerTest, ASupervisorHeldByAnotherTracerIsTakenOver) {
  ProcessOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"600"};
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  options.contained = true;
  auto run = Process::spawn(options);
  ASSERT_TRUE(run);
  // The program's parent is the keeper, whose parent is the supervisor.
  const auto program = runningProcess((*run)->pid());
  ASSERT_TRUE(program);
  const auto keeper = runningProcess(program->parent);
  ASSERT_TRUE(keeper);
  const pid_t supervisor = keeper->parent;
  ASSERT_TRUE(ChildWatch::shared().isKnown(supervisor));

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t tracer = ChildWatch::shared().start([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char held = 0;
      if (::ptrace(PTRACE_SEIZE, supervisor, nullptr, nullptr) == 0 &&
          ::ptrace(PTRACE_INTERRUPT, supervisor, nullptr, nullptr) == 0 && ::waitpid(supervisor, nullptr, __WALL) == supervisor)
        held = 1;
      [[maybe_unused]] auto written = ::write(ready[1], &held, 1);
      // Its end is told to its owner only once the tracer has seen it.
      for (int status = 0; held && ::waitpid(supervisor, &status, __WALL) == supervisor;) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      }
      for (;;) ::pause();
    }
    return pid;
  });
  ::close(ready[1]);
  ASSERT_GT(tracer, 0);
  char held = 0;
  const bool told = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  if (!told || !held) {
    ::kill(tracer, SIGKILL);
    ChildWatch::shared().wait(tracer);
    (*run)->stopRun(0);
    (*run)->wait();
    GTEST_SKIP() << "this process may not trace its child's child";
  }
  EXPECT_TRUE((*run)->waitForRunEnd(testing::kPatience));
  EXPECT_FALSE((*run)->wait().exitedNormally());
  ::kill(tracer, SIGKILL);
  ChildWatch::shared().wait(tracer);
}

}  // namespace
}  // namespace sorvex
