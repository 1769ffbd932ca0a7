#include "SorvexCore/Platform/LockedFile.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

TEST(LockedFileTest, ItsCreatorOverwritesBytesInPlaceAndOthersCannot) {
  testing::TempDir dir;
  auto file = LockedFile::create(dir.path(), "record", "phase 1\nrest");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->overwrite(6, "2"));
  EXPECT_EQ(file->read(), "phase 2\nrest");
  EXPECT_EQ(testing::readFile(dir / "record"), "phase 2\nrest");
  // Still locked by its creator: no one else gets in.
  EXPECT_EQ(LockedFile::tryOpen(dir / "record").error().code, EWOULDBLOCK);

  *file = std::move(*LockedFile::create(dir.path(), "other", "x"));
  auto reader = LockedFile::tryOpen(dir / "record");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->overwrite(0, "X").error().code, EBADF);
  EXPECT_EQ(reader->read(), "phase 2\nrest");
}

}  // namespace
}  // namespace sorvex
