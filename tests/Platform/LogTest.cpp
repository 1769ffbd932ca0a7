/*
 * Checks where a logged line ends up: in a replaceable sink that all threads share, or on standard
 * error when the sink is empty. setLogSink returns the sink it replaces. Each test keeps that one
 * and puts it back before it ends, because its own sinks hold references to local variables.
 */
#include "SorvexCore/Platform/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

TEST(Log, SinkReceivesEachLineWithoutItsLineFeed) {
  std::vector<std::string> lines;
  auto previous = setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  logLine("Sorvex: failed to save settings: No space left on device");
  logLine("second\n");
  // Putting the earlier sink back returns the test's own, so mine must not be empty, and the line
  // logged next must not reach lines.
  auto mine = setLogSink(previous);
  logLine("not captured");
  ASSERT_TRUE(mine);
  EXPECT_EQ(lines, (std::vector<std::string>{"Sorvex: failed to save settings: No space left on device", "second"}));
}

TEST(Log, SinksReplaceEachOtherAndEmptyRestoresStandardError) {
  std::vector<std::string> first, second;
  auto original = setLogSink([&](std::string_view line) { first.emplace_back(line); });
  auto replaced = setLogSink([&](std::string_view line) { second.emplace_back(line); });
  logLine("x");
  ASSERT_TRUE(replaced);
  // Calling the returned sink by hand shows which one it is: "direct" lands in first, while the
  // logged "x" went to second alone.
  replaced("direct");
  EXPECT_EQ(first, std::vector<std::string>{"direct"});
  EXPECT_EQ(second, std::vector<std::string>{"x"});

  // With no sink, lines go to standard error, one line each.
  testing::TempDir dir;
  auto file = dir / "stderr";
  int captured = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(captured, 0);
  // Keeps a second descriptor for the real standard error, so that it can be put back before the
  // last check reports anything.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(captured, STDERR_FILENO);
  setLogSink({});
  logLine("to stderr");
  logLine("again\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(captured);
  setLogSink(original);
  EXPECT_EQ(testing::readFile(file), "to stderr\nagain\n");
}

TEST(Log, LinesFromManyThreadsArriveWhole) {
  // Both sinks below append to the same vector from several threads, so they share this one mutex.
  std::mutex mutex;
  std::vector<std::string> lines;
  auto previous = setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) logLine("thread " + std::to_string(t));
    });
  // Replacing the sink while others log is safe.
  setLogSink(setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }));
  // The threads must end before the sink is put back, or their remaining lines would go elsewhere
  // and the count would fall short of 4 × 100.
  for (auto& thread : threads) thread.join();
  setLogSink(previous);
  EXPECT_EQ(lines.size(), 400u);
}

}  // namespace
}  // namespace sorvex
