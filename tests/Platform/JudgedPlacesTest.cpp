#include "SorvexCore/Platform/JudgedPlaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "Support/Openat2Refused.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

int openedOrError(const fs::path& path, const JudgedPlaces& judged, int flags = O_RDONLY) {
  OwnedFD fd(DescriptorFacts::openWithoutLinks(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600, judged));
  return fd.isValid() ? 0 : errno;
}

int openedBelowOrError(int folder, const char* name, const JudgedPlaces& judged, int flags = O_PATH) {
  OwnedFD fd(DescriptorFacts::openWithoutLinks(folder, name, flags | O_CLOEXEC, 0600, judged));
  return fd.isValid() ? 0 : errno;
}

// Pins `path` in `judged` as the object it leads to now.
void pin(const JudgedPlaces& judged, const fs::path& path,
          JudgedPlaces::Extent extent = JudgedPlaces::Extent::itself) {
  OwnedFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(fd.isValid()) << path;
  judged.pin(path.string(), fd.get(), extent);
}

// A path judged for an act leads to the object judged, or the act fails: a folder put in the
// judged one's place is not opened by its text, nor is a new name made in it.
TEST(JudgedPlacesTest, AJudgedPathReachesTheObjectJudgedOrNothing) {
  testing::TempDir dir;
  dir.write("a/f.txt", "judged");
  const fs::path real = fs::canonical(dir.path());
  const JudgedPlaces judged = JudgedPlaces::judging();
  pin(judged, real / "a");
  pin(judged, real / "a/f.txt");
  EXPECT_TRUE(judged.judged((real / "a").string()));
  EXPECT_EQ(openedOrError(real / "a/f.txt", judged), 0);
  EXPECT_EQ(openedOrError(real / "a", judged, O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(openedOrError(real / "a/new.txt", judged, O_WRONLY | O_CREAT), 0);

  fs::rename(real / "a", real / "moved");
  dir.write("a/f.txt", "another");
  EXPECT_EQ(openedOrError(real / "a/f.txt", judged), EXDEV);
  EXPECT_EQ(openedOrError(real / "a", judged, O_RDONLY | O_DIRECTORY), EXDEV);
  EXPECT_EQ(openedOrError(real / "a/made.txt", judged, O_WRONLY | O_CREAT), EXDEV);
  EXPECT_FALSE(fs::exists(real / "a/made.txt"));
  // Another path is opened as it is, and so is every path for a call that judges nothing.
  EXPECT_EQ(openedOrError(real / "moved/f.txt", judged), 0);
  EXPECT_EQ(openedOrError(real / "a/f.txt", JudgedPlaces()), 0);

  // Once the call has answered, its pins admit nothing.
  judged.release();
  EXPECT_FALSE(judged.judged((real / "a").string()));
  EXPECT_EQ(openedOrError(real / "moved/f.txt", judged), EXDEV);
}

// Two calls judge one path text as two objects, one after the other: each reaches what it judged,
// and neither's pins change what the other reaches.
TEST(JudgedPlacesTest, OneCallsPinsChangeNoOtherCalls) {
  testing::TempDir dir;
  dir.write("w/first.txt", "first");
  const fs::path real = fs::canonical(dir.path());
  const JudgedPlaces first = JudgedPlaces::judging();
  pin(first, real / "w");
  fs::rename(real / "w", real / "w-old");
  dir.write("w/second.txt", "second");
  const JudgedPlaces second = JudgedPlaces::judging();
  pin(second, real / "w");
  pin(second, real);
  EXPECT_EQ(openedOrError(real / "w", second, O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(openedOrError(real / "w/second.txt", second), 0);
  EXPECT_EQ(openedOrError(real / "w", first, O_RDONLY | O_DIRECTORY), EXDEV);
  EXPECT_EQ(openedOrError(real / "w", JudgedPlaces(), O_RDONLY | O_DIRECTORY), 0);
}

// Below a folder an act reached, a name is opened on that folder's mount, never above it and
// never through a link; a mount point only when the act pins what is mounted there. Shown on
// the mounts every system has: /proc below /.
TEST(JudgedPlacesTest, ANameBelowAReachedFolderStaysOnItsMountUnlessTheMountIsPinned) {
  OwnedFD root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedFD proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.isValid() && proc.isValid());
  if (DescriptorFacts::mountID(root.get()) == DescriptorFacts::mountID(proc.get())) GTEST_SKIP() << "/proc is no mount";
  testing::TempDir dir;
  dir.write("a/f.txt", "x");
  fs::create_symlink("f.txt", dir / "a/lf");
  OwnedFD folder(::open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int refusal : {0, ENOSYS}) {
    SCOPED_TRACE(refusal);
    testing::Openat2Refused refused(refusal);
    const JudgedPlaces judged = JudgedPlaces::judging();
    EXPECT_EQ(openedBelowOrError(folder.get(), "f.txt", judged, O_RDONLY), 0);
    EXPECT_EQ(openedBelowOrError(folder.get(), ".", judged), 0);
    EXPECT_EQ(openedBelowOrError(folder.get(), "..", judged), EXDEV);
    EXPECT_EQ(openedBelowOrError(folder.get(), "lf", judged, O_RDONLY), ELOOP);
    EXPECT_EQ(openedBelowOrError(root.get(), "proc", judged), EXDEV);
    EXPECT_EQ(openedBelowOrError(root.get(), "proc/self", judged), EXDEV);
    // The same mount point, judged and pinned by the act: it is entered, and only it.
    judged.pin("/proc", proc.get());
    EXPECT_EQ(openedBelowOrError(root.get(), "proc", judged, O_RDONLY | O_DIRECTORY), 0);
    EXPECT_EQ(openedBelowOrError(root.get(), "proc/self", judged), EXDEV);
    // Another call's pins open nothing for this one.
    EXPECT_EQ(openedBelowOrError(root.get(), "proc", JudgedPlaces::judging()), EXDEV);
  }
}

// A folder reached below one pinned with its contents stands where it was pinned only while the pinned
// folder and every folder above it do: moved elsewhere it does not, moved back it does again.
TEST(JudgedPlacesTest, AFolderStandsWherePinnedOnlyWhileThePinnedFolderDoes) {
  testing::TempDir dir;
  dir.mkdir("a/b/c/d");
  dir.mkdir("elsewhere");
  const JudgedPlaces judged = JudgedPlaces::judging();
  pin(judged, dir / "a/b", JudgedPlaces::Extent::withContents);
  OwnedFD below(::open((dir / "a/b/c/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedFD outside(::open((dir / "elsewhere").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(below.isValid() && outside.isValid());
  EXPECT_TRUE(judged.standsWherePinned(below.get()));
  EXPECT_FALSE(judged.standsWherePinned(outside.get()));
  for (const char* moved : {"a/b", "a"}) {
    SCOPED_TRACE(moved);
    fs::rename(dir / moved, dir / "elsewhere/moved");
    EXPECT_FALSE(judged.standsWherePinned(below.get()));
    fs::rename(dir / "elsewhere/moved", dir / moved);
    EXPECT_TRUE(judged.standsWherePinned(below.get()));
  }
  EXPECT_TRUE(JudgedPlaces().standsWherePinned(outside.get()));
}

// A folder pinned only itself answers for itself, not for what lies below it, where a hidden folder
// may lie: a folder moved from below one pinned with its contents to below one pinned only itself
// (the destination's folder of a copy, say) no longer stands where pinned; the folder pinned only
// itself stands only where it is.
TEST(JudgedPlacesTest, BelowAFolderPinnedOnlyItselfNothingStandsWherePinned) {
  testing::TempDir dir;
  dir.mkdir("L/x/sub");
  dir.mkdir("H");
  const fs::path real = fs::canonical(dir.path());
  const JudgedPlaces judged = JudgedPlaces::judging();
  pin(judged, real);
  pin(judged, real / "L");
  pin(judged, real / "L/x", JudgedPlaces::Extent::withContents);
  OwnedFD x(::open((real / "L/x").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedFD sub(::open((real / "L/x/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedFD hidden(::open((real / "H").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(x.isValid() && sub.isValid() && hidden.isValid());
  EXPECT_TRUE(judged.standsWherePinned(x.get()));
  EXPECT_TRUE(judged.standsWherePinned(sub.get()));
  EXPECT_FALSE(judged.standsWherePinned(hidden.get()));
  fs::rename(real / "L/x", real / "H/x");
  EXPECT_FALSE(judged.standsWherePinned(x.get()));
  EXPECT_FALSE(judged.standsWherePinned(sub.get()));
  fs::rename(real / "H/x/sub", real / "L/sub");
  EXPECT_FALSE(judged.standsWherePinned(sub.get()));
  fs::rename(real / "H/x", real / "L/x");
  EXPECT_TRUE(judged.standsWherePinned(x.get()));
}

}  // namespace
}  // namespace sorvex
