/*
 * Checks where files are placed, either sorted into folders by date, regex or pattern (first
 * argument true) or sent to a destination folder (false). Tests plan against a BatchContext and
 * compare changes, statuses and output; one also runs the plan and reads the files back. Failures
 * come at two levels: unusable parameters set an error on the whole plan and leave the items as
 * they were, while a problem with one item becomes the status of its change.
 */
#include "SorvexCore/BatchSteps/PlacementStep.h"

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/BatchSteps/BatchBuiltInSteps.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

using testing::params;

// Initialised with the globals, before a test sets TZ. Noon on the 10th is days away from either
// end of the month, so a different zone offset cannot move the date out of 2024/03.
const auto kMarch = BatchDate::parse("2024-03-10 12:00");

TEST(PlacementStepTest, Summarises) {
  // The defaults sort by year and month and move the files. The destination form below copies by
  // default and shows "?" while no folder is set.
  EXPECT_EQ(PlacementStep(true, {}).summary(), "[YYYY]/[MM], move");
  EXPECT_EQ(PlacementStep(true, params({{"by", JSONValue("regex")}, {"regex", JSONValue("^x")}, {"operation", JSONValue("copy")}}))
                .summary(),
            "regex ^x, copy");
  EXPECT_EQ(PlacementStep(true, params({{"by", JSONValue("letter")}})).summary(), "[L], move");
  EXPECT_EQ(PlacementStep(false, {}).summary(), "copy to ?");
  EXPECT_EQ(PlacementStep(false, params({{"destination", JSONValue("~/B")}, {"operation", JSONValue("move")}})).summary(),
            "move to ~/B");
}

