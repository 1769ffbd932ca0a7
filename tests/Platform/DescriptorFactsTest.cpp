#include "SorvexCore/Platform/DescriptorFacts.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/DirectoryHandle.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DescriptorFactsTest, AnOpenedFolderTellsWhereItReallyIs) {
  TempDir dir;
  dir.mkdir("sub/inner");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  auto opened = DirectoryHandle::open(dir / "link/inner");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->realPath(), fs::canonical(dir / "sub/inner").string());
  EXPECT_EQ(opened->identity(), DirectoryHandle::identityOfPath(dir / "sub/inner"));

  // The link now leads elsewhere and the folder has moved: the descriptor still tells the truth.
  fs::remove(dir / "link");
  fs::rename(dir / "sub", dir / "moved");
  fs::create_directory_symlink(dir / "moved", dir / "link");
  EXPECT_EQ(opened->realPath(), fs::canonical(dir / "moved/inner").string());
}

TEST(DescriptorFactsTest, AFolderTellsItsParentAndItsMount) {
  TempDir dir;
  dir.mkdir("a/b");
  auto folder = DirectoryHandle::open(dir / "a/b");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parentIdentity(), DirectoryHandle::identityOfPath(dir / "a"));
  EXPECT_EQ(folder->realPath(), fs::canonical(dir / "a/b").string());
  auto root = DirectoryHandle::open("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parentIdentity(), root->identity());
  ASSERT_TRUE(folder->mountID());
  EXPECT_EQ(folder->fileSystemPlace()->device, DirectoryHandle::identityOfPath(dir / "a/b")->device);
}

}  // namespace
}  // namespace sorvex
