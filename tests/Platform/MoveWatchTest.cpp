// Whether an object or a folder above it was moved since a watch was taken: a move away and back
// counts as much as one that stays.
#include "SorvexCore/Platform/MoveWatch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Support/SeparateRun.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

class MoveWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("a/b/c/f.txt", "f");
    dir.write("a/b/c/g.txt", "g");
    dir.mkdir("elsewhere");
    folder = ::open((dir / "a/b/c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    file = ::open((dir / "a/b/c/f.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(file, 0);
  }
  void TearDown() override {
    ::close(folder);
    ::close(file);
  }
  // The folder's watch and the file's, joined.
  MoveWatch watch() const {
    MoveWatch taken = MoveWatch::above(folder);
    taken.join(MoveWatch::of(file));
    return taken;
  }
  void moveAndBack(const std::string& name) const {
    ASSERT_EQ(::rename((dir / name).c_str(), (dir / "elsewhere/moved").c_str()), 0);
    ASSERT_EQ(::rename((dir / "elsewhere/moved").c_str(), (dir / name).c_str()), 0);
  }

  testing::TempDir dir;
  int folder = -1;
  int file = -1;
};

TEST_F(MoveWatchTest, AMoveAwayAndBackOfTheObjectOrAnyFolderAboveItIsSeen) {
  for (const std::string name : {"a/b/c/f.txt", "a/b/c", "a/b", "a"}) {
    SCOPED_TRACE(name);
    const MoveWatch taken = watch();
    EXPECT_FALSE(taken.sawMove());
    moveAndBack(name);
    EXPECT_TRUE(taken.sawMove());
    // Once seen, always; a watch taken since sees nothing yet.
    EXPECT_TRUE(taken.sawMove());
    EXPECT_FALSE(watch().sawMove());
  }
}

TEST_F(MoveWatchTest, WhatIsNoMoveOfAWatchedObjectIsNotSeen) {
  const MoveWatch taken = watch();
  const std::vector<std::function<void()>> changes = {
      [&] { dir.write("a/b/c/f.txt", "written"); },
      [&] { dir.write("a/b/c/new.txt", "new"); },
      [&] { moveAndBack("a/b/c/g.txt"); },
      [&] { fs::rename(dir / "a/b/c/new.txt", dir / "a/b/renamed.txt"); },
      [&] { fs::permissions(dir / "a/b", fs::perms::owner_all); },
      [&] { dir.mkdir("a/sibling"); },
  };
  for (const auto& change : changes) change();
  EXPECT_FALSE(taken.sawMove());
  EXPECT_FALSE(MoveWatch().sawMove());
}

// What happened before a watch was taken is no move it sees, though an older watch of the same
// objects, still held, saw it: a move away and back not yet read, and events the kernel dropped.
TEST_F(MoveWatchTest, WhatCameBeforeAWatchIsNotItsMoveWhileAnOlderWatchIsHeld) {
  const MoveWatch older = watch();
  moveAndBack("a/b");
  const MoveWatch later = watch();
  EXPECT_FALSE(later.sawMove());
  EXPECT_TRUE(older.sawMove());

  // Attribute changes of two watched files in turn (the kernel merges only repeats of the last
  // event) until the queue overflows: every watch taken before counts everything as moved.
  const MoveWatch held = watch();
  const int other = ::open((dir / "a/b/c/g.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const MoveWatch otherHeld = MoveWatch::of(other);
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  if (queued > 1 << 20) GTEST_SKIP() << "an inotify queue of " << queued << " events";
  for (int i = 0; i <= queued; ++i) ASSERT_EQ(::fchmod(i % 2 ? file : other, 0600), 0);
  const MoveWatch afterwards = MoveWatch::above(folder);
  EXPECT_FALSE(afterwards.sawMove());
  EXPECT_TRUE(held.sawMove());
  EXPECT_TRUE(otherHeld.sawMove());
  EXPECT_FALSE(MoveWatch::above(folder).sawMove());
  ::close(other);
}

// A name made for the file and taken away again, anywhere on its file system: the file may have lain
// in any folder meanwhile, which no look at its own name tells.
TEST_F(MoveWatchTest, ANameTheFileGainsOrLosesIsSeen) {
  const MoveWatch taken = watch();
  ASSERT_EQ(::link((dir / "a/b/c/f.txt").c_str(), (dir / "elsewhere/second").c_str()), 0);
  EXPECT_TRUE(taken.sawMove());
  const MoveWatch linked = watch();
  ASSERT_EQ(::unlink((dir / "elsewhere/second").c_str()), 0);
  EXPECT_TRUE(linked.sawMove());
  // Another file's names are not this one's.
  const MoveWatch again = watch();
  ASSERT_EQ(::link((dir / "a/b/c/g.txt").c_str(), (dir / "elsewhere/second").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "elsewhere/second").c_str()), 0);
  EXPECT_FALSE(again.sawMove());
}

// A mount moved elsewhere with what it holds and back (mount --move) renames nothing: the watch on a
// folder inside it, and on a file there, still sees it.
TEST_F(MoveWatchTest, AMountMovedAwayAndBackIsSeen) {
  if (!testing::inSeparateRun()) {
    switch (testing::runSeparately(testing::Mounts::ownNamespace)) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed in its own mount namespace";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no mount namespace here";
    }
  }
  const fs::path mounted = dir / "a", away = dir.mkdir("elsewhere/away");
  ASSERT_EQ(::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
  const int inside = ::open((mounted / "b/c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int file = ::open((mounted / "b/c/f.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  ASSERT_GE(file, 0);
  for (const bool ofFolder : {true, false}) {
    SCOPED_TRACE(ofFolder ? "folder" : "file");
    const MoveWatch taken = ofFolder ? MoveWatch::above(inside) : MoveWatch::of(file);
    EXPECT_FALSE(taken.sawMove());
    ASSERT_EQ(::mount(mounted.c_str(), away.c_str(), nullptr, MS_MOVE, nullptr), 0);
    ASSERT_EQ(::mount(away.c_str(), mounted.c_str(), nullptr, MS_MOVE, nullptr), 0);
    EXPECT_TRUE(taken.sawMove());
  }
  ::close(inside);
  ::close(file);
  EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
}

// Another mount's change, made and undone while the watch is taken, moves nothing watched: the
// table tells that something changed, and the mount's own events tell what. Asked at once after the
// watched mount's move away and back, the watch sees that.
TEST_F(MoveWatchTest, AnotherMountsChangeIsNoMoveOfWhatIsWatched) {
  if (!testing::inSeparateRun()) {
    switch (testing::runSeparately(testing::Mounts::ownNamespace)) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed in its own mount namespace";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no mount namespace here";
    }
  }
  const fs::path mounted = dir / "a", away = dir.mkdir("elsewhere/away"), other = dir.mkdir("elsewhere/other");
  ASSERT_EQ(::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
  const int inside = ::open((mounted / "b/c").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  const MoveWatch taken = MoveWatch::above(inside);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::mount("none", other.c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_FALSE(taken.sawMove());
    ASSERT_EQ(::umount2(other.c_str(), 0), 0);
    EXPECT_FALSE(taken.sawMove());
  }
  ASSERT_EQ(::mount(mounted.c_str(), away.c_str(), nullptr, MS_MOVE, nullptr), 0);
  ASSERT_EQ(::mount(away.c_str(), mounted.c_str(), nullptr, MS_MOVE, nullptr), 0);
  EXPECT_TRUE(taken.sawMove());
  ::close(inside);
  EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace sorvex
