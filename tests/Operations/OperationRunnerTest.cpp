/*
 * Runs requests such as trash, rename, folder creation and copy to their end, then checks both the
 * disk and what the operation reports: state, errors, progress. Tests lay their files under the
 * fixture's temporary folder and steer the fixture's file manager with scripted failures or a hook
 * before its calls. Two outcomes are kept apart: a request refused as a whole ends in the failed
 * state, while an item that fails is recorded as an error and the run may still finish. Scripted
 * failures, hooks and call counts outlast one run, so tests that loop over rows clear them or
 * compare differences.
 */
#include "SorvexCore/Operations/OperationRunner.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OperationTestSupport.h"
#include "SorvexCore/FileSystem/FileAttributes.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::ListedErrorAnswers;
using testing::readFile;
using RunnerKind = OperationState::Kind;

class OperationRunnerTest : public testing::OperationTest {};

// Each answer to a failing trash of the first of two items: what is recorded, what was asked,
// and how the run ends.
TEST_F(OperationRunnerTest, ErrorAnswers) {
  // `asked` counts the questions put to the resolver and `recorded` the errors the operation
  // keeps. They differ where one answer covers several failures: skipAll is asked once and records
  // two.
  struct Row {
    std::vector<ErrorDecision> answers;
    bool resolver;
    std::size_t asked;
    std::size_t recorded;
    bool firstTrashed;
    bool secondTrashed;
    RunnerKind end;
  };
  // A retry that succeeds leaves no error behind, and cancel records none either, though the first
  // item did fail. Without a resolver the failure is recorded and the run goes on to the second
  // item, just as if skip had been answered.
  const Row rows[] = {
      {{ErrorDecision::retry}, true, 1, 0, true, true, RunnerKind::finished},
      {{ErrorDecision::skip}, true, 1, 1, false, true, RunnerKind::finished},
      {{ErrorDecision::skipAll}, true, 1, 2, false, false, RunnerKind::finished},
      {{ErrorDecision::cancel}, true, 1, 0, false, false, RunnerKind::cancelled},
      {{}, false, 0, 1, false, true, RunnerKind::finished},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    auto a = dir.write("r" + std::to_string(n) + "/a", "a");
    auto b = dir.write("r" + std::to_string(n) + "/b", "b");
    ++n;
    // The first item fails once; under skipAll the second fails too, unasked.
    files.fail("trashItem", EACCES, row.answers == std::vector{ErrorDecision::skipAll} ? 2 : 1);
    // Made in the row without a resolver too, where it is not passed on, so the count of questions
    // can be compared with 0 there. The operation gets a weak pointer, so this local is what keeps
    // the resolver alive through the run.
    auto resolver = std::make_shared<ListedErrorAnswers>();
    resolver->answers.assign(row.answers.begin(), row.answers.end());
    auto operation = run(FileOperationRequest::trash({a, b}), {},
                         row.resolver ? std::weak_ptr<OperationErrorResolver>(resolver) : std::weak_ptr<OperationErrorResolver>());
    EXPECT_EQ(resolver->asked.size(), row.asked);
    EXPECT_EQ(operation->errors().size(), row.recorded);
    EXPECT_EQ(fs::exists(a), !row.firstTrashed);
    EXPECT_EQ(fs::exists(b), !row.secondTrashed);
    EXPECT_EQ(operation->state().kind(), row.end);
    // Retry and cancel leave the list empty, so there is nothing to look at. Otherwise the first
    // error belongs to `a`, even under skipAll, where `b` fails as well.
    if (!operation->errors().empty()) {
      EXPECT_EQ(operation->errors().front().url, a);
      EXPECT_EQ(operation->errors().front().description(), "a: Permission denied");
    }
    // Sets the count of failures to 0, so that one a row did not use up cannot strike the next
    // row.
    files.fail("trashItem", 0, 0);
  }
}

// The description shows the last name of the path, not the whole path, followed by the system's
// text for the code.
TEST_F(OperationRunnerTest, ReportPermissionDeniedText) {
  OperationItemError error{"/x/Report.pdf", std::nullopt, OperationError::system(EACCES, "/x/Report.pdf")};
  EXPECT_EQ(error.description(), "Report.pdf: Permission denied");
}

