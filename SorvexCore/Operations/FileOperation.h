#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/Operations/Conflict.h"
#include "SorvexCore/Operations/FileOperationRequest.h"
#include "SorvexCore/Operations/OperationError.h"
#include "SorvexCore/Operations/OperationState.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// One enqueued file operation, shared by the queue, its worker and the application. The main
// thread owns the state, the observers and the error list; the worker reports progress, records
// what it did, passes checkpoints and asks questions.
class FileOperation : public std::enable_shared_from_this<FileOperation> {
 public:
  using Callback = std::function<void(FileOperation&)>;
  struct Rename {
    std::filesystem::path from;
    std::filesystem::path to;
    // For a copy: the item it made at `to`, as it was once whole.
    std::optional<CopiedObject> made;
    friend bool operator==(const Rename&, const Rename&) = default;
  };

  static std::shared_ptr<FileOperation> make(FileOperationRequest request);
  FileOperation(const FileOperation&) = delete;
  FileOperation& operator=(const FileOperation&) = delete;

  const std::string& id() const { return id_; }
  const FileOperationRequest& request() const { return request_; }
  std::string title() const;
  Date createdAt() const { return createdAt_; }
  // Readable from any thread.
  OperationState state() const;
  std::optional<Date> startedAt() const;
  std::optional<Date> finishedAt() const;
  // Main thread only.
  const std::vector<OperationItemError>& errors() const { return errors_; }

  // Main thread: the application's observers and resolvers.
  Callback onStateChange;
  Callback onProgress;
  void observeState(Callback observer);
  void setQueueObserver(Callback observer);
  void setResolvers(std::weak_ptr<ConflictResolver> conflicts, std::weak_ptr<OperationErrorResolver> errors);
  void setConflictResolver(std::weak_ptr<ConflictResolver> resolver);
  void setErrorResolver(std::weak_ptr<OperationErrorResolver> resolver);

  // Applied at once on the main thread, posted there in order from any other.
  void setState(OperationState state);
  void pause();
  void resume();
  // Any thread.
  void cancel();
  bool isCancelled() const;
  bool isPauseRequested() const;
  // Blocks until a terminal state has been applied and observed. Calling it on the main thread,
  // where that state is applied, could never return: the process stops.
  void waitUntilFinished();

  // Worker, before it runs the operation: false when a cancel came first (which has ended it).
  // From then on a cancel leaves the ending to the worker, which may be in the middle of a step.
  bool claim();
  // Worker: waits while paused; fails with the cancellation error once cancelled.
  std::expected<void, OperationError> waitWhilePaused();
  ConflictResolution askConflict(const Conflict& conflict);
  ErrorDecision askError(const OperationItemError& error);
  bool skipAllErrors() const;
  void setSkipAllErrors();

  // The URLs' texts: a batch records a rename per item, and a text is a fraction of a path's size.
  void recordRename(std::string from, std::string to, std::optional<CopiedObject> made = std::nullopt);
  void recordSnapshot(BatchAttributeSnapshot snapshot);
  // `identity`: the folder's once made, for undo to take that folder alone.
  void recordCreatedDirectory(std::filesystem::path url, std::optional<FileIdentity> identity = std::nullopt);
  // Posted to the main thread, also from there, so the terminal state posted after it sees it.
  void recordError(OperationItemError error);
  std::vector<Rename> completedRenames() const;
  std::size_t completedRenameCount() const;
  std::vector<std::filesystem::path> createdDirectories() const;
  // Their identities, in the same order; none where not known.
  std::vector<std::optional<FileIdentity>> createdDirectoryIdentities() const;
  std::vector<BatchAttributeSnapshot> attributeSnapshots() const;

  // Progress, on the worker. Item boundaries are always published; the rest at most every 0.1 s.
  OperationProgress progress() const;
  void beginItem(const std::filesystem::path& url);
  // The same for an item in a walk's open folder: its path is made only when progress is read, so
  // a walk down a deep tree builds no path per item.
  void beginItem(ItemLocation item);
  void addBytes(std::int64_t count);
  void completeItem(std::int64_t bytes);
  void setTotals(std::int64_t bytes, std::int64_t items);

 private:
  explicit FileOperation(FileOperationRequest request);
  void apply(OperationState state);
  void updateProgress(bool force, const std::function<void(OperationProgress&)>& change);

  const std::string id_;
  const FileOperationRequest request_;
  const Date createdAt_;

  // Main-thread data.
  std::vector<OperationItemError> errors_;
  std::vector<Callback> stateObservers_;
  Callback queueObserver_;
  std::weak_ptr<ConflictResolver> conflictResolver_;
  std::weak_ptr<OperationErrorResolver> errorResolver_;

  // Guards the state and dates (read from any thread), the cancel flag, progress and records.
  mutable std::mutex lock_;
  OperationState state_ = OperationState::queued();
  std::optional<Date> startedAt_;
  std::optional<Date> finishedAt_;
  bool cancelRequested_ = false;
  bool claimed_ = false;
  bool skipAllErrors_ = false;
  OperationProgress progress_;
  // The current item while its path is not made yet.
  std::optional<ItemLocation> currentLocation_;
  std::deque<std::pair<Date, std::int64_t>> speedSamples_;
  bool samplesInOrder_ = true;
  std::optional<Date> lastProgressPublish_;
  // Set while a publish waits on the main queue: it reads the newest progress when it runs, so a
  // later publish due before then rides on it.
  std::atomic<bool> publishPending_ = false;
  std::optional<Date> lastMainWake_;
  std::vector<std::pair<std::string, std::string>> renamesDone_;
  // A copy's made items, by the index of their rename: a batch rename records none.
  std::vector<std::pair<std::size_t, CopiedObject>> madeObjects_;
  std::vector<std::filesystem::path> directoriesCreated_;
  std::vector<std::optional<FileIdentity>> directoryIdentities_;  // one per folder created
  std::vector<BatchAttributeSnapshot> snapshotsTaken_;
  // Worker only.
  std::optional<ConflictResolution> rememberedResolution_;

  // Taken before `lock_` when both are needed, never after.
  mutable std::mutex pauseMutex_;
  std::condition_variable pauseCondition_;
  bool pauseRequested_ = false;

  std::mutex doneMutex_;
  std::condition_variable doneCondition_;
  bool isDone_ = false;
};

}  // namespace sorvex
