/*
 * Runs batch pipelines from plan to undo on a temporary folder. Steps are planned into a
 * `BatchPlan`, a `BatchRunner` executes it, and the journal it leaves is what undo works from. The
 * fixture gives the runner a callback that puts each request on a real `TransferQueue`, and it
 * records requests and progress calls for the tests to compare. Runs go through `onBatchThread`,
 * because a runner refuses to work on the main thread. The undo tests compare the tree with an
 * earlier listing, or check that what someone else changed since the run stays in place.
 */
#include "SorvexCore/Batch/BatchRunner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <thread>

#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/BatchThread.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"
#include "TestSteps.h"
#include "TreeListing.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;
using testing::onBatchThread;
using testing::ScopedEnv;
using testing::scriptDefinition;
using testing::stepDefinition;
using testing::TempDir;
using testing::treeListing;

// Runs a request it was made with, whatever the changes: a batch rename whose names do not match
// its sources fails as a whole.
class BrokenRenameStep : public BatchStep {
 public:
  explicit BrokenRenameStep(BatchParams params) : source_(paramString(params, "source", "/")) {}
  std::string summary() const override { return ""; }
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override {
    BatchStepPlan result;
    for (const auto& item : items) {
      // The changes are marked ok so that the step counts as runnable and `execute` is reached.
      // The items pass through unchanged, which lets a step behind this one be planned as usual.
      result.changes.emplace_back(item.origin, item.url, std::nullopt, BatchAction::custom("break"), "",
                                  BatchChangeStatus::ok());
    }
    result.output = items;
    return result;
  }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&,
                                              BatchRunner& runner) const override {
    FileOperationRequest request(FileOperationKind::rename, {source_, source_ + "2"}, std::nullopt, std::nullopt,
                                 ConflictPolicy::ask);
    // Two sources and one name: the lists must be of equal length, so the operation fails for any
    // source.
    request.newNames = std::vector<std::string>{"only-one"};
    auto ran = runner.run(request);
    // The runner's error wraps the `BatchError` in its own `error` member, and that inner one is
    // handed on as the step's failure. A step that swallowed it would let the pipeline go on to
    // the next step.
    if (!ran) return std::unexpected(ran.error().error);
    return {};
  }

 private:
  std::string source_;
};

// One call of the runner's `onProgress` without its fraction, which the fixture leaves out because
// it depends on timing. The defaulted `==` lets a test compare the whole sequence at once.
struct ProgressCall {
  int index;
  int count;
  std::string title;
  std::string detail;
  friend bool operator==(const ProgressCall&, const ProgressCall&) = default;
};

class BatchRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so each kind added here must also be in the
    // list in `TearDown`, or it would leak into later tests.
    BatchStepRegistry::registerDefinition(stepDefinition<testing::MoveIntoStep>("run.move", "Move"));
    BatchStepRegistry::registerDefinition(stepDefinition<testing::CopyToStep>("run.copy", "Copy"));
    BatchStepRegistry::registerDefinition(stepDefinition<testing::AttributesStep>("run.attrs", "Mode"));
    BatchStepRegistry::registerDefinition(stepDefinition<BrokenRenameStep>("run.broken", "Broken"));
    BatchStepRegistry::registerDefinition(scriptDefinition("run.script", "Script"));
    tree = dir.mkdir("tree");
  }
  void TearDown() override {
    for (auto kind : {"run.move", "run.copy", "run.attrs", "run.broken", "run.script"}) {
      BatchStepRegistry::unregister(kind);
    }
  }

  // Builds a runner whose callback notes the request, queues it and shows the operation to
  // `onEnqueue` before the runner gets it. Runners made here write to the same `requests` and
  // `progress`, so a test that uses two of them clears these in between or sets its hook after the
  // first run.
  std::shared_ptr<BatchRunner> makeRunner(std::string title = "Batch") {
    auto runner = std::make_shared<BatchRunner>(title, [this](const FileOperationRequest& request) {
      requests.push_back(request);
      auto operation = queue->enqueue(request);
      if (onEnqueue) onEnqueue(operation);
      return operation;
    });
    runner->onProgress = [this](int index, int count, const std::string& title, const std::string& detail,
                                std::optional<double>) { progress.push_back({index, count, title, detail}); };
    return runner;
  }

  BatchPlan plan(const std::vector<fs::path>& urls, std::vector<BatchStepSpec> steps) {
    // A relative folder in a step, such as "Sorted", is placed under `tree`. The callback answers
    // that planning is not cancelled.
    return BatchPipeline{std::move(steps)}.plan(BatchItem::load(urls), tree, [] { return false; });
  }

  // Has to stay the first member: `dataHome` is built from its path, and it must outlive the
  // queue, which is destroyed before it.
  TempDir dir;
  fs::path tree;
  // Sends the user's Trash into the temporary folder, so that undone copies turn up under
  // "xdg/Trash/files" and the real Trash is left alone.
  ScopedEnv dataHome{"XDG_DATA_HOME", (dir / "xdg").string()};
  std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>();
  std::vector<FileOperationRequest> requests;
  std::vector<ProgressCall> progress;
  std::function<void(const std::shared_ptr<FileOperation>&)> onEnqueue;
};

TEST_F(BatchRunnerTest, ExecuteAndUndoPutTheTreeBack) {
  auto a = dir.write("tree/a.txt", "alpha");
  auto b = dir.write("tree/b.txt", "beta");
  dir.write("tree/keep/c.txt", "gamma");
  // Sets a known mode, so that the later 0600 is a real change whatever the umask gave the file.
  chmod(a.c_str(), 0644);
  auto before = treeListing(tree, false);
  // Three steps on the same two files: they move into a folder two levels deep, are copied from
  // there, and then change mode. The journal must hold an entry for each effect, with new folders
  // noted before the items put into them.
  auto planned = plan({a, b}, {BatchStepSpec("run.move", {{"folder", "Sorted/Deep"}}),
                               BatchStepSpec("run.copy", {{"to", (tree / "Copies").string()}}),
                               BatchStepSpec("run.attrs", {{"mode", 0600}})});
  ASSERT_TRUE(planned.canRun()) << planned.report();
  auto runner = makeRunner();
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *runner); });
  ASSERT_TRUE(journal) << journal.error().localizedDescription();
  EXPECT_FALSE(journal->failure);
  using Kind = BatchJournal::Entry::Kind;
  std::vector<Kind> kinds;
  for (const auto& entry : journal->entries) kinds.push_back(entry.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::createdFolders, Kind::moved, Kind::createdFolders, Kind::created,
                                      Kind::attributes}));
  // The outer folder comes first. Undo can then go through the list from the back and find the
  // inner one gone before it takes the outer one.
  EXPECT_EQ(*journal->entries[0].urls(), (std::vector<fs::path>{tree / "Sorted", tree / "Sorted/Deep"}));
  EXPECT_EQ(journal->summary(), "2 moved, 2 created, attributes of 2 items");
  EXPECT_EQ(testing::readFile(tree / "Copies/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(a));

  auto undoRunner = makeRunner("Undo");
  auto undone = onBatchThread([&] { return BatchPipeline::undo(*journal, *undoRunner); });
  ASSERT_TRUE(undone) << undone.error().localizedDescription();
  EXPECT_EQ(treeListing(tree, false), before);
  // An undo leaves no journal of its own, so it cannot itself be undone. The copies are not
  // deleted but lie in the Trash.
  EXPECT_TRUE(undoRunner->journal.isEmpty());
  EXPECT_EQ(testing::readFile(dir / "xdg/Trash/files/a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(dir / "xdg/Trash/files/b.txt"));
}

TEST_F(BatchRunnerTest, UndoLeavesAFolderThatGainedAForeignFileAndMovesDanglingLinksBack) {
  auto a = dir.write("tree/a.txt", "alpha");
  fs::create_symlink(dir / "nowhere", tree / "dangling");
  auto planned = plan({a, tree / "dangling"}, {BatchStepSpec("run.move", {{"folder", "Sorted"}})});
  auto runner = makeRunner();
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *runner); });
  ASSERT_TRUE(journal);
  // `fs::exists` follows links and would answer false for one whose target is missing, so the test
  // asks for the link itself. An undo that relied on `exists` would leave it behind.
  ASSERT_TRUE(fs::is_symlink(tree / "Sorted/dangling"));
  // Added after the run and so unknown to the journal. The folder "Sorted" is the run's own, but
  // removing it would take this file along.
  dir.write("tree/Sorted/foreign.txt", "mine");
  dir.write("tree/Sorted/.DS_Store", "x");
  auto undone = onBatchThread([&] { return BatchPipeline::undo(*journal, *makeRunner()); });
  ASSERT_TRUE(undone);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::is_symlink(tree / "dangling"));
  EXPECT_EQ(testing::readFile(tree / "Sorted/foreign.txt"), "mine");
}