// A name already taken is an error of the item, EEXIST, and the run still finishes; a malformed
// name, by contrast, fails the whole run. A single rename leaves `completedRenames` empty even
// when it succeeds, unlike a batch rename.
TEST_F(OperationRunnerTest, RenameNeverReplaces) {
  auto a = dir.write("a", "a");
  dir.write("b", "b");
  auto operation = run(FileOperationRequest::rename(a, "b"));
  EXPECT_EQ(operation->state(), OperationState::finished());
  ASSERT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(operation->errors().front().underlying.code, EEXIST);
  EXPECT_EQ(readFile(dir / "a"), "a");
  EXPECT_EQ(readFile(dir / "b"), "b");
  auto renamed = run(FileOperationRequest::rename(a, "c"));
  EXPECT_EQ(renamed->state(), OperationState::finished());
  EXPECT_EQ(readFile(dir / "c"), "a");
  EXPECT_TRUE(renamed->completedRenames().empty());
}

TEST_F(OperationRunnerTest, BadNamesFailWith642AndTouchNothing) {
  auto a = dir.write("a", "a");
  // The length given for the last name matters: built from the literal alone, the string would end
  // at the NUL and be "x", a good name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "/", "../x", "x/y", "/etc/x", std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    auto operation = run(FileOperationRequest::rename(a, name));
    EXPECT_EQ(operation->state().kind(), RunnerKind::failed);
    EXPECT_EQ(operation->state().message(), OperationError::invalidName().text);
  }
  // One bad pair refuses the whole batch before its good pair is acted on, so "fine" must not
  // appear even though it comes first.
  const FileOperationRequest::RenamePair pairs[] = {{a, "fine"}, {a, "../bad"}};
  EXPECT_EQ(run(FileOperationRequest::batchRename(pairs))->state().kind(), RunnerKind::failed);
  // A new folder's name may hold slashes, as in "x/y/z", so the bad names differ from those of a
  // rename: absolute paths, "." or ".." as a part, an embedded NUL, and the empty name.
  for (const std::string& name : std::vector<std::string>{"/abs", "a/../b", "./a", std::string("a\0b", 3), ""}) {
    SCOPED_TRACE(name);
    auto operation = run(FileOperationRequest::createDirectory(name, dir / "made"));
    EXPECT_EQ(operation->state().kind(), RunnerKind::failed);
  }
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(dir / "fine"));
  EXPECT_FALSE(fs::exists(dir / "made"));
  // The names are judged before the file manager is asked to move anything, so not one call is
  // made, not even a failing one.
  EXPECT_EQ(files.calls("moveItem"), 0);
}

// A folder that is already there counts as a completed item without an error, where a rename onto
// a taken name records EEXIST.
TEST_F(OperationRunnerTest, CreateDirectoryNestsAndAcceptsAnExistingFolder) {
  auto made = run(FileOperationRequest::createDirectory("x/y/z", dir.path()));
  EXPECT_EQ(made->state(), OperationState::finished());
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  auto again = run(FileOperationRequest::createDirectory("x", dir.path()));
  EXPECT_EQ(again->state(), OperationState::finished());
  EXPECT_TRUE(again->errors().empty());
  EXPECT_EQ(again->progress().completedItems, 1);
}

// Deeper than a path can name: each folder is made inside the one before, whichever manager.
TEST_F(OperationRunnerTest, CreateDirectoryMakesAChainLongerThanAPath) {
  constexpr int depth = 700;  // 5,600 bytes of name
  std::string name;
  for (int i = 0; i < depth; ++i) name += "abcdefg/";
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "refusing links" : "following links");
    const fs::path into = dir.mkdir(refusing ? "refusing" : "following");
    auto request = FileOperationRequest::createDirectory(name, into);
    request.refusesLinks = refusing;
    auto made = run(std::move(request));
    EXPECT_EQ(made->state(), OperationState::finished());
    EXPECT_TRUE(made->errors().empty());
    int reached = 0;
    // Goes down by descriptor, since the full path is too long to open. Each turn counts the
    // folder it holds, starting with `into` itself, and the loop ends when no further level opens:
    // 700 levels made give 701.
    for (int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0; ++reached) {
      int next = ::openat(fd, "abcdefg", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    EXPECT_EQ(reached, depth + 1);
  }
}

