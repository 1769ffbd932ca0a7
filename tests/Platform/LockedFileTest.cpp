#include "SorvexCore/Platform/LockedFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// A journal found in its folder is opened only when it is a regular file: a FIFO there never
// stalls the opener, a device is never opened, a link is never followed.
TEST(LockedFileTest, OpensOnlyRegularFiles) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device");
  EXPECT_EQ(LockedFile::tryOpen(dir / "fifo").error().code, EINVAL);
  EXPECT_EQ(LockedFile::tryOpen("/dev/zero").error().code, EINVAL);
  EXPECT_EQ(LockedFile::tryOpen(dir / "device").error().code, ELOOP);
  EXPECT_EQ(LockedFile::tryOpen(dir / "missing").error().code, ENOENT);

  auto made = LockedFile::create(dir.path(), "journal", "text");
  ASSERT_TRUE(made);
  EXPECT_EQ(LockedFile::tryOpen(dir / "journal").error().code, EWOULDBLOCK);
  made = std::unexpected(SystemError::fromErrno(0));  // lets the lock go
  auto opened = LockedFile::tryOpen(dir / "journal");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->read().value_or(""), "text");
}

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

// A rename keeps the lock with the file, replaces nothing, and never carries off a file that took
// the old name meanwhile.
TEST(LockedFileTest, ARenameKeepsTheLockAndReplacesNothing) {
  testing::TempDir dir;
  auto file = LockedFile::create(dir.path(), "first", "text");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->holdsLock());
  ASSERT_TRUE(file->rename("second"));
  EXPECT_EQ(file->path(), dir / "second");
  EXPECT_FALSE(fs::exists(dir / "first"));
  EXPECT_EQ(LockedFile::tryOpen(dir / "second").error().code, EWOULDBLOCK);

  dir.write("taken", "someone's");
  EXPECT_EQ(file->rename("taken").error().code, EEXIST);
  EXPECT_EQ(file->rename("a/b").error().code, EINVAL);
  EXPECT_EQ(testing::readFile(dir / "taken"), "someone's");

  fs::rename(dir / "second", dir / "moved");
  dir.write("second", "a new file under the old name");
  EXPECT_EQ(file->rename("third").error().code, ESTALE);
  EXPECT_EQ(testing::readFile(dir / "second"), "a new file under the old name");
  EXPECT_FALSE(fs::exists(dir / "third"));
}

}  // namespace
}  // namespace sorvex