// Later steps that change the copies' attributes leave them the copies made: once those changes
// are undone, the copies go.
TEST_F(BatchRunnerTest, UndoTakesBackCopiesThatLaterStepsChanged) {
  auto a = dir.write("tree/a.txt", "alpha");
  // With "follow" set, the copies and not the originals go on to the next step, as the mode check
  // on the copy below shows.
  auto planned = plan({a}, {BatchStepSpec("run.copy", {{"to", (tree / "Copies").string()}, {"follow", true}}),
                            BatchStepSpec("run.attrs", {{"mode", 0600}})});
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *makeRunner()); });
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->summary(), "1 created, attributes of 1 item");
  struct stat copied {};
  ASSERT_EQ(::stat((tree / "Copies/a.txt").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 0777, 0600u);
  std::vector<std::shared_ptr<FileOperation>> operations;
  // Set after the execute, so it gathers the operations of the undo alone. They must be free of
  // errors: the mode change was the run's own and does not make the copy a foreign one.
  onEnqueue = [&](const std::shared_ptr<FileOperation>& operation) { operations.push_back(operation); };
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::undo(*journal, *makeRunner()); }));
  EXPECT_FALSE(fs::exists(tree / "Copies"));
  EXPECT_EQ(testing::readFile(dir / "xdg/Trash/files/a.txt"), "alpha");
  for (const auto& operation : operations) EXPECT_TRUE(operation->errors().empty()) << operation->title();
}

// Another program takes the folders a copy made away and puts its own in their place, empty but
// for a ".DS_Store": undo leaves them, and the copy that went along, alone.
TEST_F(BatchRunnerTest, UndoRemovesOnlyTheFoldersTheRunMade) {
  auto a = dir.write("tree/a.txt", "alpha");
  auto planned = plan({a}, {BatchStepSpec("run.copy", {{"to", (tree / "Made/Deep").string()}})});
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *makeRunner()); });
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 2u);
  EXPECT_EQ(*journal->entries[0].urls(), (std::vector<fs::path>{tree / "Made", tree / "Made/Deep"}));
  // Afterwards "Made/Deep" exists again under the journaled names but as other folders, so a check
  // by name would take them for the run's. The copy is now at "Made.old/Deep/a.txt", a path the
  // journal does not hold.
  auto swapped = testing::runShell("cd '" + tree.string() +
                                   "' && mv Made Made.old && mkdir -p Made/Deep && printf x > Made/Deep/.DS_Store");
  ASSERT_EQ(swapped.exitCode, 0) << swapped.err;
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::undo(*journal, *makeRunner()); }));
  EXPECT_EQ(testing::readFile(tree / "Made/Deep/.DS_Store"), "x");
  EXPECT_EQ(testing::readFile(tree / "Made.old/Deep/a.txt"), "alpha");
}

