/*
 * Checks a temporary file that has no name in its folder: writing and reading at chosen offsets,
 * giving back room in the middle, and cutting it short.
 */
#include "SorvexCore/Platform/AnonymousFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/UserFolders.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Shrinks the result to the count actually read, so a read that meets the end comes back shorter;
// a failed one is reported and gives an empty string.
std::string readBack(const AnonymousFile& file, std::size_t length, std::uint64_t offset) {
  std::string bytes(length, '?');
  auto got = file.read(bytes, offset);
  EXPECT_TRUE(got) << (got ? "" : got.error().message);
  bytes.resize(got ? *got : 0);
  return bytes;
}

TEST(AnonymousFileTest, KeepsBytesWhereTheyWereWrittenUnderNoName) {
  testing::TempDir dir;
  // Set before the file is created, so the folder looked into below is a fresh one that nothing
  // else uses.
  testing::ScopedEnv temporary("TMPDIR", dir.path().native());
  auto file = AnonymousFile::create();
  ASSERT_TRUE(file) << file.error().message;
  // The per-user folder it lives in names nothing.
  auto folder = perUserTemporaryDirectory();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_empty(*folder));

  // 3 MiB, well past the end of the 1 MiB block at 4096, so the released range touches neither
  // "hello" nor "world".
  constexpr std::uint64_t far = 3u << 20;
  ASSERT_TRUE(file->write("hello", 0));
  ASSERT_TRUE(file->write(std::string(1u << 20, 'x'), 4096));
  ASSERT_TRUE(file->write("world", far));
  EXPECT_EQ(readBack(*file, 5, 0), "hello");
  EXPECT_EQ(readBack(*file, 5, far), "world");
  // A read stops only at the end.
  EXPECT_EQ(readBack(*file, 100, far + 2), "rld");
  EXPECT_EQ(readBack(*file, 10, far + 100), "");

  // Room given back reads as zeros; the rest stays.
  file->release(4096, 1u << 20);
  EXPECT_EQ(readBack(*file, 1u << 20, 4096), std::string(1u << 20, '\0'));
  EXPECT_EQ(readBack(*file, 5, far), "world");

  ASSERT_TRUE(file->truncate(3));
  EXPECT_EQ(readBack(*file, 10, 0), "hel");
}

}  // namespace
}  // namespace sorvex