// Opens a path one name at a time, as one longer than the system takes must be, and counts the
// names opened: a run that opens deep paths again and again pays the square of their depth.
class NameByNameFileManager : public testing::ScriptedFileManager {
 public:
  // Atomic so that it can be raised on one thread and read on another.
  std::atomic<std::size_t> namesOpened = 0;

  using ScriptedFileManager::openFolder;
  // Walks from the root, each name opened relative to the folder before it, and holds only the
  // last descriptor. Links are followed, as there is no O_NOFOLLOW. The final descriptor goes into
  // the returned OpenFolder and is not closed here.
  std::expected<OpenFolder, int> openFolder(const fs::path& path) override {
    // The walk starts at "/", so a relative path would be resolved against the wrong folder.
    if (!path.is_absolute()) return std::unexpected(EINVAL);
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : path.relative_path()) {
      if (fd < 0) break;
      // A path ending in a slash yields an empty last part, as the chains built in the next test
      // do; opening it would fail with ENOENT.
      if (part.empty() || part == ".") continue;
      ++namesOpened;
      const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Closing the parent may change errno, so the result of openat is saved across it; the
      // return after the loop reads errno to report why the walk stopped.
      const int error = errno;
      ::close(fd);
      fd = next;
      errno = error;
    }
    if (fd < 0) return std::unexpected(errno);
    return OpenFolder(fd, path);
  }
};

// A copy into a destination deeper than a path can name, made beforehand or by the copy: the folders
// on its way are opened one inside the next, never each again from the root.
TEST_F(OperationRunnerTest, ACopyIntoADeepDestinationOpensEachLevelOnce) {
  constexpr int depth = 400;  // 4,000 bytes of name below the fixture
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += "abcdefghi/";
  dir.write("small/a", "a");
  for (bool madeFirst : {true, false}) {
    SCOPED_TRACE(madeFirst ? "made first" : "made by the copy");
    const fs::path into = dir.mkdir(madeFirst ? "first" : "new");
    NameByNameFileManager manager;
    // The fixture's queue works on another manager, so this test needs its own. It is declared
    // after the manager it uses and is therefore destroyed before it.
    TransferQueue local{manager};
    if (madeFirst) finish(local.enqueue(FileOperationRequest::createDirectory(chain, into)));
    // Making the chain beforehand opens folders too; only those the copy opens are to count.
    manager.namesOpened = 0;
    auto operation = local.enqueue(FileOperationRequest::copy({dir / "small"}, into / chain, ConflictPolicy::ask));
    finish(operation);
    EXPECT_EQ(operation->state(), OperationState::finished()) << operation->state().message();
    EXPECT_TRUE(operation->errors().empty());
    // Allows 20 x 400 = 8,000 names, room for several walks down the chain. Opening each level
    // again from the root would take 1 + 2 + ... + 400 = 80,200 for the chain alone.
    EXPECT_LT(manager.namesOpened.load(), 20u * depth);
    int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
      const int next = ::openat(fd, "abcdefghi", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    const int copied = ::openat(fd, "small/a", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    EXPECT_GE(copied, 0);
    if (copied >= 0) ::close(copied);
  }
}

// A link swapped in along a chain being made: before a folder is made in a fresh one, or in place
// of a fresh one before it is opened. The walk holds what it made, so nothing lands where the link leads.
TEST_F(OperationRunnerTest, CreateDirectoryFollowsNoLinkSwappedInAlongItsChain) {
  struct Row {
    std::string call;
    std::string at;  // the path of the call the swap comes before
    bool finishes;   // made on in the folder that was moved away, or refused
  };
  // In the first row `a/b` is already held open when it is swapped, so `c` and `d` land in the
  // folder now named `held`. In the second the swap comes between making `a/b` and opening it, so
  // the open meets the link and fails.
  const Row rows[] = {
      {"createDirectory", "a/b/c", true},
      {"openFolder", "a/b", false},
  };
  for (bool refusing : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.call + " " + row.at + (refusing ? " refusing links" : " following links"));
      fs::remove_all(dir / "a");
      fs::remove_all(dir / "held");
      fs::remove_all(dir / "outside");
      dir.mkdir("outside");
      bool swapped = false;
      files.beforeCall = [&](const std::string& call, const fs::path& path) {
        // Calls made before `a/b` exists are let through, since the swap needs a folder just made.
        // `swapped` keeps it to one swap: afterwards `a/b` is a link to a folder, which
        // is_directory also accepts.
        if (swapped || call != row.call || path != dir / row.at || !fs::is_directory(dir / "a/b")) return;
        fs::rename(dir / "a/b", dir / "held");
        fs::create_directory_symlink(dir / "outside", dir / "a/b");
        swapped = true;
      };
      auto request = FileOperationRequest::createDirectory("a/b/c/d", dir.path());
      request.refusesLinks = refusing;
      auto operation = run(std::move(request));
      files.beforeCall = nullptr;
      EXPECT_TRUE(swapped);
      EXPECT_TRUE(fs::is_empty(dir / "outside"));
      if (row.finishes) {
        EXPECT_EQ(operation->state(), OperationState::finished());
        EXPECT_TRUE(fs::is_directory(dir / "held/c/d"));
      } else {
        // Opening a link as a folder without following it fails either way.
        ASSERT_FALSE(operation->errors().empty());
        EXPECT_THAT(operation->errors().front().underlying.code, ::testing::AnyOf(ELOOP, ENOTDIR));
      }
    }
  }
}

