/*
 * Moves, copies and trashes items between the temporary folder and a second mounted file system,
 * where a plain rename is refused and a move has to copy and then delete. A test builds its tree
 * under `dir`, passes a request to `run`, then compares the operation's state and errors with what
 * lies on disk on both sides. The folder on the second mount is made before a test and removed
 * after it; without one the test is skipped. Tests that change the mount's Trash folders, use up
 * its space or make bind mounts need `isPrivate`. The last tests trash items within the temporary
 * folder alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "OperationTestSupport.h"
#include "SecondFileSystem.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "Support/SeparateRun.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;
using testing::SecondFileSystem;
using testing::findSecondFileSystem;
using SecondKind = OperationState::Kind;

class SecondFileSystemTest : public testing::OperationTest {
 protected:
  void SetUp() override {
    second = findSecondFileSystem(dir.path());
    // A skip here keeps the test body from running, but GoogleTest still calls TearDown, which is
    // why that checks for an empty root.
    if (second.root.empty()) GTEST_SKIP() << second.reason;
  }
  void TearDown() override {
    if (!second.root.empty()) fs::remove_all(second.root);
  }
  SecondFileSystem second;
};

// The two sides are different devices, so rename fails with EXDEV and everything checked here
// comes from the copy: contents, link text, mode and modification time.
TEST_F(SecondFileSystemTest, MoveAcrossCopiesThenRemoves) {
  auto a = dir.write("src/f/a", "a");
  dir.write("src/f/deep/b", "b");
  fs::create_symlink("a", dir / "src/f/link");
  ::chmod(a.c_str(), 0604);
  // Three hours back, so that the time a fresh copy gets by itself cannot pass for a preserved
  // one.
  auto when = fs::last_write_time(a) - std::chrono::hours(3);
  fs::last_write_time(a, when);
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, second.root, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_FALSE(fs::exists(dir / "src/f"));
  EXPECT_EQ(readFile(second.root / "f/a"), "a");
  EXPECT_EQ(readFile(second.root / "f/deep/b"), "b");
  EXPECT_EQ(fs::read_symlink(second.root / "f/link"), "a");
  EXPECT_EQ(fs::status(second.root / "f/a").permissions(), fs::perms(0604));
  EXPECT_EQ(fs::last_write_time(second.root / "f/a"), when);
}

// An immutable file can be read but not unlinked: the copy succeeds, the removal fails with EPERM,
// and the data ends up on both sides. The operation still counts as finished, with the failure in
// its errors.
TEST_F(SecondFileSystemTest, AnUndeletableSourceOfAMoveAcrossIsRecorded) {
  auto a = dir.write("src/a", "a");
  if (!setImmutable(a, true)) GTEST_SKIP() << "the temporary folder's file system has no immutable flag";
  auto operation = run(FileOperationRequest::move({dir / "src/a"}, second.root, ConflictPolicy::ask));
  // The flag comes off before the checks, since a failed assertion would otherwise leave a file
  // behind that cannot be deleted.
  ASSERT_TRUE(setImmutable(a, false));
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(operation->errors()[0].url, a);
  EXPECT_EQ(operation->errors()[0].underlying.code, EPERM);
  EXPECT_EQ(readFile(a), "a");
  EXPECT_EQ(readFile(second.root / "a"), "a");
}

TEST_F(SecondFileSystemTest, ItemsAddedDuringAMoveAcrossStayAndAreReported) {
  dir.write("src/f/a", "a");
  // Runs on the worker just before the copy of `a` reaches the system. By then the walk is already
  // inside `f`, so the new file turns up in a folder that is being moved.
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    if (call == "copyItem" && path == dir / "src/f/a") dir.write("src/f/late", "late");
  };
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, second.root, ConflictPolicy::ask));
  files.beforeCall = nullptr;
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(operation->errors()[0].url, dir / "src/f");
  // The source folder is removed as an empty one, not with whatever it holds, so `late` makes that
  // step fail. The error therefore names the folder and not the late file.
  EXPECT_EQ(operation->errors()[0].underlying.code, ENOTEMPTY);
  EXPECT_EQ(operation->errors()[0].underlying.localizedDescription(), "Directory not empty");
  EXPECT_EQ(readFile(dir / "src/f/late"), "late");
  EXPECT_FALSE(fs::exists(dir / "src/f/a"));
  EXPECT_EQ(readFile(second.root / "f/a"), "a");
}

// A file is trashed on its own mount, in a folder named after the user at the mount's top, so that
// no data has to cross to the home Trash.
TEST_F(SecondFileSystemTest, TrashGoesToTheMountsOwnTrash) {
  if (!second.isPrivate) GTEST_SKIP() << "the Trash folders at the top of a shared mount are not ours to change";
  const std::string uid = std::to_string(::geteuid());
  auto plain = second.root / "plain name";
  std::ofstream(plain) << "1";
  auto run1 = run(FileOperationRequest::trash({plain}));
  EXPECT_EQ(run1->state(), OperationState::finished());
  fs::path own = second.top / (".Trash-" + uid);
  EXPECT_EQ(readFile(own / "files/plain name"), "1");
  std::string info = readFile(own / "info/plain name.trashinfo");
  // The recorded path is relative to the top of the mount and percent-encoded: for a root named
  // sorvex-second-abc123 the line is Path=sorvex-second-abc123/plain%20name. The newline in the
  // search makes sure that nothing follows the name.
  EXPECT_NE(info.find("Path=" + second.root.filename().string() + "/plain%20name\n"), std::string::npos) << info;

  // A real sticky .Trash at the top takes the user's own folder inside it.
  fs::create_directory(second.top / ".Trash");
  ::chmod((second.top / ".Trash").c_str(), 01777);
  auto other = second.root / "other";
  std::ofstream(other) << "2";
  EXPECT_EQ(run(FileOperationRequest::trash({other}))->state(), OperationState::finished());
  EXPECT_EQ(readFile(second.top / ".Trash" / uid / "files/other"), "2");
  // Both Trash folders lie outside `second.root`, so TearDown does not reach them. A `.Trash` left
  // here would also change where later trashing on this mount goes.
  fs::remove_all(second.top / ".Trash");
  fs::remove_all(own);
}

TEST_F(SecondFileSystemTest, ARealFullDiskLosesNothing) {
  if (!second.isPrivate) GTEST_SKIP() << "only the run's own small tmpfs may be filled";
  // 8 MiB, far more than the 2 MiB at most that the filler loop leaves available, so the copy
  // starts and then runs out of space.
  std::string data(8 << 20, 'x');
  auto source = dir.write("src/big", data);
  fs::create_directories(second.root / "dst");
  std::ofstream(second.root / "dst/big") << "old";
  {
    // Fill the file system until under 1 MiB is left.
    std::ofstream filler(second.root / "filler", std::ios::binary);
    std::string block(1 << 20, 'f');
    while (fs::space(second.root).available > (2 << 20)) filler.write(block.data(), block.size());
  }
  // The first round copies over an existing file, the second into an empty folder. A failed copy
  // must leave the old file whole in one case and no file under the final name in the other.
  for (bool existing : {true, false}) {
    if (!existing) fs::remove(second.root / "dst/big");
    auto operation = run(FileOperationRequest::copy({source}, second.root / "dst", ConflictPolicy::overwrite));
    EXPECT_EQ(operation->state(), OperationState::finished());
    ASSERT_EQ(operation->errors().size(), 1u);
    EXPECT_EQ(operation->errors()[0].underlying.code, ENOSPC);
    EXPECT_EQ(readFile(source), data);
    if (existing) {
      EXPECT_EQ(readFile(second.root / "dst/big"), "old");
    } else {
      EXPECT_FALSE(fs::exists(second.root / "dst/big"));
    }
    // Counting the entries also catches a partial copy left under some other name: one entry when
    // the old file was there, none otherwise.
    EXPECT_EQ(std::distance(fs::directory_iterator(second.root / "dst"), fs::directory_iterator()), existing ? 1 : 0);
  }
}

// The bytes this process has read so far.
std::uint64_t bytesRead() {
  // `rchar` counts the bytes returned by read calls even when they come from the page cache, so a
  // second read of a cached file still shows.
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}


// At the limit of watches, a move lets go of the watches its waiting sources hold rather than read
// every later source again to compare it with its copy: it reads its data once. Run in a user
// namespace of its own, whose limit of watches is ours to set.
TEST_F(SecondFileSystemTest, AtTheWatchLimitAMoveReadsItsDataOnce) {
  // The outer run starts this test again in a new user namespace and takes over its result; each
  // case leaves the function. Only the inner run gets past this block and lowers the limit.
  if (!testing::inSeparateRun()) {
    switch (testing::runSeparately(testing::Mounts::ownUserNamespace)) {
      case testing::SeparateRun::passed: return;
      case testing::SeparateRun::failed: FAIL() << "failed in its own user namespace";
      case testing::SeparateRun::unavailable: GTEST_SKIP() << "no user namespace here";
    }
  }
  // Eight watches against 40 files forces the limit to be reached. The flush is part of the
  // assertion because the kernel refuses a value at the write itself, which buffering would put
  // off until after the check.
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/sys/user/max_inotify_watches") << 8 << std::flush));
  constexpr int kFiles = 40;
  constexpr std::uint64_t kSize = 256 << 10;
  for (int index = 0; index < kFiles; ++index) dir.write("src/f/" + std::to_string(index), std::string(kSize, 'a' + index % 26));
  const std::uint64_t before = bytesRead();
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, second.root, ConflictPolicy::ask));
  // Taken before the checks below, whose own reads of the copies would be counted too.
  const std::uint64_t read = bytesRead() - before;
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_FALSE(fs::exists(dir / "src/f"));
  for (int index = 0; index < kFiles; ++index)
    EXPECT_EQ(readFile(second.root / "f" / std::to_string(index)), std::string(kSize, 'a' + index % 26));
  // The data is 40 times 256 KiB, or 10 MiB, and the bound is 15 MiB. One pass fits with room for
  // small reads, while reading 32 of the files a second time would make 18 MiB.
  EXPECT_LT(read, kFiles * kSize * 3 / 2) << "sources compared with their copies";
}

// `bound` shows the folder `d` under a second path, so the destination is the source file itself
// although the paths differ. Overwriting it, or deleting the source after a copy, would destroy
// the only data.
TEST_F(SecondFileSystemTest, TheSameItemThroughABindMountIsKept) {
  if (!second.isPrivate) GTEST_SKIP() << "bind mounts are made only inside the run's private mount namespace";
  auto report = dir.write("d/Report.pdf", "pdf");
  fs::create_directories(dir / "bound");
  ASSERT_EQ(::mount((dir / "d").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  for (ConflictPolicy policy : {ConflictPolicy::overwrite, ConflictPolicy::ask, ConflictPolicy::overwriteIfNewer}) {
    EXPECT_EQ(run(FileOperationRequest::copy({report}, dir / "bound", policy))->state().kind(), SecondKind::failed);
    EXPECT_EQ(run(FileOperationRequest::move({report}, dir / "bound", policy))->state().kind(), SecondKind::failed);
    EXPECT_EQ(readFile(report), "pdf");
  }
  // A rename between two mounts of one file system is refused; the move takes the copy road.
  auto other = dir.write("elsewhere/x", "x");
  auto moved = run(FileOperationRequest::move({other}, dir / "bound", ConflictPolicy::ask));
  EXPECT_EQ(moved->state(), OperationState::finished());
  // Checked through `d`, which is the same folder as `bound`.
  EXPECT_EQ(readFile(dir / "d/x"), "x");
  EXPECT_FALSE(fs::exists(other));
  // A folder in use as a mount point cannot be removed, so the mount has to go before the tree is
  // cleaned up.
  ASSERT_EQ(::umount((dir / "bound").c_str()), 0);
}

// Each folder's dates are set once its content is in place, read before the content moved out.
TEST_F(SecondFileSystemTest, MoveAcrossKeepsEveryFoldersDatesAndAttributes) {
  dir.write("src/f/a", "a");
  dir.write("src/f/sub/b", "b");
  dir.write("src/f/sub/deeper/c", "c");
  // Set after the files are written, because adding an entry to a folder changes its modification
  // time.
  const std::pair<const char*, std::int64_t> dates[] = {
      {"f/sub/deeper", 900'000'000}, {"f/sub", 1'000'000'000}, {"f", 1'100'000'000}};
  for (const auto& [folder, seconds] : dates) {
    // The first entry is the access time, the second the modification time. Its 250 nanoseconds
    // would become 0 if a copy went through microseconds.
    struct timespec times[2] = {{seconds, 0}, {seconds, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src" / folder).c_str(), times, 0), 0);
  }
  // Not every file system takes user attributes; where this one refuses, the attribute check is
  // left out and the dates are still tested.
  const bool attributes = ::setxattr((dir / "src/f/sub").c_str(), "user.note", "kept", 4, 0) == 0;
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, second.root, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_FALSE(fs::exists(dir / "src/f"));
  EXPECT_EQ(readFile(second.root / "f/sub/deeper/c"), "c");
  for (const auto& [folder, seconds] : dates) {
    SCOPED_TRACE(folder);
    struct stat moved {};
    ASSERT_EQ(::stat((second.root / folder).c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mtim.tv_sec, seconds);
    EXPECT_EQ(moved.st_mtim.tv_nsec, 250);
  }
  if (attributes) {
    char value[8] = {};
    EXPECT_EQ(::getxattr((second.root / "f/sub").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "kept");
  }
}

TEST_F(SecondFileSystemTest, MoveAcrossCarriesTheOwnerOfASetIdFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can own files as another user";
  auto program = dir.write("src/program", "#!/bin/sh\n");
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  // Changing the owner of an executable clears its set-ID bits on Linux, so the mode is set after
  // it. The copy faces the same order: mode first and owner second would arrive as 0755.
  ASSERT_EQ(::chmod(program.c_str(), 06755), 0);
  auto operation = run(FileOperationRequest::move({program}, second.root, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  struct stat moved {};
  ASSERT_EQ(::lstat((second.root / "program").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_uid, 65534u);
  EXPECT_EQ(moved.st_gid, 65534u);
  EXPECT_EQ(moved.st_mode & 07777, 06755u);
  EXPECT_FALSE(fs::exists(program));
}

TEST_F(SecondFileSystemTest, MoveAcrossKeepsHoles) {
  // Four times the test file system's size, 8 KiB of it data.
  constexpr std::int64_t kSize = std::int64_t{256} << 20;
  auto sparse = dir.path() / "sparse";
  std::string piece(4096, 'x');
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 4096), 4096);
    // The offset is 89478485, which is 1365 bytes into a 4 KiB block, so this piece spans two
    // blocks and its data does not start on a block boundary.
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), kSize / 3), 4096);
    ::close(fd);
  }
  struct stat before {};
  ASSERT_EQ(::stat(sparse.c_str(), &before), 0);
  // `st_blocks` counts units of 512 bytes. A sparse source takes a few blocks; 1 MiB or more means
  // that the holes were filled in here already.
  if (before.st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "the temporary folder keeps no holes";
  auto request = FileOperationRequest::move({sparse}, second.root, ConflictPolicy::ask);
  request.verifyCopies = true;
  auto operation = run(std::move(request));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  struct stat moved {};
  ASSERT_EQ(::stat((second.root / "sparse").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_size, kSize);
  // A copy that wrote out the zeros would need the full 256 MiB, so staying under 1 MiB shows that
  // the holes crossed over.
  EXPECT_LT(moved.st_blocks * 512, 1 << 20);
  EXPECT_FALSE(fs::exists(sparse));
  std::ifstream in(second.root / "sparse", std::ios::binary);
  std::string read(4096, '\0');
  in.seekg(kSize / 3);
  in.read(read.data(), 4096);
  EXPECT_EQ(read, piece);
  in.seekg(0);
  in.read(read.data(), 4096);
  EXPECT_EQ(read, std::string(4096, '\0'));
}

// Trash questions that need no second file system.
class TrashOperationTest : public testing::OperationTest {};

TEST_F(TrashOperationTest, TrashListReadsWhatWeWrote) {
  if (runShell("command -v trash-list").exitCode != 0) GTEST_SKIP() << "trash-list (trash-cli) is not installed";
  // A space and a percent sign have to be encoded, and 0xff is not valid UTF-8. The literal is
  // split because the `b` of `byte` would otherwise be read as part of the hex escape.
  std::vector<fs::path> items = {dir / "with space", dir / "per%cent", dir / "bad\xff" "byte"};
  for (const auto& item : items) std::ofstream(item) << "x";
  auto operation = run(FileOperationRequest::trash(items));
  EXPECT_EQ(operation->state(), OperationState::finished());
  // Both variables point into the test's own home, so the tool lists the Trash the operation wrote
  // to and not that of the user running the tests.
  auto listed = runShell("HOME='" + (dir / "home").string() + "' XDG_DATA_HOME='" +
                         (dir / "home/.local/share").string() + "' trash-list");
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // trash-list shows a byte that is not UTF-8 as U+FFFD.
  const std::string shown[] = {items[0].string(), items[1].string(), (dir / "bad\xEF\xBF\xBD" "byte").string()};
  for (const auto& path : shown) EXPECT_NE(listed.out.find(path + "\n"), std::string::npos) << path << "\n" << listed.out;
}

// The flag is on the folder, not the item: its entries cannot be renamed away or unlinked, so the
// item stays and one error is recorded.
TEST_F(TrashOperationTest, AnItemInAnImmutableFolderStays) {
  auto item = dir.write("locked/a", "a");
  if (!setImmutable(dir / "locked", true)) GTEST_SKIP() << "the temporary folder's file system has no immutable flag";
  auto operation = run(FileOperationRequest::trash({item}));
  ASSERT_TRUE(setImmutable(dir / "locked", false));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(readFile(item), "a");
}

}  // namespace
}  // namespace sorvex
