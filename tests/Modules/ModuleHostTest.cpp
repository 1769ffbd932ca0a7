/*
 * Checks that enqueue called without a resolver reaches the two-argument override with null and
 * returns the very operation the queue holds, and that this operation then really creates its
 * directory.
 */
#include "SorvexCore/Modules/ModuleHost.h"

#include <gtest/gtest.h>

#include "SorvexCore/Operations/TransferQueue.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

// A host that hands requests to the application's transfer queue, as the application's does.
class QueueHost : public ModuleHost {
 public:
  using ModuleHost::enqueue;

  std::shared_ptr<FileOperation> enqueue(FileOperationRequest request,
                                         std::shared_ptr<ConflictResolver> conflictResolver) override {
    resolverGiven = conflictResolver != nullptr;
    return queue.enqueue(std::move(request), conflictResolver);
  }
  void toast(std::string_view, double) override {}

  TransferQueue queue;
  // Starts as true so that false proves the override ran.
  bool resolverGiven = true;
};

TEST(ModuleHostTest, EnqueueReturnsTheQueuesOperationWithoutAResolver) {
  // Declared before the host so that it is destroyed after it: the queue is gone before the
  // directory object is.
  testing::TempDir dir;
  QueueHost host;
  ModuleHost& moduleHost = host;
  auto operation = moduleHost.enqueue(FileOperationRequest::createDirectory("made", dir.path()));
  EXPECT_FALSE(host.resolverGiven);
  ASSERT_EQ(host.queue.operations().size(), 1u);
  EXPECT_EQ(operation, host.queue.operations().front());
  // The operation may still be running when enqueue returns, so the main queue is run until it
  // ends; the assertion stops the test if that doesn't happen within kPatience.
  ASSERT_TRUE(runMainUntil([&] { return operation->state().isTerminal(); }, testing::kPatience));
  testing::drainMain();
  EXPECT_EQ(operation->state(), OperationState::finished());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "made"));
}

}  // namespace
}  // namespace sorvex