TEST(PlacementStepTest, RejectsUnusableParameters) {
  struct Case {
    bool sort;
    BatchParams p;
    const char* error;
  };
  // A pattern or destination made up of blanks counts as missing. The exif source is refused in
  // both modes, even for the destination "x", which has no date in it.
  const std::vector<Case> cases{
      {true, params({{"by", JSONValue("regex")}}), "Enter a regular expression"},
      {true, params({{"by", JSONValue("regex")}, {"regex", JSONValue("(")}}), "Invalid regular expression"},
      {true, params({{"by", JSONValue("custom")}, {"pattern", JSONValue(" \t")}}), "Enter a folder pattern"},
      {false, params({{"destination", JSONValue("  ")}}), "Enter a destination folder"},
      {true, params({{"dateSource", JSONValue("exif")}}), "EXIF dates are not available"},
      {false, params({{"destination", JSONValue("x")}, {"dateSource", JSONValue("exif")}}), "EXIF dates are not available"},
  };
  TempDir dir;
  std::vector<BatchItem> items{BatchItem(dir.write("p.jpg"), false)};
  BatchContext context(dir.path(), items, [] { return false; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto plan = PlacementStep(c.sort, c.p).plan(items, context);
    EXPECT_EQ(plan.error, c.error);
    // The error stops planning before an item is placed: no changes, and the output equals the
    // input.
    EXPECT_TRUE(plan.changes.empty());
    EXPECT_EQ(plan.output, items);
  }
}

TEST(PlacementStepTest, SortsByDateAndMovesOnDisk) {
  // The date folders come from local time, so the zone is fixed for this test.
  ScopedEnv zone("TZ", "UTC");
  TempDir dir;
  auto p = dir.write("a/p.jpg", "p");
  auto q = dir.write("a/b/p.jpg", "q");  // same name, same month
  // Occupies the target name of a/taken.jpg, which therefore has to become "taken 2.jpg".
  dir.write("a/2024/03/taken.jpg");
  auto taken = dir.write("a/taken.jpg", "t");
  auto placed = dir.write("a/2024/03/in.jpg");
  std::vector<BatchItem> items{BatchItem(p, false, kMarch), BatchItem(q, false, kMarch),
                               BatchItem(taken, false, kMarch), BatchItem(placed, false, kMarch)};
  BatchContext context(dir.path(), items, [] { return false; });
  // With a base given, a/b/p.jpg is sorted under a and not under its own folder a/b, which is why
  // the two p.jpg files meet.
  PlacementStep step(true, params({{"onConflict", JSONValue("keepBoth")}, {"base", JSONValue((dir / "a").c_str())}}));
  auto plan = step.plan(items, context);
  // Four items but three changes: the file that already lies in its target folder needs none, yet
  // it stays in the output.
  ASSERT_EQ(plan.changes.size(), 3u);
  EXPECT_EQ(plan.changes[0].action, BatchAction::move(dir / "a/2024/03/p.jpg"));
  EXPECT_EQ(plan.changes[0].detail, "");
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::ok());
  // The first p.jpg is not on disk at the target yet. Its planned place is already taken into
  // account, so the second gets a number.
  EXPECT_EQ(plan.changes[1].result, dir / "a/2024/03/p 2.jpg");
  EXPECT_EQ(plan.changes[1].detail, "as p 2.jpg");
  EXPECT_EQ(plan.changes[2].result, dir / "a/2024/03/taken 2.jpg");
  ASSERT_EQ(plan.output.size(), 4u);
  EXPECT_EQ(plan.output[0].url, dir / "a/2024/03/p.jpg");
  // The output item carries the new path and still remembers where the file came from.
  EXPECT_EQ(plan.output[0].origin, p);
  EXPECT_EQ(plan.output[3], items[3]);  // already in place

  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
  EXPECT_EQ(readFile(dir / "a/2024/03/p.jpg"), "p");
  EXPECT_EQ(readFile(dir / "a/2024/03/p 2.jpg"), "q");
  EXPECT_EQ(readFile(dir / "a/2024/03/taken 2.jpg"), "t");
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(PlacementStepTest, SameTargetsFollowTheConflictRule) {
  // The duplicate fields are for the second item, whose target clashes with that of the first. The
  // existing field is for the third item, whose name is already taken on disk.
  struct Case {
    const char* rule;
    const char* operation;
    BatchChangeStatus duplicate;
    std::string duplicateDetail;
    BatchChangeStatus existing;
  };
  // The unknown rule "odd" gives the same results as "block".
  const std::vector<Case> cases{
      {"block", "move", BatchChangeStatus::conflict("Duplicate target"), "", BatchChangeStatus::conflict("Already exists")},
      {"odd", "move", BatchChangeStatus::conflict("Duplicate target"), "", BatchChangeStatus::conflict("Already exists")},
      {"skip", "move", BatchChangeStatus::warning("Duplicate target, skipped"), "skipped",
       BatchChangeStatus::warning("Exists, skipped")},
      {"keepBoth", "move", BatchChangeStatus::ok(), "as N 2.txt", BatchChangeStatus::ok()},
      {"keepBoth", "copy", BatchChangeStatus::ok(), "copy, as N 2.txt", BatchChangeStatus::ok()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.operation);
    TempDir dir;
    dir.write("dest/e.txt");
    // The names n.txt and N.txt differ only in case and still count as the same target. The
    // numbered name keeps its own spelling, "N 2.txt".
    std::vector<BatchItem> items{BatchItem(dir.write("a/n.txt"), false), BatchItem(dir.write("b/N.txt"), false),
                                 BatchItem(dir.write("c/e.txt"), false)};
    BatchContext context(dir.path(), items, [] { return false; });
    auto plan = PlacementStep(false, params({{"destination", JSONValue((dir / "dest").c_str())},
                                             {"operation", JSONValue(c.operation)},
                                             {"onConflict", JSONValue(c.rule)}}))
                    .plan(items, context);
    ASSERT_EQ(plan.changes.size(), 3u);
    EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::ok());
    // A copy is named in the detail even without a clash, whereas a plain move leaves it empty.
    EXPECT_EQ(plan.changes[0].detail, std::string(c.operation) == "copy" ? "copy" : "");
    EXPECT_EQ(plan.changes[1].status, c.duplicate);
    EXPECT_EQ(plan.changes[1].detail, c.duplicateDetail);
    EXPECT_EQ(plan.changes[2].status, c.existing);
  }
}

