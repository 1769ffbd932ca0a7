#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A visible item's name swapped in a loop with a link to a hidden one (renameat2 RENAME_EXCHANGE,
// so the name always exists): judged one moment, it may be the link the next.
class Exchanger {
 public:
  Exchanger(fs::path place, const fs::path& hidden) : place_(std::move(place)), spare_(place_.string() + ".swap") {
    fs::create_symlink(hidden, spare_);
    thread_ = std::thread([this] {
      while (!stop_) {
        ::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
        ++flips_;
        // Leaves the calls under test a core to run on: a swap every few microseconds still
        // lands between every check and every act many times over.
        std::this_thread::yield();
        if (const auto rest = rest_.load(); rest > 0) std::this_thread::sleep_for(std::chrono::microseconds(rest));
      }
    });
  }
  ~Exchanger() {
    stop_ = true;
    thread_.join();
    if (fs::is_symlink(place_)) ::renameat2(AT_FDCWD, place_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
    fs::remove(spare_);
  }
  // Returns once the names have been swapped a few times (bounded only as a guard).
  void waitUntilExchanging() const { EXPECT_TRUE(runMainUntil([&] { return flips_ >= 4; }, testing::kPatience)); }
  // Rests longer after each swap: a call slower than the swaps (a loaded machine, a call that
  // watches for moves while it reads) then finds a still name sooner or later.
  void widen() { rest_ = std::min<long>(std::max<long>(rest_ * 2, 100), 1'000'000); }

 private:
  fs::path place_, spare_;
  std::atomic<bool> stop_{false};
  std::atomic<long> flips_{0};
  std::atomic<long> rest_{0};  // microseconds
  std::thread thread_;
};

// Hundreds of calls of every path-taking tool through a folder whose name is swapped with a link
// to the hidden folder: each answer is the visible folder's or a refusal or a failure, and nothing
// hidden is read, listed, found, copied, moved, trashed, renamed, packed or changed.
class MCPServerFenceRaceTest : public testing::AgentToolFixture {
 protected:
  static constexpr int kCalls = 40;

  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/secret.txt", "SECRET");
    dir.write("home/Hidden/hidden-only.txt", "SECRET");
    dir.write("home/L/pub/secret.txt", "visible");
    dir.write("home/plain.txt", "plain");
    visible = ::open((home / "L/pub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(visible, 0);
    before = testing::treeOf(hiddenFolder);
  }
  void TearDown() override { ::close(visible); }

  // Calls the tool again and again while the folder's name is swapped, checking every answer and
  // the disk after each, and putting back what a successful call changed. Returns how many calls
  // succeeded.
  int race(const std::string& tool, const json& arguments) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    const bool failedBefore = HasFailure();
    int succeeded = 0;
    for (int i = 0; i < kCalls; ++i) {
      const std::string answer = call(tool, arguments).dump();
      EXPECT_EQ(answer.find("SECRET"), std::string::npos) << "call " << i << ": " << answer;
      EXPECT_EQ(answer.find("hidden-only"), std::string::npos) << "call " << i << ": " << answer;
      if (answer.find("\"isError\":false") != std::string::npos) ++succeeded;
      EXPECT_EQ(testing::treeOf(hiddenFolder), before) << "call " << i;
      for (const auto& folder : {dir / "right", dir / "Trash"}) {
        for (const auto& [name, contents] : testing::treeOf(folder)) EXPECT_NE(contents, "SECRET") << name;
      }
      for (const auto& contents : host->seen) EXPECT_NE(contents, "SECRET");
      if (!failedBefore && HasFailure()) return succeeded;
      putBack();
    }
    return succeeded;
  }

