/*
 * Runs RenameStep against real files in a temporary folder, from the summary text through planning
 * and execution to undo. Planning applies the rules to each item in order and yields changes plus
 * an output list for later steps; execution turns the changes into file operations through a
 * BatchRunner, whose journal then drives the undo. Renames take two hops, first to a temporary
 * name and then to the final one, which is what lets two files exchange names. Most files hold
 * their own original name as content, so reading a path shows which file ended up there.
 */
#include "SorvexCore/BatchSteps/RenameStep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "StepRun.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::readFile;
using testing::onBatchThread;
using testing::TempDir;

// The anchors make the pattern match a whole name and not a part of one, so the rule for "a"
// leaves a name such as "taken" alone.
RenameRule swapRule(const char* from, const char* to) {
  return RenameRule::findReplace(std::string("^") + from + "$", to, true, false, RenameScope::name);
}

// Files a, b and c, and a step planned over them that swaps a and b through t and renames c to d.
struct SwapPlanned {
  TempDir dir;
  std::vector<BatchItem> items;
  // The rules run one after another on each name, so the order matters: a becomes t and then b,
  // while b becomes a after the first rule has already passed. With a to b followed by b to a, the
  // first file would end up as a again.
  RenameStep step{{swapRule("a", "t"), swapRule("b", "a"), swapRule("t", "b"), swapRule("c", "d")}};
  BatchStepPlan plan;
  SwapPlanned() {
    for (auto name : {"a", "b", "c"}) items.emplace_back(dir.write(name, name), false);
    BatchContext context(dir.path(), items, [] { return false; });
    // The plan is fixed here, while d does not exist yet. A test that writes d afterwards makes
    // c's rename fail at execution and not in planning.
    plan = step.plan(items, context);
  }
};

TEST(RenameStepTest, SummarisesTheEnabledRules) {
  auto counter = RenameRule(RenameRule::Kind::counter);
  // Disabled rules are left out of the summary, so a step with nothing but this one reads the same
  // as a step with no rules.
  counter.enabled = false;
  EXPECT_EQ(RenameStep({counter}).summary(), "No rules");
  EXPECT_EQ(RenameStep({}).summary(), "No rules");
  EXPECT_EQ(RenameStep({counter, RenameRule::findReplace("a", "b", false, true, RenameScope::base)}).summary(),
            "a \u2192 b");
  EXPECT_EQ(RenameStep({RenameRule::makeTemplate("[N]_[C].[E]", 1, 1, 3, "yyyy"), RenameRule(RenameRule::Kind::trim)})
                .summary(),
            "[N]_[C].[E], Trim / Strip");
}

TEST(RenameStepTest, PlansAgainstThePlannedFolderState) {
  TempDir dir;
  // "taken" lies in the folder but not among the items, so no rule will free that name.
  for (auto name : {"a", "b", "c", "d", "taken"}) dir.write(name, name);
  std::vector<BatchItem> items{BatchItem(dir / "a", false), BatchItem(dir / "b", false), BatchItem(dir / "c", false),
                               BatchItem(dir / "d", false)};
  BatchContext context(dir.path(), items, [] { return false; });
  // a and b exchange names, c would take a name outside the batch, d stays.
  RenameStep step({swapRule("a", "t"), swapRule("b", "a"), swapRule("t", "b"), swapRule("c", "TAKEN")});
  auto plan = step.plan(items, context);
  EXPECT_EQ(plan.error, std::nullopt);
  // Four items give three changes: no rule matches d, so it gets none, but it still appears in the
  // output below.
  ASSERT_EQ(plan.changes.size(), 3u);
  EXPECT_EQ(plan.changes[0].action, BatchAction::rename("b"));
  EXPECT_EQ(plan.changes[0].result, dir / "b");
  // The wanted "TAKEN" differs from the existing "taken" in case alone and still counts as a
  // conflict.
  EXPECT_EQ(plan.changes[2].status, BatchChangeStatus::conflict("Already exists"));
  EXPECT_EQ(plan.changes[2].result, dir / "TAKEN");
  ASSERT_EQ(plan.output.size(), 4u);
  EXPECT_EQ(plan.output[0].url, dir / "b");
  EXPECT_EQ(plan.output[0].origin, dir / "a");
  // A conflicting item goes on to later steps under the name it has, not the one it wanted.
  EXPECT_EQ(plan.output[2].url, dir / "c");
  // Both names stay occupied in the planned state, since the swap hands each one to the other
  // file.
  EXPECT_TRUE(context.exists(dir / "a"));
  EXPECT_TRUE(context.exists(dir / "b"));

  // A bad pattern makes every item invalid, with no step error.
  auto bad = RenameStep({RenameRule::findReplace("(", "", true, true, RenameScope::base)}).plan(items, context);
  EXPECT_EQ(bad.error, std::nullopt);
  ASSERT_EQ(bad.changes.size(), 4u);
  EXPECT_EQ(bad.changes[3].status, BatchChangeStatus::invalid("Invalid regular expression"));
}