// Goes through a whole BatchPipeline and not the step alone, because one invalid item must also
// make canRun() false for the complete plan.
TEST(PlacementStepTest, AFileWhereAFolderGoesIsAnItemError) {
  struct Case {
    const char* title;
    // Has the name of a folder the target path needs: a.txt sorted by extension goes into "txt",
    // and the pattern x/y needs "x" first.
    const char* inTheWay;  // a regular file
    BatchParams params;
    const char* blocked;
  };
  const Case cases[] = {
      {"extension", "txt", params({{"by", JSONValue("extension")}}), "\"txt\" is not a folder"},
      {"deeper", "x", params({{"by", JSONValue("custom")}, {"pattern", JSONValue("x/y")}}), "\"x\" is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    auto file = dir.write("a.txt", "a");
    dir.write(c.inTheWay, "in the way");
    std::vector<BatchItem> items{BatchItem(file, false, kMarch)};
    BatchPipeline pipeline{{BatchStepSpec(std::string(BatchStepKind::sortIntoFolders), c.params)}};
    auto plan = pipeline.plan(items, dir.path(), [] { return false; });
    ASSERT_EQ(plan.steps.size(), 1u);
    ASSERT_EQ(plan.steps[0].changes.size(), 1u);
    EXPECT_EQ(plan.steps[0].changes[0].status, BatchChangeStatus::invalid(c.blocked));
    EXPECT_FALSE(plan.canRun());
    // Planning alone must leave both files as they were.
    EXPECT_EQ(readFile(file), "a");
    EXPECT_EQ(readFile(dir / c.inTheWay), "in the way");
  }
}

TEST(PlacementStepTest, ACatastrophicPatternIsAnItemErrorNotAFreeze) {
  TempDir dir;
  // The pattern can split the 40 letters into groups in 2^39 ways, and the final "!" makes each of
  // them fail at the end anchor. A backtracking matcher that tried them all would not finish in
  // reasonable time, so an error on the item is expected.
  std::vector<BatchItem> items{BatchItem(dir.write(std::string(40, 'a') + "!"), false, kMarch)};
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = PlacementStep(true, params({{"by", JSONValue("regex")}, {"regex", JSONValue("(a+)+$")}})).plan(items, context);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::invalid("The regular expression takes too long"));
}

TEST(PlacementStepTest, PlacesByRegexPatternsAndDestinations) {
  ScopedEnv zone("TZ", "UTC");
  TempDir dir;
  // A leading "~" in a destination is resolved through HOME, which here points into the temporary
  // folder.
  ScopedEnv home("HOME", (dir / "home").string());
  std::vector<BatchItem> items{BatchItem(dir.write("a/IMG_1.jpg"), false, kMarch),
                               BatchItem(dir.write("a/notes.txt"), false, kMarch)};
  BatchContext context(dir.path(), items, [] { return false; });
  // The text of the first group becomes the folder name. Letters match in either case, so [a-z]+
  // takes "IMG" from IMG_1.jpg, while notes.txt has no underscore and stays where it is. Without a
  // base the new folder goes next to the file, inside a.
  auto plan = PlacementStep(true, params({{"by", JSONValue("regex")}, {"regex", JSONValue("^([a-z]+)_")}})).plan(items, context);
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0].result, dir / "a/IMG/IMG_1.jpg");
  EXPECT_EQ(plan.changes[1].status, BatchChangeStatus::warning("No match, left in place"));
  EXPECT_EQ(plan.changes[1].detail, "no match");
  plan = PlacementStep(true, params({{"by", JSONValue("regex")}, {"regex", JSONValue("^([a-z]+)_")}, {"group", JSONValue(2)}}))
             .plan({items[0]}, context);
  // The pattern has just one group, so asking for group 2 marks the item as invalid.
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::invalid("No group 2"));

  // An empty pattern is an error of the whole plan. A pattern with an empty or blank part, such as
  // the middle of "x/ /y", is a warning on the item instead.
  for (auto pattern : {"", "/", "x/ /y"}) {
    SCOPED_TRACE(pattern);
    plan = PlacementStep(true, params({{"by", JSONValue("custom")}, {"pattern", JSONValue(pattern)}})).plan(items, context);
    if (std::string_view(pattern).empty()) {
      EXPECT_EQ(plan.error, "Enter a folder pattern");
      // A rejected plan has no changes, so the index below would be out of range.
      continue;
    }
    EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::warning("Empty folder name, left in place"));
  }

  plan = PlacementStep(false, params({{"destination", JSONValue("~/Backup/[YYYY]")}})).plan(items, context);
  EXPECT_EQ(plan.changes[0].action, BatchAction::copy(dir / "home/Backup/2024/IMG_1.jpg"));
  EXPECT_EQ(plan.changes[0].detail, "copy");
  // A relative destination is resolved against the folder of each item, so notes.txt in a goes to
  // a/old.
  plan = PlacementStep(false, params({{"destination", JSONValue("old")}})).plan(items, context);
  EXPECT_EQ(plan.changes[1].result, dir / "a/old/notes.txt");

  // The folder is its own base, so its target would lie inside itself. The change is invalid but
  // still shows the computed path.
  auto folder = BatchItem(dir.mkdir("F"), true, kMarch);
  plan = PlacementStep(true, params({{"base", JSONValue(folder.url.c_str())}})).plan({folder}, context);
  EXPECT_EQ(plan.changes[0].status, BatchChangeStatus::invalid("Cannot go into itself"));
  EXPECT_EQ(plan.changes[0].result, dir / "F/2024/03/F");
}

}  // namespace
}  // namespace sorvex
