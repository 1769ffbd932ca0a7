#include "SorvexCore/Platform/FileMetadata.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "Support/ErrorOf.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::TempDir;

TEST(FileMetadataTest, SymlinksAreNeverFollowed) {
  TempDir dir;
  fs::path target = dir.write("target", "x");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, dir / "link");
  auto status = fileStatus(dir / "link");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->isSymlink());

  auto chmodded = setPermissions(dir / "link", 0777);
  ASSERT_FALSE(chmodded.has_value());
  EXPECT_EQ(chmodded.error(), EOPNOTSUPP);
  EXPECT_EQ(errorOf(setImmutable(dir / "link", true)), EOPNOTSUPP);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(setPermissions(target, 04755).has_value());
  EXPECT_EQ(fileStatus(target)->mode & 07777, 04755u);
}

TEST(FileMetadataTest, PathsWithNulBytesAreRefused) {
  TempDir dir;
  fs::path file = dir.write("file", "x");
  fs::path tricky(file.native() + std::string("\0/other", 7));
  EXPECT_EQ(errorOf(fileStatus(tricky)), EINVAL);
  EXPECT_EQ(errorOf(setPermissions(tricky, 0600)), EINVAL);
  EXPECT_EQ(errorOf(setModificationDate(tricky, Date{})), EINVAL);
  EXPECT_EQ(errorOf(userAttributeNames(tricky)), EINVAL);
  EXPECT_EQ(errorOf(setUserAttribute(file, std::string("a\0b", 3), "v")), EINVAL);
  SystemDirectoryReader reader;
  EXPECT_EQ(errorOf(reader.open(fs::path(dir.path().native() + std::string("\0x", 2)))), EINVAL);
}

}  // namespace
}  // namespace sorvex
