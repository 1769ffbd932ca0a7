/*
 * Runs real programs, mostly small shell scripts, to check how children are started, fed, read,
 * signalled and reaped. Most tests build options with `shell` and pass them to `run`, which
 * collects the whole output under a time limit; those that need a live child use `Process::spawn`
 * and work on its streams, signals and status themselves. The last tests drive `PipeReader`, which
 * hands chunks to a handler, so they share state with it under a mutex or in an atomic.
 * Process-wide settings that a test changes are put back or kept to a separate program.
 */
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/ThreadScheduling.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/MainQueue.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::TempDir;

// An empty map is not the same as no map: by default the script is given no variables at all, and
// a test that wants ours inherited must reset `environment`.
ProcessOptions shell(std::string script, std::map<std::string, std::string> environment = {}) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  options.environment = std::move(environment);
  return options;
}

// The result has two layers: the outer one fails when the run itself went wrong, the inner one is
// empty when the 30 seconds ran out. Either is recorded as a failure and gives an empty output, so
// the caller goes on to its own checks without reading a missing value.
ProcessOutput run(const ProcessOptions& options, std::string_view input = {}) {
  auto result = runProcess(options, input, 30.0);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().description());
  EXPECT_TRUE(result && result->has_value());
  return result && *result ? **result : ProcessOutput{};
}

// A line of /proc/<pid>/status such as "SigIgn:\t0000000000000000".
std::string statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match, not just its beginning. Colon and tab are then
    // skipped: for "SigIgn", 6 + 2 = 8 is where the value starts. A process that is gone yields an
    // empty string.
    if (line.rfind(std::string(name) + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return {};
}

TEST(ProcessTest, CollectsOutputErrorAndExitCode) {
  auto out = run(shell("printf 'one\\ntwo'; printf 'oops' >&2; exit 3"));
  EXPECT_EQ(out.standardOutput, "one\ntwo");
  EXPECT_EQ(out.standardError, "oops");
  EXPECT_EQ(out.status, (ProcessStatus{ProcessStatus::Reason::exited, 3}));
}

TEST(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  ProcessOptions options;
  options.executable = "/usr/bin/env";
  options.environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}};
  EXPECT_EQ(run(options).standardOutput, "A=1\nB=two words\nEMPTY=\n");
}

TEST(ProcessTest, WithoutAnEnvironmentTheChildInheritsOurs) {
  ASSERT_EQ(setenv("SORVEX_PROCESS_TEST", "inherited", 1), 0);
  ProcessOptions options = shell("printf %s \"$SORVEX_PROCESS_TEST\"");
  // Drops the empty map set by `shell`, which would hide the variable from the child.
  options.environment.reset();
  EXPECT_EQ(run(options).standardOutput, "inherited");
  EXPECT_EQ(processEnvironment().at("SORVEX_PROCESS_TEST"), "inherited");
  unsetenv("SORVEX_PROCESS_TEST");
}

