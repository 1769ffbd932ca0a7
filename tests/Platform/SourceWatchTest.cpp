// What proves a moved file unchanged between its copy and its removal: a watch where every writer
// is a process of this kernel, its content elsewhere.
#include "SorvexCore/Platform/SourceWatch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>


#include "Support/SeparateRun.h"
#include "Support/FuseDisk.h"
#include "Support/LockTestFileSystem.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// The watch of a file open for reading, as a copy takes it.
struct Watched {
  int fd = -1;
  SourceWatch::Taken taken;

  explicit Watched(const fs::path& file) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    taken = SourceWatch::on(fd, status, false);
  }
  ~Watched() { ::close(fd); }
};

void writeInPlace(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(SourceWatchTest, EveryKindOfChangeIsSeenAndNothingElse) {
  testing::TempDir dir;
  struct Change {
    const char* name;
    void (*make)(const fs::path& file);
  };
  const Change changes[] = {
      {"write", [](const fs::path& file) { writeInPlace(file, "x"); }},
      {"truncate", [](const fs::path& file) { ASSERT_EQ(::truncate(file.c_str(), 1), 0); }},
      {"chmod", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }},
      {"times", [](const fs::path& file) { ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); }},
      {"delete", [](const fs::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const fs::path file = dir.write(change.name, "content");
    Watched watched(file);
    ASSERT_EQ(watched.taken.proof, SourceProof::watched);
    ASSERT_TRUE(watched.taken.watch);
    // Reading it, and renaming it, change nothing.
    char buffer[16];
    EXPECT_GT(::pread(watched.fd, buffer, sizeof buffer, 0), 0);
    fs::rename(file, dir / "renamed");
    fs::rename(dir / "renamed", file);
    EXPECT_FALSE(watched.taken.watch->changed());
    change.make(file);
    EXPECT_TRUE(watched.taken.watch->changed());
    // Judged for good.
    EXPECT_TRUE(watched.taken.watch->changed());
  }
}

TEST(SourceWatchTest, TwoNamesOfOneFileShareWhatIsSeenAndTheRemovalOfOneIsForgotten) {
  testing::TempDir dir;
  const fs::path first = dir.write("first", "content");
  fs::create_hard_link(first, dir / "second");
  Watched one(first);
  Watched other(dir / "second");
  ASSERT_TRUE(one.taken.watch && other.taken.watch);
  ASSERT_EQ(::unlink(first.c_str()), 0);
  other.taken.watch->forgetOwnUnlink();
  EXPECT_FALSE(other.taken.watch->changed());
  writeInPlace(dir / "second", "x");
  EXPECT_TRUE(other.taken.watch->changed());
  EXPECT_TRUE(one.taken.watch->changed());
}

TEST(SourceWatchTest, ADiskOnABlockDeviceIsWatchedWhateverItsClock) {
  testing::FuseDisk disk(testing::FuseDisk::Format::exfat);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const fs::path file = disk / "file";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  writeInPlace(file, "content");
  Watched watched(file);
  ASSERT_EQ(watched.taken.proof, SourceProof::watched);
  EXPECT_FALSE(watched.taken.watch->changed());
  writeInPlace(file, "CONTENT");
  EXPECT_TRUE(watched.taken.watch->changed());
}

// A FUSE server without a block device may change its files where no local write is seen.
TEST(SourceWatchTest, AFileSystemWhoseWritersMayBeOutOfSightIsComparedByContent) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::granted);
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  const fs::path file = mounted / "file";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  Watched watched(file);
  EXPECT_EQ(watched.taken.proof, SourceProof::content);
  EXPECT_FALSE(watched.taken.watch);
}


// At the limit of watches, room is asked for once; what it lets go of is taken back by the kernel
// at once, and the watch taken then sees as any other. Run in a user namespace of its own, whose
// limit of watches is ours to set, by a process whose inotify descriptor is made there.
TEST(SourceWatchTest, AtTheWatchLimitRoomIsAskedForBeforeContentIsCompared) {
  if (!testing::inSeparateRun()) {
    switch (testing::runSeparately(testing::Mounts::ownUserNamespace)) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed in its own user namespace";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no user namespace here";
    }
  }
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/sys/user/max_inotify_watches") << 2 << std::flush));
  testing::TempDir dir;
  auto first = std::make_unique<Watched>(dir.write("a", "a"));
  Watched second(dir.write("b", "b"));
  ASSERT_EQ(first->taken.proof, SourceProof::watched);
  ASSERT_EQ(second.taken.proof, SourceProof::watched);
  const fs::path third = dir.write("c", "c");
  EXPECT_EQ(Watched(third).taken.proof, SourceProof::content) << "the limit holds";
  int asked = 0;
  {
    SourceWatch::RoomMaker none([&] { ++asked; });
    EXPECT_EQ(Watched(third).taken.proof, SourceProof::content);
    EXPECT_EQ(asked, 1);
  }
  SourceWatch::RoomMaker room([&] {
    ++asked;
    first.reset();
  });
  Watched watched(third);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(watched.taken.proof, SourceProof::watched);
  EXPECT_FALSE(watched.taken.watch->changed());
  writeInPlace(third, "C");
  EXPECT_TRUE(watched.taken.watch->changed());
}

}  // namespace
}  // namespace sorvex