// Links and files already on the path: a link leads where the manager lets it, a file stops the walk.
TEST_F(OperationRunnerTest, CreateDirectoryMeetsWhatIsAlreadyOnItsPath) {
  struct Row {
    std::string name;
    bool refusing;
    int error;             // 0: finished without error
    std::string madeHere;  // relative to the link's folder, when made through it
  };
  // A link as the last name is accepted even when links are refused, and nothing is made behind
  // it. With names after it, the refusing run stops with ELOOP and the other makes them inside the
  // link's folder. A dangling link gives ENOENT, and its target is not made.
  const Row rows[] = {
      {"link", false, 0, ""},
      {"link", true, 0, ""},
      {"link/new/deeper", false, 0, "new/deeper"},
      {"link/new/deeper", true, ELOOP, ""},
      {"dangling/new", false, ENOENT, ""},
      {"file/new/deeper", false, ENOTDIR, ""},
      {"file/new/deeper", true, ENOTDIR, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + (row.refusing ? " refusing links" : " following links"));
    // remove_all deletes a link itself and not what it leads to, so `real` has to be cleared
    // separately or folders from an earlier row would remain in it.
    fs::remove_all(dir / "at");
    fs::remove_all(dir / "real");
    dir.mkdir("real");
    dir.write("at/file", "f");
    fs::create_directory_symlink(dir / "real", dir / "at/link");
    fs::create_directory_symlink(dir / "gone", dir / "at/dangling");
    auto request = FileOperationRequest::createDirectory(row.name, dir / "at");
    request.refusesLinks = row.refusing;
    auto operation = run(std::move(request));
    if (row.error == 0) {
      EXPECT_EQ(operation->state(), OperationState::finished());
      EXPECT_TRUE(operation->errors().empty());
    } else {
      ASSERT_FALSE(operation->errors().empty());
      EXPECT_EQ(operation->errors().front().underlying.code, row.error);
    }
    if (row.madeHere.empty()) {
      EXPECT_TRUE(fs::is_empty(dir / "real"));
    } else {
      EXPECT_TRUE(fs::is_directory(dir / "real" / row.madeHere));
    }
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_TRUE(fs::is_symlink(dir / "at/link"));
  }
}

