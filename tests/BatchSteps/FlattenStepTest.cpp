/*
 * Checks that flattening a marked folder plans a move for the files nested below it, and that the
 * run carries the moves out. The tests build a tree, plan against a BatchContext and compare the
 * changes, which list the moves in walk order and then one summary row for the folder. In the
 * output the folder is replaced by the files that end up directly in it. Further tests cover name
 * clashes, hidden entries and cancelling during the walk.
 */
#include "SorvexCore/BatchSteps/FlattenStep.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::urls;
using Paths = std::vector<std::filesystem::path>;

BatchParams conflictRule(const char* rule) { return BatchParams{{"onConflict", JSONValue(rule)}}; }

TEST(FlattenStepTest, ReadsItsParameters) {
  // Without parameters the step numbers clashing names and leaves hidden entries alone.
  EXPECT_EQ(FlattenStep({}).summary(), "same names numbered");
  EXPECT_FALSE(FlattenStep({}).includeHidden());
  EXPECT_EQ(FlattenStep(conflictRule("skip")).summary(), "same names skipped");
  EXPECT_EQ(FlattenStep(conflictRule("block")).summary(), "same names conflict");
  // The string "yes" also switches the option on.
  EXPECT_TRUE(FlattenStep(BatchParams{{"includeHidden", JSONValue("yes")}}).includeHidden());
}

TEST(FlattenStepTest, MovesNestedFilesUpAndRunsAsOneTransfer) {
  TempDir dir;
  dir.write("A/x.txt", "x");
  dir.write("A/s/y.txt", "y");
  dir.write("A/s/t/z.txt", "z");
  dir.write("A/s/.hidden", "h");
  dir.write("A/.git/config", "c");
  dir.write("A/s/.DS_Store", "d");
  // The bundle moves as a single entry, so its inner file gets no change of its own.
  dir.write("A/s/Viewer.app/Contents/inner", "i");
  dir.write("loose.txt", "l");
  std::vector<BatchItem> items{BatchItem(dir / "A", true), BatchItem(dir / "loose.txt", false)};
  BatchContext context(dir.path(), items, [] { return false; });
  FlattenStep step({});
  auto plan = step.plan(items, context);
  EXPECT_EQ(plan.error, std::nullopt);
  // Three moves and the summary row. The file x.txt is already in A and needs no change, and the
  // hidden entries are passed over.
  ASSERT_EQ(plan.changes.size(), 4u);
  // The walk goes by name and enters a folder when it reaches it: inside s, t comes before
  // Viewer.app and y.txt, so z.txt is the first move.
  EXPECT_EQ(plan.changes[0].source, dir / "A/s/t/z.txt");
  EXPECT_EQ(plan.changes[0].action, BatchAction::move(dir / "A/z.txt"));
  EXPECT_EQ(plan.changes[1].source, dir / "A/s/Viewer.app");
  EXPECT_EQ(plan.changes[2].result, dir / "A/y.txt");
  EXPECT_EQ(plan.changes[3].detail, "3 files moved up");
  EXPECT_EQ(plan.changes[3].status, BatchChangeStatus::ok());
  EXPECT_EQ(urls(plan.output), (Paths{dir / "A/x.txt", dir / "A/z.txt", dir / "A/Viewer.app", dir / "A/y.txt",
                                      dir / "loose.txt"}));
  // The context shows the tree as it will be after the moves, though nothing on disk has changed
  // yet. A later step can therefore plan on top of this one.
  EXPECT_TRUE(context.exists(dir / "A/y.txt"));
  EXPECT_FALSE(context.exists(dir / "A/s/y.txt"));

  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  auto ran = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
  ASSERT_TRUE(ran);
  EXPECT_EQ(readFile(dir / "A/y.txt"), "y");
  EXPECT_EQ(readFile(dir / "A/z.txt"), "z");
  EXPECT_EQ(readFile(dir / "A/Viewer.app/Contents/inner"), "i");
  EXPECT_EQ(readFile(dir / "A/s/.hidden"), "h");
  EXPECT_FALSE(std::filesystem::exists(dir / "A/s/y.txt"));
  // The three moves form one journal entry, not one entry per file.
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  EXPECT_EQ(runner.journal.entries[0].moves()->size(), 3u);
}