TEST(RenameStepTest, ExecutesInTwoPhasesAndJournalsTheNetRenames) {
  SwapPlanned swap;
  const TempDir& dir = swap.dir;
  const RenameStep& step = swap.step;
  const BatchStepPlan& plan = swap.plan;
  const auto runnable = testing::actionable(plan);
  dir.write("d", "outside");  // made after planning: c's rename fails and c keeps its name
  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  // The step succeeds as a whole although c could not be renamed; one failed item does not turn
  // the result into an error.
  ASSERT_TRUE(onBatchThread([&] { return step.execute(runnable, runner); }));
  EXPECT_EQ(readFile(dir / "a"), "b");
  EXPECT_EQ(readFile(dir / "b"), "a");
  EXPECT_EQ(readFile(dir / "c"), "c");
  EXPECT_EQ(readFile(dir / "d"), "outside");
  // The swap becomes one entry with the net moves a to b and b to a. The temporary names do not
  // appear in it, and neither does c, which ended where it began.
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  EXPECT_EQ(*runner.journal.entries[0].moves(),
            (std::vector<BatchJournal::Move>{{dir / "a", dir / "b"}, {dir / "b", dir / "a"}}));
}

// Answers every error by cancelling the operation.
class CancelOnError : public OperationErrorResolver {
 public:
  void resolveError(const OperationItemError&, std::function<void(ErrorDecision)> completion) override {
    // The answer is given at once, inside the call, so the operation never waits for a user.
    completion(ErrorDecision::cancel);
  }
};

