// The listing road of a panel: load, streamed listing, reload and cancel, and the git, metadata
// and watcher passes beside it.
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "SorvexCore/FileSystem/DirectoryWatcher.h"
#include "SorvexCore/Integrations/CloudFiles.h"
#include "SorvexCore/Integrations/GitStatusProvider.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

namespace {

// Built on the first call and kept for the life of the process. It is concurrent, so a provider
// that blocks while listing one panel does not hold up the next panel's listing.
DispatchQueue& panelProviderQueue() {
  static const auto queue = DispatchQueue::makeConcurrent("sorvex.panel.provider", QualityOfService::userInitiated);
  return *queue;
}

DispatchQueue& panelMetadataQueue() {
  static const auto queue = DispatchQueue::makeConcurrent("sorvex.panel.metadata", QualityOfService::utility);
  return *queue;
}

constexpr double kWatcherCoalesce = 0.15;

// A null source means that none has been chosen yet; the getters below fill it in with the
// default. Getters and setters all take the mutex, so they may be called from different threads.
struct PanelSources {
  std::mutex mutex;
  std::shared_ptr<GitStatusSource> git;
  std::shared_ptr<const CloudStateSource> cloud;
};

PanelSources& panelSources() {
  static PanelSources sources;
  return sources;
}

}  // namespace

