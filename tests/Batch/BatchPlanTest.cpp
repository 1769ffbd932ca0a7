/*
 * Plans scripted batches over three small files and checks what the plan says of them: its summary
 * line, its text report, the errors of its steps and the rows that follow each file to its end.
 * The fixture registers two step kinds whose parameters spell out the changes they propose, so a
 * test sets both input and outcome. Its plan() runs the pipeline over the shared item list, and a
 * later step works on what an earlier one put out.
 */
#include "SorvexCore/Batch/BatchPlan.h"

#include <gtest/gtest.h>

#include "Support/TempDir.h"
#include "TestSteps.h"
#include "TreeListing.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::scriptDefinition;
using testing::TempDir;

// Builds the array for a step's "changes" parameter. Entries go by position, the first to a.txt,
// the second to b.txt, so an empty object holds the place of an item that is left alone.
JSONValue scripted(std::initializer_list<JSONValue::Object> changes) {
  JSONValue::Array array;
  for (const auto& change : changes) array.emplace_back(change);
  return JSONValue(std::move(array));
}

class BatchPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BatchStepRegistry::registerDefinition(scriptDefinition("plan.script", "Script"));
    // Differs from plan.script by this flag as well as its names: a trash change counts as
    // irreversible from plan.final but not from plan.script.
    BatchStepRegistry::registerDefinition(scriptDefinition("plan.final", "Final", false));
    for (auto name : {"a.txt", "b.txt", "c.txt"}) items.emplace_back(dir.write(name, name), false);
  }
  void TearDown() override {
    BatchStepRegistry::unregister("plan.script");
    BatchStepRegistry::unregister("plan.final");
  }

  // Reads the items at the time of the call, so a test can add to them first. By default the plan
  // is never cancelled.
  BatchPlan plan(std::vector<BatchStepSpec> steps, std::function<bool()> isCancelled = [] { return false; }) {
    return BatchPipeline{std::move(steps)}.plan(items, dir.path(), isCancelled);
  }

  TempDir dir;
  std::vector<BatchItem> items;
};

TEST_F(BatchPlanTest, SummaryCountsChangesOrConflictsAndWarnings) {
  auto clean = plan({BatchStepSpec("plan.script", {{"changes", scripted({{{"action", "move"}, {"to", "x.txt"}},
                                                                          {{"action", "trash"}},
                                                                          {{"status", "unchanged"}}})}})});
  EXPECT_EQ(clean.summary(), "3 items \u00B7 2 changes \u00B7 1 step");
  EXPECT_TRUE(clean.canRun());
  EXPECT_TRUE(clean.hasIrreversibleChanges() == false);

  auto troubled = plan({BatchStepSpec("plan.script", {{"changes", scripted({{{"status", "warning"}, {"message", "w1"}}})}}),
                        BatchStepSpec("plan.final", {{"changes", scripted({{{"status", "conflict"}, {"message", "c"}},
                                                                           {{"status", "warning"}, {"message", "w2"}},
                                                                           {{"action", "trash"}, {"status", "warning"}, {"message", "w3"}}})}})});
  // Three warnings are scripted but two are counted. An item counts once, by its worst status, so
  // w1 on a.txt gives way to the conflict there, and w2 and w3 remain.
  EXPECT_EQ(troubled.summary(), "3 items \u00B7 1 conflict \u00B7 2 warnings \u00B7 2 steps");
  EXPECT_FALSE(troubled.canRun());
  EXPECT_TRUE(troubled.hasIrreversibleChanges());
  EXPECT_EQ(troubled.changeCount(), 1u);
}

TEST_F(BatchPlanTest, ReportListsEveryStepExactly) {
  auto first = BatchStepSpec("plan.script",
                             {{"summary", "by date"},
                              {"changes", scripted({{{"action", "move"}, {"to", "x.txt"}, {"detail", "moved"}},
                                                    {{"action", "none"}, {"status", "warning"}, {"message", "odd name"}},
                                                    {{"status", "unchanged"}}})}});
  // An error with no changes: its section of the report holds the error line alone, without the
  // "No changes" that the quiet step gets.
  auto failing = BatchStepSpec("plan.script", {{"error", "Pattern is empty"}, {"drop", false}});
  auto quiet = BatchStepSpec("plan.final", {{"changes", scripted({{{"status", "unchanged"}},
                                                                  {{"status", "unchanged"}},
                                                                  {{"status", "unchanged"}}})}});
  auto report = plan({first, failing, quiet}).report();
  // One item is moved, yet the summary gives the warning instead of a change count. Unchanged
  // items get no line of their own and are added up at the end of their step.
  EXPECT_EQ(report,
            "3 items \u00B7 1 warning \u00B7 3 steps\n"
            "\n1. Script (by date)\n"
            "   a.txt \u2192 x.txt  [moved]\n"
            "   b.txt  \u26A0\uFE0E odd name\n"
            "   (1 unchanged)\n"
            "\n2. Script\n"
            "   Error: Pattern is empty\n"
            "\n3. Final\n"
            "   No changes\n"
            "   (3 unchanged)\n");
}

