/*
 * Carries one file job between the worker that performs it and the main thread that shows it.
 * State changes are applied on the main thread, where the observers run, while the worker reports
 * progress and results under lock_. Pause and cancel are flags: the worker meets them in
 * waitWhilePaused() and ends its work itself, except that a queued job nobody has claimed ends
 * directly in cancel(). Questions block the worker until the main thread's resolver replies. Where
 * both mutexes are needed, pauseMutex_ is taken before lock_.
 */
#include "SorvexCore/Operations/FileOperation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "SorvexCore/Operations/RenameTemporaryName.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Log.h"

namespace sorvex {

namespace {

// A random (version 4) UUID in its usual upper-case text form.
std::string freshUUID() {
  // One generator per thread, so creating operations on several threads needs no lock here.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  // Sets the version digit: low bits ABCD become 4BCD, the third group of the text.
  high = (high & ~0xF000ULL) | 0x4000ULL;
  // Sets the top two bits to 10, so the fourth group begins with 8, 9, A or B.
  low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

Date now() { return Clock::shared()->now(); }

// Negative when the clock was set back between the two readings.
double secondsBetween(Date earlier, Date later) { return Seconds(later - earlier).count(); }

}  // namespace

// The shared_ptr owner is needed: setState(), recordError() and updateProgress() post blocks
// through weak_from_this(), and without an owner those blocks would find nothing and do nothing.
std::shared_ptr<FileOperation> FileOperation::make(FileOperationRequest request) {
  return std::shared_ptr<FileOperation>(new FileOperation(std::move(request)));
}

FileOperation::FileOperation(FileOperationRequest request)
    : id_(freshUUID()), request_(std::move(request)), createdAt_(now()) {}

// A single source is shown by name, other counts as a number: three copied files give "Copy 3
// items". With newNames set, the count comes from renamedItemCount() instead of the number of
// sources.
std::string FileOperation::title() const {
  const auto& sources = request_.sources;
  std::size_t count = request_.newNames ? renamedItemCount(sources) : sources.size();
  std::string subject = count == 1 && !sources.empty() ? sources.front().filename().string()
                                                       : std::to_string(count) + " items";
  switch (request_.kind) {
    case FileOperationKind::copy: return "Copy " + subject;
    case FileOperationKind::move: return "Move " + subject;
    case FileOperationKind::rename: return "Rename " + subject;
    case FileOperationKind::createDirectory: return "New directory " + request_.newName.value_or("");
    case FileOperationKind::trash: return "Move to Trash " + subject;
    case FileOperationKind::deletePermanently: return "Delete " + subject;
    case FileOperationKind::setAttributes: return "Change attributes of " + subject;
  }
  return subject;
}

OperationState FileOperation::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<Date> FileOperation::startedAt() const {
  std::lock_guard guard(lock_);
  return startedAt_;
}

std::optional<Date> FileOperation::finishedAt() const {
  std::lock_guard guard(lock_);
  return finishedAt_;
}

// The list has no lock and apply() walks it on the main thread, so it must not be changed from
// another thread while states are being applied.
void FileOperation::observeState(Callback observer) { stateObservers_.push_back(std::move(observer)); }

void FileOperation::setQueueObserver(Callback observer) { queueObserver_ = std::move(observer); }

// The resolvers are held weakly: one that is gone by the time a question comes up counts as
// absent, and the answer is then skip.
void FileOperation::setResolvers(std::weak_ptr<ConflictResolver> conflicts,
                                 std::weak_ptr<OperationErrorResolver> errors) {
  setConflictResolver(std::move(conflicts));
  setErrorResolver(std::move(errors));
}

void FileOperation::setConflictResolver(std::weak_ptr<ConflictResolver> resolver) {
  std::lock_guard guard(lock_);
  conflictResolver_ = std::move(resolver);
}

void FileOperation::setErrorResolver(std::weak_ptr<OperationErrorResolver> resolver) {
  std::lock_guard guard(lock_);
  errorResolver_ = std::move(resolver);
}

// On the main thread the change and its callbacks are complete on return. From a worker it is only
// posted, so state() may still give the old value right afterwards.
void FileOperation::setState(OperationState state) {
  if (isMainThread()) {
    apply(std::move(state));
    return;
  }
  DispatchQueue::main().async([weak = weak_from_this(), state = std::move(state)]() mutable {
    if (auto self = weak.lock()) self->apply(std::move(state));
  });
}

void FileOperation::apply(OperationState state) {
  // A worker's `running` that arrives after a pause must not hide the paused worker.
  if (state.kind() == OperationState::Kind::running && isPauseRequested()) state = OperationState::paused();
  {
    std::lock_guard guard(lock_);
    // The first end wins: a different state arriving after it is dropped, with no callbacks.
    if (state_.isTerminal() && state != state_) return;
    state_ = state;
    // Set at the first `running` only, so a resume keeps the original start time.
    if (state.kind() == OperationState::Kind::running && !startedAt_) startedAt_ = now();
    if (state.isTerminal()) finishedAt_ = now();
  }
  // Called after lock_ is released, because state() and the other getters an observer may use take
  // it again.
  if (onStateChange) onStateChange(*this);
  for (std::size_t i = 0; i < stateObservers_.size(); ++i) stateObservers_[i](*this);
  if (queueObserver_) queueObserver_(*this);
  if (state.isTerminal()) {
    // Marked last, so waitUntilFinished() returns only once the observers have seen the end.
    std::lock_guard guard(doneMutex_);
    isDone_ = true;
    doneCondition_.notify_all();
  }
}

void FileOperation::pause() {
  auto kind = state().kind();
  if (kind != OperationState::Kind::scanning && kind != OperationState::Kind::running) return;
  {
    // The flag goes up before the state is set: the worker stops by the flag, and apply() uses it
    // to turn a late `running` into `paused`.
    std::lock_guard guard(pauseMutex_);
    pauseRequested_ = true;
  }
  setState(OperationState::paused());
}

void FileOperation::resume() {
  if (state().kind() != OperationState::Kind::paused) return;
  {
    // The flag must be cleared before `running` is set, or apply() would turn that back into
    // `paused`. A pause that began during scanning also resumes as `running`.
    std::lock_guard guard(pauseMutex_);
    pauseRequested_ = false;
    pauseCondition_.notify_all();
  }
  setState(OperationState::running());
}

void FileOperation::cancel() {
  bool queued;
  {
    // The request and the look at claimed_ share one hold of lock_, as in claim(). So either
    // claim() sees the cancel and refuses, or this sees the claim and leaves the ending to the
    // worker.
    std::lock_guard guard(lock_);
    cancelRequested_ = true;
    // Only an operation no worker has taken ends here; a taken one may still be queued on the main
    // thread while its worker is already changing files.
    queued = !claimed_ && state_.kind() == OperationState::Kind::queued;
  }
  {
    // lock_ is already released here. waitWhilePaused() takes lock_ while holding pauseMutex_, so
    // nesting them the other way round could deadlock. Clearing the pause lets a paused worker
    // wake and find the cancel.
    std::lock_guard guard(pauseMutex_);
    pauseRequested_ = false;
    pauseCondition_.notify_all();
  }
  if (queued) setState(OperationState::cancelled());
}

// Called by a worker before it starts; false means a cancel came first and the job must not be
// run.
bool FileOperation::claim() {
  std::lock_guard guard(lock_);
  claimed_ = !cancelRequested_;
  return claimed_;
}

bool FileOperation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelRequested_;
}

bool FileOperation::isPauseRequested() const {
  std::lock_guard guard(pauseMutex_);
  return pauseRequested_;
}

void FileOperation::waitUntilFinished() {
  // isDone_ is set by apply() on the main thread, so waiting there would never end; aborting makes
  // the mistake visible at once.
  if (isMainThread()) {
    logLine("FileOperation: waitUntilFinished() called on the main thread, where the end is applied");
    std::abort();
  }
  std::unique_lock guard(doneMutex_);
  // isDone_ stays true, so a call after the end returns immediately.
  doneCondition_.wait(guard, [this] { return isDone_; });
}

// The worker's checkpoint, also called between chunks of a copy. It returns at once when nothing
// is pending, blocks during a pause, and gives the cancelled error once cancel() was called, even
// in the middle of a pause.
std::expected<void, OperationError> FileOperation::waitWhilePaused() {
  {
    std::unique_lock guard(pauseMutex_);
    pauseCondition_.wait(guard, [this] { return !pauseRequested_ || isCancelled(); });
  }
  if (isCancelled()) return std::unexpected(OperationError::cancelled());
  return {};
}

// Must run off the main thread: it blocks until a block posted there has been answered.
// rememberedResolution_ is used without a lock, so one worker at a time may ask.
ConflictResolution FileOperation::askConflict(const Conflict& conflict) {
  if (rememberedResolution_) return *rememberedResolution_;
  std::shared_ptr<ConflictResolver> resolver;
  {
    std::lock_guard guard(lock_);
    resolver = conflictResolver_.lock();
  }
  if (!resolver) return ConflictResolution::skip();
  struct Reply {
    DispatchSemaphore done{0};
    ConflictDecision decision{ConflictResolution::skip(), false};
  };
  // Shared with the completion, which may run later and on another thread, so the reply's storage
  // does not depend on this stack frame.
  auto reply = std::make_shared<Reply>();
  DispatchQueue::main().async([resolver, conflict, reply] {
    resolver->resolveConflict(conflict, [reply](ConflictDecision decision) {
      reply->decision = std::move(decision);
      reply->done.signal();
    });
  });
  reply->done.wait();
  // After "overwrite" with applyToAll, later conflicts return overwrite unasked. A cancel is not
  // remembered, only returned for the caller to act on.
  if (reply->decision.applyToAll && reply->decision.resolution.kind() != ConflictResolution::Kind::cancel) {
    rememberedResolution_ = reply->decision.resolution;
  }
  return reply->decision.resolution;
}

// Asks in the same blocking way as askConflict(), but remembers nothing: skipAll is merely
// returned, and setSkipAllErrors() is a separate call.
ErrorDecision FileOperation::askError(const OperationItemError& error) {
  std::shared_ptr<OperationErrorResolver> resolver;
  {
    std::lock_guard guard(lock_);
    resolver = errorResolver_.lock();
  }
  if (!resolver) return ErrorDecision::skip;
  struct Reply {
    DispatchSemaphore done{0};
    ErrorDecision decision = ErrorDecision::skip;
  };
  auto reply = std::make_shared<Reply>();
  DispatchQueue::main().async([resolver, error, reply] {
    resolver->resolveError(error, [reply](ErrorDecision decision) {
      reply->decision = decision;
      reply->done.signal();
    });
  });
  reply->done.wait();
  return reply->decision;
}

bool FileOperation::skipAllErrors() const {
  std::lock_guard guard(lock_);
  return skipAllErrors_;
}

void FileOperation::setSkipAllErrors() {
  std::lock_guard guard(lock_);
  skipAllErrors_ = true;
}

void FileOperation::recordRename(std::string from, std::string to, std::optional<CopiedObject> made) {
  std::lock_guard guard(lock_);
  // The index is taken before the rename is appended, so it is that rename's own position: the
  // third rename stores its object under 2.
  if (made) madeObjects_.emplace_back(renamesDone_.size(), std::move(*made));
  renamesDone_.emplace_back(std::move(from), std::move(to));
}

void FileOperation::recordSnapshot(BatchAttributeSnapshot snapshot) {
  std::lock_guard guard(lock_);
  snapshotsTaken_.push_back(std::move(snapshot));
}

void FileOperation::recordCreatedDirectory(std::filesystem::path url, std::optional<FileIdentity> identity) {
  std::lock_guard guard(lock_);
  // Both lists grow under one lock, an absent identity included, so the same index in each means
  // the same directory.
  directoriesCreated_.push_back(std::move(url));
  directoryIdentities_.push_back(identity);
}

void FileOperation::recordError(OperationItemError error) {
  // errors_ is changed on the main thread instead of under lock_, so an error just recorded is not
  // in the list yet.
  DispatchQueue::main().async([weak = weak_from_this(), error = std::move(error)]() mutable {
    if (auto self = weak.lock()) self->errors_.push_back(std::move(error));
  });
}

std::vector<FileOperation::Rename> FileOperation::completedRenames() const {
  std::vector<std::pair<std::string, std::string>> done;
  std::vector<std::pair<std::size_t, CopiedObject>> made;
  {
    // Only the copying is done under the lock; the joining below does not hold up a worker that is
    // recording.
    std::lock_guard guard(lock_);
    done = renamesDone_;
    made = madeObjects_;
  }
  std::vector<Rename> renames;
  renames.reserve(done.size());
  for (auto& [from, to] : done) renames.push_back({std::move(from), std::move(to), std::nullopt});
  // Puts each object back on its rename by the stored index; renames without one keep an empty
  // `made`.
  for (auto& [index, object] : made) renames[index].made = std::move(object);
  return renames;
}

std::size_t FileOperation::completedRenameCount() const {
  std::lock_guard guard(lock_);
  return renamesDone_.size();
}

std::vector<std::filesystem::path> FileOperation::createdDirectories() const {
  std::lock_guard guard(lock_);
  return directoriesCreated_;
}

std::vector<std::optional<FileIdentity>> FileOperation::createdDirectoryIdentities() const {
  std::lock_guard guard(lock_);
  return directoryIdentities_;
}

std::vector<BatchAttributeSnapshot> FileOperation::attributeSnapshots() const {
  std::lock_guard guard(lock_);
  return snapshotsTaken_;
}

OperationProgress FileOperation::progress() const {
  std::lock_guard guard(lock_);
  OperationProgress progress = progress_;
  // A location's path is built when someone asks, not for each item the worker begins.
  if (currentLocation_) progress.currentItem = currentLocation_->path();
  return progress;
}

void FileOperation::beginItem(const std::filesystem::path& url) {
  // Assigned, not moved in: the item's path reuses the storage of the one before.
  updateProgress(true, [&](OperationProgress& progress) {
    progress.currentItem = url;
    // Without the reset, progress() would go on showing the earlier location instead of this path.
    currentLocation_.reset();
  });
}

void FileOperation::beginItem(ItemLocation item) {
  updateProgress(true, [&](OperationProgress&) { currentLocation_ = std::move(item); });
}

void FileOperation::addBytes(std::int64_t count) {
  updateProgress(false, [&](OperationProgress& progress) { progress.completedBytes += count; });
}

// `bytes` is added on top of what addBytes() reported, so an item already counted there must pass
// 0 or it counts twice.
void FileOperation::completeItem(std::int64_t bytes) {
  updateProgress(true, [&](OperationProgress& progress) {
    progress.completedItems += 1;
    progress.completedBytes += bytes;
  });
}

void FileOperation::setTotals(std::int64_t bytes, std::int64_t items) {
  updateProgress(false, [&](OperationProgress& progress) {
    progress.totalBytes = bytes;
    progress.totalItems = items;
  });
}

// Applies `change`, refreshes speed and estimate, then decides whether to notify the main thread.
// `change` runs with lock_ held, so it must not call a method that takes lock_.
void FileOperation::updateProgress(bool force, const std::function<void(OperationProgress&)>& change) {
  bool wake = true;
  {
    std::lock_guard guard(lock_);
    change(progress_);
    OperationProgress& next = progress_;
    const Date time = now();
    // Samples in time order have the old ones at the front; after a clock was set back the whole
    // list is looked at until it is in order again.
    if (!speedSamples_.empty() && time < speedSamples_.back().first) samplesInOrder_ = false;
    auto isOld = [&](const auto& sample) { return secondsBetween(sample.first, time) > 3; };
    if (samplesInOrder_) {
      while (!speedSamples_.empty() && isOld(speedSamples_.front())) speedSamples_.pop_front();
    } else {
      std::erase_if(speedSamples_, isOld);
    }
    // Added after the old samples are removed, so front() below exists even when all the others
    // had expired.
    speedSamples_.emplace_back(time, next.completedBytes);
    if (!samplesInOrder_) {
      samplesInOrder_ = std::ranges::is_sorted(speedSamples_, {}, &std::pair<Date, std::int64_t>::first);
    }
    const auto& oldest = speedSamples_.front();
    double span = secondsBetween(oldest.first, time);
    // Over a shorter span the speed would jump about, so the last value stays. With 10 MB done two
    // seconds ago and 30 MB now, the speed is 10 MB/s; of 100 MB in total, 7 seconds remain.
    if (span > 0.5) {
      double speed = static_cast<double>(next.completedBytes - oldest.second) / span;
      next.bytesPerSecond = speed;
      // A speed of zero would divide by zero, and the first second after the start is too early to
      // judge; the previous estimate is kept.
      if (speed > 0 && startedAt_ && secondsBetween(*startedAt_, time) > 1 && next.totalBytes > 0) {
        next.estimatedRemaining = static_cast<double>(next.totalBytes - next.completedBytes) / speed;
      }
    }
    // Only the notification is dropped, as the new values are already stored. Item starts and ends
    // pass `force` and skip this limit.
    if (!force && lastProgressPublish_ && secondsBetween(*lastProgressPublish_, time) <= 0.1) return;
    lastProgressPublish_ = time;
    // One publish waits at a time; when it runs, the handler reads the progress of that moment, so
    // later changes need no block of their own.
    if (publishPending_.exchange(true)) return;
    // Small files end faster than the main thread is worth waking for (the wake costs the worker
    // more than a file's system calls): within 10 ms of the last wake, the publish waits for the
    // main thread's next look at its queue, at most 10 ms away.
    wake = !lastMainWake_ || std::abs(secondsBetween(*lastMainWake_, time)) > 0.01;
    if (wake) lastMainWake_ = time;
  }
  auto publish = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the handler runs, so a change made meanwhile can post a new publish.
    self->publishPending_ = false;
    if (self->onProgress) self->onProgress(*self);
  };
  if (wake)
    DispatchQueue::main().async(std::move(publish));
  else
    DispatchQueue::main().asyncLazily(std::move(publish));
}

}  // namespace sorvex
