#include "SorvexCore/FileSystem/DirectoryWatcher.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The manual clock decides when the coalesced handler call is due. An event that must count is
// waited for: its call shows on the manual clock. One that must not gets this much real time to
// show up, which a busy machine can only make look like a pass.
constexpr double kEventArrival = 0.3;
using testing::kPatience;

void runMainFor(double seconds) { runMainUntil([] { return false; }, seconds); }

class DirectoryWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override { Clock::setShared(nullptr); }

  // Moves the manual clock and runs what became due: it is on the main queue before the marker.
  void advance(double seconds) {
    clock->advance(seconds);
    bool reached = false;
    DispatchQueue::main().async([&] { reached = true; });
    ASSERT_TRUE(runMainUntil([&] { return reached; }, kPatience));
  }
  // Waits until an event has reached the watcher and its call is scheduled.
  void awaitScheduled() {
    ASSERT_TRUE(runMainUntil([&] { return clock->pendingCount() > 0; }, kPatience));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir dir;
  int calls = 0;
};

TEST_F(DirectoryWatcherTest, BurstGivesOneCallAfterTheDelay) {
  auto watcher = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++calls; });
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->url(), dir.path());
  for (int index = 0; index < 10; ++index) dir.write("file-" + std::to_string(index), "x");
  awaitScheduled();
  runMainFor(kEventArrival);
  EXPECT_EQ(calls, 0);
  advance(0.149);
  EXPECT_EQ(calls, 0);
  advance(0.002);
  EXPECT_EQ(calls, 1);
  runMainFor(kEventArrival);
  advance(1.0);
  EXPECT_EQ(calls, 1);

  // A later event schedules a new call.
  dir.write("late", "x");
  awaitScheduled();
  advance(0.151);
  EXPECT_EQ(calls, 2);
}

TEST_F(DirectoryWatcherTest, WhatCountsAsAChange) {
  fs::path file = dir.write("existing", "x");
  dir.mkdir("sub");
  auto watcher = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++calls; });
  ASSERT_NE(watcher, nullptr);

  // Content writes and the entries' own attributes do not count.
  std::ofstream(file, std::ios::app) << "more";
  ::chmod(file.c_str(), 0600);
  dir.write("sub/inner", "x");
  runMainFor(kEventArrival);
  advance(1.0);
  EXPECT_EQ(calls, 0);

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  std::vector<Step> steps = {
      {"rename inside", [&] { fs::rename(file, dir / "renamed"); }},
      {"delete", [&] { fs::remove(dir / "renamed"); }},
      {"folder's own attributes", [&] { ::chmod(dir.path().c_str(), 0750); }},
      {"move out", [&] { fs::rename(dir / "sub", dir.path().parent_path() / (dir.path().filename().native() + "-moved")); }},
  };
  for (const auto& step : steps) {
    int before = calls;
    step.act();
    awaitScheduled();
    advance(0.2);
    EXPECT_EQ(calls, before + 1) << step.what;
  }
  fs::remove_all(dir.path().parent_path() / (dir.path().filename().native() + "-moved"));
}

TEST_F(DirectoryWatcherTest, ReleasedWatcherNeverFires) {
  auto watcher = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++calls; });
  ASSERT_NE(watcher, nullptr);
  dir.write("a", "x");
  awaitScheduled();
  watcher.reset();
  advance(1.0);
  dir.write("b", "x");
  runMainFor(kEventArrival);
  advance(1.0);
  EXPECT_EQ(calls, 0);
}

TEST_F(DirectoryWatcherTest, StopLetsTheScheduledCallRunOnce) {
  auto watcher = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++calls; });
  ASSERT_NE(watcher, nullptr);
  dir.write("a", "x");
  awaitScheduled();
  watcher->stop();
  watcher->stop();
  advance(0.2);
  EXPECT_EQ(calls, 1);
  dir.write("b", "x");
  runMainFor(kEventArrival);
  advance(1.0);
  EXPECT_EQ(calls, 1);
}

TEST_F(DirectoryWatcherTest, MissingOrNonFolderPathsGiveNoWatcher) {
  EXPECT_EQ(DirectoryWatcher::make(dir / "missing", 0.15, [] {}), nullptr);
  EXPECT_EQ(DirectoryWatcher::make(dir.write("file", "x"), 0.15, [] {}), nullptr);
}

TEST_F(DirectoryWatcherTest, TwoWatchersOnOneFolderAreIndependent) {
  int other = 0;
  auto first = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++calls; });
  auto second = DirectoryWatcher::make(dir.path(), 0.15, [&] { ++other; });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first.reset();
  dir.write("a", "x");
  awaitScheduled();  // the second watcher's call, which must count
  runMainFor(kEventArrival);
  advance(0.2);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(other, 1);
}

// With the real clock: the folder itself deleted or moved away fires within generous bounds.
TEST(DirectoryWatcherRealTimeTest, DeletingOrMovingTheFolderFires) {
  TempDir dir;
  for (bool move : {false, true}) {
    fs::path folder = dir.mkdir(move ? "moved" : "deleted");
    int calls = 0;
    auto started = std::chrono::steady_clock::now();
    auto watcher = DirectoryWatcher::make(folder, 0.05, [&] { ++calls; });
    ASSERT_NE(watcher, nullptr);
    if (move) {
      fs::rename(folder, dir / "elsewhere");
    } else {
      fs::remove(folder);
    }
    EXPECT_TRUE(runMainUntil([&] { return calls > 0; }, kPatience)) << (move ? "move" : "delete");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace sorvex
