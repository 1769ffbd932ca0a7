/*
 * Keeps the list of operations and feeds a serial worker. `enqueue` lists the operation, announces
 * it and posts a block that claims it and hands it to an OperationRunner. State changes come back
 * through the queue observer into `changed`, which calls `onChange`.
 */
#include "SorvexCore/Operations/TransferQueue.h"

#include <algorithm>

#include "SorvexCore/Operations/LeftBehind.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace sorvex {

TransferQueue::TransferQueue(FileManager& fileManager)
    : fileManager_(fileManager),
      worker_(DispatchQueue::makeSerial("sorvex.transfer", QualityOfService::userInitiated)),
      self_(std::make_shared<TransferQueue*>(this)) {
  // What runs killed in the middle left under hidden names is settled before any new run, on the
  // same worker, so that no run of ours meets it half settled.
  worker_->async(lasting([&fileManager] { LeftBehind::settleListed(fileManager); }));
}

TransferQueue::TransferQueue() : TransferQueue(SystemFileManager::shared()) {}

TransferQueue::~TransferQueue() = default;

std::vector<std::shared_ptr<FileOperation>> TransferQueue::activeOperations() const {
  std::vector<std::shared_ptr<FileOperation>> active;
  for (const auto& operation : operations_) {
    if (!operation->state().isTerminal()) active.push_back(operation);
  }
  return active;
}

std::shared_ptr<FileOperation> TransferQueue::enqueue(FileOperationRequest request,
                                                      std::weak_ptr<ConflictResolver> conflictResolver,
                                                      std::weak_ptr<OperationErrorResolver> errorResolver) {
  auto operation = FileOperation::make(std::move(request));
  operation->setResolvers(std::move(conflictResolver), std::move(errorResolver));
  // The operation is shared with callers and the worker and may outlive the queue. Once `self_` is
  // gone, the lock fails and the change is dropped.
  operation->setQueueObserver([weak = std::weak_ptr<TransferQueue*>(self_)](FileOperation&) {
    if (auto queue = weak.lock()) (*queue)->changed();
  });
  operations_.push_back(operation);
  changed();
  // The block holds the operation and the file manager but not the queue, so it stays valid when
  // the queue is destroyed first.
  worker_->async(lasting([operation, &fileManager = fileManager_] {
    // A failed claim ends this block only; the worker goes on to the next one.
    if (!operation->claim()) return;
    OperationRunner(operation, fileManager).run();
  }));
  return operation;
}

void TransferQueue::clearCompleted() {
  std::erase_if(operations_, [](const auto& operation) { return operation->state().isTerminal(); });
  changed();
}

void TransferQueue::remove(const std::shared_ptr<FileOperation>& operation) {
  // `operation` must not be null. The worker's block has its own reference, so erasing the entry
  // does not destroy an operation still waiting there.
  operation->cancel();
  std::erase(operations_, operation);
  changed();
}

void TransferQueue::changed() {
  if (onChange) onChange(*this);
}

}  // namespace sorvex
