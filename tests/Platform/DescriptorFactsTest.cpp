#include "SorvexCore/Platform/DescriptorFacts.h"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/FolderAccess.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DescriptorFactsTest, AnOpenedFolderTellsWhereItReallyIs) {
  TempDir dir;
  dir.mkdir("sub/inner");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  auto opened = OpenFolder::open(dir / "link/inner");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->realPath(), fs::canonical(dir / "sub/inner").string());
  EXPECT_EQ(opened->identity(), OpenFolder::identityOfPath(dir / "sub/inner"));

  // The link now leads elsewhere and the folder has moved: the descriptor still tells the truth.
  fs::remove(dir / "link");
  fs::rename(dir / "sub", dir / "moved");
  fs::create_directory_symlink(dir / "moved", dir / "link");
  EXPECT_EQ(opened->realPath(), fs::canonical(dir / "moved/inner").string());
}

TEST(DescriptorFactsTest, AFolderTellsItsParentAndItsMount) {
  TempDir dir;
  dir.mkdir("a/b");
  auto folder = OpenFolder::open(dir / "a/b");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parentIdentity(), OpenFolder::identityOfPath(dir / "a"));
  EXPECT_EQ(folder->realPath(), fs::canonical(dir / "a/b").string());
  auto root = OpenFolder::open("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parentIdentity(), root->identity());
  ASSERT_TRUE(folder->mountID());
  EXPECT_EQ(folder->fileSystemPlace()->device, OpenFolder::identityOfPath(dir / "a/b")->device);
}

// Every walk holds the same open folders, reached again by their descriptors or through a file
// manager: both refuse a link or a file where a folder was, name a folder climbed back to as it was
// first opened, and tell the folder by what the kernel says of it.
TEST(DescriptorFactsTest, AWalksFoldersAreReachedAlikeByDescriptorsAndThroughAManager) {
  TempDir dir;
  dir.mkdir("a/b");
  dir.write("a/file", "x");
  fs::create_directory_symlink(dir / "a/b", dir / "a/link");
  for (FileManager* files : {static_cast<FileManager*>(nullptr), &SystemFileManager::shared()}) {
    SCOPED_TRACE(files ? "through a manager" : "by descriptors");
    const FolderAccess access{files};
    auto root = SystemFileManager::shared().openFolder(dir / "a");
    ASSERT_TRUE(root);
    auto child = access.open(*root, "b", false);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->path(), dir / "a/b");
    EXPECT_EQ(access.identity(*child), OpenFolder::identityOfPath(dir / "a/b"));
    for (const char* name : {"link", "file", "absent"}) {
      auto refused = access.open(*root, name, false);
      ASSERT_FALSE(refused) << name;
      EXPECT_TRUE(refused.error() == ELOOP || refused.error() == ENOTDIR || refused.error() == ENOENT) << name;
    }
    auto above = access.openParent(*child);
    ASSERT_TRUE(above);
    EXPECT_EQ(above->path(), dir / "a");
    EXPECT_EQ(access.identity(*above), OpenFolder::identityOfPath(dir / "a"));

    // Copies share the descriptor, which lives as long as any of them.
    std::optional<OpenFolder> first = *child;
    const OpenFolder copy = *first;
    first.reset();
    child = std::unexpected(0);
    EXPECT_EQ(copy.identity(), OpenFolder::identityOfPath(dir / "a/b"));
  }
  // Opened by a walk that keeps its own paths, a folder and its children carry none.
  auto pathless = OpenFolder::open(dir / "a");
  ASSERT_TRUE(pathless);
  auto child = pathless->openChild("b", false);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->path().empty());
  EXPECT_TRUE(pathless->openChild("link", true));
}

}  // namespace
}  // namespace sorvex