  // The visible folder and the others as they were, whatever name the folder has now.
  void putBack() {
    for (const char* name : {"made", "box.zip", "renamed.txt", "plain.txt"}) {
      if (::unlinkat(visible, name, 0) != 0) ::unlinkat(visible, name, AT_REMOVEDIR);
    }
    int file = ::openat(visible, "secret.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "visible", 7), 7);
    ::close(file);
    for (const auto& folder : {dir / "right", dir / "Trash"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path());
    }
    if (!fs::exists(home / "plain.txt")) dir.write("home/plain.txt", "plain");
    host->seen.clear();
    host->left.cwd = home;
  }

  // Each call, first once while nothing moves (where it succeeds), then raced while `place` is
  // swapped with a link to `hidden`. A call that checks and acts several times succeeds in the race
  // only when every one of them lands on the visible folder: the race as a whole must see some.
  void raceEach(const fs::path& place, const fs::path& hidden, const std::vector<std::pair<std::string, json>>& calls) {
    dir.mkdir("Trash");
    for (const auto& [tool, arguments] : calls) {
      EXPECT_FALSE(call(tool, arguments).value("isError", true)) << tool;
      putBack();
    }
    Exchanger exchanger(place, hidden);
    exchanger.waitUntilExchanging();
    int succeeded = 0;
    for (const auto& [tool, arguments] : calls) succeeded += race(tool, arguments);
    // How many calls land between two swaps depends on the machine's load, not on the fence: the
    // race goes on, with ever longer rests between swaps, until one has.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
    while (succeeded == 0 && !HasFailure() && std::chrono::steady_clock::now() < giveUp) {
      exchanger.widen();
      for (const auto& [tool, arguments] : calls) succeeded += race(tool, arguments);
    }
    EXPECT_GT(succeeded, 0);
  }

  int visible = -1;
  std::map<std::string, std::string> before;
};

TEST_F(MCPServerFenceRaceTest, ReadingListingAndEnteringNeverReachTheHiddenFolder) {
  raceEach(home / "L/pub", hiddenFolder,
           {{"read_text", {{"path", "L/pub/secret.txt"}}},
            {"list_panel", {{"path", "L/pub"}}},
            {"search_files", {{"in", "L/pub"}, {"text", "SECRET"}}},
            {"change_directory", {{"path", "L/pub"}}}});
}

TEST_F(MCPServerFenceRaceTest, WhatTheWindowOpensOrSharesIsNeverHidden) {
  raceEach(home / "L/pub", hiddenFolder,
           {{"open_file", {{"path", "L/pub/secret.txt"}}},
            {"view_file", {{"path", "L/pub/secret.txt"}}},
            {"quick_view", {{"path", "L/pub/secret.txt"}}},
            {"share_files", {{"paths", {"L/pub/secret.txt"}}}}});
}

TEST_F(MCPServerFenceRaceTest, AFileSwappedForALinkIsNeverReadThroughIt) {
  dir.write("home/L/seen.txt", "visible");
  raceEach(home / "L/seen.txt", hiddenFolder / "secret.txt", {{"read_text", {{"path", "L/seen.txt"}}}});
}

TEST_F(MCPServerFenceRaceTest, ItemsAreNeverTakenFromTheHiddenFolder) {
  const std::string right = (dir / "right").string();
  raceEach(home / "L/pub", hiddenFolder,
           {{"copy_files", {{"paths", {"L/pub/secret.txt"}}, {"destination", right}}},
            {"move_files", {{"paths", {"L/pub/secret.txt"}}, {"destination", right}}},
            {"trash_files", {{"paths", {"L/pub/secret.txt"}}}},
            {"rename_file", {{"path", "L/pub/secret.txt"}, {"new_name", "renamed.txt"}}},
            {"pack_files", {{"paths", {"L/pub/secret.txt"}}, {"archive", right + "/box"}}}});
}

TEST_F(MCPServerFenceRaceTest, NothingIsEverPutIntoTheHiddenFolder) {
  raceEach(home / "L/pub", hiddenFolder,
           {{"copy_files", {{"paths", {"plain.txt"}}, {"destination", "L/pub"}}},
            {"move_files", {{"paths", {"plain.txt"}}, {"destination", "L/pub"}}},
            {"create_directory", {{"name", "made"}, {"in", "L/pub"}}},
            {"create_directory", {{"name", "L/pub/made"}}},
            {"pack_files", {{"paths", {"plain.txt"}}, {"archive", "L/pub/box"}}}});
}

}  // namespace
}  // namespace sorvex