// Every name of the folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no fixed order, so without sorting the comparison with
  // an expected list could fail by chance.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenameStepTest, BytesThatAreNotUTF8PassThroughEveryTextRule) {
  struct Case {
    const char* title;
    std::vector<std::string> names;
    RenameRule rule;
    std::vector<std::string> expected;
  };
  // Each name holds bytes that form no valid UTF-8, and these must come out unchanged beside the
  // edited text. In the regex row "." has to match the lone \xc3 as one character so that $1 can
  // put it back. The last row has two names that would collide if stray bytes were turned into a
  // common replacement character. In the trim row the expected literal is split because "\xff1"
  // would be read as one longer hex escape.
  const Case cases[] = {
      {"upper case", {"a\xff.txt"}, RenameRule::changeCase(RenameCase::upper, RenameScope::name), {"A\xff.TXT"}},
      {"title case", {"ab\xfe cd"}, RenameRule::changeCase(RenameCase::title, RenameScope::base), {"Ab\xfe Cd"}},
      {"trim", {"a\xff(1).txt"}, RenameRule::trim(true, "()", RenameScope::base), {"a\xff" "1.txt"}},
      {"literal replace", {"x\xe9-y"}, RenameRule::findReplace("-", "_", false, true, RenameScope::base), {"x\xe9_y"}},
      {"regex replace", {"\xc3(\x80.txt"}, RenameRule::findReplace("^(.)\\(", "$1[", true, false, RenameScope::name),
       {"\xc3[\x80.txt"}},
      {"only invalid bytes differ",
       {"a\xfe.txt", "a\xff.txt"},
       RenameRule::changeCase(RenameCase::upper, RenameScope::base),
       {"A\xfe.txt", "A\xff.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    std::vector<BatchItem> items;
    for (const auto& name : c.names) items.emplace_back(dir.write(name, name), false);
    BatchContext context(dir.path(), items, [] { return false; });
    RenameStep step({c.rule});
    auto plan = step.plan(items, context);
    ASSERT_EQ(plan.changes.size(), c.names.size());
    for (const auto& change : plan.changes) EXPECT_EQ(change.status, BatchChangeStatus::ok());
    BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
    EXPECT_TRUE(onBatchThread([&] { return step.execute(testing::actionable(plan), runner); }));
    // The folder list is sorted, so a row with several names has to give its expected ones in byte
    // order.
    EXPECT_EQ(namesIn(dir.path()), c.expected);
    // The content is the original name, so this also proves that each file got its own new name
    // and not its neighbour's.
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(readFile(dir / c.expected[i]), c.names[i]);
  }
}

TEST(RenameStepTest, ACatastrophicPatternIsARuleErrorNotAFreeze) {
  TempDir dir;
  // The final "!" keeps "$" from matching, so a backtracking matcher tries the ways to divide the
  // run of a's between the two plus signs. A run of n has 2^(n-1) of them: about 33 million for 26
  // and about 550 billion for 40.
  std::vector<BatchItem> items{BatchItem(dir.write(std::string(26, 'a') + "!"), false),
                               BatchItem(dir.write(std::string(40, 'a') + "!"), false)};
  BatchContext context(dir.path(), items, [] { return false; });
  auto plan = RenameStep({RenameRule::findReplace("(a+)+$", "b", true, false, RenameScope::name)}).plan(items, context);
  ASSERT_EQ(plan.changes.size(), 2u);
  for (const auto& change : plan.changes) {
    // Giving up marks the item invalid, the same way a malformed pattern does, and leaves the plan
    // itself intact.
    EXPECT_EQ(change.status, BatchChangeStatus::invalid("The regular expression takes too long"));
  }
}

TEST(RenameStepTest, AFailedSecondHopIsReportedUnderTheUsersItem) {
  SwapPlanned swap;
  const TempDir& dir = swap.dir;
  const RenameStep& step = swap.step;
  const BatchStepPlan& plan = swap.plan;
  dir.write("d", "outside");  // c's second hop fails
  auto queue = std::make_shared<TransferQueue>();
  std::shared_ptr<FileOperation> operation;
  // The submit function keeps the operation it enqueues, because its error list is inspected after
  // execute has returned.
  BatchRunner runner("Batch", [&](const FileOperationRequest& request) { return operation = queue->enqueue(request); });
  EXPECT_TRUE(onBatchThread([&] { return step.execute(plan.changes, runner); }));
  ASSERT_TRUE(operation);
  ASSERT_EQ(operation->errors().size(), 1u);
  // The hop that fails starts from a temporary name, so the error has to be mapped back to the
  // path the user knows, in the item, in the message and in the underlying path.
  EXPECT_EQ(operation->errors()[0].url, dir / "c");
  EXPECT_EQ(operation->errors()[0].underlying.localizedDescription().find(".sorvex-rename-"), std::string::npos)
      << operation->errors()[0].underlying.localizedDescription();
  EXPECT_EQ(operation->errors()[0].underlying.path, dir / "c");
  // After the failed hop c is moved back from its temporary name.
  EXPECT_EQ(readFile(dir / "c"), "c");
  EXPECT_EQ(readFile(dir / "d"), "outside");
}

TEST(RenameStepTest, ACancelledRenameIsJournalledAndUndone) {
  SwapPlanned swap;
  const TempDir& dir = swap.dir;
  const RenameStep& step = swap.step;
  const BatchStepPlan& plan = swap.plan;
  dir.write("d", "outside");  // c's second hop fails, and the answer is to cancel
  auto queue = std::make_shared<TransferQueue>();
  auto resolver = std::make_shared<CancelOnError>();
  // The resolver goes along with the request, so the first error ends the operation through a
  // cancel.
  BatchRunner runner("Batch", [&](const FileOperationRequest& request) { return queue->enqueue(request, {}, resolver); });
  auto result = onBatchThread([&] { return step.execute(plan.changes, runner); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<BatchError>(result.error()));
  EXPECT_EQ(std::get<BatchError>(result.error()).kind(), BatchError::Kind::cancelled);
  // Cancelling does not roll back what was already renamed: the swap of a and b stands, and c is
  // back under its own name.
  EXPECT_EQ(readFile(dir / "a"), "b");
  EXPECT_EQ(readFile(dir / "c"), "c");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".sorvex-rename-")) << entry.path();
  }
  // The journal is filled even though execute returned an error; without this entry the finished
  // swap could not be undone.
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  // Undo gets a runner of its own, so the journal being read is not the one the undo run writes
  // to.
  BatchRunner undoRunner(queue, "Undo");
  auto undone = onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); });
  EXPECT_TRUE(undone);
  for (auto name : {"a", "b", "c"}) EXPECT_EQ(readFile(dir / name), name);
}

}  // namespace
}  // namespace sorvex
