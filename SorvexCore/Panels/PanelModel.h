#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/GitFileStatus.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/FileSystem/MaskMatcher.h"
#include "SorvexCore/FileSystem/VolumeMonitor.h"
#include "SorvexCore/Integrations/CloudStateSource.h"
#include "SorvexCore/Integrations/GitDirectoryStatus.h"
#include "SorvexCore/Integrations/GitRequest.h"
#include "SorvexCore/Integrations/GitStatusSource.h"
#include "SorvexCore/Panels/PanelContentProvider.h"
#include "SorvexCore/Panels/PanelSummary.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Settings/PanelViewMode.h"

namespace sorvex {

class DirectoryWatcher;
class DispatchWorkItem;

namespace testing {
class PanelModelAccess;
}

// Locations compare by their exact bytes, as file records do.
struct URLHash {
  std::size_t operator()(const std::filesystem::path& url) const noexcept {
    return std::hash<std::string>{}(url.native());
  }
};
struct URLEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
    return a.native() == b.native();
  }
};
using URLSet = std::unordered_set<std::filesystem::path, URLHash, URLEqual>;

// Why a panel's last listing ended: the lister's error for a folder, the provider's for served
// content.
using PanelListingError = std::variant<DirectoryListerError, PanelContentError>;
std::string description(const PanelListingError& error);