// Between a copy and its undo another program saves over one copy (a new file renamed over it),
// writes to another in place, puts a new folder under the name of a copied one, writes a copy in
// place at the same size and puts its times back, deletes one and makes it again (the file system
// may hand out the same inode) with its times put back, and, inside copied folders, edits a file
// in place with its times put back, saves over one and adds one.
class CopiedThenChanged : public BatchRunnerTest {
 protected:
  void SetUp() override {
    BatchRunnerTest::SetUp();
    copies = tree / "Copies";
    for (auto name : {"saved.txt", "appended.txt", "untouched.txt", "timed.txt", "remade.txt"}) {
      dir.write("tree/" + std::string(name), name);
    }
    for (auto name : {"swapped", "kept", "edited", "savedInside", "added"}) {
      dir.write("tree/" + std::string(name) + "/inner.txt", "inner");
      dir.write("tree/" + std::string(name) + "/deep/other.txt", "other");
    }
    std::vector<fs::path> items;
    for (auto name : {"saved.txt", "appended.txt", "untouched.txt", "swapped", "kept", "timed.txt", "remade.txt",
                      "edited", "savedInside", "added"})
      items.push_back(tree / name);
    auto planned = plan(items, {BatchStepSpec("run.copy", {{"to", copies.string()}})});
    auto ran = onBatchThread([&] { return BatchPipeline::execute(planned, *makeRunner()); });
    ASSERT_TRUE(ran);
    journal = std::move(*ran);
    // The chained commands stop at the first that fails, which shows in the exit code.
    // "TIMED.TXT", "REMADE.TXT" and "OTHER" are as long as what they replace, and `touch -r`
    // carries the old times over by way of ".times", so size and modification time give no hint of
    // the change. "untouched.txt" and "kept" stay as copied. The ".times" file is removed in the
    // end, as a leftover would keep "Copies" from becoming empty.
    auto changed = testing::runShell(
        "cd '" + copies.string() +
        "' && printf mine > .saved.tmp && mv .saved.tmp saved.txt"
        " && printf more >> appended.txt"
        " && mv swapped swapped.old && mkdir swapped && printf mine > swapped/own.txt && rm -r swapped.old"
        " && touch -r timed.txt .times && printf TIMED.TXT | dd of=timed.txt conv=notrunc status=none"
        " && touch -r .times timed.txt"
        " && touch -r remade.txt .times && rm remade.txt && printf REMADE.TXT > remade.txt"
        " && touch -r .times remade.txt && rm .times"
        " && touch -r edited/deep/other.txt .times && printf OTHER | dd of=edited/deep/other.txt conv=notrunc"
        " status=none && touch -r .times edited/deep/other.txt && rm .times"
        " && printf mine > savedInside/.inner.tmp && mv savedInside/.inner.tmp savedInside/inner.txt"
        " && printf mine > added/deep/mine.txt");
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
  }

  // Undoes `undone` and returns the items its operations reported as changed.
  std::vector<fs::path> undoReportingChanged(const BatchJournal& undone) {
    std::vector<std::shared_ptr<FileOperation>> operations;
    onEnqueue = [&](const std::shared_ptr<FileOperation>& operation) { operations.push_back(operation); };
    EXPECT_TRUE(onBatchThread([&] { return BatchPipeline::undo(undone, *makeRunner()); }));
    std::vector<fs::path> changed;
    for (const auto& operation : operations) {
      for (const auto& error : operation->errors()) {
        EXPECT_EQ(error.underlying.code, ESTALE) << error.description();
        changed.push_back(error.url);
      }
    }
    return changed;
  }

  fs::path copies;
  fs::path trash = dir / "xdg/Trash/files";
  BatchJournal journal;
};