// The generic lambda is instantiated for both alternatives, so each error type needs a
// `description()` from which a std::string can be made.
std::string description(const PanelListingError& error) {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

MountSource PanelModel::mountSource = MountSource::system();

// The caller gets its own shared reference, so a provider in use outlives a `setGitProvider` that
// replaces it meanwhile.
std::shared_ptr<GitStatusSource> PanelModel::gitProvider() {
  auto& sources = panelSources();
  std::lock_guard lock(sources.mutex);
  if (!sources.git) sources.git = GitStatusProvider::shared();
  return sources.git;
}

// Panels pick the new provider up at their next `refreshGitStatus`; a request already running is
// not cancelled here.
void PanelModel::setGitProvider(std::shared_ptr<GitStatusSource> provider) {
  auto& sources = panelSources();
  std::lock_guard lock(sources.mutex);
  sources.git = std::move(provider);
}

std::shared_ptr<const CloudStateSource> PanelModel::cloudStateSource() {
  auto& sources = panelSources();
  std::lock_guard lock(sources.mutex);
  // The cloud files' source lives for the whole process: no owner to share.
  if (!sources.cloud) sources.cloud = std::shared_ptr<const CloudStateSource>(std::shared_ptr<void>(), &CloudFiles::stateSource());
  return sources.cloud;
}

void PanelModel::setCloudStateSource(std::shared_ptr<const CloudStateSource> source) {
  auto& sources = panelSources();
  std::lock_guard lock(sources.mutex);
  sources.cloud = std::move(source);
}

// The callbacks handed out hold weak pointers to the panel, so one that was already queued finds
// no panel and does nothing.
PanelModel::~PanelModel() {
  if (listingToken_) listingToken_->cancel();
  if (metadataToken_) metadataToken_->cancel();
  if (graceWork_) graceWork_->cancel();
  if (gitRequest_) gitRequest_->cancel();
  if (watcher_) watcher_->stop();
}

// MARK: load and listing

void PanelModel::load(const std::filesystem::path& url, std::optional<std::string> cursorOn, bool recordHistory,
                      bool cursorOnFirstItem) {
  // Observers run synchronously inside this call and may drop the last owner; this reference keeps
  // the panel alive until the call returns.
  auto alive = weak_from_this().lock();
  const std::filesystem::path target = standardized(url);
  const bool moves = target.native() != directory_.native();
  // Loading the same folder again adds no history. The cursor name must be taken here, while
  // `directory_` and `items_` still belong to the folder being left.
  if (recordHistory && moves) {
    backStack_.push_back(directory_);
    forwardStack_.clear();
    if (auto item = cursorItem()) cursorMemory_[directory_] = item->name();
  }
  // Marks do not follow the panel into another folder. When the target is the current folder this
  // block is skipped, and `startListing` carries the marks over instead.
  if (moves) {
    pendingMarks_.reset();
    if (markCount_ > 0) {
      clearMarks();
      anchorIndex_.reset();
    }
    quickSearchText_.clear();
    if (gitStatus_) {
      // Inside the same root, the branch and the ahead and behind counts still hold, but the entry
      // states describe the old folder. They are left out until the new answer arrives, so the
      // branch does not vanish in between.
      if (GitStatusProvider::holds(gitStatus_->root.native(), target.native())) {
        GitDirectoryStatus scoped;
        scoped.root = gitStatus_->root;
        scoped.branch = gitStatus_->branch;
        scoped.ahead = gitStatus_->ahead;
        scoped.behind = gitStatus_->behind;
        gitStatus_ = std::move(scoped);
      } else {
        gitStatus_.reset();
        notify(Change::git);
      }
    }
  }
  directory_ = target;
  if (cursorOn) {
    pendingCursorName_ = std::move(cursorOn);
  } else if (cursorOnFirstItem) {
    pendingCursorName_.reset();
  } else if (auto remembered = cursorMemory_.find(target); remembered != cursorMemory_.end()) {
    pendingCursorName_ = remembered->second;
  } else {
    pendingCursorName_.reset();
  }
  // A name wins over the first-entry wish: with `cursorOn` "a.txt" and `cursorOnFirstItem` true,
  // the name is kept and this flag becomes false.
  pendingCursorOnFirstItem_ = cursorOnFirstItem && !pendingCursorName_;
  notify(Change::directory);
  startListing(false);
  updateWatcher();
}

void PanelModel::reload() {
  auto alive = weak_from_this().lock();
  startListing(true);
}

// With `keepState` the old entries stay on screen until new ones replace them; without it the
// panel is emptied at once. Replacing `listingToken_` is what retires the earlier listing: its
// late callbacks compare tokens and return.
void PanelModel::startListing(bool keepState) {
  if (listingToken_) listingToken_->cancel();
  if (metadataToken_) {
    metadataToken_->cancel();
    metadataToken_.reset();
  }
  // A reload drops the provider's cached state first, as files may have changed; a plain load
  // accepts what is cached.
  refreshGitStatus(keepState);
  if (graceWork_) {
    graceWork_->cancel();
    graceWork_.reset();
  }
  pendingChunks_.clear();
  // A flush timer cannot be cancelled, so clearing the flag disarms it. If the old timer fires
  // after a new flush was scheduled, it does that flush early and the later timer finds the flag
  // false.
  flushScheduled_ = false;
  initialPublished_ = false;
  hasUnsortedTail_ = false;
  relistPending_ = false;

  auto run = std::make_shared<ListingRun>();
  previousOrder_.clear();
  if (keepState) {
    run->keptCursor = cursorURL();
    previousOrder_.reserve(items_.size());
    for (const FileItem& item : items_) previousOrder_.push_back(item.url());
    // `receiveChunk` puts these tags back on the records listed again, so they do not disappear
    // until the metadata pass has run. They come from `allItems_`, so entries hidden by the filter
    // keep theirs too.
    if (readsTags) {
      for (const FileItem& item : allItems_) {
        if (!item.tags().empty()) run->rememberedTags.insert_or_assign(item.url(), item.tags());
      }
    }
    // A name still waiting from an earlier `load` takes precedence, so a reload in the middle of a
    // navigation does not lose where the cursor should land.
    if (!pendingCursorName_) {
      if (auto item = cursorItem()) pendingCursorName_ = item->name();
    }
  } else {
    // Marks are kept by location: they come back on the entries listed again.
    if (markCount_ > 0) {
      // Adds to the waiting marks instead of replacing them. If b still waits for its chunk and a
      // is shown and marked, {b} becomes {a, b}. This must happen before `clearMarks`.
      if (!pendingMarks_) pendingMarks_.emplace();
      pendingMarks_->insert(marked().begin(), marked().end());
    }
    allItems_.clear();
    items_.clear();
    clearMarks();
    cursorIndex_ = 0;
    summary_ = PanelSummary{};
    notify(Change::items);
  }

  isLoading_ = true;
  // Clearing an old error posts no `Change::error`; observers can see it gone at the
  // `Change::loading` that follows.
  lastError_.reset();
  notify(Change::loading);

  if (auto provider = contentProvider()) {
    listWithProvider(provider, std::move(run));
    return;
  }
  std::weak_ptr<PanelModel> weak = weak_from_this();
  run->startUptime = Clock::shared()->uptime();
  // The callbacks see the token only once the call has returned it, as a replacement must allow.
  auto token = listingFunction(
      directory_,
      [weak, run](std::vector<FileItem> chunk) {
        if (auto self = weak.lock()) self->receiveChunk(run, std::move(chunk));
      },
      [weak, run](std::expected<std::int64_t, DirectoryListerError> result) {
        if (auto self = weak.lock()) self->complete(run, std::move(result));
      });
  run->token = token;
  listingToken_ = std::move(token);
}

void PanelModel::listWithProvider(const std::shared_ptr<PanelContentProvider>& provider,
                                  std::shared_ptr<ListingRun> run) {
  auto token = std::make_shared<ListingToken>();
  // The token is set before the work is queued, because the block that returns to the main queue
  // compares it with `listingToken_`.
  run->token = token;
  listingToken_ = token;
  std::weak_ptr<PanelModel> weak = weak_from_this();
  // The provider runs off the main queue, so the location is copied: `directory_` may change while
  // it works.
  panelProviderQueue().async(lasting([provider, location = directory_, weak, run] {
    std::expected<std::vector<FileItem>, PanelContentError> result;
    try {
      result = provider->items(location);
    } catch (const std::exception& error) {
      result = std::unexpected(PanelContentError{error.what()});
    } catch (...) {
      result = std::unexpected(PanelContentError{"The content could not be listed."});
    }
    DispatchQueue::main().async([weak, run, result = std::move(result)]() mutable {
      auto self = weak.lock();
      // Drops the result if another listing has taken over or this one was cancelled; the entries
      // on screen are then left to their new owner.
      if (!self || self->listingToken_ != run->token || run->token->isCancelled()) return;
      if (result) {
        self->allItems_ = std::move(*result);
      } else {
        // A failed provider leaves an empty panel, unlike a folder listing, where `complete` keeps
        // the entries read before the error.
        self->allItems_.clear();
        self->lastError_ = std::move(result.error());
      }
      // The rebuild runs while the cursor placement and the waiting marks are still set. They are
      // cleared straight after, so they cannot leak into the next listing.
      self->rebuild(run->keptCursor);
      self->pendingMarks_.reset();
      self->pendingCursorName_.reset();
      self->pendingCursorOnFirstItem_ = false;
      self->previousOrder_.clear();
      self->notify(Change::items);
      if (self->lastError_) self->notify(Change::error);
      self->isLoading_ = false;
      self->notify(Change::loading);
      self->listingToken_.reset();
    });
  }));
}

void PanelModel::receiveChunk(const std::shared_ptr<ListingRun>& run, std::vector<FileItem> chunk) {
  if (listingToken_ != run->token) return;
  if (!run->rememberedTags.empty()) {
    for (FileItem& item : chunk) {
      if (auto tags = run->rememberedTags.find(item.url()); tags != run->rememberedTags.end()) {
        item = item.withTags(tags->second);
      }
    }
  }
  // `collected` takes a copy of every accepted chunk, because `complete` builds the final list
  // from it. The copy has to come before the chunk is moved into `pendingChunks_`.
  run->collected.insert(run->collected.end(), chunk.begin(), chunk.end());
  if (initialPublished_) {
    pendingChunks_.insert(pendingChunks_.end(), std::make_move_iterator(chunk.begin()),
                          std::make_move_iterator(chunk.end()));
    scheduleFlush();
    return;
  }
  // Entries are held back for a short grace time, so a quick listing appears once, already sorted.
  // With a grace of 0.06, a first chunk at 0.02 sets a timer for the remaining 0.04, while a chunk
  // at 0.07 would be shown directly.
  const double elapsed = Clock::shared()->uptime() - run->startUptime;
  if (elapsed >= streamingGrace) {
    showFirst(run);
  } else if (!graceWork_) {
    std::weak_ptr<PanelModel> weak = weak_from_this();
    graceWork_ = std::make_shared<DispatchWorkItem>([weak, run] {
      if (auto self = weak.lock()) self->showFirst(run);
    });
    DispatchQueue::main().asyncAfter(std::max(streamingGrace - elapsed, 0.0), graceWork_);
  }
}

void PanelModel::showFirst(const std::shared_ptr<ListingRun>& run) {
  // Both the grace timer and a late chunk can lead here; the first one publishes and the other
  // returns.
  if (listingToken_ != run->token || initialPublished_) return;
  initialPublished_ = true;
  if (graceWork_) {
    graceWork_->cancel();
    graceWork_.reset();
  }
  // Copied, not moved, since `collected` goes on growing until the listing ends.
  allItems_ = run->collected;
  // Tells `rebuild` that entries are still missing; it is lowered again before observers run.
  partialListing_ = true;
  rebuild(run->keptCursor);
  partialListing_ = false;
  notify(Change::items);
}

void PanelModel::scheduleFlush() {
  // Chunks that arrive while a flush is scheduled share it: with an interval of 0.08, chunks at 0,
  // 0.03 and 0.07 cause one flush.
  if (flushScheduled_) return;
  flushScheduled_ = true;
  std::weak_ptr<PanelModel> weak = weak_from_this();
  DispatchQueue::main().asyncAfter(streamingFlushInterval, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

// Appends the waiting entries at the end without sorting, so the rows already shown keep their
// indexes while the user works. `complete` puts the whole list in order.
void PanelModel::flush() {
  if (!flushScheduled_) return;
  flushScheduled_ = false;
  if (pendingChunks_.empty()) return;
  std::vector<FileItem> pending = std::exchange(pendingChunks_, {});
  const std::size_t listedBefore = allItems_.size();
  const std::size_t shownBefore = items_.size();
  allItems_.insert(allItems_.end(), pending.begin(), pending.end());
  std::vector<FileItem> shown = visible(std::move(pending));
  items_.insert(items_.end(), std::make_move_iterator(shown.begin()), std::make_move_iterator(shown.end()));
  // The flags must cover the new entries before `setMarkedAt` is called on them below.
  marks_.resize(items_.size(), 0);
  markedCache_.reset();
  // New entries are unmarked unless they were marked before this listing began.
  if (pendingMarks_) {
    for (std::size_t index = shownBefore; index < items_.size(); ++index) {
      if (pendingMarks_->erase(items_[index].url()) > 0) setMarkedAt(index, true);
    }
    // Also forgets the marks of new entries that the filter hides: they have arrived, so there is
    // nothing left to wait for.
    for (std::size_t index = listedBefore; index < allItems_.size(); ++index) pendingMarks_->erase(allItems_[index].url());
    if (pendingMarks_->empty()) pendingMarks_.reset();
  }
  hasUnsortedTail_ = true;
  recomputeSummary();
  notify(Change::items);
}

void PanelModel::complete(const std::shared_ptr<ListingRun>& run,
                          std::expected<std::int64_t, DirectoryListerError> result) {
  if (listingToken_ != run->token) return;
  if (graceWork_) {
    graceWork_->cancel();
    graceWork_.reset();
  }
  // Nothing is lost by dropping the unflushed chunks, as `collected` holds them too.
  pendingChunks_.clear();
  flushScheduled_ = false;
  if (initialPublished_) {
    // If everything was shown by the first publication, the list stands as it is. With 100 entries
    // shown and 40 waiting for a flush, the sizes 140 and 100 differ and the list is rebuilt.
    if (hasUnsortedTail_ || run->collected.size() != allItems_.size()) {
      allItems_ = std::move(run->collected);
      // While a placement is still pending the cursor goes by the state before the listing;
      // otherwise it stays on the entry it is on now, which the user may have chosen meanwhile.
      rebuild(pendingCursorName_ ? run->keptCursor : cursorURL());
      hasUnsortedTail_ = false;
      notify(Change::items);
    }
  } else {
    initialPublished_ = true;
    allItems_ = std::move(run->collected);
    rebuild(run->keptCursor);
    notify(Change::items);
  }
  // Marks still waiting belong to entries that are gone.
  pendingMarks_.reset();
  pendingCursorName_.reset();
  pendingCursorOnFirstItem_ = false;
  previousOrder_.clear();
  if (!result) {
    lastError_ = std::move(result.error());
    notify(Change::error);
  }
  isLoading_ = false;
  notify(Change::loading);
  listingToken_.reset();
  // However many changes came during the listing, they cost one more listing. The metadata pass is
  // skipped then, since the new listing would cancel it at once.
  if (std::exchange(relistPending_, false)) {
    startListing(true);
  } else if (result) {
    startMetadataPass();
  }
}

// Entries already on screen stay. A grace timer may still fire, but `showFirst` no longer finds
// its token in `listingToken_` and returns.
void PanelModel::cancelLoading() {
  auto alive = weak_from_this().lock();
  if (listingToken_) {
    listingToken_->cancel();
    listingToken_.reset();
  }
  if (metadataToken_) {
    metadataToken_->cancel();
    metadataToken_.reset();
  }
  cancelGitRequest();
  pendingCursorName_.reset();
  pendingCursorOnFirstItem_ = false;
  previousOrder_.clear();
  relistPending_ = false;
  pendingMarks_.reset();
  if (isLoading_) {
    isLoading_ = false;
    notify(Change::loading);
  }
}

// MARK: git pass

void PanelModel::cancelGitRequest() {
  if (gitRequest_) {
    gitRequest_->cancel();
    gitRequest_.reset();
  }
  // A postponed refresh goes with its request; otherwise the answer to a later request would set
  // it off.
  gitRefreshPending_ = false;
}

void PanelModel::refreshGitStatus(bool invalidate) {
  auto alive = weak_from_this().lock();
  if (!gitStatusEnabled || isVirtual()) {
    cancelGitRequest();
    if (gitStatus_) {
      gitStatus_.reset();
      gitStatusChanged();
    }
    return;
  }
  // A request already running for this folder is left to finish, and one more follows it. Ten file
  // changes during a slow query thus lead to one further query, not ten restarts.
  if (invalidate && gitRequest_ && gitRequestDirectory_ && gitRequestDirectory_->native() == directory_.native()) {
    gitRefreshPending_ = true;
    return;
  }
  cancelGitRequest();
  auto provider = gitProvider();
  if (!provider) return;
  if (invalidate) provider->invalidate(directory_);
  gitRequestDirectory_ = directory_;
  std::weak_ptr<PanelModel> weak = weak_from_this();
  gitRequest_ = provider->status(directory_, [weak, folder = directory_](std::optional<GitDirectoryStatus> status) {
    if (auto self = weak.lock()) self->gitStatusArrived(folder, std::move(status));
  });
}

void PanelModel::gitStatusArrived(const std::filesystem::path& folder, std::optional<GitDirectoryStatus> status) {
  // An answer for a folder the panel has since left is dropped.
  if (folder.native() != directory_.native()) return;
  gitRequest_.reset();
  if (status != gitStatus_) {
    gitStatus_ = std::move(status);
    gitStatusChanged();
  }
  if (gitRefreshPending_) {
    gitRefreshPending_ = false;
    // `gitRequest_` was emptied above; were it still set, this call would just raise the pending
    // flag again and ask nothing.
    refreshGitStatus(true);
  }
}

void PanelModel::gitStatusChanged() {
  // When the filter looks at git states, a new state can change which entries are shown, so the
  // list is rebuilt before the git change is posted.
  if (filterMask_ && filterMask_->usesGit()) {
    rebuild(cursorURL());
    notify(Change::items);
  }
  notify(Change::git);
}

// MARK: metadata pass

void PanelModel::startMetadataPass() {
  if (metadataToken_) {
    metadataToken_->cancel();
    metadataToken_.reset();
  }
  auto cloud = cloudStateSource();
  const bool tags = readsTags;
  const bool states = readsCloudState && cloud && cloud->isCloudLocation(directory_);
  if (!tags && !states) return;
  if (isVirtual() || allItems_.empty()) return;

  auto token = std::make_shared<ListingToken>();
  metadataToken_ = token;
  std::weak_ptr<PanelModel> weak = weak_from_this();
  // The pass works on a copy of the entries, so the panel can change freely meanwhile; the token
  // is handed to both readers along with it.
  panelMetadataQueue().async(lasting([weak, token, tags, states, cloud, items = allItems_] {
    std::vector<FileItem> changedTags;
    if (tags) changedTags = DirectoryLister::readTags(items, token.get());
    std::map<std::filesystem::path, CloudState> changedStates;
    if (states) changedStates = cloud->states(items, *token);
    // With nothing to change, the main queue is not troubled and no redraw is caused.
    if ((changedTags.empty() && changedStates.empty()) || token->isCancelled()) return;
    std::unordered_map<std::filesystem::path, std::vector<std::string>, URLHash, URLEqual> tagsByURL;
    for (FileItem& item : changedTags) tagsByURL.insert_or_assign(item.url(), item.tags());
    DispatchQueue::main().async([weak, token, tagsByURL = std::move(tagsByURL), changedStates = std::move(changedStates)] {
      if (auto self = weak.lock()) self->applyMetadata(token, tagsByURL, changedStates);
    });
  }));
}

void PanelModel::applyMetadata(
    const std::shared_ptr<ListingToken>& token,
    const std::unordered_map<std::filesystem::path, std::vector<std::string>, URLHash, URLEqual>& tags,
    const std::map<std::filesystem::path, CloudState>& states) {
  // A reload or a newer pass has replaced or cleared the token, so these results belong to an
  // older list.
  if (metadataToken_ != token || token->isCancelled()) return;
  metadataToken_.reset();
  auto patch = [&](std::vector<FileItem>& list) {
    for (FileItem& item : list) {
      if (auto found = tags.find(item.url()); found != tags.end() && found->second != item.tags()) {
        item = item.withTags(found->second);
      }
      if (auto found = states.find(item.url()); found != states.end() && found->second != item.cloud()) {
        item = item.withCloud(found->second);
      }
    }
  };
  // `allItems_` is patched first because a rebuild makes the shown entries from it.
  patch(allItems_);
  // Tags that drive the sort or the filter can move or hide entries, which takes a rebuild.
  // Otherwise the shown records are patched in place, and order, cursor and marks stay untouched.
  if (sortDescriptor_.key == SortKey::tags || (filterMask_ && filterMask_->usesTags())) {
    rebuild(cursorURL());
  } else {
    patch(items_);
  }
  notify(Change::items);
}

// MARK: watcher

void PanelModel::updateWatcher() {
  // The old watcher is stopped before the checks, so turning watching off or entering served
  // content leaves none running.
  if (watcher_) {
    watcher_->stop();
    watcher_.reset();
  }
  if (!watchesDirectory_ || isVirtual()) return;
  std::weak_ptr<PanelModel> weak = weak_from_this();
  watcher_ = DirectoryWatcher::make(directory_, kWatcherCoalesce, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The running listing may have read past the change: list again once it ends.
    if (self->isLoading_) {
      self->relistPending_ = true;
    } else {
      // Keeps the entries on screen, the marks and the cursor, so a change made by another program
      // does not disturb the user.
      self->startListing(true);
    }
  });
}

}  // namespace sorvex