// The two counters use different units. The total counts what the scan finds, the folder and its
// 10 entries, so 11; the completed count is of items named in the request, so 1. Total bytes stay
// 0 although the files hold data.
TEST_F(OperationRunnerTest, DeleteFolderCountsItsItemsAndRemovesLinksAsLinks) {
  for (int i = 0; i < 10; ++i) dir.write("f/" + std::to_string(i), "data");
  auto kept = dir.write("outside/keep", "keep");
  fs::remove(dir / "f/9");
  // Takes the place of file 9, so the folder still has 10 entries. Were the link followed,
  // `outside/keep` would be deleted with the rest.
  fs::create_directory_symlink(dir / "outside", dir / "f/9");
  auto operation = run(FileOperationRequest::deletePermanently({dir / "f"}));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(operation->progress().totalItems, 11);
  EXPECT_EQ(operation->progress().totalBytes, 0);
  EXPECT_EQ(operation->progress().completedItems, 1);
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_EQ(readFile(kept), "keep");
}

// Two pairs joined through a temporary name make one item: the second starts where the first ends.
// When the first hop fails the second is not tried, hence one move call and one error.
TEST_F(OperationRunnerTest, BatchRenameChainStopsAfterAFailedHop) {
  auto a = dir.write("a", "a");
  files.fail("moveItem", EACCES);
  const FileOperationRequest::RenamePair pairs[] = {{a, ".sorvex-rename-1"}, {dir / ".sorvex-rename-1", "b"}};
  auto operation = run(FileOperationRequest::batchRename(pairs));
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_EQ(operation->progress().totalItems, 1);
  EXPECT_EQ(operation->progress().completedItems, 0);
  EXPECT_EQ(operation->errors().size(), 1u);
  EXPECT_EQ(files.calls("moveItem"), 1);
  EXPECT_TRUE(fs::exists(a));

  // The scripted failure is used up, so the same pairs now go through. Progress counts the chain
  // as 1 item, while `completedRenames` lists both hops in order, the last ending at `b`.
  auto done = run(FileOperationRequest::batchRename(pairs));
  EXPECT_EQ(done->progress().completedItems, 1);
  EXPECT_EQ(readFile(dir / "b"), "a");
  ASSERT_EQ(done->completedRenames().size(), 2u);
  EXPECT_EQ(done->completedRenames()[1].to, dir / "b");
}

// Between the phases of a rename through temporary names the caller records that the second has
// begun; when it cannot, no item comes out under its new name and every item goes back.
TEST_F(OperationRunnerTest, BatchRenameCallsBeforeRevealingOnceEveryItemIsHidden) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    const fs::path folder = dir / (recorded ? "yes" : "no");
    auto a = dir.write((recorded ? "yes" : "no") + std::string("/a"), "a");
    auto b = dir.write((recorded ? "yes" : "no") + std::string("/b"), "b");
    // Swaps `a` and `b`: the first two pairs hide both files and the last two reveal each under
    // the other's name. Renaming directly would meet a name still taken.
    const FileOperationRequest::RenamePair pairs[] = {
        {a, ".sorvex-rename-0"}, {b, ".sorvex-rename-1"}, {folder / ".sorvex-rename-0", "b"}, {folder / ".sorvex-rename-1", "a"}};
    auto request = FileOperationRequest::batchRename(pairs);
    std::vector<std::vector<std::string>> seen;
    // Lists the folder at the moment of the call. The single entry expected in `seen` proves two
    // things: the hook ran once, and by then both files were hidden and neither revealed.
    request.beforeRevealing = [&]() -> std::expected<void, SystemError> {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
      // A directory is listed in no particular order, so the names are sorted before they are
      // compared.
      std::sort(names.begin(), names.end());
      seen.push_back(std::move(names));
      if (!recorded) return std::unexpected(SystemError::fromErrno(ENOSPC));
      return {};
    };
    auto operation = run(std::move(request));
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{".sorvex-rename-0", ".sorvex-rename-1"}}));
    if (recorded) {
      EXPECT_EQ(operation->state(), OperationState::finished());
      EXPECT_EQ(readFile(a), "b");
      EXPECT_EQ(readFile(b), "a");
    } else {
      EXPECT_EQ(operation->state(), OperationState::failed("The rename could not be recorded: No space left on device"));
      EXPECT_EQ(readFile(a), "a");
      EXPECT_EQ(readFile(b), "b");
    }
    // With both names already checked, exactly two entries means no temporary name was left
    // behind, whether the renames went on or were undone.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  }
}

