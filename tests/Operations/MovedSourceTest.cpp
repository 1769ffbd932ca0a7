// A move removes only the objects it copied: another program saving over a source, or making a
// folder under a source folder's name, while the move runs loses nothing, and the run says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "CutRun.h"
#include "OperationTestSupport.h"
#include "SecondFileSystem.h"
#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Operations/OperationRunner.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::runShell;

// Where another program steps in.
enum class Moment {
  beforeRemoval,  // a save over the source once its copy is whole
  midCopy,        // a save over the source after 4 of its 12 MiB were copied
  folderSwapped,  // the source folder renamed away and a new one made under its name
};

struct Case {
  const char* name;
  bool across;  // to another file system; else merged into a folder on the same one
  bool verify;
  bool topLevelFile;  // the file itself is moved, not a folder holding it
  Moment moment;
};

class MovedSourceTest : public testing::OperationTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!GetParam().across) return;
    second = testing::findSecondFileSystem(dir.path());
    if (second.root.empty()) GTEST_SKIP() << second.reason;
  }
  void TearDown() override {
    if (!second.root.empty()) fs::remove_all(second.root);
  }
  // What another program's save does: a new file renamed over the old.
  void save(const fs::path& file) {
    auto saved = runShell("printf 'new version' > '" + (dir / "src/.saving").string() + "' && mv '" +
                          (dir / "src/.saving").string() + "' '" + file.string() + "'");
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
  }
  testing::SecondFileSystem second;
};

