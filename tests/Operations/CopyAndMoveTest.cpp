/*
 * Runs whole copy, move and delete operations on real folders and checks both the result on disk
 * and what the operation reports. Most tests build a tree, run a request with a conflict policy or
 * a list of prepared answers, and then read back contents, state and errors. The `files` object
 * stands between the operation and the disk: it can fail or corrupt chosen calls, hold them at a
 * gate, or run a hook just before them, which is how changes by other processes are staged at an
 * exact moment. The later tests use trees too deep for paths, recursion or one descriptor per
 * folder. Hooks that refer to a test's local variables must be cleared before those go out of
 * scope.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "OperationTestSupport.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SecondFileSystem.h"
#include "Support/SeparateRun.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::ListedConflictAnswers;
using testing::ListedErrorAnswers;
using testing::readFile;
using CopyKind = OperationState::Kind;

constexpr ConflictPolicy kPolicies[] = {ConflictPolicy::ask,    ConflictPolicy::overwrite, ConflictPolicy::skip,
                                        ConflictPolicy::rename, ConflictPolicy::keepBoth,  ConflictPolicy::overwriteIfNewer};

// Builds data in which no two neighbouring 4 KiB blocks are alike. 131 × 4096 is a multiple of
// 256, so the first term alone would repeat in each block; i / 4096 shifts it by one per block.
// Byte 0 is 0 and byte 4096 is 1, so a block copied to the wrong place is noticed.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return data;
}

// Names in a folder that a copy leaves only while it runs.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".sorvex-")) found.push_back(name);
  }
  return found;
}

class CopyAndMoveTest : public testing::OperationTest {
 protected:
  FileOperationRequest copy(std::vector<fs::path> sources, const fs::path& to, ConflictPolicy policy,
                            bool verify = false) {
    return testing::copyRequest(std::move(sources), to, policy, verify);
  }
};

TEST_F(CopyAndMoveTest, OntoItselfByPolicy) {
  auto report = dir.write("d/Report.pdf", "pdf");
  fs::create_directory_symlink(dir / "d", dir / "link");
  for (ConflictPolicy policy : kPolicies) {
    // The second target reaches the same folder through a link, so comparing the paths as text
    // would not show that source and destination are one item.
    for (const fs::path& to : {dir / "d", dir / "link"}) {
      SCOPED_TRACE(std::string(rawValue(policy)) + " " + to.string());
      auto operation = run(copy({report}, to, policy));
      // These two policies settle a clash with a new name, so copying an item onto itself makes a
      // duplicate beside it. The other four have no such way out and fail.
      bool duplicates = policy == ConflictPolicy::rename || policy == ConflictPolicy::keepBoth;
      if (duplicates) {
        EXPECT_EQ(operation->state(), OperationState::finished());
        EXPECT_EQ(readFile(dir / "d/Report copy.pdf"), "pdf");
        // Frees the name again; otherwise the next round would produce "Report copy 2.pdf".
        fs::remove(dir / "d/Report copy.pdf");
      } else {
        EXPECT_EQ(operation->state(), OperationState::failed("Source and destination are the same: Report.pdf"));
      }
      EXPECT_EQ(readFile(report), "pdf");
      // A move onto itself fails under each policy, even those that would rename for a copy, and
      // the file must survive it.
      auto moved = run(FileOperationRequest::move({report}, to, policy));
      EXPECT_EQ(moved->state(), OperationState::failed("Source and destination are the same: Report.pdf"));
      EXPECT_EQ(readFile(report), "pdf");
    }
  }
}

TEST_F(CopyAndMoveTest, AFolderIsNeverCopiedIntoItself) {
  dir.write("f/a", "a");
  dir.mkdir("f/sub");
  fs::create_directory_symlink(dir / "f/sub", dir / "into");
  // The three targets are a subfolder, a link to that subfolder and the source itself. Only the
  // first can be told from the path alone.
  for (const fs::path& to : {dir / "f/sub", dir / "into", dir / "f"}) {
    SCOPED_TRACE(to);
    for (bool move : {false, true}) {
      auto request = move ? FileOperationRequest::move({dir / "f"}, to, ConflictPolicy::overwrite)
                          : copy({dir / "f"}, to, ConflictPolicy::overwrite);
      auto operation = run(request);
      EXPECT_EQ(operation->state().kind(), CopyKind::failed);
    }
  }
  EXPECT_EQ(run(copy({dir / "f"}, dir / "f/sub", ConflictPolicy::ask))->state(),
            OperationState::failed("Cannot copy f into itself."));
  // The refusal has to come before anything is made; a folder begun inside the source would be
  // found by the walk and copied in turn.
  EXPECT_FALSE(fs::exists(dir / "f/sub/f"));
  EXPECT_EQ(readFile(dir / "f/a"), "a");
}

// A view of a subfolder mounted elsewhere shows no path into the source: only its mount says
// where it lies.
TEST_F(CopyAndMoveTest, AFolderIsNeverCopiedIntoAMountedViewOfItsSubfolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  dir.write("f/a", "a");
  dir.mkdir("f/sub/deeper");
  const fs::path view = dir.mkdir("view");
  if (::mount((dir / "f/sub").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  // Takes the mount away when the test body ends, early returns included, and so before the
  // fixture's members are destroyed. MNT_DETACH lets it go even if something still has it open.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{view};
  // The second target is a folder below the mount point, so it is not enough to look at the target
  // itself: its parents have to be followed up to the mount.
  for (const fs::path& to : {view, view / "deeper"}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(to.string() + (move ? " (move)" : " (copy)"));
      auto request = move ? FileOperationRequest::move({dir / "f"}, to, ConflictPolicy::ask)
                          : copy({dir / "f"}, to, ConflictPolicy::ask);
      EXPECT_EQ(run(request)->state(), OperationState::failed("Cannot copy f into itself."));
      EXPECT_FALSE(fs::exists(to / "f"));
      EXPECT_EQ(readFile(dir / "f/a"), "a");
    }
  }
}

TEST_F(CopyAndMoveTest, NoReplacementTakesAFolderHoldingTheSource) {
  // Put into "d", the item "x" would land on "d/x", the very folder that holds it. Overwriting
  // that folder would delete the source before or after it is used, so the operation must fail for
  // copy and move alike.
  auto source = dir.write("d/x/x", "inner");
  for (bool move : {false, true}) {
    auto request = move ? FileOperationRequest::move({source}, dir / "d", ConflictPolicy::overwrite)
                        : copy({source}, dir / "d", ConflictPolicy::overwrite);
    auto operation = run(request);
    EXPECT_EQ(operation->state().kind(), CopyKind::failed);
    EXPECT_EQ(readFile(source), "inner");
  }
}

TEST_F(CopyAndMoveTest, FoldersMergeAndClashingFilesAsk) {
  dir.write("src/f/a", "a");
  dir.write("src/f/b", "new b");
  dir.write("dst/f/b", "old b");
  dir.write("dst/f/c", "c");
  // No answers are listed, and the clash then ends with the old file kept, as the check of
  // "dst/f/b" shows.
  auto conflicts = std::make_shared<ListedConflictAnswers>();
  auto operation = run(copy({dir / "src/f"}, dir / "dst", ConflictPolicy::ask), conflicts);
  EXPECT_EQ(operation->state(), OperationState::finished());
  // The folder "f" exists on both sides and is merged without a question; only the file that
  // clashes inside it is asked about.
  ASSERT_EQ(conflicts->asked.size(), 1u);
  EXPECT_EQ(conflicts->asked[0].destination, dir / "dst/f/b");
  EXPECT_FALSE(conflicts->asked[0].isDirectory);
  // The size of "new b", the file coming in, not of the one in its way.
  EXPECT_EQ(conflicts->asked[0].sourceSize, 5);
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  EXPECT_EQ(readFile(dir / "dst/f/b"), "old b");
  EXPECT_EQ(readFile(dir / "dst/f/c"), "c");
}

TEST_F(CopyAndMoveTest, ARenameAnswerMustNameAnItemBeside) {
  auto source = dir.write("src/a", "new");
  dir.write("dst/a", "old");
  auto conflicts = std::make_shared<ListedConflictAnswers>();
  // From "dst" this name would lead to "escaped" one level up. An answer may only name an item
  // beside the one in the way, so it ends the operation as an invalid name.
  conflicts->answers.push_back({ConflictResolution::rename("../escaped"), false});
  auto operation = run(copy({source}, dir / "dst", ConflictPolicy::ask), conflicts);
  EXPECT_EQ(operation->state(), OperationState::failed(OperationError::invalidName().text));
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_EQ(readFile(dir / "dst/a"), "old");

  // The earlier answer is used up, so the second run gets this one.
  conflicts->answers.push_back({ConflictResolution::rename("b"), false});
  EXPECT_EQ(run(copy({source}, dir / "dst", ConflictPolicy::ask), conflicts)->state(), OperationState::finished());
  EXPECT_EQ(readFile(dir / "dst/b"), "new");
}

TEST_F(CopyAndMoveTest, ConflictsOfFoldersAndBrokenLinks) {
  dir.write("src/f/a", "a");
  dir.write("src/file", "file");
  // A file stands where the source has a folder, so the two cannot be merged and a question is
  // needed.
  dir.write("dst/f", "a file where the folder goes");
  // A link that points at nothing still occupies its name and counts as a conflict.
  fs::create_symlink("nowhere", dir / "dst/file");
  auto conflicts = std::make_shared<ListedConflictAnswers>();
  conflicts->answers.push_back({ConflictResolution::overwrite(), false});
  conflicts->answers.push_back({ConflictResolution::overwrite(), false});
  auto operation = run(copy({dir / "src/f", dir / "src/file"}, dir / "dst", ConflictPolicy::ask), conflicts);
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(conflicts->asked.size(), 2u);
  EXPECT_TRUE(conflicts->asked[0].isDirectory);
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  // The link itself has to be replaced. Writing through it would create "nowhere" and leave the
  // link standing.
  EXPECT_FALSE(fs::is_symlink(dir / "dst/file"));
  EXPECT_EQ(readFile(dir / "dst/file"), "file");
  EXPECT_TRUE(temporaries(dir / "dst").empty());
}

TEST_F(CopyAndMoveTest, OverwriteReplacesEveryKindOfItem) {
  struct Row {
    const char* name;
    bool sourceIsFolder;
    bool targetIsFolder;
  };
  // The letters give the source first and the target second, f for a file and d for a folder.
  // Folder onto folder is left out because folders merge instead of replacing each other.
  const Row rows[] = {{"ff", false, false}, {"fd", false, true}, {"df", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The write returns the path of the file it made, so the parent is the folder that serves as
    // the source.
    fs::path source = row.sourceIsFolder ? dir.write(std::string("s/") + row.name + "/inside", "new").parent_path()
                                         : dir.write(std::string("s/") + row.name, "new");
    if (row.targetIsFolder) {
      dir.write(std::string("t/") + row.name + "/old", "old");
    } else {
      dir.write(std::string("t/") + row.name, "old");
    }
    // The second pass, with verification, meets the result of the first and not the "old" item.
    // For "df" that makes it a folder onto a folder of the same name.
    for (bool verify : {false, true}) {
      auto operation = run(copy({source}, dir / "t", ConflictPolicy::overwrite, verify));
      EXPECT_EQ(operation->state(), OperationState::finished());
      EXPECT_TRUE(operation->errors().empty());
      fs::path target = dir / "t" / row.name;
      EXPECT_EQ(readFile(row.sourceIsFolder ? target / "inside" : target), "new");
      // Looks for leftovers of a replaced folder: had the two been merged, "old" would still be
      // inside.
      EXPECT_FALSE(fs::exists(target / "old"));
    }
    EXPECT_TRUE(temporaries(dir / "t").empty());
  }
}

TEST_F(CopyAndMoveTest, OverwriteIfNewerComparesDates) {
  auto source = dir.write("s/a", "new");
  auto target = dir.write("t/a", "old");
  auto old = fs::last_write_time(source);
  // Equal dates do not count as newer, so the first run keeps the target and still finishes
  // normally.
  fs::last_write_time(target, old);
  EXPECT_EQ(run(copy({source}, dir / "t", ConflictPolicy::overwriteIfNewer))->state(), OperationState::finished());
  EXPECT_EQ(readFile(target), "old");
  // Ten seconds older than the source is now clearly older, whatever the precision of the file
  // system's times.
  fs::last_write_time(target, old - std::chrono::seconds(10));
  run(copy({source}, dir / "t", ConflictPolicy::overwriteIfNewer));
  EXPECT_EQ(readFile(target), "new");
}

TEST_F(CopyAndMoveTest, ExactBytesLinksFifosAndMetadata) {
  auto a = dir.write("src/f/a", "abc");
  dir.write("src/f/deep/b", "hello");
  fs::create_symlink("deep/b", dir / "src/f/link");
  fs::create_symlink("nowhere", dir / "src/f/dangling");
  ASSERT_EQ(::mkfifo((dir / "src/f/fifo").c_str(), 0640), 0);
  ::chmod(a.c_str(), 0640);
  // Stores three bytes without a closing NUL. The buffer it is read into later is filled with
  // zeros, so comparing it as a string works.
  ASSERT_EQ(::setxattr(a.c_str(), "user.colour", "red", 3, 0), 0);
  // Moves the date well into the past, so that a copy which merely kept the time of its making
  // could not pass.
  fs::last_write_time(a, fs::last_write_time(a) - std::chrono::hours(50));
  auto operation = run(copy({dir / "src/f"}, dir / "dst", ConflictPolicy::ask, true));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  auto progress = operation->progress();
  EXPECT_EQ(progress.totalBytes, 3 + 5 + 6 + 7);  // the files and the links' target texts
  EXPECT_EQ(progress.completedBytes, progress.totalBytes);
  // The folder "f", the folder "deep", the files "a" and "b", two links and the pipe.
  EXPECT_EQ(progress.totalItems, 7);
  EXPECT_EQ(progress.completedItems, 7);
  fs::path copied = dir / "dst/f";
  // The links are copied as links with their target text unchanged, even the one that leads
  // nowhere; reading through them would copy the wrong thing or fail.
  EXPECT_EQ(fs::read_symlink(copied / "link"), "deep/b");
  EXPECT_EQ(fs::read_symlink(copied / "dangling"), "nowhere");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(copied / "fifo")));
  struct stat original, made;
  ASSERT_EQ(::stat(a.c_str(), &original), 0);
  ASSERT_EQ(::stat((copied / "a").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0640u);
  EXPECT_EQ(made.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(made.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  char value[8] = {};
  EXPECT_EQ(::getxattr((copied / "a").c_str(), "user.colour", value, sizeof value), 3);
  EXPECT_STREQ(value, "red");
  // Adding entries changes a folder's own time, so its date can only be right if it is set after
  // its contents are in place.
  EXPECT_EQ(fs::last_write_time(copied), fs::last_write_time(dir / "src/f"));
}

TEST_F(CopyAndMoveTest, NothingIsLost) {
  // 5,242,897 bytes: large enough to be copied in several chunks, with an odd rest at the end.
  const std::string data = patterned(5 * 1024 * 1024 + 17);
  enum class Fault { readError, noSpace, cancelAtHalf, verifyMismatch };
  struct Row {
    const char* name;
    Fault fault;
  };
  const Row rows[] = {{"read error", Fault::readError},
                      {"no space", Fault::noSpace},
                      {"cancel", Fault::cancelAtHalf},
                      {"verify", Fault::verifyMismatch}};
  int n = 0;
  for (const auto& row : rows) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (existing ? " over an existing target" : ""));
      // Each of the eight combinations gets its own folder, n0 to n7, so nothing left by one can
      // hide a fault in the next.
      fs::path folder = dir / ("n" + std::to_string(n++));
      auto source = dir.write((folder / "src/big").string(), data);
      fs::create_directories(folder / "dst");
      if (existing) dir.write((folder / "dst/big").string(), "old");
      std::shared_ptr<FileOperation> operation;
      files.onChunk = nullptr;
      switch (row.fault) {
        case Fault::readError: files.failCopyAfter(1, EIO); break;
        case Fault::noSpace: files.failCopyAfter(1, ENOSPC); break;
        case Fault::verifyMismatch: files.corruptCopies(1); break;
        case Fault::cancelAtHalf:
          // The hook refers to the local `operation`, which is only assigned once enqueue returns.
          // The gate below keeps the copy from reaching a chunk before that.
          files.onChunk = [&](std::int64_t total) {
            // Cancels from inside the copy once half the bytes, 2,621,448, are through, so a
            // partial file surely exists at that moment.
            if (total >= static_cast<std::int64_t>(data.size() / 2)) operation->cancel();
          };
          break;
      }
      files.gate("status");  // held until `operation` is set for the chunk callback
      operation = queue.enqueue(copy({source}, folder / "dst", ConflictPolicy::overwrite,
                                     row.fault == Fault::verifyMismatch));
      files.open();
      finish(operation);
      files.onChunk = nullptr;
      // Whatever went wrong, the source must be complete.
      EXPECT_EQ(readFile(source), data);
      if (existing) {
        // The old target has to outlive a failed replacement, which holds only if the new file is
        // finished apart and swapped in at the end.
        EXPECT_EQ(readFile(folder / "dst/big"), "old");
      } else {
        // Looks at the name itself without following a link, so a dangling link left behind would
        // be seen as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "dst/big")));
      }
      EXPECT_TRUE(temporaries(folder / "dst").empty());
      if (row.fault == Fault::cancelAtHalf) {
        EXPECT_EQ(operation->state(), OperationState::cancelled());
        // Cancelling is the user's choice and shows in the state alone. The other faults are
        // recorded as an error of one item, while the operation itself still finishes.
        EXPECT_TRUE(operation->errors().empty());
      } else {
        EXPECT_EQ(operation->state(), OperationState::finished());
        ASSERT_EQ(operation->errors().size(), 1u);
        const auto& error = operation->errors().front().underlying;
        if (row.fault == Fault::verifyMismatch) {
          EXPECT_EQ(error, OperationError::verificationFailed(source));
        } else {
          EXPECT_EQ(error.code, row.fault == Fault::readError ? EIO : ENOSPC);
        }
      }
    }
  }
}

TEST_F(CopyAndMoveTest, RetryAfterAVerifyMismatchCopiesAgain) {
  auto source = dir.write("src/a", patterned(1000));
  dir.mkdir("dst");
  // One copy is spoiled, so the attempt after the retry comes out right.
  files.corruptCopies(1);
  auto errors = std::make_shared<ListedErrorAnswers>();
  errors->answers.push_back(ErrorDecision::retry);
  auto operation = run(copy({source}, dir / "dst", ConflictPolicy::ask, true), {}, errors);
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(errors->asked.size(), 1u);
  EXPECT_TRUE(errors->asked[0].underlying.text.starts_with("Verification failed: the copy of a differs"));
  EXPECT_EQ(readFile(dir / "dst/a"), readFile(source));
  // An error that a retry has settled is not kept in the operation's list.
  EXPECT_TRUE(operation->errors().empty());
}

TEST_F(CopyAndMoveTest, AFailedListingIsAsked) {
  dir.write("src/f/a", "a");
  files.fail("contents", EIO, 2, "src/f");  // the scan's listing, then the copy's
  auto errors = std::make_shared<ListedErrorAnswers>();
  errors->answers.push_back(ErrorDecision::retry);
  auto operation = run(copy({dir / "src/f"}, dir / "dst", ConflictPolicy::ask), {}, errors);
  EXPECT_EQ(operation->state(), OperationState::finished());
  // The listing fails twice but is asked about once: the failure during the scan passes without a
  // question, and the copy that follows asks.
  ASSERT_EQ(errors->asked.size(), 1u);
  EXPECT_EQ(errors->asked[0].underlying.code, EIO);
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");

  // Skipped, a merging move keeps its source.
  dir.write("other/f/z", "z");
  files.fail("contents", EIO, 2, "src/f");
  // "other/f" exists, so the move has to merge and walk the source instead of renaming it whole.
  // That walk is where the failed listing strikes.
  auto moved = run(FileOperationRequest::move({dir / "src/f"}, dir / "other", ConflictPolicy::ask));
  EXPECT_EQ(moved->state(), OperationState::finished());
  EXPECT_EQ(moved->errors().size(), 1u);
  // Since the contents could not be listed, nothing was copied, and removing the source now would
  // lose "a".
  EXPECT_EQ(readFile(dir / "src/f/a"), "a");
}

TEST_F(CopyAndMoveTest, MovesRenameAndMergeAndReportUndeletableSources) {
  dir.write("src/f/a", "a");
  dir.write("src/f/b", "b");
  dir.write("dst/f/c", "c");
  dir.write("src/g", "g");
  // "b" is copied but its source cannot be removed, so it ends up in both places.
  files.fail("removeCopied", EACCES, 1, "src/f/b");
  auto operation = run(FileOperationRequest::move({dir / "src/f", dir / "src/g"}, dir / "dst", ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  // Only the file itself is reported. Its folder stays behind too, as a result of the same
  // failure, without a second error.
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(operation->errors()[0].url, dir / "src/f/b");
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  EXPECT_EQ(readFile(dir / "dst/f/b"), "b");
  // "g" has nothing of its name at the destination and moves alongside the merging folder.
  EXPECT_EQ(readFile(dir / "dst/g"), "g");
  EXPECT_FALSE(fs::exists(dir / "src/f/a"));
  EXPECT_TRUE(fs::exists(dir / "src/f/b"));
  EXPECT_FALSE(fs::exists(dir / "src/g"));
}

// Items that come into a folder while it is merged away by a move were never moved: they stay,
// so does their folder, and the run says so. Items skipped on purpose keep their folder silently.
TEST_F(CopyAndMoveTest, ItemsAddedToAFolderDuringItsMoveAreReported) {
  dir.write("src/f/a", "a");
  dir.write("src/f/sub/b", "b");
  dir.write("dst/f/keep", "keep");
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    // By the time "a" is about to be copied the folder has been listed, so "late" is not among the
    // items the walk knows.
    if (call == "copyItem" && path == dir / "src/f/a") dir.write("src/f/late", "late");
    if (call == "copyItem" && path == dir / "src/f/sub/b") dir.write("src/f/sub/later", "later");
  };
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, dir / "dst", ConflictPolicy::ask));
  files.beforeCall = nullptr;
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 2u);
  // The inner folder is finished and reported before the one that holds it. Each is reported once
  // for itself, not once per added file.
  EXPECT_EQ(operation->errors()[0].url, dir / "src/f/sub");
  EXPECT_EQ(operation->errors()[1].url, dir / "src/f");
  for (const auto& error : operation->errors()) {
    // The source folders must be removed in a way that fails when something is left inside. A
    // removal with all contents would delete the late files.
    EXPECT_EQ(error.underlying.code, ENOTEMPTY);
    EXPECT_EQ(error.underlying.localizedDescription(), "Directory not empty");
  }
  EXPECT_EQ(readFile(dir / "src/f/late"), "late");
  EXPECT_EQ(readFile(dir / "src/f/sub/later"), "later");
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  EXPECT_EQ(readFile(dir / "dst/f/sub/b"), "b");
  EXPECT_FALSE(fs::exists(dir / "src/f/a"));
  EXPECT_FALSE(fs::exists(dir / "src/f/sub/b"));

  // A file left out by a skip keeps its folder without a word more.
  dir.write("src/g/a", "a");
  dir.write("src/g/b", "b");
  dir.write("dst/g/b", "theirs");
  // The clash over "b" is skipped and leaves it in the source, so "g" cannot go either. The walk
  // knew of it, unlike the files added above, and so no error is due.
  auto skipping = run(FileOperationRequest::move({dir / "src/g"}, dir / "dst", ConflictPolicy::skip));
  EXPECT_EQ(skipping->state(), OperationState::finished());
  EXPECT_TRUE(skipping->errors().empty());
  EXPECT_EQ(readFile(dir / "src/g/b"), "b");
  EXPECT_FALSE(fs::exists(dir / "src/g/a"));
}

TEST_F(CopyAndMoveTest, MoveOverwriteSwapsIn) {
  dir.write("src/a", "new");
  // The target is a folder with contents. A file cannot simply be renamed over a folder, so it has
  // to be moved out of the way first.
  dir.write("dst/a/old", "old");
  auto operation = run(FileOperationRequest::move({dir / "src/a"}, dir / "dst", ConflictPolicy::overwrite));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(readFile(dir / "dst/a"), "new");
  EXPECT_FALSE(fs::exists(dir / "src/a"));
  EXPECT_TRUE(temporaries(dir / "src").empty());
}

TEST_F(CopyAndMoveTest, TargetsCreateMissingFoldersAndRecordMissingSources) {
  auto a = dir.write("a", "a");
  // The first pair needs three new folders. The second has no source, and its error must not stop
  // the first.
  FileOperationRequest::TransferPair pairs[] = {{a, dir / "x/y/z/a"}, {dir / "missing", dir / "m"}};
  auto operation = run(FileOperationRequest::transfer(pairs, false, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(readFile(dir / "x/y/z/a"), "a");
  // The folders are recorded from the outermost inwards, each only if the operation made it.
  EXPECT_EQ(operation->createdDirectories(), (std::vector<fs::path>{dir / "x", dir / "x/y", dir / "x/y/z"}));
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(operation->errors()[0].underlying.code, OperationError::noSuchFile);
  // The failed pair leaves no entry here, so the list shows just what was really placed.
  ASSERT_EQ(operation->completedRenames().size(), 1u);
  EXPECT_EQ(operation->completedRenames()[0].to, dir / "x/y/z/a");
}

// The folders made for a target are recorded once they all are, those of a failed first try
// included; a skipped target records none.
TEST_F(CopyAndMoveTest, TargetsRecordTheFoldersMadeOverEveryTry) {
  struct Row {
    ErrorDecision answer;
    std::vector<std::string> recorded;
    bool placed;
  };
  const Row rows[] = {
      {ErrorDecision::skip, {}, false},
      {ErrorDecision::retry, {"p", "p/q", "p/q/r"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.placed ? "retry" : "skip");
    // Removes what the round before made, so the folders are missing again and have to be created.
    fs::remove_all(dir / "p");
    auto a = dir.write("a", "a");
    // The failure strikes at "p/q/r", after "p" and "p/q" have been made on the first try. The
    // retry finds those two in place and must still record them as its own.
    files.fail("createDirectory", EACCES, 1, "/r");
    auto resolver = std::make_shared<testing::ListedErrorAnswers>();
    resolver->answers = {row.answer};
    FileOperationRequest::TransferPair pairs[] = {{a, dir / "p/q/r/a"}};
    auto operation = run(FileOperationRequest::transfer(pairs, false, ConflictPolicy::ask), {}, resolver);
    EXPECT_EQ(operation->state(), OperationState::finished());
    EXPECT_EQ(resolver->asked.size(), 1u);
    // The table names the folders relative to the temporary folder; the operation records full
    // paths.
    std::vector<fs::path> recorded;
    for (const auto& folder : row.recorded) recorded.push_back(dir / folder);
    EXPECT_EQ(operation->createdDirectories(), recorded);
    EXPECT_EQ(fs::exists(dir / "p/q/r/a"), row.placed);
  }
}

// The item being copied is named by its whole path, however far down the walk it is.
TEST_F(CopyAndMoveTest, ProgressNamesTheItemBeingCopied) {
  dir.write("src/a/b/file", "x");
  // Holds the operation at the file three folders down, so the progress can be read while that
  // item is the current one.
  files.gate("copyItem");
  auto operation = queue.enqueue(copy({dir / "src"}, dir / "dst", ConflictPolicy::ask));
  files.waitForGate();
  EXPECT_EQ(operation->progress().currentItem, dir / "src/a/b/file");
  files.open();
  finish(operation);
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(readFile(dir / "dst/src/a/b/file"), "x");
}

TEST_F(CopyAndMoveTest, PauseHoldsALargeCopyAndCancelRemovesIt) {
  auto source = dir / "big";
  {
    // Written, not a hole: a file of holes is copied without a chunk of data to pause in.
    std::ofstream file(source, std::ios::binary);
    // 256 blocks of 1 MiB: the file is long enough that plenty is left to copy when the pause
    // comes.
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    // These locals are used by the chunk hook on the copying thread, which is why two are atomic
    // and why the hook is cleared at the end of each round.
    std::shared_ptr<FileOperation> operation;
    std::atomic<int> chunks = 0;
    std::atomic<int> pausedAt = -1;
    files.onChunk = [&](std::int64_t) {
      // A pause counts only once the operation has left `queued` on the main thread.
      while (operation->state().kind() == CopyKind::queued) std::this_thread::yield();
      // The pause is requested from inside the second chunk, and the copy must then stop before a
      // third is reported.
      if (++chunks == 2) {
        pausedAt = chunks.load();
        operation->pause();
      }
    };
    fs::path to = dir / (cancel ? "c" : "r");
    fs::create_directories(to);
    files.gate("status");  // held until `operation` is set for the chunk callback
    operation = queue.enqueue(copy({source}, to, ConflictPolicy::ask));
    files.open();
    ASSERT_TRUE(runMainUntil([&] { return operation->state().kind() == CopyKind::paused; }, testing::kPatience));
    // Gives the copy a chance to go wrong: work already waiting for the main thread is run, and
    // the chunk count must still be where the pause left it.
    testing::drainMain();
    testing::drainMain();
    EXPECT_EQ(chunks.load(), pausedAt.load());
    auto bytes = operation->progress().completedBytes;
    // Shows that the pause came in the middle and not after the last byte.
    EXPECT_LT(bytes, 256ll << 20);
    if (cancel) {
      operation->cancel();
    } else {
      operation->resume();
    }
    finish(operation);
    files.onChunk = nullptr;
    if (cancel) {
      EXPECT_EQ(operation->state(), OperationState::cancelled());
      // Neither the partial file nor a temporary one may stay after a cancel.
      EXPECT_TRUE(fs::is_empty(to));
    } else {
      EXPECT_EQ(operation->state(), OperationState::finished());
      EXPECT_EQ(fs::file_size(to / "big"), 256ull << 20);
      // After resuming, the count goes on from where it stood; bytes copied before the pause are
      // neither lost nor counted twice.
      EXPECT_EQ(operation->progress().completedBytes, 256ll << 20);
    }
  }
}

// Changes made under a running walk. `sub` is swapped for a link to a folder outside the tree,
// the real folder set aside: before the walk opens it (the item fails) or after (the walk keeps
// to the folder it holds). Nothing outside is read or written either way.
class SwappedFolderTest : public CopyAndMoveTest {
 protected:
  enum class When { beforeItIsOpened, whileItIsCopied };
  enum class Side { source, destination };

  // A fresh tree for each case, merged into an existing folder so that moves walk too.
  void prepare(When when, Side side) {
    base = dir / ("case" + std::to_string(cases++));
    dir.write((base / "src/f/sub/y").string(), "y");
    dir.write((base / "src/f/sub/deeper/x").string(), "inside");
    dir.write((base / "dst/f/kept").string(), "kept");
    // With the swap on the destination side, "sub" has to exist there beforehand, so that the copy
    // opens it and merges into it.
    if (side == Side::destination) dir.write((base / "dst/f/sub/old").string(), "old");
    // The outside folder uses the same names as "sub" with other texts. A walk that followed the
    // link would find just what it looks for, and the texts would give it away.
    dir.write((base / "outside/y").string(), "outer y");
    dir.write((base / "outside/deeper/x").string(), "outer x");
    const fs::path swapped = base / (side == Side::source ? "src/f/sub" : "dst/f/sub");
    // The scan opens the source folder once before the copy does.
    const int opening = side == Side::source ? 2 : 1;
    swappedAt = false;
    // The lambda keeps copies of the arguments and a counter of its own, because it is called long
    // after prepare has returned. It needs to be mutable to raise that counter.
    files.beforeCall = [=, this, opened = 0](const std::string& call, const fs::path& path) mutable {
      // Swaps once; later calls pass through untouched.
      if (swappedAt) return;
      bool now = false;
      if (when == When::beforeItIsOpened) {
        now = call == "openFolder" && path == swapped && ++opened == opening;
      } else {
        // The slash at the end keeps the match to items inside "sub". The first of them to be
        // copied shows that the folder is already open.
        now = call == "copyItem" && path.native().starts_with((base / "src/f/sub/").native());
      }
      if (!now) return;
      swappedAt = true;
      // The real folder must be set aside first, as the link takes over its name.
      fs::rename(swapped, base / "aside");
      fs::create_directory_symlink(base / "outside", swapped);
    };
  }

  std::shared_ptr<FileOperation> transfer(bool move) {
    auto request = move ? FileOperationRequest::move({base / "src/f"}, base / "dst", ConflictPolicy::ask)
                        : copy({base / "src/f"}, base / "dst", ConflictPolicy::ask);
    auto operation = run(request);
    files.beforeCall = nullptr;
    // Had the hook never fired, nothing would have been swapped and the checks that follow would
    // say nothing.
    EXPECT_TRUE(swappedAt);
    EXPECT_EQ(operation->state(), OperationState::finished());
    EXPECT_EQ(readFile(base / "dst/f/kept"), "kept");
    return operation;
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(readFile(base / "outside/y"), "outer y");
    EXPECT_EQ(readFile(base / "outside/deeper/x"), "outer x");
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(base / "outside")) count += entry.exists() ? 1 : 0;
    // The files "y" and "deeper/x" and the folder "deeper". A larger count would mean that
    // something was written through the link.
    EXPECT_EQ(count, 3);
  }

  fs::path base;
  int cases = 0;
  // Set by the hook and read by transfer, so each case has to start with prepare, which clears it.
  bool swappedAt = false;
};

TEST_F(SwappedFolderTest, ASourceFolderSwappedBeforeItIsOpenedFailsAlone) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    prepare(When::beforeItIsOpened, Side::source);
    auto operation = transfer(move);
    // One error for "sub" and none for what lies below it, as the walk never got in.
    ASSERT_EQ(operation->errors().size(), 1u);
    EXPECT_EQ(operation->errors()[0].url, base / "src/f/sub");
    EXPECT_EQ(operation->errors()[0].underlying.code, ENOTDIR);  // a link where a folder is opened
    EXPECT_FALSE(fs::exists(base / "dst/f/sub/y"));
    EXPECT_FALSE(fs::exists(base / "dst/f/sub/deeper"));
    EXPECT_EQ(readFile(base / "aside/y"), "y");
    // The link was not copied, so a move must not remove it either.
    EXPECT_TRUE(fs::is_symlink(base / "src/f/sub"));
    expectOutsideUntouched();
  }
}

TEST_F(SwappedFolderTest, ASourceFolderSwappedWhileItIsCopiedIsStillTheOneCopied) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    prepare(When::whileItIsCopied, Side::source);
    auto operation = transfer(move);
    EXPECT_EQ(readFile(base / "dst/f/sub/y"), "y");
    EXPECT_EQ(readFile(base / "dst/f/sub/deeper/x"), "inside");
    // A move empties the folder it holds; the link put in its place is not what it copied: it
    // stays, and the run says so.
    EXPECT_EQ(fs::exists(base / "aside/y"), !move);
    if (move) {
      ASSERT_EQ(operation->errors().size(), 1u);
      EXPECT_EQ(operation->errors()[0].url, base / "src/f/sub");
      // The name "sub" no longer leads to the folder that was copied. Removing it by name alone
      // would take away something the run never handled.
      EXPECT_EQ(operation->errors()[0].underlying.code, ESTALE);
      EXPECT_TRUE(fs::is_symlink(base / "src/f/sub"));
    } else {
      EXPECT_TRUE(operation->errors().empty());
    }
    expectOutsideUntouched();
  }
}

TEST_F(SwappedFolderTest, ADestinationFolderSwappedForALinkGetsNothingOutside) {
  for (When when : {When::beforeItIsOpened, When::whileItIsCopied}) {
    SCOPED_TRACE(when == When::beforeItIsOpened ? "before" : "while");
    prepare(when, Side::destination);
    auto operation = transfer(false);
    if (when == When::beforeItIsOpened) {
      ASSERT_EQ(operation->errors().size(), 1u);
      EXPECT_EQ(operation->errors()[0].underlying.code, ENOTDIR);  // a link where a folder is opened
      // The copy gave up at the link, so the folder set aside received nothing.
      EXPECT_FALSE(fs::exists(base / "aside/y"));
    } else {
      EXPECT_TRUE(operation->errors().empty());
      // The folder was open before the swap, so the new files follow it to its new name instead of
      // going through the link.
      EXPECT_EQ(readFile(base / "aside/y"), "y");
      EXPECT_EQ(readFile(base / "aside/deeper/x"), "inside");
    }
    EXPECT_EQ(readFile(base / "aside/old"), "old");
    expectOutsideUntouched();
  }
}

TEST_F(CopyAndMoveTest, AnItemMadeMeanwhileInAFolderOfTheCopyIsNeverReplaced) {
  dir.write("src/f/a", "new");
  dir.write("src/f/b", "b");
  // Another process puts a file where the copy goes, in a folder the copy has just made.
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    // The hook runs just before "a" is copied, after any check that could have found the name
    // free. Only a final step that refuses to replace an existing file can catch this.
    if (call == "copyItem" && path == dir / "src/f/a") dir.write("dst/f/a", "theirs");
  };
  auto operation = run(copy({dir / "src/f"}, dir / "dst", ConflictPolicy::overwrite));
  files.beforeCall = nullptr;
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  // Even the overwrite policy does not cover this file: it appeared in a folder the copy had made
  // itself, so nobody was asked about it. The item fails alone and "b" is still copied.
  EXPECT_EQ(operation->errors()[0].underlying.code, EEXIST);
  EXPECT_EQ(readFile(dir / "dst/f/a"), "theirs");
  EXPECT_EQ(readFile(dir / "dst/f/b"), "b");
}

// A chain of folders built and read one level at a time, whose `leaf` holds a text: its path is
// longer than the system takes, or it is deeper than a walk by recursion could go on a thread's stack.

struct DeepTree {
  // The number of folders below the root, not counting the root itself.
  int levels;
  std::size_t nameLength;

  // Gives the name of level i: one letter repeated, then one digit. With nameLength 3, level 27 is
  // "bbb7". A name is one character longer than nameLength, and neighbouring levels differ.
  std::string level(int i) const {
    return std::string(nameLength, static_cast<char>('a' + i % 26)) + std::to_string(i % 10);
  }

  // Goes down by descriptor, making and opening each folder relative to the one above, since the
  // full path may be too long for a system call. Each parent is closed once its child has been
  // opened, so at most two descriptors are held. The assertions only leave this function; the
  // calling test goes on.
  void build(const fs::path& root, const std::string& text) const {
    fs::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
      ASSERT_EQ(::mkdirat(fd, level(i).c_str(), 0755), 0);
      int next = ::openat(fd, level(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(file);
    ::close(fd);
  }

  // The leaf's text, or none when any level is missing.
  std::optional<std::string> leaf(const fs::path& root) const {
    // Comes down the same way as build does. O_NOFOLLOW makes a link in place of a level count as
    // missing, so a result proves a chain of real folders.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    for (int i = 0; i < levels; ++i) {
      int next = ::openat(fd, level(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ::close(fd);
      if (next < 0) return std::nullopt;
      fd = next;
    }
    int file = ::openat(fd, "leaf", O_RDONLY | O_NOFOLLOW);
    ::close(fd);
    if (file < 0) return std::nullopt;
    // Reads at most 64 bytes, so the text given to build has to be shorter than that to be
    // compared whole.
    char buffer[64];
    ssize_t got = ::read(file, buffer, sizeof buffer);
    ::close(file);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
};

// Runs an operation to its end on a thread with a small stack, the main queue running meanwhile:
// a walk whose stack grew with the tree's depth would overflow it.
std::shared_ptr<FileOperation> runOnSmallStack(FileOperationRequest request, FileManager& files) {
  auto operation = FileOperation::make(std::move(request));
  // The body refers to locals of this function, so the thread has to be joined before the function
  // returns.
  auto work = [&operation, &files] { OperationRunner(operation, files).run(); };
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so a lambda without captures turns the argument
  // back into the body and calls it.
  const int started = ::pthread_create(
      &thread, &attributes, [](void* body) -> void* { (*static_cast<decltype(work)*>(body))(); return nullptr; }, &work);
  ::pthread_attr_destroy(&attributes);
  EXPECT_EQ(started, 0);
  // Without a thread there is nothing to wait for, and joining one that was never started would be
  // undefined.
  if (started != 0) return operation;
  // The state changes arrive through the main queue, so a bare join here could leave both threads
  // waiting for each other.
  EXPECT_TRUE(runMainUntil([&] { return operation->state().isTerminal(); }, testing::kPatience));
  ::pthread_join(thread, nullptr);
  // Runs whatever the thread put on the main queue last, so the caller sees the final errors and
  // progress.
  testing::drainMain();
  return operation;
}

// Copied, moved, measured and deleted whole, with no step by path below the top and no stack that
// grows with the depth.
TEST_F(CopyAndMoveTest, DeepTreesCopyMoveAndDeleteWhole) {
  // The first tree is long, with 24 names of 201 characters; the second is deep, with 1,000 names
  // of two. Each breaks a different kind of walk.
  const DeepTree trees[] = {{24, 200}, {1000, 1}};
  // Makes sure that the first tree really exceeds the path limit on this system: 24 × 201 = 4,824.
  ASSERT_GT(24 * 201, PATH_MAX);
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.levels);
    fs::remove_all(dir / "src");
    tree.build(dir / "src/deep", "bottom");
    for (bool verify : {false, true}) {
      auto request = copy({dir / "src/deep"}, dir / (verify ? "verified" : "copied"), ConflictPolicy::ask, verify);
      auto copied = runOnSmallStack(std::move(request), files);
      EXPECT_EQ(copied->state(), OperationState::finished());
      EXPECT_TRUE(copied->errors().empty());
      // The levels, the folder "deep" above them and the leaf: 26 items for the first tree and
      // 1,002 for the second.
      EXPECT_EQ(copied->progress().totalItems, tree.levels + 2);
      EXPECT_EQ(copied->progress().completedItems, tree.levels + 2);
      EXPECT_EQ(tree.leaf(dir / (verify ? "verified/deep" : "copied/deep")), "bottom");
    }
    // Into an existing folder of the same name: merged level by level, each source removed.
    dir.mkdir("moved/deep");
    auto moved = runOnSmallStack(FileOperationRequest::move({dir / "src/deep"}, dir / "moved", ConflictPolicy::ask), files);
    EXPECT_EQ(moved->state(), OperationState::finished());
    EXPECT_TRUE(moved->errors().empty());
    EXPECT_EQ(tree.leaf(dir / "moved/deep"), "bottom");
    EXPECT_FALSE(fs::exists(dir / "src/deep"));
    auto deleted = runOnSmallStack(
        FileOperationRequest::deletePermanently({dir / "copied", dir / "verified", dir / "moved"}), files);
    EXPECT_EQ(deleted->state(), OperationState::finished());
    EXPECT_TRUE(deleted->errors().empty());
    // Each of the three trees has its outer folder, "deep", the levels and the leaf, so the first
    // tree gives 3 × 27 = 81.
    EXPECT_EQ(deleted->progress().totalItems, 3 * (tree.levels + 3));
    for (const char* copy : {"copied", "verified", "moved"}) EXPECT_FALSE(fs::exists(dir / copy));
  }
}

// A 42-level copy during which a source folder whose parent the walk let go is moved out of the
// tree, and other folders are opened meanwhile (taking the lowest free descriptor numbers): the walk
// stops that branch and says so, and nothing outside the tree is read into the copy or changed.
TEST_F(CopyAndMoveTest, AFolderMovedOutOfADeepTreeMidCopyLeavesEverythingOutsideAlone) {
  const DeepTree tree{42, 3};
  tree.build(dir / "src/deep", "bottom");
  for (int i = 0; i < 16; ++i) dir.write("outside/o" + std::to_string(i), "outer");
  dir.mkdir("copied");
  fs::path moving = dir / "src/deep";
  // Picks the folder five levels below "deep", far above the leaf, so the walk is long past it
  // when it is moved.
  for (int i = 0; i < 5; ++i) moving /= tree.level(i);
  std::vector<int> others;
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    // Acts once, when the walk has reached the bottom. The list of opened descriptors also serves
    // as the sign that it has been done.
    if (!others.empty() || call != "copyItem" || path.filename() != "leaf") return;
    fs::rename(moving, dir / "aside");
    // New descriptors take the lowest free numbers. A walk that went on using the number of a
    // folder it had closed would now land in "outside".
    for (int i = 0; i < 8; ++i) others.push_back(::open((dir / "outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  auto operation = run(copy({dir / "src/deep"}, dir / "copied", ConflictPolicy::ask));
  files.beforeCall = nullptr;
  for (int fd : others) ::close(fd);
  ASSERT_FALSE(others.empty()) << "the folder was never moved";
  // The walk stops where it cannot go on as the folders it entered, and says why.
  bool stale = operation->state().message() == systemErrorText(ESTALE);
  for (const auto& error : operation->errors()) stale = stale || error.underlying.code == ESTALE;
  EXPECT_TRUE(stale) << operation->state().message();
  EXPECT_EQ(testing::namesIn(dir / "outside").size(), 16u);
  for (const auto& [name, contents] : testing::treeOf(dir / "outside")) EXPECT_EQ(contents, "outer") << name;
  // Text from outside in the copy would mean that the walk had read through a wrong folder.
  for (const auto& [name, contents] : testing::treeOf(dir / "copied")) EXPECT_NE(contents, "outer") << name;
  // The folder moved away is whole where it went.
  int leaves = 0;
  for (const auto& [name, contents] : testing::treeOf(dir / "aside")) leaves += contents == "bottom" ? 1 : 0;
  // The bottom file is still in the folder that was moved away.
  EXPECT_EQ(leaves, 1);
}

// Deeper than the open-file limit would allow at a descriptor per level: the walks keep a bounded
// number of folders open, so copy, move and delete reach the bottom and nothing is lost. The limit
// is lowered in a process of the test's own.
TEST_F(CopyAndMoveTest, DeepTreesCopyMoveAndDeleteUnderASmallOpenFileLimit) {
  // The first call starts this same test again in a process of its own and only passes on the
  // result. The limit holds for a whole process, so lowering it here would reach the tests that
  // follow.
  if (!testing::inSeparateRun()) {
    const auto run = testing::runSeparately();
    if (run == testing::SeparateRun::unavailable) GTEST_SKIP() << "no separate run here";
    EXPECT_EQ(run, testing::SeparateRun::passed) << "the run under a small open-file limit failed (see its output)";
    return;
  }
  const DeepTree tree{2000, 1};
  tree.build(dir / "src/deep", "bottom");
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Only the soft limit is lowered. At 256 it lies far below the 2,000 levels, so one descriptor
  // per level would run out early.
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  // The small stack is used here as well, so a walk can trade neither descriptors for recursion
  // nor the reverse.
  auto copied = runOnSmallStack(copy({dir / "src/deep"}, dir / "copied", ConflictPolicy::ask), files);
  EXPECT_EQ(copied->state(), OperationState::finished()) << copied->state().message();
  EXPECT_TRUE(copied->errors().empty());
  EXPECT_EQ(copied->progress().totalItems, tree.levels + 2);
  EXPECT_EQ(copied->progress().completedItems, tree.levels + 2);
  EXPECT_EQ(tree.leaf(dir / "copied/deep"), "bottom");

  // Merged into an existing folder of the same name, level by level, each source removed.
  dir.mkdir("moved/deep");
  auto moved = runOnSmallStack(FileOperationRequest::move({dir / "src/deep"}, dir / "moved", ConflictPolicy::ask), files);
  EXPECT_EQ(moved->state(), OperationState::finished()) << moved->state().message();
  EXPECT_TRUE(moved->errors().empty());
  EXPECT_EQ(tree.leaf(dir / "moved/deep"), "bottom");
  EXPECT_FALSE(fs::exists(dir / "src/deep"));

  auto deleted = runOnSmallStack(FileOperationRequest::deletePermanently({dir / "copied", dir / "moved"}), files);
  EXPECT_EQ(deleted->state(), OperationState::finished()) << deleted->state().message();
  EXPECT_TRUE(deleted->errors().empty());
  // Two trees, each with its outer folder, "deep", 2,000 levels and the leaf: 2 × 2,003 = 4,006.
  EXPECT_EQ(deleted->progress().totalItems, 2 * (tree.levels + 3));
  for (const char* copy : {"copied", "moved"}) EXPECT_FALSE(fs::exists(dir / copy));
}

// A move across file systems copies the tree and removes each source folder once it is checked as
// the one copied; moved onto a file of its name, every removal waits for the swap of the whole
// replacement and then walks the tree again. Neither holds a descriptor per level.
TEST_F(CopyAndMoveTest, DeepTreesMoveAcrossFileSystemsUnderASmallOpenFileLimit) {
  if (!testing::inSeparateRun()) {
    const auto run = testing::runSeparately();
    if (run == testing::SeparateRun::unavailable) GTEST_SKIP() << "no separate run here";
    EXPECT_EQ(run, testing::SeparateRun::passed) << "the run under a small open-file limit failed (see its output)";
    return;
  }
  // Looked up before the tree is built, so a machine without a second file system skips the test
  // at once.
  const auto second = testing::findSecondFileSystem(dir.path());
  if (second.root.empty()) GTEST_SKIP() << second.reason;
  const DeepTree tree{2000, 1};
  tree.build(dir / "src/deep", "bottom");
  // For the way back: a file cannot be merged with a folder, so the move has to replace it as a
  // whole.
  dir.write("back/deep", "a file in the way");
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  // A rename cannot cross file systems, so this move has to copy each item and then remove its
  // source.
  auto across = runOnSmallStack(FileOperationRequest::move({dir / "src/deep"}, second.root, ConflictPolicy::ask), files);
  EXPECT_EQ(across->state(), OperationState::finished()) << across->state().message();
  EXPECT_TRUE(across->errors().empty());
  EXPECT_EQ(tree.leaf(second.root / "deep"), "bottom");
  // The source may only disappear after the copy has been made, so this and the check of the leaf
  // belong together.
  EXPECT_FALSE(fs::exists(dir / "src/deep"));

  // Now the folder goes back onto the file of the same name. Until the finished replacement is
  // swapped in, the source has to stay whole, which is why its removal needs a second walk.
  auto replacing = runOnSmallStack(
      FileOperationRequest::move({second.root / "deep"}, dir / "back", ConflictPolicy::overwrite), files);
  EXPECT_EQ(replacing->state(), OperationState::finished()) << replacing->state().message();
  EXPECT_TRUE(replacing->errors().empty());
  EXPECT_EQ(tree.leaf(dir / "back/deep"), "bottom");
  EXPECT_FALSE(fs::exists(second.root / "deep"));
  // Only the new folder is left: neither the replaced file nor a temporary name remains beside it.
  EXPECT_EQ(testing::namesIn(dir / "back"), std::vector<std::string>{"deep"});

  // Clears the folder on the second file system and the deep tree in "back" through the operation
  // itself, still under the small limit.
  auto cleared = runOnSmallStack(FileOperationRequest::deletePermanently({second.root, dir / "back"}), files);
  EXPECT_EQ(cleared->state(), OperationState::finished()) << cleared->state().message();
}

}  // namespace
}  // namespace sorvex
