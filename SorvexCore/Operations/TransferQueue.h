#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "SorvexCore/Operations/Conflict.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/FileOperationRequest.h"

namespace sorvex {

class DispatchQueue;
class FileManager;

// The application's one queue of file operations: each request becomes an observable operation,
// and the operations run strictly one after another on the serial worker "sorvex.transfer".
// Like the operations' state, the list and `onChange` belong to the main thread.
class TransferQueue {
 public:
  using Observer = std::function<void(TransferQueue&)>;

  // Every file-system call goes through `fileManager`, which must outlive the queue's work. Its
  // worker first settles what runs that were killed left behind (LeftBehind::settleListed).
  explicit TransferQueue(FileManager& fileManager);
  TransferQueue();
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Every enqueued operation not yet removed, in the order of enqueueing, whatever its state.
  const std::vector<std::shared_ptr<FileOperation>>& operations() const { return operations_; }
  // Those not yet final, in list order.
  std::vector<std::shared_ptr<FileOperation>> activeOperations() const;

  // Called after the list changes and after every state change of an operation it enqueued.
  Observer onChange;

  // Returns the new operation at once; the resolvers are held weakly, so one released later
  // counts as absent.
  std::shared_ptr<FileOperation> enqueue(FileOperationRequest request,
                                         std::weak_ptr<ConflictResolver> conflictResolver = {},
                                         std::weak_ptr<OperationErrorResolver> errorResolver = {});
  // Drops every final operation.
  void clearCompleted();
  // Cancels the operation and drops it from the list.
  void remove(const std::shared_ptr<FileOperation>& operation);

 private:
  void changed();

  FileManager& fileManager_;
  std::vector<std::shared_ptr<FileOperation>> operations_;
  std::shared_ptr<DispatchQueue> worker_;
  // What an operation's observer holds weakly: the queue, while it exists.
  std::shared_ptr<TransferQueue*> self_;
};

}  // namespace sorvex
