#include "SorvexCore/BatchSteps/RenameStep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::readFile;
using testing::TempDir;

RenameRule swapRule(const char* from, const char* to) {
  return RenameRule::findReplace(std::string("^") + from + "$", to, true, false, RenameScope::name);
}

TEST(RenameStepTest, SummarisesTheEnabledRules) {
  auto counter = RenameRule(RenameRule::Kind::counter);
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
  for (auto name : {"a", "b", "c", "d", "taken"}) dir.write(name, name);
  std::vector<BatchItem> items{BatchItem(dir / "a", false), BatchItem(dir / "b", false), BatchItem(dir / "c", false),
                               BatchItem(dir / "d", false)};
  BatchContext context(dir.path(), items, [] { return false; });
  // a and b exchange names, c would take a name outside the batch, d stays.
  RenameStep step({swapRule("a", "t"), swapRule("b", "a"), swapRule("t", "b"), swapRule("c", "TAKEN")});
  auto plan = step.plan(items, context);
  EXPECT_EQ(plan.error, std::nullopt);
  ASSERT_EQ(plan.changes.size(), 3u);
  EXPECT_EQ(plan.changes[0].action, BatchAction::rename("b"));
  EXPECT_EQ(plan.changes[0].result, dir / "b");
  EXPECT_EQ(plan.changes[2].status, BatchChangeStatus::conflict("Already exists"));
  EXPECT_EQ(plan.changes[2].result, dir / "TAKEN");
  ASSERT_EQ(plan.output.size(), 4u);
  EXPECT_EQ(plan.output[0].url, dir / "b");
  EXPECT_EQ(plan.output[0].origin, dir / "a");
  EXPECT_EQ(plan.output[2].url, dir / "c");
  EXPECT_TRUE(context.exists(dir / "a"));
  EXPECT_TRUE(context.exists(dir / "b"));

  // A bad pattern makes every item invalid, with no step error.
  auto bad = RenameStep({RenameRule::findReplace("(", "", true, true, RenameScope::base)}).plan(items, context);
  EXPECT_EQ(bad.error, std::nullopt);
  ASSERT_EQ(bad.changes.size(), 4u);
  EXPECT_EQ(bad.changes[3].status, BatchChangeStatus::invalid("Invalid regular expression"));
}

TEST(RenameStepTest, ExecutesInTwoPhasesAndJournalsTheNetRenames) {
  TempDir dir;
  for (auto name : {"a", "b", "c"}) dir.write(name, name);
  std::vector<BatchItem> items{BatchItem(dir / "a", false), BatchItem(dir / "b", false), BatchItem(dir / "c", false)};
  BatchContext context(dir.path(), items, [] { return false; });
  RenameStep step({swapRule("a", "t"), swapRule("b", "a"), swapRule("t", "b"), swapRule("c", "d")});
  auto plan = step.plan(items, context);
  std::vector<BatchPlannedChange> runnable;
  for (const auto& change : plan.changes) {
    if (change.isActionable()) runnable.push_back(change);
  }
  dir.write("d", "outside");  // made after planning: c's rename fails and c keeps its name
  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  std::optional<std::expected<void, BatchStepError>> result;
  std::atomic<bool> done{false};
  std::thread batch([&] {
    result = step.execute(runnable, runner);
    done = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, 120));
  batch.join();
  testing::drainMain();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(readFile(dir / "a"), "b");
  EXPECT_EQ(readFile(dir / "b"), "a");
  EXPECT_EQ(readFile(dir / "c"), "c");
  EXPECT_EQ(readFile(dir / "d"), "outside");
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  EXPECT_EQ(*runner.journal.entries[0].moves(),
            (std::vector<BatchJournal::Move>{{dir / "a", dir / "b"}, {dir / "b", dir / "a"}}));
}

// Answers every error by cancelling the operation.
class CancelOnError : public OperationErrorResolver {
 public:
  void resolveError(const OperationItemError&, std::function<void(ErrorDecision)> completion) override {
    completion(ErrorDecision::cancel);
  }
};

template <class Work>
auto onBatchThread(Work work) {
  std::optional<decltype(work())> result;
  std::atomic<bool> done{false};
  std::thread batch([&] {
    result.emplace(work());
    done = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, 120));
  batch.join();
  testing::drainMain();
  return std::move(*result);
}

TEST(RenameStepTest, ACancelledRenameIsJournalledAndUndone) {
  TempDir dir;
  for (auto name : {"a", "b", "c"}) dir.write(name, name);
  std::vector<BatchItem> items{BatchItem(dir / "a", false), BatchItem(dir / "b", false), BatchItem(dir / "c", false)};
  BatchContext context(dir.path(), items, [] { return false; });
  RenameStep step({swapRule("a", "t"), swapRule("b", "a"), swapRule("t", "b"), swapRule("c", "d")});
  auto plan = step.plan(items, context);
  dir.write("d", "outside");  // c's second hop fails, and the answer is to cancel
  auto queue = std::make_shared<TransferQueue>();
  auto resolver = std::make_shared<CancelOnError>();
  BatchRunner runner("Batch", [&](const FileOperationRequest& request) { return queue->enqueue(request, {}, resolver); });
  auto result = onBatchThread([&] { return step.execute(plan.changes, runner); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<BatchError>(result.error()));
  EXPECT_EQ(std::get<BatchError>(result.error()).kind(), BatchError::Kind::cancelled);
  EXPECT_EQ(readFile(dir / "a"), "b");
  EXPECT_EQ(readFile(dir / "c"), "c");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".sorvex-rename-")) << entry.path();
  }
  ASSERT_EQ(runner.journal.entries.size(), 1u);
  BatchRunner undoRunner(queue, "Undo");
  auto undone = onBatchThread([&] { return BatchPipeline::undo(runner.journal, undoRunner); });
  EXPECT_TRUE(undone);
  for (auto name : {"a", "b", "c"}) EXPECT_EQ(readFile(dir / name), name);
}

}  // namespace
}  // namespace sorvex