TEST_F(CopiedThenChanged, UndoTakesBackOnlyTheItemsTheCopyMadeAndReportsTheRest) {
  std::vector<fs::path> kept;
  // In the order in which the items were copied, since the reported errors are compared as a list.
  // Of the ten copies, "untouched.txt" and "kept" are missing here because they go to the Trash.
  for (auto name : {"saved.txt", "appended.txt", "swapped", "timed.txt", "remade.txt", "edited", "savedInside", "added"})
    kept.push_back(copies / name);
  EXPECT_EQ(undoReportingChanged(journal), kept);
  EXPECT_EQ(testing::readFile(copies / "saved.txt"), "mine");
  EXPECT_EQ(testing::readFile(copies / "appended.txt"), "appended.txtmore");
  EXPECT_EQ(testing::readFile(copies / "swapped/own.txt"), "mine");
  EXPECT_EQ(testing::readFile(copies / "timed.txt"), "TIMED.TXT");
  EXPECT_EQ(testing::readFile(copies / "remade.txt"), "REMADE.TXT");
  // A folder the user changed stays whole, what the copy put in it included.
  EXPECT_EQ(testing::readFile(copies / "edited/deep/other.txt"), "OTHER");
  EXPECT_EQ(testing::readFile(copies / "edited/inner.txt"), "inner");
  EXPECT_EQ(testing::readFile(copies / "savedInside/inner.txt"), "mine");
  EXPECT_EQ(testing::readFile(copies / "added/deep/mine.txt"), "mine");
  EXPECT_EQ(testing::readFile(copies / "added/deep/other.txt"), "other");
  EXPECT_EQ(testing::readFile(trash / "untouched.txt"), "untouched.txt");
  EXPECT_EQ(testing::readFile(trash / "kept/inner.txt"), "inner");
  EXPECT_EQ(testing::readFile(trash / "kept/deep/other.txt"), "other");
  EXPECT_FALSE(fs::exists(copies / "untouched.txt"));
  EXPECT_FALSE(fs::exists(copies / "kept"));
  // Reads the whole Trash, so it also catches a changed copy that was reported and trashed all the
  // same.
  EXPECT_EQ(testing::namesIn(trash), (std::vector<std::string>{"kept", "untouched.txt"}));
  // The folder the copy made holds what stayed.
  EXPECT_TRUE(fs::is_directory(copies));
}

// A folder copied into one that was there already holds what was there too: undo leaves it whole,
// the user's own file with it, and reports it.
TEST_F(BatchRunnerTest, UndoKeepsAFolderTheCopyMergedIntoAndReportsIt) {
  const auto source = dir.write("tree/src/a.txt", "a").parent_path();
  const auto merged = tree / "Copies/src";
  dir.write("tree/Copies/src/own.txt", "mine");
  // Written by hand and given to `transfer` directly, which skips planning: the target exists
  // already, and the test needs the copy to merge into it. The fields are origin, current path,
  // target, action, a text and the status.
  const std::vector<BatchPlannedChange> changes{
      {source, source, merged, BatchAction::copy(merged), "", BatchChangeStatus::ok()}};
  auto runner = makeRunner();
  ASSERT_TRUE(onBatchThread([&] { return runner->transfer(changes); }));
  ASSERT_EQ(testing::readFile(merged / "a.txt"), "a");
  std::vector<std::shared_ptr<FileOperation>> operations;
  onEnqueue = [&](const std::shared_ptr<FileOperation>& operation) { operations.push_back(operation); };
  // Works from the runner's own journal, as no pipeline run returned one. The journal names the
  // merged folder as created, although part of its content was there before. Since undo cannot
  // take back the one without the other, "a.txt" stays as well.
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::undo(runner->journal, *makeRunner()); }));
  std::vector<fs::path> reported;
  for (const auto& operation : operations) {
    for (const auto& error : operation->errors()) reported.push_back(error.url);
  }
  EXPECT_EQ(reported, std::vector<fs::path>{merged});
  EXPECT_EQ(testing::readFile(merged / "own.txt"), "mine");
  EXPECT_EQ(testing::readFile(merged / "a.txt"), "a");
}

