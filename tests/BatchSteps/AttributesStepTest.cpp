/*
 * Checks AttributesStep from its parameters to the changed files. The first tests look only at the
 * summary, the validation error and the planned rows, where an item that already has the wanted
 * value gets no row. The EXIF test swaps the date reader held by the step registry for its own.
 * The last test runs a plan through a BatchRunner on real files and then undoes it from that
 * runner's journal. Tests that compare dates set TZ to UTC first.
 */
#include "SorvexCore/BatchSteps/AttributesStep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"
#include "SorvexCore/FileSystem/FileAttributes.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "StepRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using testing::params;

// Uses lstat, so a symbolic link would report its own mode. The mask drops the file type: 0100644
// becomes 0644. If lstat fails the test is marked failed and the zeroed struct gives 0.
std::int64_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(AttributesStepTest, SummarisesAndValidatesItsParameters) {
  struct Case {
    BatchParams p;
    std::string summary;
    std::optional<std::string> error;
  };
  // Some rows show less obvious rules. Spaces around " 644 " are ignored, and "yes" counts as
  // true. "649" fails because 9 is no octal digit, "rwxr-xr" because it has seven of nine letters;
  // permissions that cannot be read are left out of the summary. With two bad dates only the
  // modified one is reported. The unknown value "odd" for hidden is summarised as visible.
  const std::vector<Case> cases{
      {{}, "No changes", std::nullopt},
      {params({{"permissions", JSONValue(" 644 ")}, {"recursive", JSONValue("yes")}}), "rw-r--r-- recursive", std::nullopt},
      {params({{"permissions", JSONValue("649")}}), "No changes", "Permissions must be octal (644) or rwxr-xr-x"},
      {params({{"permissions", JSONValue("rwxr-xr")}}), "No changes", "Permissions must be octal (644) or rwxr-xr-x"},
      {params({{"modified", JSONValue("set")}, {"created", JSONValue("shift")}, {"createdShift", JSONValue("2w")}}),
       "modified , created 2w", "Enter the modified date as 2026-10-29 14:30"},
      {params({{"created", JSONValue("shift")}, {"createdShift", JSONValue("2w")}}), "created 2w",
       "Enter the created shift as +1d, -2h or 30m"},
      {params({{"modified", JSONValue("exif")}}), "modified from EXIF", "EXIF dates are not available"},
      {params({{"modified", JSONValue("now")}, {"created", JSONValue("now")}, {"hidden", JSONValue("odd")},
               {"locked", JSONValue("set")}, {"xattrs", JSONValue("quarantine")}}),
       "modified now, visible, locked, no quarantine", std::nullopt},
      {params({{"created", JSONValue("modified")}, {"locked", JSONValue("clear")}, {"xattrs", JSONValue("all")}}),
       "created = modified, unlocked, no extended attributes", std::nullopt},
  };
  TempDir dir;
  BatchContext context(dir.path(), {}, [] { return false; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    AttributesStep step(c.p);
    EXPECT_EQ(step.summary(), c.summary);
    EXPECT_EQ(step.validate(context), c.error);
    // The plan must carry the same error as validate(), even with no items to work on.
    EXPECT_EQ(step.plan({}, context).error, c.error);
  }
}

TEST(AttributesStepTest, PlansOnlyRealChanges) {
  // Keeps the parsed, shifted and printed dates independent of the machine's time zone.
  ScopedEnv zone("TZ", "UTC");
  TempDir dir;
  auto file = dir.write("f");
  auto folder = dir.mkdir("d");
  auto hidden = dir.write(".h");
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Gives f the very date that a case below asks for, so that case can show f being left out. The
  // snapshot callback ignores what it gets, as nothing is undone here.
  ASSERT_TRUE(FileAttributes::apply([&] {
    BatchAttributeChange change;
    change.url = file;
    change.modified = BatchDate::parse("2024-05-01 10:00");
    return change;
  }(), [] { return false; }, [](BatchAttributeSnapshot) {}));
  std::vector<BatchItem> items{BatchItem(file, false), BatchItem(folder, true), BatchItem(hidden, false)};
  BatchContext context(dir.path(), items, [] { return false; });
  // Plans one set of parameters and returns a "name: detail" row with its status for each change.
  // It also checks that the items pass through unaltered, since changing attributes moves nothing.
  auto details = [&](BatchParams p) {
    auto plan = AttributesStep(std::move(p)).plan(items, context);
    EXPECT_EQ(plan.output, items);
    std::vector<std::pair<std::string, BatchChangeStatus>> rows;
    for (const auto& change : plan.changes) rows.emplace_back(change.source.filename().string() + ": " + change.detail, change.status);
    return rows;
  };
  using Rows = std::vector<std::pair<std::string, BatchChangeStatus>>;
  const auto ok = BatchChangeStatus::ok();
  EXPECT_EQ(details({}), Rows{});
  // f already has 755 and gets no row. d has it too, but is still listed because a recursive
  // change also concerns what is inside it.
  EXPECT_EQ(details(params({{"permissions", JSONValue("755")}, {"recursive", JSONValue(true)}})),
            (Rows{{"d: rwxr-xr-x (recursive)", ok}, {".h: rwxr-xr-x", ok}}));
  // The folder gets 750 rather than 640: owner and group, who may read, may also enter it (6
  // becomes 7, 4 becomes 5), while others stay at 0. Files get exactly 640.
  EXPECT_EQ(details(params({{"permissions", JSONValue("640")}, {"recursive", JSONValue(true)}})),
            (Rows{{"f: rw-r-----", ok}, {"d: rwxr-x--- (recursive)", ok}, {".h: rw-r-----", ok}}));
  EXPECT_EQ(details(params({{"modified", JSONValue("set")}, {"modifiedValue", JSONValue("2024-05-01 10:00")}})),
            (Rows{{"d: modified 2024-05-01 10:00", ok}, {".h: modified 2024-05-01 10:00", ok}}));
  // A shift counts from each item's own date, 2024-05-01 10:00 for f. Only the first row is
  // compared, since the others start from the time they were created.
  EXPECT_EQ(details(params({{"modified", JSONValue("shift")}, {"modifiedShift", JSONValue("+1d")}}))[0],
            (std::pair<std::string, BatchChangeStatus>{"f: modified 2024-05-02 10:00", ok}));
  // A change that cannot be made here is still planned, but marked invalid with this message.
  const auto unsupported = BatchChangeStatus::invalid("Operation not supported");
  // The leading dot already makes .h hidden, so hiding skips it, and showing in the next case
  // concerns it alone.
  EXPECT_EQ(details(params({{"hidden", JSONValue("set")}})), (Rows{{"f: hidden", unsupported}, {"d: hidden", unsupported}}));
  EXPECT_EQ(details(params({{"hidden", JSONValue("clear")}})), (Rows{{".h: visible", unsupported}}));
  // A date given without a time is read as midnight.
  EXPECT_EQ(details(params({{"created", JSONValue("set")}, {"createdValue", JSONValue("2020-01-01")}}))[0],
            (std::pair<std::string, BatchChangeStatus>{"f: created 2020-01-01 00:00", unsupported}));
}

TEST(AttributesStepTest, ExifDatesWarnWhereThereAreNone) {
  // The reader is shared by the whole test process, so it is saved here and put back right after
  // planning. That comes before the first ASSERT, which could leave the test early and let this
  // reader leak into later tests.
  auto saved = BatchStepRegistry::exifDate;
  BatchStepRegistry::exifDate = [](const std::filesystem::path& url) -> std::optional<Date> {
    if (url.filename() == "dated.jpg") return BatchDate::parse("2021-06-01 12:00");
    return std::nullopt;
  };
  ScopedEnv zone("TZ", "UTC");
  TempDir dir;
  std::vector<BatchItem> items{BatchItem(dir.write("dated.jpg"), false), BatchItem(dir.write("plain.jpg"), false),
                               BatchItem(dir.mkdir("folder"), true)};
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = AttributesStep(params({{"modified", JSONValue("exif")}})).plan(items, context);
  BatchStepRegistry::exifDate = saved;
  ASSERT_EQ(plan.changes.size(), 3u);
  EXPECT_EQ(plan.changes[0].detail, "modified 2021-06-01 12:00");
  // An item without an EXIF date keeps its row, with no action and a warning, so the plan shows
  // why nothing happens to it.
  EXPECT_EQ(plan.changes[1].action, BatchAction::none());
  EXPECT_EQ(plan.changes[1].status, BatchChangeStatus::warning("No EXIF date"));
  EXPECT_EQ(plan.changes[2].status, BatchChangeStatus::warning("No EXIF date"));
}

TEST(AttributesStepTest, AppliesAndUndoes) {
  ScopedEnv zone("TZ", "UTC");
  TempDir dir;
  auto file = dir.write("photo.jpg", "p");
  auto folder = dir.mkdir("album");
  auto inner = dir.write("album/inner.jpg", "i");
  // Two attributes are set and only one is to be removed; "other" shows that the removal is
  // selective.
  ASSERT_TRUE(setUserAttribute(file, FileAttributes::quarantine, "0081;"));
  ASSERT_TRUE(setUserAttribute(file, "other", "x"));
  const auto before = FileAttributes::info(file);
  ASSERT_TRUE(before);
  // inner.jpg is not an item itself; it is reached only through the recursive change on its
  // folder.
  std::vector<BatchItem> items{BatchItem(file, false), BatchItem(folder, true)};
  BatchContext context(dir.path(), items, [] { return false; });
  AttributesStep step(params({{"modified", JSONValue("set")},
                              {"modifiedValue", JSONValue("2024-03-01 08:30")},
                              {"permissions", JSONValue("640")},
                              {"recursive", JSONValue(true)},
                              {"xattrs", JSONValue("quarantine")}}));
  auto plan = step.plan(items, context);
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0].detail, "modified 2024-03-01 08:30, rw-r-----, \u2212 quarantine");
  // The folder has no quarantine attribute, so its text does not mention one, and its 640 becomes
  // 750.
  EXPECT_EQ(plan.changes[1].detail, "modified 2024-03-01 08:30, rwxr-x--- (recursive)");

  auto queue = std::make_shared<TransferQueue>();
  BatchRunner runner(queue, "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
  EXPECT_EQ(modeOf(file), 0640);
  EXPECT_EQ(modeOf(folder), 0750);
  EXPECT_EQ(modeOf(inner), 0640);
  EXPECT_EQ(FileAttributes::info(file)->modified, BatchDate::parse("2024-03-01 08:30"));
  // Comparing the whole list proves both that quarantine is gone and that "other" is still there.
  EXPECT_EQ(FileAttributes::attributeNames(file), std::vector<std::string>{"other"});

  // Undoing uses a second runner on the same queue; what to restore comes from the first runner's
  // journal.
  BatchRunner undoRunner(queue, "Undo");
  ASSERT_TRUE(testing::onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); }));
  EXPECT_EQ(FileAttributes::info(file)->modified, before->modified);
  EXPECT_EQ(modeOf(file), before->permissions);
  // No earlier state of inner.jpg was saved, so it is compared with 0644, the mode it is expected
  // to have been created with.
  EXPECT_EQ(modeOf(inner), 0644);
  EXPECT_TRUE(FileAttributes::attributeValue(file, FileAttributes::quarantine));
}

}  // namespace
}  // namespace sorvex
