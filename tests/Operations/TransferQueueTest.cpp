/*
 * Drives the transfer queue while its worker is held at a known point, to check order, removal,
 * clearing and the lifetime of a conflict resolver. A test closes a gate on one file manager call,
 * enqueues, inspects the queue while that call is stuck, then opens the gate and waits with
 * `finish`. The gate has to be closed before the enqueue, or the worker could already be past the
 * call. Several tests count the calls to `onChange` to see what the observer is told.
 */
#include "SorvexCore/Operations/TransferQueue.h"

#include <gtest/gtest.h>

#include "OperationTestSupport.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;
using testing::ListedConflictAnswers;
using QueueKind = OperationState::Kind;

class TransferQueueTest : public testing::OperationTest {};

TEST_F(TransferQueueTest, RunsStrictlyInOrder) {
  files.gate("createDirectory");
  int changes = 0;
  queue.onChange = [&](TransferQueue&) { ++changes; };
  auto first = queue.enqueue(FileOperationRequest::createDirectory("a", dir.path()));
  auto second = queue.enqueue(FileOperationRequest::createDirectory("b", dir.path()));
  // One notice for each enqueue. The worker's own state changes are not counted yet, as they
  // arrive when the main queue is drained below.
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(queue.operations().size(), 2u);
  files.waitForGate();
  testing::drainMain();
  EXPECT_EQ(first->state().kind(), QueueKind::running);
  EXPECT_EQ(second->state().kind(), QueueKind::queued);
  EXPECT_FALSE(fs::exists(dir / "b"));
  files.open();
  // Waiting for the second is enough, since it cannot start before the first has ended.
  finish(second);
  EXPECT_EQ(first->state(), OperationState::finished());
  EXPECT_EQ(second->state(), OperationState::finished());
  EXPECT_TRUE(fs::is_directory(dir / "a") && fs::is_directory(dir / "b"));
  EXPECT_GT(changes, 2);  // state changes reach the queue's observer
}

TEST_F(TransferQueueTest, RemovedWhileQueuedNeverRuns) {
  files.gate("createDirectory");
  auto first = queue.enqueue(FileOperationRequest::createDirectory("a", dir.path()));
  auto second = queue.enqueue(FileOperationRequest::createDirectory("b", dir.path()));
  files.waitForGate();
  int changes = 0;
  // Set after both enqueues, so the count covers the removal alone.
  queue.onChange = [&](TransferQueue&) { ++changes; };
  queue.remove(second);
  EXPECT_EQ(second->state(), OperationState::cancelled());
  EXPECT_EQ(changes, 2);  // the cancel, then the list
  ASSERT_EQ(queue.operations().size(), 1u);
  EXPECT_EQ(queue.operations().front(), first);
  files.open();
  finish(first);
  // Another operation after it runs, so the removed one's job has passed.
  finish(queue.enqueue(FileOperationRequest::createDirectory("c", dir.path())));
  EXPECT_FALSE(fs::exists(dir / "b"));
  // The calls are those for `a` and `c`; a run of the removed operation would have made a third.
  EXPECT_EQ(files.calls("createDirectory"), 2);
}

TEST_F(TransferQueueTest, RemovedWhileRunningEndsCancelled) {
  for (int i = 0; i < 3; ++i) dir.write("t/" + std::to_string(i), "x");
  // Holds the worker inside the first of three items, so that there is work left for the cancel to
  // prevent.
  files.gate("trashItem");
  auto operation = queue.enqueue(FileOperationRequest::trash({dir / "t/0", dir / "t/1", dir / "t/2"}));
  files.waitForGate();
  queue.remove(operation);
  EXPECT_TRUE(queue.operations().empty());
  // Its worker is in the middle of a step: the worker ends it, not the cancel.
  EXPECT_FALSE(operation->state().isTerminal());
  files.open();
  finish(operation);
  EXPECT_EQ(operation->state(), OperationState::cancelled());
  // The step under way was allowed to end, and the worker stopped before asking for `t/1`.
  EXPECT_EQ(files.calls("trashItem"), 1);
  EXPECT_TRUE(fs::exists(dir / "t/1"));
}

TEST_F(TransferQueueTest, ClearCompletedKeepsActiveAndAlwaysTellsTheObserver) {
  int changes = 0;
  queue.onChange = [&](TransferQueue&) { ++changes; };
  queue.clearCompleted();
  // Nothing was there to clear, yet the observer is told.
  EXPECT_EQ(changes, 1);
  auto failed = run(FileOperationRequest::rename(dir / "missing", ""));
  EXPECT_EQ(failed->state().kind(), QueueKind::failed);
  // A failed operation is no longer active but stays listed until it is cleared.
  EXPECT_TRUE(queue.activeOperations().empty());
  EXPECT_EQ(queue.operations().size(), 1u);
  files.gate("createDirectory");
  auto running = queue.enqueue(FileOperationRequest::createDirectory("x", dir.path()));
  ASSERT_EQ(queue.activeOperations().size(), 1u);
  queue.clearCompleted();
  ASSERT_EQ(queue.operations().size(), 1u);
  EXPECT_EQ(queue.operations().front(), running);
  files.open();
  finish(running);
}

TEST_F(TransferQueueTest, AReleasedResolverIsAbsent) {
  dir.write("src/a", "new");
  dir.write("dst/a", "old");
  auto resolver = std::make_shared<ListedConflictAnswers>();
  resolver->answers.push_back({ConflictResolution::overwrite(), false});
  // Keeps the operation from finding the conflict before the resolver is gone. Waiting for the
  // gate is not needed: a worker that arrives later stops there as well.
  files.gate("status");
  auto operation =
      queue.enqueue(FileOperationRequest::copy({dir / "src/a"}, dir / "dst", ConflictPolicy::ask), resolver);
  std::weak_ptr<ListedConflictAnswers> watch = resolver;
  resolver.reset();
  // The test held the last owning reference, so neither the queue nor the operation keeps a
  // resolver alive.
  EXPECT_TRUE(watch.expired());
  files.open();
  finish(operation);
  EXPECT_EQ(operation->state(), OperationState::finished());
  // The listed answer was to overwrite, so the old content proves that it was never asked for. An
  // unanswered conflict leaves the destination alone, and the item still counts as completed.
  EXPECT_EQ(testing::readFile(dir / "dst/a"), "old");
  EXPECT_EQ(operation->progress().completedItems, 1);
}

}  // namespace
}  // namespace sorvex
