#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Batch/BatchError.h"
#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Batch/BatchJournal.h"
#include "SorvexCore/Operations/FileOperationRequest.h"

namespace sorvex {

class FileOperation;
class TransferQueue;
struct BatchRenamePlan;

// Carries a batch's changes out as file operations, one at a time: each request is enqueued on
// the main thread, waited for on the batch thread, and what it did is journalled. Steps use it
// from the batch thread only (never the main thread); `cancel` may come from any thread.
class BatchRunner {
 public:
  using Enqueue = std::function<std::shared_ptr<FileOperation>(FileOperationRequest)>;
  using Progress = std::function<void(int index, int count, const std::string& title, const std::string& detail,
                                      std::optional<double> fraction)>;

  // An operation that did not end finished: the error, and the ended operation when there is one
  // (so that what it did before it stopped can still be journalled).
  struct RunFailure {
    BatchError error;
    std::shared_ptr<FileOperation> operation;
  };

  BatchRunner(std::string title, Enqueue enqueue);
  // Enqueues on the queue with no resolvers: conflicts are skipped, failed items recorded and
  // skipped. The runner keeps the queue alive.
  BatchRunner(std::shared_ptr<TransferQueue> queue, std::string title);
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Set before the run; called on the main thread, in the order of the reports.
  Progress onProgress;
  // This run's journal; steps may append to it on the batch thread.
  BatchJournal journal;
  // Where batch renames keep their crash journals; empty for the support folder's.
  std::filesystem::path renameJournals;

  std::expected<std::shared_ptr<FileOperation>, RunFailure> run(FileOperationRequest request);
  // Runs a batch rename: renames a crash cut short are mended (and reported) first, and the
  // plan's hops are kept on disk while it runs and while any of its items stays hidden after it
  // (reported), so that no item is ever hidden without a record.
  std::expected<std::shared_ptr<FileOperation>, RunFailure> runRename(BatchRenamePlan plan);
  // Moves, then copies, each as one operation; journals what each ended operation did, also
  // when it failed or was cancelled, before passing its error on.
  std::expected<void, BatchError> transfer(const std::vector<BatchPlannedChange>& changes);
  std::expected<void, BatchError> setAttributes(const std::vector<BatchAttributeChange>& changes);
  void report(std::string detail, std::optional<double> fraction = std::nullopt);
  bool isCancelled() const;
  void cancel();

  // The step being executed, as progress names it.
  void setStep(int index, int count, std::string title);

 private:
  struct Step {
    int index = 0;
    int count = 1;
    std::string title;
  };

  std::shared_ptr<TransferQueue> queue_;
  Enqueue enqueue_;
  mutable std::mutex lock_;
  bool cancelled_ = false;
  std::shared_ptr<FileOperation> current_;
  Step step_;
};

}  // namespace sorvex
