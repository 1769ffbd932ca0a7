#include "SorvexCore/Platform/DescriptorFacts.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/DirectoryHandle.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DescriptorFactsTest, AnOpenedFileTellsWhereItReallyIs) {
  TempDir dir;
  const fs::path file = dir.write("sub/f.txt", "x");
  fs::create_symlink(file, dir / "link");
  auto opened = RegularFile::openRefusingMagicLinks(dir / "link");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->realPath(), fs::canonical(file).string());
  EXPECT_EQ(opened->identity(), DirectoryHandle::identityOfPath(file));

  // The link now leads elsewhere and the file is gone: the descriptor still tells the truth.
  fs::remove(dir / "link");
  fs::create_symlink(dir / "sub", dir / "link");
  fs::remove(file);
  EXPECT_EQ(opened->realPath(), (fs::canonical(dir / "sub") / "f.txt").string());
}

TEST(DescriptorFactsTest, DescriptorLinksOfProcAreRefused) {
  auto refused = RegularFile::openRefusingMagicLinks("/proc/self/exe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_FALSE(DirectoryHandle::openRefusingMagicLinks("/proc/self/cwd"));
  EXPECT_TRUE(DirectoryHandle::open("/proc/self/cwd"));
}

TEST(DescriptorFactsTest, TheFoldersAboveUpToTheRoot) {
  TempDir dir;
  dir.mkdir("a/b");
  auto chain = DirectoryHandle::identitiesUpToRoot(dir / "a/b");
  ASSERT_TRUE(chain);
  ASSERT_GE(chain->size(), 3u);
  EXPECT_EQ((*chain)[0], DirectoryHandle::identityOfPath(dir / "a/b"));
  EXPECT_EQ((*chain)[1], DirectoryHandle::identityOfPath(dir / "a"));
  EXPECT_EQ(chain->back(), DirectoryHandle::identityOfPath("/"));

  auto folder = DirectoryHandle::openRefusingMagicLinks(dir / "a/b");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->identitiesUpToRoot(), chain);
  EXPECT_EQ(folder->parentIdentity(), DirectoryHandle::identityOfPath(dir / "a"));
  EXPECT_EQ(folder->realPath(), fs::canonical(dir / "a/b").string());
  EXPECT_FALSE(DirectoryHandle::identitiesUpToRoot(dir / "missing"));
}

}  // namespace
}  // namespace sorvex
