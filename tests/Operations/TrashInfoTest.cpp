#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>

#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "Support/LockTestFileSystem.h"
#include "Support/MarkedProcess.h"
#include "Support/SeparateRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"
#include "Support/ThreadCount.h"

namespace sorvex {
// Named, so that its helpers meet no other test file's in a unity build.
namespace trash_info_test {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::readFile;

class TrashInfoTest : public ::testing::Test {
 protected:
  fs::path trash() const { return dir / "home/.local/share/Trash"; }
  // The info file a trash of an item named `name` would write, with its writer's mark.
  void plantInfo(const std::string& name, const std::string& owner) const {
    std::string text = "[Trash Info]\nPath=/somewhere/" + name + "\nDeletionDate=2026-01-01T00:00:00\n";
    if (!owner.empty()) text += "X-Sorvex-Owner=" + owner + "\n";
    dir.write("home/.local/share/Trash/info/" + name + ".trashinfo", text);
  }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").string()};
  testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
};

// Every trashed item's info file names the process that wrote it.
TEST_F(TrashInfoTest, AnInfoFileNamesItsWriter) {
  dir.write("item", "x");
  ASSERT_TRUE(SystemFileManager::shared().trashItem(dir / "item"));
  const std::string info = readFile(trash() / "info/item.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (dir / "item").native() + "\nDeletionDate=")) << info;
  EXPECT_TRUE(info.ends_with("\nX-Sorvex-Owner=" + OwnerMark::current().text() + "\n")) << info;
}

// An info file whose item never arrived goes with the next trash, once its writer has ended; one
// whose writer may still move its item in, or that another program wrote, stays.
TEST_F(TrashInfoTest, InfoFilesLeftWithoutTheirItemsByEndedWritersAreRemoved) {
  testing::MarkedProcess writer;
  ASSERT_FALSE(writer.mark().empty());
  OwnerMark ended = OwnerMark::current();
  ++ended.started;
  OwnerMark elsewhere = OwnerMark::current();
  ++elsewhere.machine;
  plantInfo("orphan", ended.text());
  plantInfo("arrived", ended.text());
  dir.write("home/.local/share/Trash/files/arrived", "in the trash");
  plantInfo("in progress", writer.mark());
  plantInfo("another program's", "");
  plantInfo("another machine's", elsewhere.text());
  dir.write("home/.local/share/Trash/info/notes.txt", "X-Sorvex-Owner=" + ended.text() + "\n");
  // Info files written under a hidden name before they take theirs, where a file system makes no
  // unnamed ones: an ended writer's goes, a running one's stays.
  dir.write("home/.local/share/Trash/info/.sorvex-info-" + ended.text() + ".1", "[Trash Info]\n");
  dir.write("home/.local/share/Trash/info/.sorvex-info-" + writer.mark() + ".1", "[Trash Info]\n");

  dir.write("item", "x");
  ASSERT_TRUE(SystemFileManager::shared().trashItem(dir / "item"));
  EXPECT_EQ(namesIn(trash() / "info"),
            (std::vector<std::string>{".sorvex-info-" + writer.mark() + ".1", "another machine's.trashinfo",
                                      "another program's.trashinfo", "arrived.trashinfo", "in progress.trashinfo",
                                      "item.trashinfo", "notes.txt"}));
  EXPECT_EQ(namesIn(trash() / "files"), (std::vector<std::string>{"arrived", "item"}));
}

// Where the file system makes no unnamed files (a FUSE mount), the info file is written under a
// hidden name first, and takes its own whole: nothing of the draft is left.
TEST_F(TrashInfoTest, AnInfoFileIsWrittenWholeWhereNoUnnamedFileCanBeMade) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::granted);
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  const int unnamed = ::open(mounted.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) ::close(unnamed);
  ASSERT_LT(unnamed, 0) << "this FUSE mount makes unnamed files: the path is not exercised";
  std::ofstream(mounted / "item") << "x";
  auto trashed = SystemFileManager::shared().trashItem(mounted / "item");
  ASSERT_TRUE(trashed) << trashed.error();
  const fs::path trash = mounted / (".Trash-" + std::to_string(::geteuid()));
  EXPECT_EQ(*trashed, trash / "files/item");
  EXPECT_EQ(namesIn(trash / "info"), std::vector<std::string>{"item.trashinfo"});
  const std::string info = readFile(trash / "info/item.trashinfo");
  EXPECT_TRUE(info.ends_with("\nX-Sorvex-Owner=" + OwnerMark::current().text() + "\n")) << info;
}

// Trashes killed at random points leave every item in its place or in the Trash with its info
// file, and no info file without its item once the next trash has run. The kill falls a random
// number of trashes in, and a random part of a trash's time after that. The trashes run in fork
// children of a program of the test's own that holds one thread, so that no other thread can hold
// a lock at a fork; a fresh program for each of the 40 would cost each an exec.
TEST_F(TrashInfoTest, KilledTrashesLeaveNoInfoFileWithoutItsItem) {
  if (!testing::inSeparateRun()) {
    EXPECT_EQ(testing::runSeparately(), testing::SeparateRun::passed) << "failed in a program of its own";
    return;
  }
  constexpr int kItems = 400;
  for (int i = 0; i < kItems; ++i) dir.write("items/f" + std::to_string(i), std::to_string(i));
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int run = 0; run < 40; ++run) {
    ASSERT_EQ(testing::threadCount(), 1u);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = ChildWatch::shared().start([] { return ::fork(); });
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kItems; ++i) {
        if (SystemFileManager::shared().trashItem(dir / "items" / ("f" + std::to_string(i))) &&
            ::write(ends[1], "t", 1) != 1)
          ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    const int trashes = std::uniform_int_distribution<int>(1, 8)(random);
    char byte;
    for (int seen = 0; seen < trashes && ::read(ends[0], &byte, 1) == 1; ++seen) {
    }
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(random));
    for (const auto from = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - from < spin;) {
    }
    ::kill(child, SIGKILL);
    ChildWatch::shared().wait(child);
    ::close(ends[0]);
  }
  dir.write("last", "x");
  ASSERT_TRUE(SystemFileManager::shared().trashItem(dir / "last"));

  const auto infos = namesIn(trash() / "info");
  const auto trashed = namesIn(trash() / "files");
  std::vector<std::string> items;
  for (const auto& info : infos) items.push_back(info.substr(0, info.size() - std::string(".trashinfo").size()));
  EXPECT_EQ(items, trashed);
  for (int i = 0; i < kItems; ++i) {
    const std::string name = "f" + std::to_string(i);
    const bool inPlace = fs::exists(dir / "items" / name);
    const bool inTrash = fs::exists(trash() / "files" / name);
    EXPECT_NE(inPlace, inTrash) << name;
    EXPECT_EQ(readFile(inPlace ? dir / "items" / name : trash() / "files" / name), std::to_string(i));
  }
}

}  // namespace trash_info_test
}  // namespace sorvex