// Two nested files share a name, with or without a third already in A. The fields first and second
// hold the outcome for A/s/n.txt and A/t/n.txt, while detail belongs to the second move and
// summary to the last row.
TEST(FlattenStepTest, SameNamesFollowTheConflictRule) {
  struct Case {
    const char* rule;
    const char* existing;  // a file already in the marked folder, or null
    BatchChangeStatus first;
    BatchChangeStatus second;
    std::string detail;
    std::string summary;
  };
  // With keepBoth and A/n.txt present, the first file takes "n 2.txt" and the second "n 3.txt".
  // With block, the second file still reports the clash with the other nested file, even though
  // the first was itself refused. The summary counts just the files that will move, so a refused
  // or skipped one is left out.
  const std::vector<Case> cases{
      {"keepBoth", nullptr, BatchChangeStatus::ok(), BatchChangeStatus::ok(), "as n 2.txt", "2 files moved up"},
      {"block", nullptr, BatchChangeStatus::ok(), BatchChangeStatus::conflict("Same name as another file"), "", "1 file moved up"},
      {"skip", nullptr, BatchChangeStatus::ok(), BatchChangeStatus::warning("Same name, skipped"), "", "1 file moved up"},
      {"keepBoth", "A/n.txt", BatchChangeStatus::ok(), BatchChangeStatus::ok(), "as n 3.txt", "2 files moved up"},
      {"block", "A/n.txt", BatchChangeStatus::conflict("Already exists"), BatchChangeStatus::conflict("Same name as another file"), "", "0 files moved up"},
      {"skip", "A/n.txt", BatchChangeStatus::warning("Same name, skipped"), BatchChangeStatus::warning("Same name, skipped"), "", "0 files moved up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + (c.existing ? " existing" : ""));
    TempDir dir;
    dir.write("A/t/n.txt");
    dir.write("A/s/n.txt");
    if (c.existing) dir.write(c.existing);
    std::vector<BatchItem> items{BatchItem(dir / "A", true)};
    BatchContext context(dir.path(), items, [] { return false; });
    auto plan = FlattenStep(conflictRule(c.rule)).plan(items, context);
    ASSERT_EQ(plan.changes.size(), 3u);
    // The file in s comes first although the one in t was written first, so the order follows
    // names and not creation.
    EXPECT_EQ(plan.changes[0].source, dir / "A/s/n.txt");
    EXPECT_EQ(plan.changes[1].source, dir / "A/t/n.txt");
    EXPECT_EQ(plan.changes[1].status, c.second);
    EXPECT_EQ(plan.changes[1].detail, c.detail);
    EXPECT_EQ(plan.changes[2].detail, c.summary);
    EXPECT_EQ(plan.changes[0].status, c.first);
  }
}

TEST(FlattenStepTest, AFolderWithOnlyDirectFilesHasNothingToFlatten) {
  TempDir dir;
  dir.write("A/x.txt");
  // The second item is marked as a folder but does not exist. It gets no change and passes to the
  // output as it is.
  std::vector<BatchItem> items{BatchItem(dir / "A", true), BatchItem(dir / "missing", true)};
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = FlattenStep({}).plan(items, context);
  // The single row belongs to A and is marked unchanged, yet A is still replaced by its file in
  // the output.
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].detail, "nothing to flatten");
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::unchanged());
  EXPECT_EQ(urls(plan.output), (Paths{dir / "A/x.txt", dir / "missing"}));
}

TEST(FlattenStepTest, TakesHiddenEntriesOnlyWhenAsked) {
  TempDir dir;
  dir.write("A/s/.hidden");
  dir.write("A/.git/config");
  dir.write("A/s/.DS_Store");
  std::vector<BatchItem> items{BatchItem(dir / "A", true)};
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = FlattenStep(BatchParams{{"includeHidden", JSONValue(true)}}).plan(items, context);
  // Two moves and the summary row: .DS_Store stays behind even when hidden entries are included.
  ASSERT_EQ(plan.changes.size(), 3u);
  // The folder .git is entered like an ordinary one, so its file moves up on its own.
  EXPECT_EQ(plan.changes[0].result, dir / "A/config");
  EXPECT_EQ(plan.changes[1].result, dir / "A/.hidden");
}

TEST(FlattenStepTest, AsksForACancelEvery256EntriesAndStopsTheWalk) {
  TempDir dir;
  // The names run from f1000 to f1999, all of the same length, so name order and number order
  // agree.
  for (int i = 0; i < 1000; ++i) dir.write("A/s/f" + std::to_string(1000 + i), "");
  std::vector<BatchItem> items{BatchItem(dir / "A", true)};
  // Counts the moves alone, since the plan also holds a summary row.
  auto moves = [](const BatchStepPlan& plan) {
    return std::count_if(plan.changes.begin(), plan.changes.end(),
                         [](const BatchPlannedChange& change) { return change.action.kind() == BatchAction::Kind::move; });
  };
  // 1,001 entries (the folder s and its files): asked at entries 256, 512 and 768.
  int asked = 0;
  // Three questions never reach the limit of 99, so this callback counts without cancelling.
  BatchContext context(dir.path(), items, [&] { return ++asked > 99; });
  EXPECT_EQ(moves(FlattenStep({}).plan(items, context)), 1000);
  EXPECT_EQ(asked, 3);
  // Cancelled at the second question: the walk ends there, before entry 512 is looked at.
  asked = 0;
  BatchContext cancelled(dir.path(), items, [&] { return ++asked == 2; });
  // Entries 1 to 511 were handled before the second question. One of them is the folder s itself,
  // which leaves 510 moves, and the plan keeps them.
  EXPECT_EQ(moves(FlattenStep({}).plan(items, cancelled)), 510);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace sorvex