// A journal the host stored holds no identities (its JSON form has no place for them): its copies
// go to the Trash as their names hold them, as they always did, whence they can be put back.
TEST_F(CopiedThenChanged, AJournalReadFromJSONTrashesItsCopiesByName) {
  // Written with `=`, because braces could wrap the value in an array. The comparison below goes
  // through JSON on both sides, so it holds although the identities are lost on the way; the loop
  // after it checks that loss.
  const nlohmann::json stored = journal;
  auto read = stored.get<BatchJournal>();
  EXPECT_EQ(nlohmann::json(read), stored);
  for (const auto& entry : read.entries) EXPECT_TRUE(entry.madeObjects().empty());
  // Without identities there is nothing to compare the items with, so nothing is reported, and
  // even the file saved by someone else goes to the Trash. "Copies" is then empty and is removed
  // too.
  EXPECT_TRUE(undoReportingChanged(read).empty());
  EXPECT_EQ(testing::readFile(trash / "saved.txt"), "mine");
  EXPECT_EQ(testing::readFile(trash / "swapped/own.txt"), "mine");
  EXPECT_FALSE(fs::exists(copies));
}

TEST_F(BatchRunnerTest, TransferQueuesMovesThenCopiesAndNothingAfterAFailedMove) {
  auto a = dir.write("tree/a", "a");
  auto b = dir.write("tree/b", "b");
  auto c = dir.write("tree/c", "c");
  // The copy stands between the two moves on purpose: `transfer` gathers changes by kind, so a and
  // c share one request and b follows in a second, and not three requests in list order.
  std::vector<BatchPlannedChange> changes{
      {a, a, tree / "x/a", BatchAction::move(tree / "x/a"), "", BatchChangeStatus::ok()},
      {b, b, tree / "y/b", BatchAction::copy(tree / "y/b"), "", BatchChangeStatus::ok()},
      {c, c, tree / "x/c", BatchAction::move(tree / "x/c"), "", BatchChangeStatus::ok()},
  };
  auto runner = makeRunner();
  auto done = onBatchThread([&] { return runner->transfer(changes); });
  ASSERT_TRUE(done);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, FileOperationKind::move);
  EXPECT_EQ(requests[0].sources, (std::vector<fs::path>{a, c}));
  EXPECT_EQ(requests[1].kind, FileOperationKind::copy);
  EXPECT_EQ(requests[1].sources, std::vector<fs::path>{b});
  // Entries 0 and 2 are for the folders "x" and "y", made before their items arrive, so the moves
  // are at 1 and the copy at 3.
  EXPECT_EQ(runner->journal.entries[1], BatchJournal::Entry::moved({{a, tree / "x/a"}, {c, tree / "x/c"}}));
  EXPECT_EQ(runner->journal.entries[3], BatchJournal::Entry::created({tree / "y/b"}));

  // A move that ends failed stops the call before the copies.
  requests.clear();
  auto failing = std::make_shared<BatchRunner>("Batch", [this](const FileOperationRequest& request) {
    requests.push_back(request);
    // Made but not queued, and set to failed before the runner sees it. The runner must therefore
    // notice an operation that has already ended, and no file is touched. Its title, "Move 2
    // items", becomes the title of the error.
    auto operation = FileOperation::make(request);
    operation->setState(OperationState::failed("Disk gone"));
    return operation;
  });
  auto failed = onBatchThread([&] { return failing->transfer(changes); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), BatchError::stepFailed("Move 2 items", "Disk gone"));
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(BatchRunnerTest, ProgressCountsOnlyRunnableSteps) {
  auto a = dir.write("tree/a", "a");
  // The script step in the middle is not runnable and is left out of the numbering: the copy is
  // third in the list but is reported as index 1 of 2. Each step reports once with an empty detail
  // when it starts and again with the title of its operation.
  auto planned = plan({a}, {BatchStepSpec("run.move", {{"folder", "M"}}), BatchStepSpec("run.script"),
                            BatchStepSpec("run.copy", {{"to", (tree / "C").string()}})});
  auto runner = makeRunner();
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::execute(planned, *runner); }));
  EXPECT_EQ(progress, (std::vector<ProgressCall>{{0, 2, "Move", ""},
                                                 {0, 2, "Move", "Move a"},
                                                 {1, 2, "Copy", ""},
                                                 {1, 2, "Copy", "Copy a"}}));

  progress.clear();
  BatchJournal journal("j");
  // None of these paths exist, so undo finds nothing to queue and the details stay empty. It still
  // counts each entry, 0 to 2 of 3. The title is "Undo" although the runner was made as "Batch".
  journal.entries = {BatchJournal::Entry::created({tree / "gone1"}), BatchJournal::Entry::createdFolders({tree / "nf"}),
                     BatchJournal::Entry::moved({{tree / "x", tree / "gone2"}})};
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::undo(journal, *runner); }));
  EXPECT_EQ(progress, (std::vector<ProgressCall>{{0, 3, "Undo", ""}, {1, 3, "Undo", ""}, {2, 3, "Undo", ""}}));
}