// One panel of the two-panel file manager: its folder, every entry listed there, the filtered and
// sorted entries on screen, the cursor, the marks and the quick search. Lives on the main queue;
// every change a view must redraw is told to the observers, synchronously.
class PanelModel : public std::enable_shared_from_this<PanelModel> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  enum class Change {
    directory,
    items,
    cursor,
    marking,
    loading,
    sort,
    filter,
    quickSearch,
    error,
    git,
    viewMode,
    previewPane,
  };

  // Keep it to remove the observer; dropping it does not.
  class ObserverToken {
   public:
    ObserverToken();
    std::uint64_t id() const { return id_; }

   private:
    std::uint64_t id_;
  };

  using Observer = std::function<void(PanelModel& panel, Change change)>;
  using ListingFunction = std::function<std::shared_ptr<ListingToken>(
      const std::filesystem::path& url, std::function<void(std::vector<FileItem> chunk)> onChunk,
      DirectoryLister::Completion completion)>;

  // Class-wide settings, assigned by the application on the main queue before panels use them.
  static inline double streamingGrace = 0.06;
  static inline double streamingFlushInterval = 0.08;
  static ListingFunction listingFunction;  // how every panel lists a folder
  static inline bool gitStatusEnabled = true;
  static inline bool gitStatusAvailable = false;  // for the application; the core never reads it
  static inline bool readsTags = true;
  static inline bool readsCloudState = true;
  static inline std::vector<std::shared_ptr<PanelContentProvider>> contentProviders;
  static inline bool viewModesAvailable = false;
  static inline bool previewPaneAvailable = false;
  static constexpr double defaultPreviewFraction = 0.5;

  // `DirectoryLister::list` with the default options, delivering on the main queue.
  static ListingFunction defaultListingFunction();

  // Where git states and cloud states come from: the process-wide git status provider and the
  // cloud files' state source unless the application (or a test) set others. Null restores them.
  static std::shared_ptr<GitStatusSource> gitProvider();
  static void setGitProvider(std::shared_ptr<GitStatusSource> provider);
  static std::shared_ptr<const CloudStateSource> cloudStateSource();
  static void setCloudStateSource(std::shared_ptr<const CloudStateSource> source);
  // The mount table `goToRoot` reads the volumes from.
  static MountSource mountSource;

  // A relative folder is taken from the current folder; "." and ".." are resolved. Nothing is
  // listed or posted: the owner loads the panel.
  static std::shared_ptr<PanelModel> make(const std::filesystem::path& directory, SortDescriptor sort,
                                          bool showHidden);
  PanelModel(Passkey, std::filesystem::path directory, SortDescriptor sort, bool showHidden);
  PanelModel(const PanelModel&) = delete;
  PanelModel& operator=(const PanelModel&) = delete;
  // Stops the listing, the metadata pass, the git request and the watcher.
  ~PanelModel();

  ObserverToken addObserver(Observer observer);
  void removeObserver(const ObserverToken& token);

  // State.
  const std::filesystem::path& directory() const { return directory_; }
  const std::vector<FileItem>& allItems() const { return allItems_; }
  const std::vector<FileItem>& items() const { return items_; }
  // May lie outside `items` for a while; then there is no cursor entry.
  std::int64_t cursorIndex() const { return cursorIndex_; }
  // The marked locations; made on demand from the per-entry marks.
  const URLSet& marked() const;
  bool isLoading() const { return isLoading_; }
  const std::optional<PanelListingError>& lastError() const { return lastError_; }
  const std::string& quickSearchText() const { return quickSearchText_; }
  const PanelSummary& summary() const { return summary_; }
  bool hasUnsortedTail() const { return hasUnsortedTail_; }
  const std::optional<GitDirectoryStatus>& gitStatus() const { return gitStatus_; }

  // Settings of this panel.
  SortDescriptor sortDescriptor() const { return sortDescriptor_; }
  void setSortDescriptor(SortDescriptor sort);
  const std::optional<MaskMatcher>& filterMask() const { return filterMask_; }
  void setFilterMask(std::optional<MaskMatcher> mask);
  bool showHidden() const { return showHidden_; }
  void setShowHidden(bool show);
  bool watchesDirectory() const { return watchesDirectory_; }
  void setWatchesDirectory(bool watches);
  double quickSearchTimeout() const { return quickSearchTimeout_; }
  void setQuickSearchTimeout(double seconds) { quickSearchTimeout_ = seconds; }
  PanelViewMode viewMode() const { return viewMode_; }
  void setViewMode(PanelViewMode mode);
  ThumbnailSize thumbnailSize() const { return thumbnailSize_; }
  void setThumbnailSize(ThumbnailSize size);
  bool previewPane() const { return previewPane_; }
  void setPreviewPane(bool shown);
  double previewFraction() const { return previewFraction_; }
  // A value outside 0.15 … 0.85 is stored clamped, silently.
  void setPreviewFraction(double fraction);

  // Views.
  std::optional<FileItem> cursorItem() const;
  // The marked entries on screen, in screen order; never "..".
  std::vector<FileItem> markedItems() const;
  // What a file operation acts on: the marked entries, else the cursor entry unless it is "..".
  std::vector<FileItem> operationTargets() const;
  std::shared_ptr<PanelContentProvider> contentProvider() const;
  bool isVirtual() const { return contentProvider() != nullptr; }
  std::string displayPath() const;
  bool isAtRoot() const;
  PanelViewMode effectiveViewMode() const { return viewModesAvailable ? viewMode_ : PanelViewMode::detailed; }
  bool showsPreviewPane() const { return previewPaneAvailable && previewPane_; }

  bool canGoBack() const { return !backStack_.empty(); }
  bool canGoForward() const { return !forwardStack_.empty(); }
  const std::vector<std::filesystem::path>& backStack() const { return backStack_; }
  const std::vector<std::filesystem::path>& forwardStack() const { return forwardStack_; }
  // Per folder, the name of the entry the cursor was on when the folder was left.
  const std::unordered_map<std::filesystem::path, std::string, URLHash, URLEqual>& cursorMemory() const {
    return cursorMemory_;
  }

  // Listing. `load` moves to a folder (relative folders are taken from the current folder) and
  // lists it; the cursor lands on `cursorOn`, else on the first entry that is not ".." when
  // `cursorOnFirstItem`, else where it was when the folder was last left.
  void load(const std::filesystem::path& url, std::optional<std::string> cursorOn = std::nullopt,
            bool recordHistory = true, bool cursorOnFirstItem = false);
  // Lists the folder again, keeping the cursor entry, the marks and the entries' tags.
  void reload();
  void cancelLoading();
  // Asks for the folder's git state; `invalidate` first drops what the provider has cached.
  void refreshGitStatus(bool invalidate);

  // Navigation. Each ends in at most one `load`.
  void goToParent();
  void goToRoot();
  void goBack();
  void goForward();
  // Where a panel would go for the item, without going: a folder (not a package) itself, else the
  // first provider's location for it.
  static std::optional<std::filesystem::path> enterURL(const FileItem& item);
  // Opens the cursor entry; returns it when the panel cannot go into it, for the caller to open.
  std::optional<FileItem> openCursor();
  // Goes into the item, packages included.
  void enter(const FileItem& item);

  // Non-finite values give 0.5; others are clamped into 0.15 … 0.85.
  static double clampPreviewFraction(double fraction);
  void viewModeAvailabilityChanged() { notify(Change::viewMode); }
  void previewPaneAvailabilityChanged() { notify(Change::previewPane); }
  void clearQuickSearch(bool notify);

  // The git state shown for an entry: none for ".." or without a folder status; else the entry's
  // own state, else the one the folder inherits.
  std::optional<GitFileStatus> gitStatus(const FileItem& item) const;

  // Cursor. Each move drops a cursor placement a navigation still waits for: the user wins.
  void moveCursorTo(std::int64_t index);
  void moveCursorBy(std::int64_t delta);  // saturates at the integer limits
  void moveCursorToItem(const std::filesystem::path& url);
  void cursorToStart();
  void cursorToEnd();

  // Marking. ".." is never marked by a per-entry operation.
  void toggleMark();
  void toggleMarkAndAdvance();
  void markAll();
  void unmarkAll();
  void invertMarking();
  void markByMask(std::string_view mask, bool filesOnly);
  void unmarkByMask(std::string_view mask, bool filesOnly);
  void markSameExtension();
  // The given URLs of entries on screen, ".." included.
  void setMarked(const URLSet& urls);
  // Shift-style marking: the cursor entry takes the run's mark, then the cursor moves.
  void extendMarking(std::int64_t delta);
  void resetMarkingAnchor() { anchorIndex_.reset(); }
  void markRange(std::int64_t to, bool marked);
  bool isMarked(const FileItem& item) const { return markCount_ > 0 && marked().contains(item.url()); }

  // Replaces records in place by URL (the later of two with one URL wins); nothing moves.
  void update(const std::vector<FileItem>& records);
  void setSize(std::int64_t size, const std::filesystem::path& url);

  // Quick search: `character` is one user-perceived character.
  void quickSearch(std::string_view character);
  void quickSearchDeleteBackward();
  void quickSearchNext(bool forward);
  bool isQuickSearching() const;

  std::string infoLineText() const;

 private:
  friend class testing::PanelModelAccess;

  // The state of one listing that its own callbacks share.
  struct ListingRun {
    std::shared_ptr<ListingToken> token;
    std::vector<FileItem> collected;
    double startUptime = 0;
    std::optional<std::filesystem::path> keptCursor;
    std::unordered_map<std::filesystem::path, std::vector<std::string>, URLHash, URLEqual> rememberedTags;
  };

  // The absolute, standardized form of a location; relative ones are taken from the current folder.
  static std::filesystem::path standardized(const std::filesystem::path& location);
  void notify(Change change);
  void startListing(bool keepState);
  void listWithProvider(const std::shared_ptr<PanelContentProvider>& provider, std::shared_ptr<ListingRun> run);
  void receiveChunk(const std::shared_ptr<ListingRun>& run, std::vector<FileItem> chunk);
  void showFirst(const std::shared_ptr<ListingRun>& run);
  void scheduleFlush();
  void flush();
  void complete(const std::shared_ptr<ListingRun>& run, std::expected<std::int64_t, DirectoryListerError> result);
  void cancelGitRequest();
  void gitStatusArrived(const std::filesystem::path& folder, std::optional<GitDirectoryStatus> status);
  void gitStatusChanged();
  void startMetadataPass();
  void applyMetadata(const std::shared_ptr<ListingToken>& token,
                     const std::unordered_map<std::filesystem::path, std::vector<std::string>, URLHash, URLEqual>& tags,
                     const std::map<std::filesystem::path, CloudState>& states);
  void updateWatcher();
  void step(std::vector<std::filesystem::path>& from, std::vector<std::filesystem::path>& to);
  std::vector<FileItem> visible(std::vector<FileItem> entries) const;
  void rebuild(const std::optional<std::filesystem::path>& keepCursorOn);
  std::optional<std::int64_t> neighbourIndex(const std::filesystem::path& url) const;
  std::optional<std::filesystem::path> cursorURL() const;
  void setMarkedAt(std::size_t index, bool marked);
  void clearMarks();
  void markMatching(std::string_view mask, bool filesOnly, bool marked);
  void recomputeSummary();
  // The summary with the marks of the shown entries given by `isMarked(index, item)`, for callers
  // that know them already.
  template <typename IsMarked>
  void summarize(IsMarked isMarked);
  double secondsSinceLastQuickSearchKey() const;

  std::filesystem::path directory_;
  std::vector<FileItem> allItems_;
  std::vector<FileItem> items_;
  std::int64_t cursorIndex_ = 0;
  // One flag per entry of `items_`, always its size: bulk marking stays a pass over bytes, not a
  // set of paths.
  std::vector<std::uint8_t> marks_;
  std::size_t markCount_ = 0;
  mutable std::optional<URLSet> markedCache_;
  // Marks of entries that the running listing of the same folder has not shown yet; they come
  // back on those entries whenever their chunk arrives, and go when the listing ends.
  std::optional<URLSet> pendingMarks_;
  bool isLoading_ = false;
  std::optional<PanelListingError> lastError_;
  std::string quickSearchText_;
  PanelSummary summary_;
  SortDescriptor sortDescriptor_;
  std::optional<MaskMatcher> filterMask_;
  bool showHidden_;
  bool watchesDirectory_ = true;
  double quickSearchTimeout_ = 1.5;
  PanelViewMode viewMode_ = PanelViewMode::detailed;
  ThumbnailSize thumbnailSize_ = ThumbnailSize::medium;
  bool previewPane_ = false;
  double previewFraction_ = 0.5;
  std::map<std::uint64_t, Observer> observers_;
  std::shared_ptr<ListingToken> listingToken_;
  std::vector<FileItem> pendingChunks_;
  bool flushScheduled_ = false;
  bool initialPublished_ = false;
  // A change of the folder came while a listing ran.
  bool relistPending_ = false;
  std::shared_ptr<DispatchWorkItem> graceWork_;
  bool hasUnsortedTail_ = false;
  std::optional<GitDirectoryStatus> gitStatus_;
  std::shared_ptr<GitRequest> gitRequest_;
  std::optional<std::filesystem::path> gitRequestDirectory_;
  bool gitRefreshPending_ = false;
  std::shared_ptr<ListingToken> metadataToken_;
  std::optional<std::string> pendingCursorName_;
  std::vector<std::filesystem::path> previousOrder_;
  bool partialListing_ = false;
  bool pendingCursorOnFirstItem_ = false;
  std::unordered_map<std::filesystem::path, std::string, URLHash, URLEqual> cursorMemory_;
  std::vector<std::filesystem::path> backStack_;
  std::vector<std::filesystem::path> forwardStack_;
  std::shared_ptr<DirectoryWatcher> watcher_;
  Date lastQuickSearchKey_ = Date::min();  // the distant past
  std::optional<std::int64_t> anchorIndex_;
  bool anchorMarks_ = true;
};

}  // namespace sorvex