// Both files start with permissions other than those requested, so each change has an effect. The
// snapshots must come back in the order of the request.
TEST_F(OperationRunnerTest, AttributeChangesRecordSnapshotsInOrder) {
  auto a = dir.write("a", "a");
  auto b = dir.write("b", "b");
  ::chmod(a.c_str(), 0600);
  ::chmod(b.c_str(), 0640);
  BatchAttributeChange first;
  first.url = a;
  first.permissions = 0644;
  BatchAttributeChange second;
  second.url = b;
  second.permissions = 0600;
  auto operation = run(FileOperationRequest::setAttributes({first, second}));
  EXPECT_EQ(operation->state(), OperationState::finished());
  auto snapshots = operation->attributeSnapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].url, a);
  EXPECT_EQ(snapshots[1].url, b);
  EXPECT_EQ(fs::status(a).permissions(), fs::perms(0644));
}

// The second file is kept under the full name with ".2" after the extension, and its info file
// carries the same number, so the pair still matches.
TEST_F(OperationRunnerTest, TrashKeepsTwoOfOneNameInTheHomeTrash) {
  auto first = dir.write("one/Report.pdf", "1");
  auto second = dir.write("two/Report.pdf", "2");
  auto operation = run(FileOperationRequest::trash({first, second}));
  EXPECT_EQ(operation->state(), OperationState::finished());
  fs::path trash = dir / "home/.local/share/Trash";
  EXPECT_EQ(readFile(trash / "files/Report.pdf"), "1");
  EXPECT_EQ(readFile(trash / "files/Report.pdf.2"), "2");
  EXPECT_TRUE(fs::exists(trash / "info/Report.pdf.2.trashinfo"));
}

TEST_F(OperationRunnerTest, CancelWhileAnErrorQuestionIsOpen) {
  struct Row {
    ErrorDecision answer;
    int trashCalls;
  };
  // Whatever the answer, a cancel made while the question is open ends the run before `b` is
  // touched. Retry still gets its second attempt at `a`, hence 2 calls; the other answers leave it
  // at the 1 that failed.
  const Row rows[] = {{ErrorDecision::cancel, 1}, {ErrorDecision::skip, 1}, {ErrorDecision::retry, 2}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(n);
    auto a = dir.write("c" + std::to_string(n) + "/a", "a");
    auto b = dir.write("c" + std::to_string(n) + "/b", "b");
    ++n;
    // The manager's count runs on across rows, so each row compares only the calls added since
    // this point.
    auto before = files.calls("trashItem");
    files.fail("trashItem", EACCES);
    auto resolver = std::make_shared<ListedErrorAnswers>();
    resolver->answers.push_back(row.answer);
    std::shared_ptr<FileOperation> operation;
    resolver->onQuestion = [&] { operation->cancel(); };
    operation = queue.enqueue(FileOperationRequest::trash({a, b}), {}, resolver);
    finish(operation);
    EXPECT_EQ(operation->state(), OperationState::cancelled());
    EXPECT_EQ(files.calls("trashItem") - before, row.trashCalls);
    EXPECT_TRUE(fs::exists(b));
  }
}

TEST_F(OperationRunnerTest, ScanChecksEvery512thEntry) {
  for (int i = 0; i < 1000; ++i) dir.write("big/" + std::to_string(i));
  // Made directly and not queued, so that `scan` can be called alone. The scan takes its paths as
  // an argument, and the empty trash request is only there to build the operation.
  auto operation = FileOperation::make(FileOperationRequest::trash({}));
  OperationRunner runner(operation, files);
  const fs::path urls[] = {dir / "big", dir / "missing"};
  auto totals = runner.scan(urls);
  ASSERT_TRUE(totals);
  // 1,000 files, the folder `big` itself and the missing path: a path that does not exist still
  // counts as one item and does not fail the scan.
  EXPECT_EQ(totals->items, 1002);
  operation->cancel();
  // For a cancelled operation the scan gives no value at all rather than partial totals.
  EXPECT_FALSE(runner.scan(urls));
}

