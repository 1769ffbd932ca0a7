/*
 * Checks which folders count as empty, how they are planned for the trash and what happens when
 * the plan runs. The plan tests build a tree in a TempDir, plan against a BatchContext and read
 * the result through trashed(). Planning changes the context but not the disk, whereas
 * isEmptyOnDisk looks at the disk itself. The last test passes one context through a flatten plan
 * and then this step's plan, and runs both in that order with one BatchRunner.
 */
#include "SorvexCore/BatchSteps/DeleteEmptyFoldersStep.h"

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/BatchSteps/FlattenStep.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::urls;
using Paths = std::vector<std::filesystem::path>;

BatchParams includingSelf() { return BatchParams{{"includeSelf", JSONValue(true)}}; }

// Returns the sources in plan order, so comparing the result also checks the order. A wrong action
// or detail fails the test but does not stop the collecting.
Paths trashed(const BatchStepPlan& plan) {
  Paths result;
  for (const auto& change : plan.changes) {
    EXPECT_EQ(change.action, BatchAction::trash());
    EXPECT_EQ(change.detail, "empty folder");
    result.push_back(change.source);
  }
  return result;
}

TEST(DeleteEmptyFoldersStepTest, ReadsItsParameter) {
  EXPECT_EQ(DeleteEmptyFoldersStep({}).summary(), "inside the marked folders");
  EXPECT_EQ(DeleteEmptyFoldersStep(includingSelf()).summary(), "including the marked folders");
  // The number 1 is taken as true here, not only a JSON boolean.
  EXPECT_TRUE(DeleteEmptyFoldersStep(BatchParams{{"includeSelf", JSONValue(1)}}).includeSelf());
}

TEST(DeleteEmptyFoldersStepTest, PlansTheTopmostEmptyFolders) {
  TempDir dir;
  dir.write("M/.DS_Store");
  dir.mkdir("M/x");
  dir.mkdir("N/a/b/c");
  // A .localized entry does not count as content, even as a folder holding a file, so N/a is
  // expected in both plans.
  dir.write("N/a/.localized/inside");
  for (auto kept : {"N/h/.hidden", "N/f/file", "N/p/Viewer.app/Contents/x"}) dir.write(kept);
  // M counts as empty, so following this link would make N/l look empty too. The link itself is
  // content and keeps N/l.
  std::filesystem::create_directory_symlink(dir / "M", dir.mkdir("N/l") / "link");
  std::vector<BatchItem> items{BatchItem(dir / "M", true), BatchItem(dir / "N", true), BatchItem(dir / "file", false)};
  {
    BatchContext context(dir.path(), items, [] { return false; });
    auto plan = DeleteEmptyFoldersStep({}).plan(items, context);
    EXPECT_EQ(trashed(plan), (Paths{dir / "M/x", dir / "N/a"}));
    EXPECT_EQ(plan.output, items);
    // The context already treats N/a as gone while it is still on disk, so the second plan needs a
    // fresh context.
    EXPECT_FALSE(context.exists(dir / "N/a"));
  }
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = DeleteEmptyFoldersStep(includingSelf()).plan(items, context);
  // With the marked folders included, M is the topmost empty folder and stands for M/x, and it
  // also leaves the output.
  EXPECT_EQ(trashed(plan), (Paths{dir / "M", dir / "N/a"}));
  EXPECT_EQ(plan.changes[0].origin, dir / "M");
  EXPECT_EQ(urls(plan.output), (Paths{dir / "N", dir / "file"}));
}

TEST(DeleteEmptyFoldersStepTest, GivesUpBelowTheDepthLimit) {
  // With 63 levels below M the whole chain is seen as empty and M/d is planned. With 64 nothing is
  // planned, not even a deeper folder, and the disk check draws the line at the same depth.
  for (int deepest : {63, 64}) {
    SCOPED_TRACE(deepest);
    TempDir dir;
    std::string chain = "M";
    for (int level = 1; level <= deepest; ++level) chain += "/d";
    dir.mkdir(chain);
    std::vector<BatchItem> items{BatchItem(dir / "M", true)};
    BatchContext context(dir.path(), items, [] { return false; });
    auto plan = DeleteEmptyFoldersStep({}).plan(items, context);
    EXPECT_EQ(trashed(plan), deepest == 63 ? Paths{dir / "M/d"} : Paths{});
    EXPECT_EQ(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "M"), deepest == 63);
  }
}

TEST(DeleteEmptyFoldersStepTest, JudgesTheDiskAgainWhenItRuns) {
  TempDir dir;
  dir.write("M/.DS_Store");
  dir.mkdir("M/e");
  EXPECT_TRUE(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "M"));
  EXPECT_FALSE(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "missing"));
  // The link leads back to its own ancestor, so the check must count it as content instead of
  // walking into it.
  std::filesystem::create_directory_symlink(dir / "M", dir / "M/e/link");
  EXPECT_FALSE(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "M"));
  std::filesystem::create_directory(dir / "M/e/.localized");
  EXPECT_FALSE(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "M/e"));
  std::filesystem::remove(dir / "M/e/link");
  EXPECT_TRUE(DeleteEmptyFoldersStep::isEmptyOnDisk(dir / "M/e"));
}

class AfterFlattenTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and both variables
  // below are built from this path.
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
};

TEST_F(AfterFlattenTest, TrashesTheFoldersFlattenEmptied) {
  dir.write("A/x", "x");
  dir.write("A/s/y", "y");
  dir.write("A/s/t/z", "z");
  dir.write("A/s/.DS_Store");
  dir.write("A/.git/config");
  dir.write("A/u/kept");
  dir.write("A/u/kept 2");
  std::vector<BatchItem> items{BatchItem(dir / "A", true)};
  BatchContext context(dir.path(), items, [] { return false; });
  FlattenStep flatten(BatchParams{{"onConflict", JSONValue("skip")}});
  auto flattened = flatten.plan(items, context);
  dir.write("A/kept");  // after planning: the move of u/kept meets it and is skipped
  DeleteEmptyFoldersStep step({});
  // Both files in A/u are planned to move up, so A/u counts as empty here although the disk will
  // say otherwise.
  auto plan = step.plan(flattened.output, context);
  EXPECT_EQ(trashed(plan), (Paths{dir / "A/s", dir / "A/u"}));

  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  auto moved = testing::onBatchThread([&] { return flatten.execute(testing::actionable(flattened), runner); });
  ASSERT_TRUE(moved);
  auto ran = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
  ASSERT_TRUE(ran);
  EXPECT_FALSE(std::filesystem::exists(dir / "A/s"));
  // The skipped move left this file behind, so A/u was planned for the trash but is kept when the
  // step runs.
  EXPECT_TRUE(std::filesystem::exists(dir / "A/u/kept"));
  EXPECT_TRUE(std::filesystem::exists(dir / "A/.git/config"));
  // A/s goes to the trash as one tree, with its empty subfolder and its .DS_Store still inside.
  EXPECT_TRUE(std::filesystem::exists(dir / "home/.local/share/Trash/files/s/t"));
  EXPECT_TRUE(std::filesystem::exists(dir / "home/.local/share/Trash/files/s/.DS_Store"));
  ASSERT_EQ(runner.journal.entries.size(), 1u);  // the moves; the trash is not journalled
}

}  // namespace
}  // namespace sorvex