TEST_P(MovedSourceTest, EveryVersionSavedDuringTheMoveIsKeptAndReported) {
  const Case& c = GetParam();
  const std::string old = c.moment == Moment::midCopy ? std::string(12 << 20, 'o') : std::string("old");
  const fs::path source = c.topLevelFile ? dir / "src/a" : dir / "src/f";
  const fs::path file = c.topLevelFile ? source : source / "a";
  dir.write(c.topLevelFile ? "src/a" : "src/f/a", old);
  if (!c.topLevelFile) dir.write("src/f/b", "b");
  const fs::path into = c.across ? second.root : dir / "dst";
  if (!c.across) dir.write("dst/f/keep", "keep");
  const fs::path moved = into / source.filename();
  const fs::path copy = c.topLevelFile ? moved : moved / "a";

  bool done = false;
  files.beforeCall = [&](const std::string& call, const fs::path& path) {
    if (done) return;
    if (c.moment == Moment::beforeRemoval && (call == "removeItem" || call == "removeCopied") && path == file) {
      done = true;
      save(file);
    }
    if (c.moment == Moment::folderSwapped && call == "copyItem" && path == file) {
      done = true;
      auto swapped =
          runShell("cd '" + (dir / "src").string() + "' && mv f f-old && mkdir f && printf 'new version' > f/n");
      EXPECT_EQ(swapped.exitCode, 0) << swapped.err;
    }
  };
  files.onChunk = [&](std::int64_t total) {
    if (done || c.moment != Moment::midCopy || total < (4 << 20)) return;
    done = true;
    save(file);
  };
  auto request = FileOperationRequest::move({source}, into, ConflictPolicy::ask);
  request.verifyCopies = c.verify;
  auto operation = run(std::move(request));
  files.beforeCall = nullptr;
  files.onChunk = nullptr;
  ASSERT_TRUE(done) << "the other program never ran";
  EXPECT_EQ(operation->state(), OperationState::finished());

  // What the other program wrote is all there.
  const fs::path saved = c.moment == Moment::folderSwapped ? source / "n" : file;
  EXPECT_EQ(readFile(saved), "new version");
  // The copy, where there is one, is the version the move read; the rest moved.
  // A verification that read the new version removed its copy.
  if (c.moment != Moment::midCopy || !c.verify || fs::exists(copy)) {
    EXPECT_EQ(readFile(copy), old);
  }
  if (!c.topLevelFile) {
    EXPECT_EQ(readFile(moved / "b"), "b");
    EXPECT_FALSE(fs::exists(source / "b"));
  }
  // The run names what it kept.
  const fs::path reported = c.moment == Moment::folderSwapped ? source : file;
  bool named = false;
  for (const auto& error : operation->errors()) named = named || error.url == reported;
  EXPECT_TRUE(named) << "no error names " << reported;
  for (const auto& error : operation->errors()) {
    if (error.underlying.code == ESTALE) {
      EXPECT_EQ(error.underlying.path, reported);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedSourceTest,
    ::testing::Values(Case{"AcrossFileBeforeRemoval", true, false, true, Moment::beforeRemoval},
                      Case{"AcrossBeforeRemoval", true, false, false, Moment::beforeRemoval},
                      Case{"AcrossVerifiedBeforeRemoval", true, true, false, Moment::beforeRemoval},
                      Case{"MergeBeforeRemoval", false, false, false, Moment::beforeRemoval},
                      Case{"AcrossFileMidCopy", true, false, true, Moment::midCopy},
                      Case{"AcrossMidCopy", true, false, false, Moment::midCopy},
                      Case{"AcrossVerifiedMidCopy", true, true, false, Moment::midCopy},
                      Case{"MergeMidCopy", false, false, false, Moment::midCopy},
                      Case{"AcrossFolderSwapped", true, false, false, Moment::folderSwapped},
                      Case{"MergeFolderSwapped", false, false, false, Moment::folderSwapped}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

using FlushTest = testing::OperationTest;

// Copies that could not be made durable are no reason to lose their sources.
TEST_F(FlushTest, AFailedFlushKeepsTheSourcesAndSaysSo) {
  dir.write("src/f/a", "a");
  dir.write("src/f/sub/b", "b");
  dir.write("dst/f/keep", "keep");
  files.fail("flush", EIO, 2);
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, dir / "dst", ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  // Both folders wait for one flush: its failure is one error, and no source of the batch goes.
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(files.calls("flush"), 1);
  for (const auto& error : operation->errors()) EXPECT_EQ(error.underlying.code, EIO);
  EXPECT_EQ(readFile(dir / "src/f/a"), "a");
  EXPECT_EQ(readFile(dir / "src/f/sub/b"), "b");
  EXPECT_EQ(readFile(dir / "dst/f/a"), "a");
  EXPECT_EQ(readFile(dir / "dst/f/sub/b"), "b");
}

// A tree of small folders pays a flush per batch of folders, not one per folder, and no source of
// a batch goes before its flush.
TEST_F(FlushTest, SmallFoldersShareAFlushAndTheirSourcesWaitForIt) {
  constexpr int kFolders = 100;
  for (int n = 0; n < kFolders; ++n) dir.write("src/t/d" + std::to_string(n) + "/a", "a");
  int removedBeforeAnyFlush = 0;
  files.beforeCall = [&](const std::string& call, const fs::path&) {
    if (call == "removeCopied" && files.calls("flush") == 0) ++removedBeforeAnyFlush;
  };
  auto operation = run(FileOperationRequest::move({dir / "src/t"}, dir / "dst", ConflictPolicy::ask));
  files.beforeCall = nullptr;
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_EQ(removedBeforeAnyFlush, 0);
  EXPECT_LE(files.calls("flush"), 2);
  EXPECT_FALSE(fs::exists(dir / "src/t"));
  for (int n = 0; n < kFolders; ++n) EXPECT_EQ(readFile(dir / ("dst/t/d" + std::to_string(n) + "/a")), "a");
}

// A move cancelled in the middle of a folder leaves what it moved only at the destination and the
// rest only at its source: the removals waiting for the folder's flush are not forgotten.
TEST_F(FlushTest, ACancelledMoveLeavesEveryItemInOnePlace) {
  for (const char* name : {"a", "b", "c", "d", "e"}) dir.write(std::string("src/f/") + name, name);
  dir.write("dst/f/c", "theirs");
  auto answers = std::make_shared<testing::ListedConflictAnswers>();
  answers->answers.push_back({ConflictResolution::cancel(), false});
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, dir / "dst", ConflictPolicy::ask), answers);
  EXPECT_EQ(operation->state(), OperationState::cancelled());
  EXPECT_EQ(readFile(dir / "src/f/c"), "c");
  EXPECT_EQ(readFile(dir / "dst/f/c"), "theirs");
  int moved = 0;
  for (const char* name : {"a", "b", "d", "e"}) {
    const bool there = fs::exists(dir / "dst/f" / name);
    EXPECT_NE(there, fs::exists(dir / "src/f" / name)) << name;
    EXPECT_EQ(readFile((there ? dir / "dst/f" : dir / "src/f") / name), name);
    moved += there ? 1 : 0;
  }
  RecordProperty("moved before the cancel", moved);
}

class MoveAcrossTest : public testing::OperationTest {
 protected:
  void SetUp() override {
    second = testing::findSecondFileSystem(dir.path());
    if (second.root.empty()) GTEST_SKIP() << second.reason;
  }
  void TearDown() override {
    if (!second.root.empty()) fs::remove_all(second.root);
  }
  testing::SecondFileSystem second;
};

// Removing one name of a file changes its change time: the other name is still the file copied.
TEST_F(MoveAcrossTest, EveryNameOfAFileWithTwoGoes) {
  dir.write("src/f/one", "linked");
  fs::create_hard_link(dir / "src/f/one", dir / "src/f/two");
  dir.write("src/f/sub/x", "x");
  fs::create_hard_link(dir / "src/f/one", dir / "src/f/sub/three");
  auto operation = run(FileOperationRequest::move({dir / "src/f"}, second.root, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty()) << operation->errors()[0].description();
  EXPECT_FALSE(fs::exists(dir / "src/f"));
  for (const char* name : {"one", "two", "sub/three"}) EXPECT_EQ(readFile(second.root / "f" / name), "linked");
}

// Files moved as items of the request share flushes as folders do, and none of their sources goes
// before its batch's flush; a failed flush keeps every source of its batch.
TEST_F(MoveAcrossTest, FilesShareAFlushAndTheirSourcesWaitForIt) {
  constexpr int kFiles = 100;
  std::vector<fs::path> sources;
  for (int n = 0; n < kFiles; ++n) sources.push_back(dir.write("src/f" + std::to_string(n), std::to_string(n)));
  int removedBeforeAnyFlush = 0;
  files.beforeCall = [&](const std::string& call, const fs::path&) {
    if (call == "removeCopied" && files.calls("flush") == 0) ++removedBeforeAnyFlush;
  };
  auto operation = run(FileOperationRequest::move(sources, second.root, ConflictPolicy::ask));
  files.beforeCall = nullptr;
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(operation->errors().empty());
  EXPECT_EQ(removedBeforeAnyFlush, 0);
  EXPECT_LE(files.calls("flush"), 2);
  for (int n = 0; n < kFiles; ++n) {
    EXPECT_FALSE(fs::exists(sources[static_cast<std::size_t>(n)]));
    EXPECT_EQ(readFile(second.root / ("f" + std::to_string(n))), std::to_string(n));
  }
}

TEST_F(MoveAcrossTest, AFailedFlushKeepsTheSourcesOfFiles) {
  const std::vector<fs::path> sources = {dir.write("src/a", "a"), dir.write("src/b", "b"), dir.write("src/c", "c")};
  files.fail("flush", EIO, 2);
  auto operation = run(FileOperationRequest::move(sources, second.root, ConflictPolicy::ask));
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(files.calls("flush"), 1);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(readFile(dir / "src" / name), name);
    EXPECT_EQ(readFile(second.root / name), name);
  }
}

// A move of files cancelled midway leaves each where it is whole: those moved before the cancel
// only at the destination, once their batch is flushed.
TEST_F(MoveAcrossTest, ACancelledMoveOfFilesLeavesEveryItemInOnePlace) {
  std::vector<fs::path> sources;
  for (const char* name : {"a", "b", "c", "d", "e"}) sources.push_back(dir.write(std::string("src/") + name, name));
  std::ofstream(second.root / "c") << "theirs";
  auto answers = std::make_shared<testing::ListedConflictAnswers>();
  answers->answers.push_back({ConflictResolution::cancel(), false});
  auto operation = run(FileOperationRequest::move(sources, second.root, ConflictPolicy::ask), answers);
  EXPECT_EQ(operation->state(), OperationState::cancelled());
  EXPECT_EQ(readFile(dir / "src/c"), "c");
  EXPECT_EQ(readFile(second.root / "c"), "theirs");
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(dir / "src" / name)) << name;
    EXPECT_EQ(readFile(second.root / name), name);
  }
  for (const char* name : {"d", "e"}) {
    EXPECT_FALSE(fs::exists(second.root / name)) << name;
    EXPECT_EQ(readFile(dir / "src" / name), name);
  }
}

