// What a copy or move keeps of an item beside its bytes: owner and set-id bits, holes, a folder's
// dates and attributes, and the names keep-both invents.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "OperationTestSupport.h"
#include "SorvexCore/Operations/FileCopier.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "Support/SeparateRun.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// Reads the item itself, not what a link points to. A failed lstat is recorded but does not stop
// the test, and the caller then goes on with a zeroed struct.
struct stat itemStatus(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Searches the whole tree below the folder, so a temporary left in a copied subfolder is found
// too. Paths are returned rather than a count, to tell which one stayed.
std::vector<std::string> leftTemporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".sorvex-")) found.push_back(entry.path().string());
  }
  return found;
}

// A file of `size` bytes holding `piece` at each offset, holes everywhere else.
void writeSparse(const fs::path& path, std::int64_t size, const std::vector<std::int64_t>& offsets,
                 const std::string& piece) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file by ftruncate writes no data, so whatever the pwrite calls below leave
  // out stays a hole where the file system can keep one.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (std::int64_t offset : offsets) {
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), offset), static_cast<ssize_t>(piece.size()));
  }
  ::close(fd);
}

// Byte for byte, without reading what is a hole on both sides: every data extent of either file
// is compared with the other file's bytes there; everything else reads as zeros in both.
bool sameContents(const fs::path& a, const fs::path& b) {
  int first = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int second = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat x {}, y {};
  // Both sizes must agree before the scan, because the loops below are bounded by the first file's
  // size alone.
  bool same = first >= 0 && second >= 0 && ::fstat(first, &x) == 0 && ::fstat(second, &y) == 0 && x.st_size == y.st_size;
  std::string left(1 << 16, '\0');
  std::string right(1 << 16, '\0');
  // Scanning one file would miss data that only the other has. For a sparse and a dense file, the
  // sparse scan reads just its few extents, while the dense scan also compares real zeros with the
  // sparse file's holes.
  for (int scanned : {first, second}) {
    for (off_t offset = 0; same && offset < x.st_size;) {
      off_t data = ::lseek(scanned, offset, SEEK_DATA);
      // SEEK_DATA fails with ENXIO once no data follows the offset, so the rest of this file is a
      // hole.
      if (data < 0) break;
      // The end of a file counts as a hole, so an extent that reaches the end still gets a bound
      // here.
      off_t hole = ::lseek(scanned, data, SEEK_HOLE);
      for (off_t at = data; same && at < hole; at += static_cast<off_t>(left.size())) {
        // An extent is read in pieces of at most 65,536 bytes: one of 70,000 bytes takes a full
        // piece and then 4,464 bytes.
        auto length = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(left.size())));
        same = ::pread(first, left.data(), length, at) == static_cast<ssize_t>(length) &&
               ::pread(second, right.data(), length, at) == static_cast<ssize_t>(length) &&
               std::memcmp(left.data(), right.data(), length) == 0;
      }
      offset = hole;
    }
  }
  if (first >= 0) ::close(first);
  if (second >= 0) ::close(second);
  return same;
}

