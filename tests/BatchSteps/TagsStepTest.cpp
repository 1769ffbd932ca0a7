/*
 * Checks how TagsStep reads its mode and tag text, plans new tag lists and applies them to real
 * files. A plan compares the wanted tags with those now on the file and records a change when the
 * resulting list differs. Execution writes the lists through a BatchRunner, and the journal it
 * leaves lets the pipeline restore the former tags.
 */
#include "SorvexCore/BatchSteps/TagsStep.h"

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::TempDir;
using Tags = std::vector<std::string>;

// Takes the mode and the comma-separated tag text as the step reads them. The list-taking params
// of StepRun.h stays out of the way because of that namespace only the named TempDir is brought
// in.
BatchParams params(const char* mode, const char* tags) {
  return BatchParams{{"mode", JSONValue(mode)}, {"tags", JSONValue(tags)}};
}

TEST(TagsStepTest, ReadsTheTagList) {
  // Splitting at the commas gives " Red ", " ", "Work" and " "; trimming then leaves two tags, and
  // the blank entries are dropped.
  TagsStep step(params("add", " Red , ,Work, "));
  EXPECT_EQ(step.tags(), (Tags{"Red", "Work"}));
  EXPECT_EQ(step.summary(), "add Red, Work");
  // Trimming covers the no-break space and the tab as well as the plain space.
  EXPECT_EQ(TagsStep(params("remove", "a,\u00a0b\t")).summary(), "remove a, b");
  EXPECT_EQ(TagsStep(params("replace", " , ")).summary(), "set to no tags");
  EXPECT_EQ(TagsStep(params("replace", "x")).summary(), "set to x");
  // An unknown mode acts as add, and so does a missing one below.
  EXPECT_EQ(TagsStep(params("other", "x")).summary(), "add x");
  EXPECT_EQ(TagsStep({}).summary(), "add ?");
  EXPECT_EQ(TagsStep({}).mode(), "add");
}

TEST(TagsStepTest, PlansTheNewTagLists) {
  struct Case {
    const char* mode;
    const char* tags;
    Tags current;
    std::optional<Tags> next;  // none: no change
  };
  // Add and remove compare tags without regard to case, so adding "Work" to "work" changes
  // nothing, and "Red, red" collapses to the first spelling. Replace compares exactly, so "work"
  // to "Work" is a real change. Clearing a file that has no tags plans nothing.
  const std::vector<Case> cases{
      {"add", "Work", {"work"}, std::nullopt},
      {"add", "Red", {"Blue"}, Tags{"Blue", "Red"}},
      {"add", "Red, red", {}, Tags{"Red"}},
      {"other", "Red", {}, Tags{"Red"}},
      {"remove", "RED", {"Red", "Blue"}, Tags{"Blue"}},
      {"remove", "Red", {}, std::nullopt},
      {"replace", "Work", {"work"}, Tags{"Work"}},
      {"replace", "", {"Blue"}, Tags{}},
      {"replace", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tags);
    TempDir dir;
    auto file = dir.write("f");
    // The current tags go onto the file itself, since that is where planning reads them.
    ASSERT_TRUE(FinderTags::write(c.current, file));
    std::vector<BatchItem> items{BatchItem(file, false)};
    BatchContext context(dir.path(), items, [] { return false; });
    auto plan = TagsStep(params(c.mode, c.tags)).plan(items, context);
    EXPECT_EQ(plan.error, std::nullopt);
    // Tags do not move a file, so later steps get the items exactly as they came in.
    EXPECT_EQ(plan.output, items);
    if (!c.next) {
      EXPECT_TRUE(plan.changes.empty());
      // Without an expected list there is nothing to compare, and reading c.next below would be
      // undefined.
      continue;
    }
    ASSERT_EQ(plan.changes.size(), 1u);
    BatchAttributeChange change;
    change.url = file;
    change.tags = *c.next;
    EXPECT_EQ(plan.changes[0].action, BatchAction::attributes(change));
    if (c.next->empty()) {
      EXPECT_EQ(plan.changes[0].detail, "no tags");
    }
  }
}

TEST(TagsStepTest, WithoutTagsOnlyReplaceCanPlan) {
  TempDir dir;
  std::vector<BatchItem> items{BatchItem(dir.write("f"), false)};
  BatchContext context(dir.path(), items, [] { return false; });
  // Replace is not in this list because an empty tag list has a meaning there: it clears the file.
  for (auto mode : {"add", "remove"}) {
    auto plan = TagsStep(params(mode, ",  ,")).plan(items, context);
    EXPECT_EQ(plan.error, "Enter one or more tags");
    EXPECT_EQ(plan.output, items);
  }
}

TEST(TagsStepTest, ReadsWhereAMovedItemStillIsThenRunsAndUndoes) {
  TempDir dir;
  auto file = dir.write("photo.jpg");
  ASSERT_TRUE(FinderTags::write({"Blue"}, file));
  auto moved = BatchItem(file, false).moved(dir / "renamed.jpg");  // a rename planned before
  std::vector<BatchItem> items{BatchItem(file, false)};
  BatchContext context(dir.path(), items, [] { return false; });
  TagsStep step(params("add", "Red"));
  // Nothing exists at renamed.jpg yet, so the step has to read the tags from the item's original
  // path. Finding Blue in the detail shows that it did.
  auto plan = step.plan({moved}, context);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].detail, "tags: Blue, Red");

  // Planned again for the file's real place, because the rename was never carried out and
  // execution needs a file that is there.
  plan = step.plan(items, context);
  auto queue = std::make_shared<TransferQueue>();
  BatchRunner runner(queue, "Batch");
  auto ran = testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); });
  ASSERT_TRUE(ran);
  EXPECT_EQ(FinderTags::read(file), (Tags{"Blue", "Red"}));
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  BatchRunner undoRunner(queue, "Undo");
  auto undone = testing::onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); });
  ASSERT_TRUE(undone);
  // Undo brings back the earlier list, so Red goes while Blue, which the step did not add, stays.
  EXPECT_EQ(FinderTags::read(file), (Tags{"Blue"}));
}

}  // namespace
}  // namespace sorvex