long cutMove(const fs::path& source, const fs::path& into, long point) {
  return testing::cutRun(FileOperationRequest::move({source}, into, ConflictPolicy::overwrite), point);
}

using testing::filesIn;

// Real kills of a move that replaces a file by a folder across file systems.
TEST_F(MoveAcrossTest, AKilledReplaceOfAFileByAFolderLeavesEveryFileInItsPlaceOrItsSource) {
  const std::map<std::string, std::string> tree = {
      {"a", "a"}, {"b", std::string(300'000, 'b')}, {"s1/c", "c"}, {"s1/d", "d"}, {"s1/s2/e", "e"}, {"s3/g", "g"}};
  const fs::path source = dir / "src/f";
  const fs::path target = second.root / "f";
  auto lay = [&] {
    fs::remove_all(dir / "src");
    for (const auto& entry : fs::directory_iterator(second.root)) fs::remove_all(entry.path());
    for (const auto& [name, content] : tree) dir.write("src/f/" + name, content);
    std::ofstream(target) << "in the way";
  };
  lay();
  const long calls = cutMove(source, second.root, 0);
  ASSERT_GT(calls, 0);
  ASSERT_EQ(filesIn(target), tree) << "the move does not run to its end uncut";
  EXPECT_FALSE(fs::exists(source));

  std::mt19937 draws(64);
  for (int trial = 0; trial < 12; ++trial) {
    lay();
    const long point = 1 + static_cast<long>(draws() % static_cast<unsigned long>(calls));
    cutMove(source, second.root, point);
    // No restart has anything to finish: each file is whole at its place, or still at its source.
    const auto placed = filesIn(target);
    const auto left = filesIn(source);
    for (const auto& [name, content] : tree) {
      const bool there = placed.contains(name) && placed.at(name) == content;
      const bool kept = left.contains(name) && left.at(name) == content;
      EXPECT_TRUE(there || kept) << name << " is lost when cut before change " << point << " of " << calls;
    }
    for (const auto& [name, content] : placed) {
      EXPECT_TRUE(tree.contains(name) && tree.at(name) == content) << name << " is not whole, cut at " << point;
    }
    if (placed.empty()) {
      EXPECT_EQ(readFile(target), "in the way") << "cut at " << point;
    }
  }
}

}  // namespace
}  // namespace sorvex