TEST(ProcessTest, ChildRunsInTheGivenFolder) {
  TempDir dir;
  auto options = shell("pwd -P");
  options.directory = dir.path();
  // `pwd -P` prints the path with links resolved, so the expected path has to be canonical too.
  EXPECT_EQ(run(options).standardOutput, std::filesystem::canonical(dir.path()).string() + "\n");

  // A relative program is found from the child's folder.
  auto script = dir.write("tool.sh", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EXPECT_TRUE(isExecutableFile(script));
  // A folder normally has execute bits as well, so the bits alone cannot decide this.
  EXPECT_FALSE(isExecutableFile(dir.path()));
  ProcessOptions relative;
  relative.executable = "./tool.sh";
  relative.directory = dir.path();
  EXPECT_EQ(run(relative).standardOutput, "tool\n");
}

// A folder given as a descriptor is the one entered, wherever its path leads by the start, in a
// contained run too, and no program the child runs keeps the descriptor.
TEST(ProcessTest, ChildRunsInTheFolderGivenAsADescriptor) {
  for (bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "contained" : "plain");
    TempDir dir;
    dir.write("w/mine.txt", "mine");
    const OwnedFD folder(::open((dir / "w").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isValid());
    // From here the path "w" and the descriptor part ways: the text leads to a new folder with
    // other.txt, the descriptor still to the one with mine.txt, now called "moved". Both are
    // handed over below, and the output shows which one won.
    std::filesystem::rename(dir / "w", dir / "moved");
    dir.write("w/other.txt", "other");
    auto options = shell("pwd -P; ls; ls /proc/$$/fd");
    options.contained = contained;
    options.directory = dir / "w";
    options.directoryDescriptor = folder.get();
    EXPECT_EQ(run(options).standardOutput,
              std::filesystem::canonical(dir / "moved").string() + "\nmine.txt\n0\n1\n2\n");
  }
}

TEST(ProcessTest, ChildSeesOnlyTheThreeStandardDescriptors) {
  // Descriptors that this process opened without close-on-exec must not leak.
  TempDir dir;
  int leaked = ::open(dir.write("f", "x").c_str(), O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = run(shell("ls /proc/$$/fd"));
  // `$$` is the shell's pid, so the descriptor that `ls` opens to read the folder is not in the
  // list.
  EXPECT_EQ(out.standardOutput, "0\n1\n2\n");
  ::close(leaked);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Ignored signals and the blocked mask both survive exec, so without a reset at the start the
  // child would take over what is set up here.
  struct sigaction ignore {}, oldTerm {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigaction(SIGINT, &ignore, &oldInt);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

  auto spawned = Process::spawn(shell("exec sleep 30"));
  // Our own signal state is put back before the first assertion, since a failing one leaves the
  // test and would pass the changes on to later tests.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_TRUE(spawned.has_value());
  auto& child = *spawned;

  // Wait until the shell has become sleep, then read its signal state.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
  while (statusField(child->pid(), "Name") != "sleep" && std::chrono::steady_clock::now() < limit) usleep(10'000);
  // `exec` keeps the pid while the name changes from the shell's to "sleep", so the name tells
  // which program the fields describe.
  ASSERT_EQ(statusField(child->pid(), "Name"), "sleep");
  unsigned long long ignored = std::stoull(statusField(child->pid(), "SigIgn"), nullptr, 16);
  unsigned long long blockedBits = std::stoull(statusField(child->pid(), "SigBlk"), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGTERM (15) is 0x4000 and SIGINT (2) is 0x2, so the two
  // bits tested are 0x4002.
  EXPECT_EQ(ignored & ((1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1))), 0u);
  EXPECT_EQ(blockedBits, 0u);

  EXPECT_TRUE(child->signal(SIGTERM));
  EXPECT_EQ(child->wait(), (ProcessStatus{ProcessStatus::Reason::signalled, SIGTERM}));
}

TEST(ProcessTest, ExitIsReportedOnceAndAReapedChildIsNeverSignalled) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ProcessStatus> reports;
  auto spawned = Process::spawn(shell("read line; exit 7"), [&](ProcessStatus status) {
    std::lock_guard lock(mutex);
    reports.push_back(status);
    cv.notify_all();
  });
  ASSERT_TRUE(spawned.has_value());
  auto child = std::move(*spawned);
  EXPECT_TRUE(child->isRunning());
  // The script is still blocked in `read`, so a short wait runs out and gives no status.
  EXPECT_FALSE(child->wait(0.05).has_value());
  EXPECT_GT(child->pid(), 0);

  OwnedFD input = child->takeStandardInput();
  ASSERT_TRUE(input.isValid());
  // Taking the stream hands over its ownership, so a second call has nothing left to give.
  EXPECT_FALSE(child->takeStandardInput().isValid());
  // The newline completes the script's `read`, which lets it reach `exit 7`.
  ASSERT_TRUE(writeAll(input.get(), "go\n").has_value());

  EXPECT_EQ(child->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 7}));
  {
    std::unique_lock lock(mutex);
    // The report is awaited separately, so the test does not depend on the handler having run by
    // the time `wait` returns.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return !reports.empty(); }));
  }
  EXPECT_FALSE(child->isRunning());
  // After reaping, the system may give the pid to another process, so even SIGKILL must be turned
  // down here.
  EXPECT_FALSE(child->signal(SIGKILL));
  EXPECT_EQ(child->status(), (ProcessStatus{ProcessStatus::Reason::exited, 7}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 7);
}

// Background work runs nicer than its owner; a program it starts must not inherit that for good.
TEST(ProcessTest, ChildrenOfBackgroundWorkStartAtTheOwnersPriority) {
  // Read on the test's thread, before the work moves to the background queue with its different
  // nice value.
  const int own = threadNiceValue();
  for (bool contained : {false, true}) {
    std::string nice;
    DispatchSemaphore ran(0);
    DispatchQueue::global(QualityOfService::background).async([&] {
      // Field 19 of stat is the nice value; the command's name holds no space.
      auto options = shell("read -r stat </proc/self/stat; set -- $stat; printf %s \"${19}\"");
      // `read` and `set` are built into the shell, so /proc/self is the shell itself and not a
      // further child.
      options.contained = contained;
      nice = run(options).standardOutput;
      ran.signal();
    });
    // The block writes to `nice` by reference; the semaphore makes sure that write is over before
    // the comparison.
    ASSERT_TRUE(ran.wait(60));
    EXPECT_EQ(nice, std::to_string(own)) << (contained ? "contained" : "plain");
  }
}

TEST(ProcessTest, LaunchFailuresCarryTheProgramAndTheReason) {
  TempDir dir;
  // The first program does not exist; the second exists but lacks the execute bit. Both must fail
  // in `spawn` itself, not show up later as an exit code of the child.
  struct Case {
    std::filesystem::path executable;
    int code;
  } cases[] = {
      {dir / "missing", ENOENT},
      {dir.write("plain", "#!/bin/sh\n"), EACCES},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.executable = c.executable;
    auto result = Process::spawn(options);
    ASSERT_FALSE(result.has_value()) << c.executable;
    EXPECT_EQ(result.error().error.code, c.code);
    EXPECT_EQ(result.error().description(), c.executable.string() + ": " + systemErrorText(c.code));
  }
  ProcessOptions badFolder = shell("true");
  badFolder.directory = dir / "no-such-folder";
  EXPECT_FALSE(Process::spawn(badFolder).has_value());
}

TEST(ProcessTest, NullAndInheritedStreams) {
  auto options = shell("cat; echo done");
  options.standardInput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  auto out = run(options);
  // `cat` meets the end of the null input at once and adds nothing, so the script goes straight on
  // to `echo`.
  EXPECT_EQ(out.standardOutput, "done\n");
  EXPECT_EQ(out.standardError, "");
}

TEST(ProcessTest, StandardErrorCanShareTheOutputPipe) {
  ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", "echo one; echo two >&2; echo three"};
  options.standardInput = ProcessStream::null;
  options.standardError = ProcessStream::output;
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  EXPECT_FALSE((*process)->takeStandardError());
  // With both streams on one pipe the lines keep the order they were written in, which two
  // separate pipes could not show. It also leaves no error stream to take.
  EXPECT_EQ((*process)->readStandardOutputUntilExit(), "one\ntwo\nthree\n");
  EXPECT_TRUE((*process)->wait().succeeded());
}

TEST(ProcessTest, FeedsLargeInputWhileReadingLargeOutput) {
  // Both directions exceed the pipe buffer: a naive write-then-read would deadlock.
  std::string input;
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOptions options;
  // `cat` writes back as it reads, so once its output pipe is full it stops taking input until
  // somebody reads.
  options.executable = "/bin/cat";
  options.environment = std::map<std::string, std::string>{};
  EXPECT_EQ(run(options, input).standardOutput, input);
}

TEST(ProcessTest, TimeLimitKillsAChildThatIgnoresTermination) {
  // The child never ends by itself: a call that waited for it would not return.
  auto result = runProcess(shell("trap '' TERM; echo ready; exec sleep infinity"), {}, 0.3);
  ASSERT_TRUE(result.has_value());
  // An ignored signal stays ignored across `exec`, so `sleep` does not react to SIGTERM either.
  // Running out of time is not an error: the outer result holds a value and the inner one is
  // empty.
  EXPECT_FALSE(result->has_value());
}

TEST(ProcessTest, WritingToAClosedPipeFailsWithoutSignal) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  // Numbers 0 to 2 belong to the standard streams; a pipe end placed there could be mistaken for
  // one of them.
  EXPECT_GE(pipe->readEnd.get(), 3);
  EXPECT_NE(fcntl(pipe->writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // With its last reader closed, the pipe answers a write with EPIPE, and by default with a
  // SIGPIPE that would end the test program.
  pipe->readEnd.reset();
  auto written = writeAll(pipe->writeEnd.get(), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EPIPE);
  // No SIGPIPE is left pending for this thread either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A process that ignores the signal writes without blocking it each time: still EPIPE, still no
// signal. In a program of its own, since the signal stays ignored for the rest of the process (a
// fork child would run the writer's allocations in a copy of a threaded program).
TEST(ProcessTest, WritingToAClosedPipeFailsWithoutSignalWhereTheSignalIsIgnored) {
  // The first pass starts this same test in another program and takes over its verdict; the code
  // after this block runs in that program.
  if (!testing::inSeparateRun()) {
    switch (testing::runSeparately()) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed (or ended by SIGPIPE) in a program of its own";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no separate run here";
    }
  }
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  pipe->readEnd.reset();
  ignoreBrokenPipeSignal();
  ASSERT_TRUE(brokenPipeSignalIgnored());
  auto written = writeAll(pipe->writeEnd.get(), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EPIPE);
}

TEST(ProcessTest, ReadingOutputEndsWithTheChildEvenWhenAGrandchildKeepsThePipe) {
  testing::TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  ProcessOptions options;
  options.executable = "/bin/sh";
  // The background sleep inherits standard output and holds the pipe open long after sh ended.
  options.arguments = {"-c", "printf 'first '; printf second; sleep 600 & echo $! > " + pidFile + "; exit 3"};
  options.standardInput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  // The end of the pipe would not come for 600 seconds, so reading has to stop at the shell's exit
  // and still return what was written before it.
  EXPECT_EQ((*process)->readStandardOutputUntilExit(), "first second");
  EXPECT_EQ((*process)->wait(), (ProcessStatus{ProcessStatus::Reason::exited, 3}));
  EXPECT_EQ((*process)->readStandardOutputUntilExit(), "");  // taken already
  // The shell writes this file before it exits, so it is complete by now. The sleep is not our
  // child and `wait` does not end it, so it has to be killed by its pid.
  const pid_t grandchild = static_cast<pid_t>(std::stol(testing::readFile(pidFile)));
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(PipeReaderTest, DeliversChunksThenOneEmptyChunkAtTheEnd) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  int ends = 0;
  // An empty chunk marks the end, so counting those apart from the data shows whether the end is
  // told more than once.
  auto reader = PipeReader::start(std::move(pipe->readEnd), [&](std::string chunk) {
    std::lock_guard lock(mutex);
    if (chunk.empty()) ++ends;
    received += chunk;
    cv.notify_all();
  });
  ASSERT_TRUE(reader.has_value());
  // More than a Linux pipe holds by default (65,536 bytes), so the write can finish only while the
  // reader is draining the other side.
  std::string data(200'000, 'a');
  ASSERT_TRUE(writeAll(pipe->writeEnd.get(), data).has_value());
  // Closing the last write end is what brings the end of the data; without it the wait below would
  // run out.
  pipe->writeEnd.reset();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return ends > 0; }));
  EXPECT_EQ(received, data);
  EXPECT_EQ(ends, 1);
}

TEST(PipeReaderTest, CancelStopsDeliveryWithoutTheFinalChunk) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  std::atomic<int> calls{0};
  // Set when the reader lets go of its handler: from then on nothing can call it.
  struct Released {
    std::promise<void> done;
    ~Released() { done.set_value(); }
  };
  // The future is taken before the pointer moves into the handler. After that move the handler's
  // captures hold the object, so its destructor tells when the handler is gone.
  auto released = std::make_shared<Released>();
  auto letGo = released->done.get_future();
  auto reader = PipeReader::start(std::move(pipe->readEnd), [&, held = std::move(released)](std::string) { ++calls; });
  ASSERT_TRUE(reader.has_value());
  (*reader)->cancel();
  // Nothing has been written yet, so this count must be 0. The late write that follows may fail if
  // the read end is already closed, which is why its result is dropped.
  int before = calls.load();
  (void)writeAll(pipe->writeEnd.get(), "late");
  pipe->writeEnd.reset();
  // Waiting for the handler's destruction, not for a fixed time, makes the last count final: no
  // call can still be on its way.
  ASSERT_EQ(letGo.wait_for(std::chrono::duration<double>(testing::kPatience)), std::future_status::ready);
  EXPECT_EQ(calls.load(), before);
  EXPECT_EQ(before, 0);
}

}  // namespace
}  // namespace sorvex