TEST_F(BatchPlanTest, UnknownKindsAndErrorsStopOnlyTheirStep) {
  auto planned = plan({BatchStepSpec("plan.script", {{"changes", scripted({{{"action", "move"}, {"to", "m.txt"}}})}}),
                       BatchStepSpec("zzz"),
                       BatchStepSpec("plan.script", {{"error", "bad"}, {"changes", scripted({{}, {{"action", "trash"}}})}}),
                       BatchStepSpec("plan.final", {{"changes", scripted({{{"action", "move"}, {"to", "n.txt"}}})}})});
  ASSERT_EQ(planned.steps.size(), 4u);
  EXPECT_EQ(planned.steps[1].title, "zzz");
  EXPECT_EQ(planned.steps[1].error, "Unknown step kind \"zzz\"");
  EXPECT_EQ(planned.steps[1].summary, "");
  EXPECT_EQ(planned.stepErrors(), (std::vector<std::string>{"zzz: Unknown step kind \"zzz\"", "Script: bad"}));
  // No change here is in conflict: the step errors alone keep the plan from running.
  EXPECT_FALSE(planned.canRun());
  // The last step planned over the first step's output.
  EXPECT_EQ(planned.steps[3].changes[0].source, dir / "m.txt");
  EXPECT_EQ(planned.changeCount(), 3u);
  // The erroring step's trash still marks its row.
  EXPECT_EQ(planned.rows[1].result, "(moved to Trash)");
  // The row is still that of a.txt, with the name it has after both moves: a.txt to m.txt to
  // n.txt.
  EXPECT_EQ(planned.rows[0].result, "n.txt");
  EXPECT_EQ(planned.rows[0].item, "a.txt");
}

TEST_F(BatchPlanTest, NoEnabledStepsOrCancelledAtOnceGiveUnchangedRows) {
  auto disabled = BatchStepSpec("plan.script", {{"changes", scripted({{{"action", "trash"}}})}}, false);
  for (auto& planned : {plan({disabled}), plan({BatchStepSpec("plan.script")}, [] { return true; })}) {
    EXPECT_TRUE(planned.steps.empty());
    EXPECT_EQ(planned.output, items);
    ASSERT_EQ(planned.rows.size(), 3u);
    EXPECT_EQ(planned.rows[0].status, BatchChangeStatus::unchanged());
    EXPECT_EQ(planned.rows[0].result, "a.txt");
    EXPECT_EQ(planned.rows[0].finalURL, dir / "a.txt");
    // A plan with nothing to do cannot run, even without errors or conflicts.
    EXPECT_FALSE(planned.canRun());
  }
  EXPECT_EQ(plan({disabled}).summary(), "3 items \u00B7 0 changes \u00B7 0 steps");
}

TEST_F(BatchPlanTest, RowsFollowEachOrigin) {
  items.push_back(BatchItem(dir / "." / "a.txt", false));  // the same origin once standardized
  auto planned = plan(
      {BatchStepSpec("plan.script",
                     {{"changes", scripted({{{"action", "move"}, {"to", "r.txt"}, {"detail", "renamed"}, {"status", "warning"}, {"message", "A"}},
                                            {{"action", "trash"}, {"status", "conflict"}, {"message", "locked"}},
                                            {{"action", "create"}, {"to", "sum.md5"}, {"noOrigin", true}, {"detail", ""}}})}}),
       BatchStepSpec("plan.final",
                     {{"drop", true},
                      {"changes", scripted({{{"action", "move"}, {"to", "f.txt"}, {"detail", "filed"}, {"status", "warning"}, {"message", "B"}},
                                            {},
                                            {{"action", "create"}, {"to", "sum.md5"}, {"noOrigin", true}, {"status", "invalid"}, {"message", "x"}, {"detail", "second"}}})}})});
  // The two spellings of a.txt share a row, b.txt and c.txt have one each, and the two creates of
  // sum.md5 share the last.
  ASSERT_EQ(planned.rows.size(), 4u);
  const auto& moved = planned.rows[0];
  EXPECT_EQ(moved.origin, dir / "a.txt");
  EXPECT_EQ(moved.notes, "renamed; filed");
  // Between two warnings the earlier one stays.
  EXPECT_EQ(moved.status, BatchChangeStatus::warning("A"));
  EXPECT_EQ(moved.result, "f.txt");  // the last change's result: the step dropped its output
  const auto& blockedTrash = planned.rows[1];
  EXPECT_EQ(blockedTrash.status, BatchChangeStatus::conflict("locked"));
  // A trash in conflict does not take place, so the row has neither the "(moved to Trash)" text
  // nor a final path.
  EXPECT_EQ(blockedTrash.result, "");
  EXPECT_FALSE(blockedTrash.finalURL);
  const auto& untouched = planned.rows[2];
  EXPECT_EQ(untouched.finalURL, dir / "c.txt");
  EXPECT_EQ(untouched.status, BatchChangeStatus::unchanged());
  const auto& created = planned.rows[3];
  EXPECT_FALSE(created.origin);
  EXPECT_EQ(created.item, "");
  EXPECT_EQ(created.result, "sum.md5");
  EXPECT_EQ(created.notes, "");
  // The first create had no trouble; the second raises the shared row to invalid, and its detail
  // stays out of the notes.
  EXPECT_EQ(created.status, BatchChangeStatus::invalid("x"));
  EXPECT_EQ(created.finalURL, dir / "sum.md5");
}

TEST_F(BatchPlanTest, PlanningChangesNothingOnDisk) {
  // The length is given because the text starts with a null byte, where a plain literal would end.
  dir.write("sub/deep/file.bin", std::string("\0\x01\x02", 3));
  auto before = testing::treeListing(dir.path());
  auto planned = plan({BatchStepSpec("plan.script", {{"changes", scripted({{{"action", "move"}, {"to", "new/x.txt"}},
                                                                          {{"action", "trash"}}})}})});
  EXPECT_EQ(planned.steps.size(), 1u);
  EXPECT_EQ(testing::treeListing(dir.path()), before);
}

}  // namespace
}  // namespace sorvex