TEST_F(BatchRunnerTest, AFailedOperationFailsItsStepWithNestedTexts) {
  auto a = dir.write("tree/a", "a");
  // The middle step fails after the first has done its work and before the third starts, which
  // shows what is kept and what is not begun.
  auto planned = plan({a}, {BatchStepSpec("run.move", {{"folder", "M"}}),
                            BatchStepSpec("run.broken", {{"source", a.string()}}),
                            BatchStepSpec("run.copy", {{"to", (tree / "C").string()}})});
  auto runner = makeRunner();
  auto result = onBatchThread([&] { return BatchPipeline::execute(planned, *runner); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BatchError::Kind::stepFailed);
  EXPECT_EQ(result.error().title(), "Broken");
  EXPECT_TRUE(result.error().message().starts_with("Rename 2 items failed: ")) << result.error().message();
  // The texts nest from the inside out: the operation's failure is the message, the step's name
  // stands before it in the journal, and the full description adds "failed". The journal is read
  // from the runner, as a failed execute returns the error in its place.
  EXPECT_EQ(runner->journal.failure, "Broken: " + result.error().message());
  EXPECT_EQ(result.error().localizedDescription(), "Broken failed: " + result.error().message());
  EXPECT_EQ(runner->journal.entries.size(), 2u);  // the first step's, nothing of the third
  EXPECT_FALSE(fs::exists(tree / "C"));
}

TEST_F(BatchRunnerTest, CancelledRunnersQueueNothingAndMainThreadRunsAreRefused) {
  auto a = dir.write("tree/a", "a");
  auto planned = plan({a}, {BatchStepSpec("run.move", {{"folder", "M"}})});
  auto runner = makeRunner();
  runner->cancel();
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *runner); });
  // A cancel is not an error for the pipeline: it returns a journal with whatever was done, here
  // nothing. A direct `run` has no journal to give back and reports `cancelled`.
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->isEmpty());
  auto ran = onBatchThread([&] { return runner->run(FileOperationRequest::trash({a})); });
  EXPECT_EQ(ran.error().error, BatchError::cancelled());
  EXPECT_TRUE(requests.empty());

  auto fresh = makeRunner();
  // Called here without `onBatchThread`. The refusal comes before the callback, so no request is
  // recorded and the file stays.
  auto onMain = fresh->run(FileOperationRequest::trash({a}));
  ASSERT_FALSE(onMain);
  EXPECT_EQ(onMain.error().error.kind(), BatchError::Kind::stepFailed);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(BatchRunnerTest, CancellingALargeMoveJournalsExactlyWhatMovedAndUndoReturnsIt) {
  std::vector<fs::path> files;
  for (int i = 0; i < 1000; ++i) files.push_back(dir.write("tree/f" + std::to_string(i), "x"));
  auto before = treeListing(tree, false);
  auto planned = plan(files, {BatchStepSpec("run.move", {{"folder", "Moved"}})});
  auto runner = makeRunner();
  onEnqueue = [&](const std::shared_ptr<FileOperation>& operation) {
    operation->onProgress = [&](FileOperation& op) {
      // Tests for at least 100 and not for exactly 100, as progress may skip numbers. The cancel
      // goes to the runner, which has to pass it on to the operation under way.
      if (op.progress().completedItems >= 100) runner->cancel();
    };
  };
  auto journal = onBatchThread([&] { return BatchPipeline::execute(planned, *runner); });
  ASSERT_TRUE(journal) << journal.error().localizedDescription();
  EXPECT_FALSE(journal->failure);
  ASSERT_EQ(journal->entries.size(), 2u);
  const auto& moves = *journal->entries[1].moves();
  std::size_t movedOnDisk = 0;
  for (const auto& entry : fs::directory_iterator(tree / "Moved")) movedOnDisk += entry.is_regular_file() ? 1 : 0;
  // The journal must match the disk in both directions: the counts agree, and the loop below finds
  // each journaled target. A missing entry would strand a file in "Moved" at undo. The upper bound
  // shows that the cancel came before the end.
  EXPECT_EQ(moves.size(), movedOnDisk);
  EXPECT_GE(moves.size(), 100u);
  EXPECT_LT(moves.size(), 1000u);
  for (const auto& move : moves) EXPECT_TRUE(fs::exists(move.to)) << move.to;

  // Takes the cancelling hook away, so that the undo's operations run without it.
  onEnqueue = nullptr;
  ASSERT_TRUE(onBatchThread([&] { return BatchPipeline::undo(*journal, *makeRunner()); }));
  EXPECT_EQ(treeListing(tree, false), before);
}

