/*
 * Runs a folder reader against real trees in a temporary directory. A reader is opened on a path
 * or as a subfolder of another open reader, and names are then looked up in the folder it holds.
 * The tests follow that hold through listing, links, a borrowed descriptor, and lanes that must
 * keep up when the reader moves on or the folder is renamed or removed. Failures are compared as
 * errno values.
 */
#include "SorvexCore/Platform/DirectoryReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "Support/ErrorOf.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::TempDir;

TEST(DirectoryReaderTest, ReadsEntriesAndTheirStatus) {
  TempDir dir;
  dir.write("a", "12345");
  dir.mkdir("sub");
  fs::create_symlink(dir / "sub", dir / "to-sub");
  SystemDirectoryReader reader;
  ASSERT_TRUE(reader.open(dir.path()).has_value());
  std::vector<std::byte> buffer(65536);
  RawDirectoryEntries entries;
  std::vector<std::string> names;
  // A read that returns 0 marks the end of the folder. Names are copied into strings because the
  // next round clears the entries and hands the same buffer to the reader again.
  for (;;) {
    entries.clear();
    auto read = reader.read(std::span(buffer), entries);
    ASSERT_TRUE(read.has_value());
    if (*read == 0) break;
    for (const auto& entry : entries) names.emplace_back(entry.view());
  }
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "sub", "to-sub"}));
  EXPECT_EQ(reader.status("a")->size, 5);
  // Status describes the link itself, while the next check resolves it to "sub".
  EXPECT_TRUE(reader.status("to-sub")->isSymlink());
  EXPECT_TRUE(reader.isDirectoryFollowingLinks("to-sub"));
  EXPECT_FALSE(reader.isDirectoryFollowingLinks("a"));

  // The loop above has already read to the end, yet contents still finds everything: the five
  // names less "." and ".." leave 3.
  auto contents = reader.contents();
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->size(), 3u);

  SystemDirectoryReader closed;
  EXPECT_EQ(errorOf(closed.open(dir / "a")), ENOTDIR);
}

// A walk opens each subfolder relative to its parent and never through a link.
TEST(SystemDirectoryReader, OpenSubfolderRefusesLinks) {
  testing::TempDir dir;
  dir.write("parent/child/file", "x");
  fs::create_directory_symlink(dir / "parent/child", dir / "parent/link");
  SystemDirectoryReader parent;
  ASSERT_TRUE(parent.open(dir / "parent"));
  SystemDirectoryReader child;
  ASSERT_TRUE(child.openSubfolder(parent, "child"));
  auto status = child.status("file");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 1);
  // The link leads to a real directory, so ENOTDIR shows that it was not followed.
  EXPECT_EQ(errorOf(child.openSubfolder(parent, "link")), ENOTDIR);
  EXPECT_EQ(errorOf(child.openSubfolder(parent, "absent")), ENOENT);
  SystemDirectoryReader closed;
  EXPECT_EQ(errorOf(child.openSubfolder(closed, "child")), EBADF);
}

// A reader of its caller's descriptor that then opens a subfolder owns only what it opened.
TEST(SystemDirectoryReader, OpeningASubfolderLeavesABorrowedDescriptorOpen) {
  testing::TempDir dir;
  dir.write("parent/child/file", "x");
  const int borrowed = ::open((dir / "parent").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(borrowed, 0);
  SystemDirectoryReader parent;
  ASSERT_TRUE(parent.open(dir / "parent"));
  {
    SystemDirectoryReader reader(borrowed);
    ASSERT_TRUE(reader.openSubfolder(parent, "child"));
    EXPECT_TRUE(reader.status("file"));
  }
  // The inner reader is destroyed by now. F_GETFD would give -1 on a closed descriptor; FD_CLOEXEC
  // is the flag set when it was opened.
  EXPECT_EQ(::fcntl(borrowed, F_GETFD), FD_CLOEXEC) << "the borrowed descriptor was closed";
  ::close(borrowed);
}

// A lane reads the folder the reader holds: the same one after it was renamed, the next one after
// the reader opened another (by path or as a subfolder), and the folder's own answer once it is
// gone, as the reading thread's descriptor does.
TEST(SystemDirectoryReader, LanesReadTheFolderTheReaderHolds) {
  testing::TempDir dir;
  dir.write("first/only-in-first", "12");
  dir.write("second/only-in-second", "123");
  dir.write("second/third/only-in-third", "1234");
  SystemDirectoryReader reader;
  ASSERT_TRUE(reader.open(dir / "first"));
  // Runs one past the last lane, so a number equal to laneCount must be answered too.
  for (unsigned lane = 0; lane < SystemDirectoryReader::laneCount + 1; ++lane) {
    SCOPED_TRACE(lane);
    ASSERT_TRUE(reader.laneStatus("only-in-first", lane));
    EXPECT_EQ(reader.laneStatus("only-in-first", lane)->size, 2);
  }
  fs::rename(dir / "first", dir / "renamed");
  // A new folder takes the old path with a 6-byte file. A size of 2 proves the lane still reads
  // the renamed folder; 6 would mean the path was resolved again.
  dir.write("first/only-in-first", "123456");
  EXPECT_EQ(reader.laneStatus("only-in-first", 2)->size, 2);

  ASSERT_TRUE(reader.open(dir / "second"));
  // Every lane has already served the first folder, so one that kept it would still find the old
  // name.
  for (unsigned lane = 0; lane < SystemDirectoryReader::laneCount; ++lane) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(errorOf(reader.laneStatus("only-in-first", lane)), ENOENT);
    ASSERT_TRUE(reader.laneStatus("only-in-second", lane));
    EXPECT_EQ(reader.laneStatus("only-in-second", lane)->size, 3);
  }
  SystemDirectoryReader parent;
  ASSERT_TRUE(parent.open(dir / "second"));
  ASSERT_TRUE(reader.openSubfolder(parent, "third"));
  EXPECT_EQ(errorOf(reader.laneStatus("only-in-second", 1)), ENOENT);
  EXPECT_EQ(reader.laneStatus("only-in-third", 1)->size, 4);

  fs::remove_all(dir / "renamed");
  ASSERT_TRUE(reader.open(dir / "first"));
  // No lane has been asked since the reader opened this folder, so each first meets it when it is
  // already gone.
  fs::remove_all(dir / "first");
  for (unsigned lane = 0; lane < SystemDirectoryReader::laneCount; ++lane) {
    EXPECT_EQ(errorOf(reader.laneStatus("only-in-first", lane)), ENOENT) << lane;
  }
}

}  // namespace
}  // namespace sorvex