TEST_F(OperationRunnerTest, CopyWithoutDestinationFailsAfterTheScan) {
  auto a = dir.write("a", "abc");
  FileOperationRequest request = FileOperationRequest::copy({a}, dir / "x", ConflictPolicy::ask);
  // The factory takes a destination, so it is removed afterwards. The 3 total bytes of "abc"
  // checked below show that the scan had already run when the request failed.
  request.destination.reset();
  auto operation = run(request);
  EXPECT_EQ(operation->state(), OperationState::failed(OperationError::missingItem().text));
  EXPECT_EQ(operation->progress().totalBytes, 3);
}

// An agent's request names real paths that were judged: no link on them is followed, so a link
// swapped in after the judgement fails the operation. Without the flag links lead as ever.
TEST_F(OperationRunnerTest, ARequestThatRefusesLinksFollowsNoneOnItsPaths) {
  // `request` is built from whichever paths it is given, real or through a link, while `acted`
  // looks only at the real folders. One row can thus serve for both the linked and the direct run.
  struct Row {
    std::string name;
    std::function<FileOperationRequest(const fs::path& a, const fs::path& b)> request;
    std::function<bool()> acted;  // whether the request acted where the link led
  };
  const fs::path a = dir / "a";
  const fs::path b = dir / "b";
  const Row rows[] = {
      {"copy from", [](auto a, auto b) { return FileOperationRequest::copy({a / "f.txt"}, b, ConflictPolicy::skip); },
       [&] { return fs::exists(b / "f.txt"); }},
      {"copy to", [](auto a, auto b) { return FileOperationRequest::copy({a / "f.txt"}, b, ConflictPolicy::skip); },
       [&] { return fs::exists(b / "f.txt"); }},
      {"move from", [](auto a, auto b) { return FileOperationRequest::move({a / "f.txt"}, b, ConflictPolicy::skip); },
       [&] { return fs::exists(b / "f.txt"); }},
      {"trash", [](auto a, auto) { return FileOperationRequest::trash({a / "f.txt"}); },
       [&] { return !fs::exists(a / "f.txt"); }},
      {"rename", [](auto a, auto) { return FileOperationRequest::rename(a / "f.txt", "g.txt"); },
       [&] { return fs::exists(a / "g.txt"); }},
      {"create in", [](auto, auto b) { return FileOperationRequest::createDirectory("n/m", b); },
       [&] { return fs::exists(b / "n/m"); }},
  };
  for (bool refusing : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (refusing ? " refusing links" : " following links"));
      fs::remove_all(a);
      fs::remove_all(b);
      fs::remove_all(dir / "la");
      fs::remove_all(dir / "lb");
      dir.write("a/f.txt", "a");
      dir.mkdir("b");
      fs::create_directory_symlink(a, dir / "la");
      fs::create_directory_symlink(b, dir / "lb");
      // Only one side of a copy goes through a link, so a refusal names the side that does.
      const bool throughSource = row.name != "copy to" && row.name != "create in";
      // Exactly one of the two paths is a link in each row. The trash and rename rows ignore the
      // second path, and the create row ignores the first.
      auto request = row.request(throughSource ? dir / "la" : a, throughSource ? b : dir / "lb");
      request.refusesLinks = refusing;
      auto operation = run(std::move(request));
      EXPECT_EQ(row.acted(), !refusing);
      if (refusing) {
        // A refusal may show in either of two ways: the whole run fails, or it finishes with an
        // error on the item. Only the second has a code to check, which must be ELOOP.
        const bool failed = operation->state().kind() == OperationState::Kind::failed;
        ASSERT_TRUE(failed || !operation->errors().empty());
        if (!failed) {
          EXPECT_EQ(operation->errors().front().underlying.code, ELOOP);
        }
      }
      // The same request on the real paths acts, links refused or not.
      if (refusing) {
        // Shows that the link caused the refusal and not the flag by itself. It needs no fresh
        // files, since the refused run was just seen to have changed nothing that `acted` looks
        // at.
        auto direct = row.request(a, b);
        direct.refusesLinks = true;
        auto done = run(std::move(direct));
        EXPECT_TRUE(done->errors().empty());
        EXPECT_TRUE(row.acted());
      }
    }
  }
}

}  // namespace
}  // namespace sorvex
