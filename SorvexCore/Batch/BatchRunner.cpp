/*
 * Turns a batch's planned changes into file operations and blocks the batch thread until each has
 * ended. Operations are created and cancelled on the main thread, and progress is posted there
 * too. `run` is the common path: it hands back the ended operation even on failure or
 * cancellation, and journals nothing itself, so `transfer` and `setAttributes` can record partial
 * work before passing the error on. The lock covers the cancel flag, the current operation and the
 * step, which are shared between threads.
 */
#include "SorvexCore/Batch/BatchRunner.h"

#include "SorvexCore/Batch/BatchRenameJournal.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"

#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

BatchRunner::BatchRunner(std::string title, Enqueue enqueue)
    : journal(std::move(title)), enqueue_(std::move(enqueue)) {}

BatchRunner::BatchRunner(std::shared_ptr<TransferQueue> queue, std::string title)
    : journal(std::move(title)), queue_(std::move(queue)) {
  // The lambda holds a bare pointer; `queue_` is what keeps the queue alive, so a copy of
  // `enqueue_` must not outlive this runner.
  enqueue_ = [queue = queue_.get()](FileOperationRequest request) { return queue->enqueue(std::move(request)); };
}

bool BatchRunner::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void BatchRunner::setStep(int index, int count, std::string title) {
  std::lock_guard guard(lock_);
  step_ = Step{index, count, std::move(title)};
}

// Nothing clears the flag again, so every later `run` on this runner ends as cancelled without
// enqueueing anything.
void BatchRunner::cancel() {
  std::shared_ptr<FileOperation> operation;
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    operation = current_;
  }
  if (operation) DispatchQueue::main().async([operation] { operation->cancel(); });
}

void BatchRunner::report(std::string detail, std::optional<double> fraction) {
  Step step;
  {
    // The step is copied here, so a report still waiting on the main queue keeps the step it was
    // made in, even if `setStep` is called meanwhile.
    std::lock_guard guard(lock_);
    step = step_;
  }
  auto progress = onProgress;
  if (!progress) return;
  DispatchQueue::main().async([progress = std::move(progress), step = std::move(step), detail = std::move(detail),
                               fraction] { progress(step.index, step.count, step.title, detail, fraction); });
}

std::expected<std::shared_ptr<FileOperation>, BatchRunner::RunFailure> BatchRunner::run(
    FileOperationRequest request) {
  if (isCancelled()) return std::unexpected(RunFailure{BatchError::cancelled(), nullptr});
  // The main thread enqueues and ends operations; waiting there for one could never return.
  if (isMainThread()) {
    return std::unexpected(
        RunFailure{BatchError::stepFailed("Batch", "File operations cannot be waited for on the main thread"), nullptr});
  }
  std::shared_ptr<FileOperation> operation;
  // `sync` returns only after the block has run, which is why the locals can be captured by
  // reference. `enqueue_` must return an operation, as it is dereferenced below.
  DispatchQueue::main().sync([&] { operation = enqueue_(std::move(request)); });
  bool cancelledMeanwhile = false;
  {
    // Storing the operation and reading the flag share one critical section, as their counterparts
    // do in `cancel`: whichever comes second sees what the other wrote.
    std::lock_guard guard(lock_);
    current_ = operation;
    cancelledMeanwhile = cancelled_;
  }
  // A cancel that came between enqueueing and here found no operation to stop.
  if (cancelledMeanwhile) DispatchQueue::main().async([operation] { operation->cancel(); });
  report(operation->title());
  operation->waitUntilFinished();
  {
    std::lock_guard guard(lock_);
    current_.reset();
  }
  auto state = operation->state();
  // Tested before failure, so a cancel wins over a failed state, and also over an operation that
  // finished just before the cancel came.
  if (state.kind() == OperationState::Kind::cancelled || isCancelled()) {
    return std::unexpected(RunFailure{BatchError::cancelled(), operation});
  }
  if (state.kind() == OperationState::Kind::failed) {
    return std::unexpected(RunFailure{BatchError::stepFailed(operation->title(), state.message()), operation});
  }
  return operation;
}

std::expected<void, BatchError> BatchRunner::transfer(const std::vector<BatchPlannedChange>& changes) {
  std::vector<FileOperationRequest::TransferPair> moves;
  std::vector<FileOperationRequest::TransferPair> copies;
  for (const auto& change : changes) {
    auto kind = change.action.kind();
    if (kind == BatchAction::Kind::move) moves.push_back({change.source, *change.action.destination()});
    if (kind == BatchAction::Kind::copy) copies.push_back({change.source, *change.action.destination()});
  }
  // Order across the two kinds is not kept: copy A, move B, copy C runs as moves {B}, then copies
  // {A, C}. If the moves fail, no copy starts.
  for (bool move : {true, false}) {
    const auto& pairs = move ? moves : copies;
    if (pairs.empty()) continue;
    auto ran = run(FileOperationRequest::transfer(pairs, move, ConflictPolicy::ask));
    if (!ran) {
      if (ran.error().operation) journal.record(*ran.error().operation, !move);
      return std::unexpected(ran.error().error);
    }
    journal.record(**ran, !move);
  }
  return {};
}

std::expected<void, BatchError> BatchRunner::setAttributes(const std::vector<BatchAttributeChange>& changes) {
  if (changes.empty()) return {};
  auto ran = run(FileOperationRequest::setAttributes(changes));
  // Null when `run` refused the request before enqueueing it; otherwise the snapshots are
  // journalled whether or not the operation succeeded.
  auto operation = ran ? *ran : ran.error().operation;
  if (operation) {
    auto snapshots = operation->attributeSnapshots();
    if (!snapshots.empty()) journal.entries.push_back(BatchJournal::Entry::attributes(std::move(snapshots)));
  }
  if (!ran) return std::unexpected(ran.error().error);
  return {};
}

std::expected<std::shared_ptr<FileOperation>, BatchRunner::RunFailure> BatchRunner::runRename(BatchRenamePlan plan) {
  const auto folder = renameJournals.empty() ? BatchRenameJournal::defaultFolder() : renameJournals;
  for (const auto& recovered : BatchRenameJournal::recover(folder)) report(recovered.report);
  // Must come before `request()` below, which moves the steps out of the plan. If the record
  // cannot be stored, no rename is run.
  auto stored = BatchRenameJournal::begin(plan, folder);
  if (!stored) {
    return std::unexpected(
        RunFailure{BatchError::stepFailed("Rename", "The rename could not be recorded: " + stored.error().message), nullptr});
  }
  auto request = std::move(plan).request();
  // `*stored` is null for a plan without temporary names, which runs without a crash record.
  if (*stored) (*stored)->markPhasesOf(request);
  auto ran = run(std::move(request));
  if (*stored) {
    if (auto kept = (*stored)->finish()) report(std::move(*kept));
  }
  return ran;
}

}  // namespace sorvex
