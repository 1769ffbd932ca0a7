/*
 * Runs metadata calls on real files in temporary folders and compares what they return with what
 * the system itself reports. The path tests cover a link as the last component and NUL bytes
 * inside a path or attribute name, where success on the wrong file would be the failure. The date
 * tests send seconds and nanoseconds through a file's modification time, then check the
 * conversions at the edges of their range.
 */
#include "SorvexCore/Platform/FileMetadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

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

  // 0777 differs from the target's 0600, so a change that went through the link would show in the
  // stat below.
  auto chmodded = setPermissions(dir / "link", 0777);
  ASSERT_FALSE(chmodded.has_value());
  EXPECT_EQ(chmodded.error(), EOPNOTSUPP);
  EXPECT_EQ(errorOf(setImmutable(dir / "link", true)), EOPNOTSUPP);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The 07777 mask drops the file type but keeps the set-user-ID bit, so 04755 must come back
  // whole.
  ASSERT_TRUE(setPermissions(target, 04755).has_value());
  EXPECT_EQ(fileStatus(target)->mode & 07777, 04755u);
}

TEST(FileMetadataTest, PathsWithNulBytesAreRefused) {
  TempDir dir;
  fs::path file = dir.write("file", "x");
  // The explicit length keeps the NUL in the string. As a C string this path ends at the NUL and
  // names the existing file, so an unchecked call could succeed on it.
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

namespace sorvex {
namespace {

// Every time statx gives is a date: the ends of ext4 (1901, 2446), beyond 2262 where 64-bit
// nanoseconds end, and just before 1970.
TEST(DateTest, FileTimesReadAndWriteWithoutWrapping) {
  TempDir dir;
  fs::path file = dir.write("f", "");
  // Nanoseconds count forward from the seconds, even before 1970: {-1, 500'000'000} is -1 + 0.5,
  // or -0.5 seconds.
  const DateParts cases[] = {{-2'147'483'648, 0}, {-1, 500'000'000}, {9'214'646'400, 0},
                             {10'413'792'000, 999'999'999}, {15'000'000'000, 999'999'999}, {15'032'385'535, 0}};
  for (const DateParts& parts : cases) {
    SCOPED_TRACE(parts.seconds);
    ASSERT_TRUE(setModificationDate(file, dateFromParts(parts.seconds, parts.nanoseconds)).has_value());
    struct stat st;
    // Reading the time straight from the system checks the write by itself; otherwise opposite
    // errors in writing and reading could cancel out.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, parts.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, parts.nanoseconds);
    auto status = fileStatus(file);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(dateParts(*status->modified), parts);
  }
  EXPECT_EQ(errorOf(setModificationDate(file, kLatestDate + std::chrono::nanoseconds(1))), EOVERFLOW);
  EXPECT_EQ(errorOf(setModificationDate(file, kEarliestDate - std::chrono::nanoseconds(1))), EOVERFLOW);
}

TEST(DateTest, ConversionsRefuseWhatADateCannotHold) {
  EXPECT_EQ(dateParts(dateFromParts(-1, 500'000'000)), (DateParts{-1, 500'000'000}));
  EXPECT_EQ(secondsSince1970(dateFromParts(-1, 500'000'000)), -0.5);
  EXPECT_EQ(secondsSinceReferenceDate(dateFromParts(978'307'200, 250'000'000)), 0.25);
  EXPECT_EQ(checkedDateFromSecondsSince1970(-0.5), dateFromParts(-1, 500'000'000));
  // Both operands are whole numbers well below 2^53, so the double subtraction is exact and
  // equality can be expected.
  EXPECT_EQ(checkedDateFromReferenceSeconds(15'032'385'535.0 - 978'307'200.0), dateFromParts(15'032'385'535, 0));
  EXPECT_EQ(checkedDateFromSecondsSince1970(-9223372036854775808.0), kEarliestDate);
  // -2^63 is accepted above, but +2^63 is one past the largest signed 64-bit second. NaN compares
  // false with every bound.
  for (double bad : {1e30, -1e30, 9223372036854775808.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(checkedDateFromSecondsSince1970(bad), std::nullopt) << bad;
    EXPECT_EQ(checkedDateFromReferenceSeconds(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(dateParts(kLatestDate + std::chrono::nanoseconds(1)), std::nullopt);
  // Unlike the checked conversions, this one clamps to the latest date.
  EXPECT_EQ(dateFromSecondsSince1970(1e30), kLatestDate);
  EXPECT_NE(hashDate(dateFromParts(0, 1)), hashDate(dateFromParts(0, 2)));
}

}  // namespace
}  // namespace sorvex