TEST_F(BatchRunnerTest, AHostKilledMidRunIsUndoneFromItsStoredJournal) {
  for (auto name : {"a.txt", "b.txt", "c.txt"}) dir.write("tree/" + std::string(name), name);
  auto before = treeListing(tree, false);
  // Single quotes keep the shell from splitting or expanding a path, provided that the path has no
  // single quote in it.
  auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  auto host = quoted(testing::binaryPath("batch_crash_host"));
  auto journal = dir / "journal.json";
  auto fifo = quoted(dir / "fifo");
  // The host stops inside its second enqueue; the kill comes only once it has said so.
  auto killed = testing::runShell("mkfifo " + fifo + " && { " + host + " run " + quoted(tree) + " " + quoted(journal) +
                                  " > " + fifo + " & pid=$!; read line < " + fifo +
                                  "; kill -9 $pid; wait $pid; echo \"$line $?\"; }");
  // The line read from the pipe is "enqueue 2", and 137 is 128 plus signal 9, so the host was
  // killed and did not end by itself. At that point the move is done and the copy has not begun,
  // not even its folder.
  ASSERT_EQ(killed.out, "enqueue 2 137\n") << killed.err;
  EXPECT_TRUE(fs::exists(tree / "Sorted/a.txt"));
  EXPECT_FALSE(fs::exists(tree / "Copies"));
  // A new process with nothing but the journal file. The tree comes back only if the host had
  // stored the entries of the first step before it went on to the second.
  auto undone = testing::runShell(host + " undo " + quoted(journal));
  ASSERT_EQ(undone.exitCode, 0) << undone.err;
  EXPECT_EQ(treeListing(tree, false), before);
}

}  // namespace
}  // namespace sorvex