// The letters run from 'a' to 'w' and start again, so no byte is zero and the piece cannot pass
// for a hole.
std::string piece4k() {
  std::string data(4096, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  return data;
}

void setModified(const fs::path& path, std::int64_t seconds) {
  // The first entry is the access time, set 100 seconds earlier so that the two dates cannot be
  // confused; the second is the modification time. A link is dated itself, not its target.
  struct timespec times[2] = {{seconds - 100, 0}, {seconds, 5000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t modifiedSeconds(const fs::path& path) { return itemStatus(path).st_mtim.tv_sec; }

class CopyFidelityTest : public testing::OperationTest {};

// Copies SOURCE to TARGET as user 65534: a copier that is not root, in a program of its own (a fork
// child of this threaded one must not run the copy).
int copyTheSourceAsNobody() {
  // The order matters: the groups and the group id must go while the process is still root, since
  // after setuid it may no longer change them. Status 2 tells a failed switch of user from a
  // failed copy, which gives 1.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  auto copied = SystemFileManager::shared().copyItem(testing::separateValue("SOURCE"), testing::separateValue("TARGET"),
                                                     [](std::int64_t) { return true; });
  return copied ? 0 : 1;
}

// Registration runs as a static initializer, so the work is known by its name before main begins.
// The name must match the one copyAsNobody passes to its worker.
[[maybe_unused]] const bool kCopyAsNobodyRegistered = testing::registerSeparateWork("copy-as-nobody", copyTheSourceAsNobody);

// True only when the worker started, ended by itself and returned 0; a worker killed by a signal
// counts as a failure.
bool copyAsNobody(const fs::path& source, const fs::path& target) {
  testing::SeparateWorker copier({{"SOURCE", source.string()}, {"TARGET", target.string()}}, testing::Mounts::shared,
                                 "copy-as-nobody");
  if (!copier.started()) return false;
  const int status = copier.wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root carries owner and group, as cp -a does, so the bits name the same users as before; any other
// copier makes a copy of its own, and the bits that would name anyone else go.
TEST_F(CopyFidelityTest, SetIdBitsStayOnlyWithTheOwnerTheyName) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can own files as another user";
  struct Row {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool byRoot;
    uid_t madeUID;
    gid_t madeGID;
    mode_t made;
  };
  // Each row gives the source's owner, group and mode, who copies, and what the copy must have. In
  // "own-uid-root-group", user 65534 copies a 06755 file of group 0: the copy gets group 65534, so
  // the set-group-id bit goes while the set-user-id bit still names the same user, leaving 04755.
  const Row rows[] = {
      {"theirs-setuid", 65534, 65534, 04755, true, 65534, 65534, 04755},
      {"theirs-setgid", 0, 65534, 02755, true, 0, 65534, 02755},
      {"theirs-both", 65534, 0, 06750, true, 65534, 0, 06750},
      {"roots-setuid", 0, 0, 04755, false, 65534, 65534, 0755},
      {"roots-setgid", 0, 0, 02755, false, 65534, 65534, 0755},
      {"own-uid-root-group", 65534, 0, 06755, false, 65534, 65534, 04755},
      {"own-both", 65534, 65534, 06755, false, 65534, 65534, 06755},
      {"plain", 0, 0, 0644, false, 65534, 65534, 0644},
  };
  // User 65534 must be able to pass through this folder to reach the source, and must own "out" to
  // create the copy there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto out = dir.mkdir("out");
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  for (const Row& row : rows) {
    for (bool verify : {false, true}) {
      if (verify && !row.byRoot) continue;  // the child copies through the file manager alone
      SCOPED_TRACE(std::string(row.name) + (verify ? " verified" : ""));
      auto source = dir.write(std::string("src/") + row.name, "#!/bin/sh\n");
      // The owner is set before the mode because Linux clears the set-id bits of an executable
      // file when its owner changes, even for root.
      ASSERT_EQ(::chown(source.c_str(), row.uid, row.gid), 0);
      ASSERT_EQ(::chmod(source.c_str(), row.mode), 0);
      const fs::path target = out / row.name;
      // The verified pass uses the same name again, so the earlier copy goes first; otherwise the
      // copy would meet a conflict. Removing a missing file is no error.
      fs::remove(target);
      if (row.byRoot) {
        auto operation = run(testing::copyRequest({source}, out, ConflictPolicy::ask, verify));
        EXPECT_EQ(operation->state(), OperationState::finished());
        EXPECT_TRUE(operation->errors().empty());
      } else {
        ASSERT_TRUE(copyAsNobody(source, target));
      }
      struct stat made = itemStatus(target);
      EXPECT_EQ(made.st_uid, row.madeUID);
      EXPECT_EQ(made.st_gid, row.madeGID);
      EXPECT_EQ(made.st_mode & 07777, row.made);
      EXPECT_EQ(readFile(target), "#!/bin/sh\n");
      EXPECT_EQ(itemStatus(source).st_mode & 07777, row.mode);
    }
  }
  EXPECT_TRUE(leftTemporaries(out).empty());
}

TEST_F(CopyFidelityTest, HolesStayHolesAlsoWhenVerified) {
  // The file is 1 GiB long with two pieces of 4,096 bytes: one in the middle and one that ends
  // exactly at the end of the file. Holes lie before each of them.
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  const std::string piece = piece4k();
  auto source = dir.path() / "sparse";
  writeSparse(source, kSize, {kSize / 2, kSize - 4096}, piece);
  // st_blocks counts units of 512 bytes. The source holds only 8 KiB of data, so 1 MiB or more on
  // disk means that the holes were filled and the test could prove nothing.
  if (itemStatus(source).st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "the temporary folder keeps no holes";
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "plain");
    fs::remove_all(dir / "dst");
    dir.mkdir("dst");
    auto operation = run(testing::copyRequest({source}, dir / "dst", ConflictPolicy::ask, verify));
    EXPECT_EQ(operation->state(), OperationState::finished());
    EXPECT_TRUE(operation->errors().empty());
    struct stat made = itemStatus(dir / "dst/sparse");
    EXPECT_EQ(made.st_size, kSize);
    EXPECT_LT(made.st_blocks * 512, 1 << 20);
    EXPECT_TRUE(sameContents(source, dir / "dst/sparse"));
    // Progress counts the length of the file, holes included, and verifying adds nothing to it: 1
    // GiB is reported although only 8 KiB is data.
    EXPECT_EQ(operation->progress().completedBytes, kSize);
    EXPECT_TRUE(leftTemporaries(dir / "dst").empty());
  }
}

TEST_F(CopyFidelityTest, VerifyingAFileWithHolesStillFindsAChangedByte) {
  const std::string piece = piece4k();
  // A byte flipped in a hole, in data, and a file that holds the same bytes without holes.
  auto source = dir.path() / "sparse";
  writeSparse(source, 64 << 20, {8 << 20}, piece);
  if (itemStatus(source).st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "the temporary folder keeps no holes";
  dir.mkdir("dst");
  files.corruptCopies(1);
  auto operation = run(testing::copyRequest({source}, dir / "dst", ConflictPolicy::ask, true));
  // A failed verification is an error of the one item, so the operation still finishes. The bad
  // copy must remain neither under its final name nor as a temporary.
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_TRUE(operation->errors()[0].underlying.text.starts_with("Verification failed: the copy of sparse differs"));
  EXPECT_FALSE(fs::exists(dir / "dst/sparse"));
  EXPECT_TRUE(leftTemporaries(dir / "dst").empty());

  // A copy with its holes filled compares equal to its source.
  auto dense = dir.path() / "dense";
  {
    // Writes 64 blocks of 1 MiB of real zeros, then goes back to 8 MiB and overwrites 4,096 bytes,
    // which keeps the length at 64 MiB. The enclosing block closes the stream, so all of it is
    // written before the files are compared.
    std::ofstream out(dense, std::ios::binary);
    std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    out.seekp(8 << 20);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  ASSERT_TRUE(sameContents(source, dense));
  auto opened = SystemFileManager::shared().place(dense);
  auto from = SystemFileManager::shared().place(source);
  ASSERT_TRUE(opened && from);
  // This operation is never run; it only serves as the argument that verifyCopy needs.
  auto check = FileOperation::make(testing::copyRequest({source}, dir / "dst", ConflictPolicy::ask, true));
  EXPECT_TRUE(FileCopier::verifyCopy(files, *from, *opened, *check));
  // A check that succeeds must leave the file it checked in place.
  EXPECT_TRUE(fs::exists(dense));
}

TEST_F(CopyFidelityTest, FolderDatesSurviveAMergeByMove) {
  dir.write("src/f/a", "a");
  dir.write("src/f/sub/b", "b");
  dir.write("dst/f/c", "c");
  // The dates are set after all files are written, because adding an entry to a folder changes
  // that folder's modification time.
  setModified(dir / "src/f/sub", 1'000'000'000);
  setModified(dir / "src/f", 1'100'000'000);
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, dir / "dst", ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  EXPECT_EQ(readFile(dir / "dst/f/sub/b"), "b");
  EXPECT_EQ(readFile(dir / "dst/f/c"), "c");
  EXPECT_FALSE(fs::exists(dir / "src/f"));
  // "dst/f" was there before and receives new entries during the merge, which stamps it with the
  // current time. It can show the source's date only if that date is applied after the contents
  // have arrived.
  EXPECT_EQ(modifiedSeconds(dir / "dst/f"), 1'100'000'000);
  EXPECT_EQ(modifiedSeconds(dir / "dst/f/sub"), 1'000'000'000);
  EXPECT_TRUE(leftTemporaries(dir / "dst").empty());
}

TEST_F(CopyFidelityTest, AFoldersUserAttributesAreCopied) {
  auto folder = dir.mkdir("src/f");
  dir.write("src/f/a", "a");
  if (::setxattr(folder.c_str(), "user.colour", "red", 3, 0) != 0) GTEST_SKIP() << "no user attributes here";
  // An attribute with an empty value is still an attribute. The copy must give length 0 for it
  // below, where a missing one would give -1.
  ASSERT_EQ(::setxattr(folder.c_str(), "user.empty", "", 0, 0), 0);
  dir.mkdir("dst");
  auto operation = run(testing::copyRequest({folder}, dir / "dst", ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  char value[16] = {};
  EXPECT_EQ(::getxattr((dir / "dst/f").c_str(), "user.colour", value, sizeof value), 3);
  EXPECT_STREQ(value, "red");
  EXPECT_EQ(::getxattr((dir / "dst/f").c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
}

TEST_F(CopyFidelityTest, KeepBothFindsANameThatCanBeMade) {
  // With ".txt" the name has 255 bytes, the usual limit on Linux. Adding " 2" would make 257, so
  // two bytes of the base go: 249 + 2 + 4 is 255 again.
  const std::string longBase(251, 'n');
  struct Row {
    std::string name;
    std::vector<std::string> taken;  // besides the name itself; "->" makes a dangling link
    std::string expected;
  };
  const std::string shortened = std::string(249, 'n') + " 2.txt";
  // With ".txt" this is 254 bytes, and " 2" would make 256. Cutting the one byte too many would
  // split the two-byte letter, so both of its bytes go and the result has 254.
  const std::string wide = std::string(248, 'n') + "\xC3\xA9";  // 250 bytes ending in "é"
  const Row rows[] = {
      {longBase + ".txt", {}, shortened},
      {wide + ".txt", {}, std::string(248, 'n') + " 2.txt"},  // never half of "é"
      {"r.txt", {"->r 2.txt"}, "r 3.txt"},
      {"plain", {"->plain 2", "plain 3"}, "plain 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    fs::remove_all(dir / "src");
    fs::remove_all(dir / "dst");
    auto source = dir.write("src/" + row.name, "new");
    dir.write("dst/" + row.name, "old");
    for (const auto& taken : row.taken) {
      if (taken.starts_with("->")) {
        // A dangling link takes its name although a check that follows links would find nothing
        // there. So "r 2.txt" is passed over, and "plain" goes past a link and a file to "plain
        // 4".
        fs::create_symlink("nowhere", dir / "dst" / taken.substr(2));
      } else {
        dir.write("dst/" + taken, "taken");
      }
    }
    auto operation = run(testing::copyRequest({source}, dir / "dst", ConflictPolicy::keepBoth));
    EXPECT_EQ(operation->state(), OperationState::finished());
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(operation->errors().empty()) << operation->errors().front().description();
    EXPECT_EQ(readFile(dir / "dst" / row.expected), "new");
    EXPECT_EQ(readFile(dir / "dst" / row.name), "old");
    for (const auto& taken : row.taken) {
      if (taken.starts_with("->")) {
        EXPECT_EQ(fs::read_symlink(dir / "dst" / taken.substr(2)), "nowhere");
      }
    }
    EXPECT_TRUE(leftTemporaries(dir / "dst").empty());
  }
}

TEST_F(CopyFidelityTest, ATrailingSlashNamesTheItemInErrors) {
  dir.write("file", "x");
  // The last component of these spellings is empty or ".", yet the error must name "file". A
  // regular file followed by a slash is no folder, hence the ENOTDIR text.
  for (const char* spelling : {"file/", "file//", "file/."}) {
    SCOPED_TRACE(spelling);
    auto operation = run(FileOperationRequest::trash({dir.path().string() + "/" + spelling}));
    ASSERT_EQ(operation->errors().size(), 1u);
    EXPECT_EQ(operation->errors()[0].description(), "file: Not a directory");
    EXPECT_EQ(readFile(dir / "file"), "x");
  }
}

}  // namespace
}  // namespace sorvex
