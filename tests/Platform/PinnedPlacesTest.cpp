#include "SorvexCore/Platform/PinnedPlaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/StatxSupport.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

int openedOrError(const fs::path& path, int flags = O_RDONLY) {
  OwnedFD fd(DescriptorFacts::openWithoutLinks(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600));
  return fd.isValid() ? 0 : errno;
}

// A path judged for an act leads to the object judged, or the act fails: a folder put in the
// judged one's place is not opened by its text, nor is a new name made in it.
TEST(PinnedPlacesTest, AJudgedPathReachesTheObjectJudgedOrNothing) {
  testing::TempDir dir;
  dir.write("a/f.txt", "judged");
  const fs::path real = fs::canonical(dir.path());
  OwnedFD folder(::open((real / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedFD file(::open((real / "a/f.txt").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(folder.isValid() && file.isValid());
  {
    auto folderPin = PinnedPlaces::pin((real / "a").string(), folder.get());
    auto filePin = PinnedPlaces::pin((real / "a/f.txt").string(), file.get());
    EXPECT_TRUE(PinnedPlaces::isPinned((real / "a").string()));
    EXPECT_EQ(openedOrError(real / "a/f.txt"), 0);
    EXPECT_EQ(openedOrError(real / "a", O_RDONLY | O_DIRECTORY), 0);
    EXPECT_EQ(openedOrError(real / "a/new.txt", O_WRONLY | O_CREAT), 0);

    fs::rename(real / "a", real / "moved");
    dir.write("a/f.txt", "another");
    EXPECT_EQ(openedOrError(real / "a/f.txt"), EXDEV);
    EXPECT_EQ(openedOrError(real / "a", O_RDONLY | O_DIRECTORY), EXDEV);
    EXPECT_EQ(openedOrError(real / "a/made.txt", O_WRONLY | O_CREAT), EXDEV);
    EXPECT_FALSE(fs::exists(real / "a/made.txt"));
    // Another path is opened as it is.
    EXPECT_EQ(openedOrError(real / "moved/f.txt"), 0);
  }
  // The pins go with their holds.
  EXPECT_FALSE(PinnedPlaces::isPinned((real / "a").string()));
  EXPECT_EQ(openedOrError(real / "a/f.txt"), 0);
}

}  // namespace
}  // namespace sorvex
