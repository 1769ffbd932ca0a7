/*
 * Holds one panel's entries and derives from them what is shown. `rebuild` filters and sorts
 * `allItems_` into `items_`, carries marks and cursor over to the new rows and recomputes the
 * summary. Marks are one byte per row of `items_`, and `setMarkedAt` and `clearMarks` keep the
 * count and the cached URL set in step with them. Commands apply their change before `notify`
 * tells the observers, who may react by calling back into the panel or releasing it.
 */
#include "SorvexCore/Panels/PanelModel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "SorvexCore/FileSystem/FileItemDisplay.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/FileSystem/NameFilter.h"
#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/DisplayFormat.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/PathResolution.h"

namespace sorvex {

namespace {

// Overflow needs two operands of the same sign, so the sign of `b` alone picks the limit: the
// maximum plus 1 stays the maximum. Cursor moves rely on this, so that a huge delta ends at the
// last row instead of wrapping round to the first.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The index taken modulo `count` into 0 … count − 1, for any index.
std::int64_t wrapped(std::int64_t index, std::int64_t count) {
  // The remainder takes the sign of the index: −1 modulo 5 gives −1, which becomes 4. `count` must
  // be positive.
  const std::int64_t remainder = index % count;
  return remainder < 0 ? remainder + count : remainder;
}

// Seconds as doubles: the distant past lies beyond what a nanosecond difference of Dates holds.
double secondsOf(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// `singular` is the part both forms share, with its leading space. With " director", "y" and
// "ies", 1 gives "1 directory" and 0 gives "0 directories".
std::string plural(std::int64_t count, std::string_view singular, std::string_view suffixOne,
                   std::string_view suffixMany) {
  std::string text = std::to_string(count);
  text += singular;
  text += count == 1 ? suffixOne : suffixMany;
  return text;
}

std::string filesText(std::int64_t files) { return plural(files, " file", "", "s"); }
std::string directoriesText(std::int64_t directories) { return plural(directories, " director", "y", "ies"); }

// A package is a directory on disk but is counted as a file in the summary.
bool countsAsDirectory(const FileItem& item) { return item.isDirectory() && !item.isPackage(); }

}  // namespace

PanelModel::ListingFunction PanelModel::listingFunction = PanelModel::defaultListingFunction();

PanelModel::ListingFunction PanelModel::defaultListingFunction() {
  return [](const std::filesystem::path& url, std::function<void(std::vector<FileItem>)> onChunk,
            DirectoryLister::Completion completion) {
    return DirectoryLister::list(url, DirectoryLister::Options{}, DispatchQueue::main(), std::move(onChunk),
                                 std::move(completion));
  };
}

PanelModel::ObserverToken::ObserverToken() {
  static std::atomic<std::uint64_t> next{1};
  // The counter is shared by all panels, so a token from one panel cannot remove an observer of
  // another. Relaxed order is enough because only uniqueness matters.
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

std::filesystem::path PanelModel::standardized(const std::filesystem::path& location) {
  std::filesystem::path absolute = location;
  // A relative location is resolved against the current directory once, here, so a later change of
  // that directory does not move the panel.
  if (!absolute.is_absolute()) absolute = std::filesystem::path(currentDirectoryPath()) / location;
  return standardizedPath(absolute);
}

std::shared_ptr<PanelModel> PanelModel::make(const std::filesystem::path& directory, SortDescriptor sort,
                                             bool showHidden) {
  // A panel has to be owned by a shared pointer: `notify` and several commands lock
  // `weak_from_this` to keep it alive while observers run.
  return std::make_shared<PanelModel>(Passkey{}, standardized(directory), sort, showHidden);
}

PanelModel::PanelModel(Passkey, std::filesystem::path directory, SortDescriptor sort, bool showHidden)
    : directory_(std::move(directory)), sortDescriptor_(sort), showHidden_(showHidden) {}

PanelModel::ObserverToken PanelModel::addObserver(Observer observer) {
  ObserverToken token;
  observers_.emplace(token.id(), std::move(observer));
  return token;
}

void PanelModel::removeObserver(const ObserverToken& token) { observers_.erase(token.id()); }

void PanelModel::notify(Change change) {
  // An observer may drop the last owner of the panel; it stays alive until every one was told.
  auto alive = weak_from_this().lock();
  // Observers are called from a copy, so one may add or remove observers without breaking the
  // iteration. One removed during the round is still called in it; one added waits for the next
  // change.
  std::vector<Observer> snapshot;
  snapshot.reserve(observers_.size());
  for (const auto& [id, observer] : observers_) snapshot.push_back(observer);
  for (const auto& observer : snapshot) observer(*this, change);
}

// MARK: settings

void PanelModel::setSortDescriptor(SortDescriptor sort) {
  if (sort == sortDescriptor_) return;
  sortDescriptor_ = sort;
  // The argument is read from the old rows before `rebuild` replaces them, so the cursor follows
  // its entry rather than its row number.
  rebuild(cursorURL());
  notify(Change::sort);
}

void PanelModel::setFilterMask(std::optional<MaskMatcher> mask) {
  if (mask == filterMask_) return;
  filterMask_ = std::move(mask);
  rebuild(cursorURL());
  notify(Change::filter);
}

void PanelModel::setShowHidden(bool show) {
  if (show == showHidden_) return;
  showHidden_ = show;
  rebuild(cursorURL());
  notify(Change::filter);
}

void PanelModel::setWatchesDirectory(bool watches) {
  watchesDirectory_ = watches;
  updateWatcher();
}

void PanelModel::setViewMode(PanelViewMode mode) {
  if (mode == viewMode_) return;
  viewMode_ = mode;
  notify(Change::viewMode);
}

void PanelModel::setThumbnailSize(ThumbnailSize size) {
  if (size == thumbnailSize_) return;
  thumbnailSize_ = size;
  notify(Change::viewMode);
}

void PanelModel::setPreviewPane(bool shown) {
  if (shown == previewPane_) return;
  previewPane_ = shown;
  notify(Change::previewPane);
}

void PanelModel::setPreviewFraction(double fraction) {
  const double previous = previewFraction_;
  const double clamped = clampPreviewFraction(fraction);
  // NaN is never equal to itself, so it is stored as its clamped value like any value out of range.
  if (clamped != fraction) {
    previewFraction_ = clamped;
    return;
  }
  previewFraction_ = fraction;
  if (fraction != previous) notify(Change::previewPane);
}

double PanelModel::clampPreviewFraction(double fraction) {
  // `std::clamp` would pass NaN through unchanged, hence the separate test. Infinities also go to
  // the middle, while 0.05 becomes 0.15 and 0.9 becomes 0.85.
  if (!std::isfinite(fraction)) return 0.5;
  return std::clamp(fraction, 0.15, 0.85);
}

void PanelModel::clearQuickSearch(bool notify) {
  if (quickSearchText_.empty()) return;
  quickSearchText_.clear();
  // The parameter hides the method of the same name, so `this->` is required.
  if (notify) this->notify(Change::quickSearch);
}

// MARK: views

std::optional<FileItem> PanelModel::cursorItem() const {
  // An empty list keeps the index at 0, and `rebuild` can leave it past the end while a named
  // entry is awaited; both cases mean there is no cursor item.
  if (cursorIndex_ < 0 || cursorIndex_ >= static_cast<std::int64_t>(items_.size())) return std::nullopt;
  return items_[static_cast<std::size_t>(cursorIndex_)];
}

std::optional<std::filesystem::path> PanelModel::cursorURL() const {
  if (auto item = cursorItem()) return item->url();
  return std::nullopt;
}

std::vector<FileItem> PanelModel::markedItems() const {
  std::vector<FileItem> result;
  if (markCount_ == 0) return result;
  // `setMarked` may hold the parent folder's URL; handing ".." to an operation would act on the
  // folder on screen.
  for (std::size_t index = 0; index < items_.size(); ++index) {
    if (marks_[index] && !items_[index].isParent()) result.push_back(items_[index]);
  }
  return result;
}

std::vector<FileItem> PanelModel::operationTargets() const {
  // Marks win over the cursor. If only the parent row is marked, this list is empty and the cursor
  // item is used; with the cursor on the parent row as well, there are no targets.
  std::vector<FileItem> targets = markedItems();
  if (!targets.empty()) return targets;
  if (auto item = cursorItem(); item && !item->isParent()) targets.push_back(*item);
  return targets;
}

std::shared_ptr<PanelContentProvider> PanelModel::contentProvider() const {
  for (const auto& provider : contentProviders) {
    // The list is asked anew on each call, so the answer follows `directory_`. Null entries are
    // skipped.
    if (provider && provider->handles(directory_)) return provider;
  }
  return nullptr;
}

std::string PanelModel::displayPath() const {
  if (auto provider = contentProvider()) return provider->displayPath(directory_);
  return directory_.native();
}

bool PanelModel::isAtRoot() const { return directory_.native() == "/" && !isVirtual(); }

// MARK: filtering, sorting and rebuild

std::optional<GitFileStatus> PanelModel::gitStatus(const FileItem& item) const {
  if (item.isParent() || !gitStatus_) return std::nullopt;
  return gitStatus_->status(item.name());
}

std::vector<FileItem> PanelModel::visible(std::vector<FileItem> entries) const {
  if (!showHidden_) {
    std::erase_if(entries, [](const FileItem& item) { return item.isHidden() && !item.isParent(); });
  }
  if (!filterMask_ || filterMask_->isEmpty()) return entries;
  const MaskMatcher& mask = *filterMask_;
  const bool testsNames = !mask.matchesAllNames();
  const bool testsMetadata = mask.usesTags() || mask.usesGit();
  // Folders are exempt from the name test but not from the metadata test. A mask that names only
  // text files keeps a folder "docs" and drops "a.png", while a tag mask can drop the folder too.
  // The Git status is looked up only for entries that passed the name test.
  std::erase_if(entries, [&](const FileItem& item) {
    if (item.isParent()) return false;
    if (testsNames && !item.isDirectory() && !mask.matches(item.name())) return true;
    return testsMetadata && !mask.matchesMetadata(item, gitStatus(item));
  });
  return entries;
}

void PanelModel::rebuild(const std::optional<std::filesystem::path>& keepCursorOn) {
  // Marks must be gathered as URLs before `items_` is replaced, since `marks_` has meaning only
  // for the current rows. Those still waiting from an earlier rebuild are taken out here and
  // merged with the ones shown.
  std::optional<URLSet> wereMarked = std::exchange(pendingMarks_, std::nullopt);
  if (markCount_ > 0) {
    const URLSet& current = marked();
    if (!wereMarked) wereMarked.emplace();
    // `current` refers to the cache that `clearMarks` resets below, so its URLs are copied now.
    wereMarked->insert(current.begin(), current.end());
  }
  items_ = Sorter::sort(visible(allItems_), sortDescriptor_, true);
  hasUnsortedTail_ = false;

  clearMarks();
  if (wereMarked) {
    for (std::size_t index = 0; index < items_.size(); ++index) {
      // Each URL found is erased, so what remains in `wereMarked` after the loop are the marks
      // that have no row.
      if (wereMarked->erase(items_[index].url()) > 0) setMarkedAt(index, true);
    }
    // While a listing runs, the marks of entries it has not delivered yet wait for their chunk;
    // an entry listed but not shown loses its mark.
    if (listingToken_ && isLoading_ && !wereMarked->empty()) {
      for (const FileItem& item : allItems_) wereMarked->erase(item.url());
      if (!wereMarked->empty()) pendingMarks_ = std::move(wereMarked);
    }
  }
  // With no marks left there is no selection to extend, and the next `extendMarking` chooses its
  // anchor afresh.
  if (markCount_ == 0) anchorIndex_.reset();

  const auto count = static_cast<std::int64_t>(items_.size());
  auto indexOf = [&](auto&& matches) -> std::optional<std::int64_t> {
    for (std::int64_t index = 0; index < count; ++index) {
      if (matches(items_[static_cast<std::size_t>(index)])) return index;
    }
    return std::nullopt;
  };

  // The cursor goes to the first of these that applies: the entry awaited by name, the first entry
  // that is not the parent, the entry it was on, that entry's nearest surviving neighbour, or its
  // old row number. Names are compared canonically because an accented letter can be stored
  // composed or decomposed.
  std::optional<std::int64_t> byName;
  if (pendingCursorName_) {
    byName = indexOf([&](const FileItem& item) { return unicode::canonicallyEqual(item.name(), *pendingCursorName_); });
  }
  std::optional<std::int64_t> byURL;
  if (!byName && !pendingCursorOnFirstItem_ && keepCursorOn) {
    byURL = indexOf([&](const FileItem& item) { return item.url().native() == keepCursorOn->native(); });
  }
  if (byName) {
    cursorIndex_ = *byName;
    pendingCursorName_.reset();
  } else if (pendingCursorOnFirstItem_) {
    // The flag stays set, because a later rebuild may sort another entry to the top and the cursor
    // should then move to it.
    cursorIndex_ = indexOf([](const FileItem& item) { return !item.isParent(); }).value_or(0);
  } else if (byURL) {
    cursorIndex_ = *byURL;
  } else if (auto neighbour = keepCursorOn && !partialListing_ ? neighbourIndex(*keepCursorOn) : std::nullopt) {
    cursorIndex_ = *neighbour;
    pendingCursorName_.reset();
  } else if (!(pendingCursorName_ && isLoading_)) {
    // The row number is kept but limited to the list: row 9 of a list now 5 long becomes row 4.
    // This is skipped while a listing runs and the awaited name has not appeared, so the index may
    // then lie past the end.
    cursorIndex_ = std::min(cursorIndex_, std::max<std::int64_t>(count - 1, 0));
  }
  if (count == 0) cursorIndex_ = 0;

  recomputeSummary();
}

// Walks the previous order from the missing entry, first downwards and then upwards, to the
// nearest one still shown. With a, b, c, d before and b and c gone, the cursor on b goes to d; if
// d is gone too, it goes to a. An entry not in the previous order gives none.
std::optional<std::int64_t> PanelModel::neighbourIndex(const std::filesystem::path& url) const {
  const auto previous = std::ranges::find_if(previousOrder_, [&](const auto& p) { return p.native() == url.native(); });
  if (previous == previousOrder_.end()) return std::nullopt;
  // The map gives each step of the walk a direct lookup instead of a scan of all rows.
  std::unordered_map<std::filesystem::path, std::int64_t, URLHash, URLEqual> positions;
  positions.reserve(items_.size());
  for (std::size_t index = 0; index < items_.size(); ++index) {
    positions.try_emplace(items_[index].url(), static_cast<std::int64_t>(index));
  }
  for (auto after = std::next(previous); after != previousOrder_.end(); ++after) {
    if (auto found = positions.find(*after); found != positions.end()) return found->second;
  }
  for (auto before = previous; before != previousOrder_.begin();) {
    --before;
    if (auto found = positions.find(*before); found != positions.end()) return found->second;
  }
  return std::nullopt;
}

// MARK: cursor

void PanelModel::moveCursorTo(std::int64_t index) {
  // An explicit move cancels any awaited placement, even if the list is empty or the row stays the
  // same; otherwise the next rebuild would pull the cursor away again.
  pendingCursorName_.reset();
  pendingCursorOnFirstItem_ = false;
  if (items_.empty()) return;
  // The clamp needs a nonempty list, as its upper bound would otherwise be −1, below the lower
  // one.
  const std::int64_t clamped = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(items_.size()) - 1);
  if (clamped == cursorIndex_) return;
  cursorIndex_ = clamped;
  notify(Change::cursor);
}

void PanelModel::moveCursorBy(std::int64_t delta) { moveCursorTo(saturatingAdd(cursorIndex_, delta)); }

// A URL with no row changes nothing, not even an awaited placement.
void PanelModel::moveCursorToItem(const std::filesystem::path& url) {
  for (std::size_t index = 0; index < items_.size(); ++index) {
    if (items_[index].url().native() == url.native()) {
      moveCursorTo(static_cast<std::int64_t>(index));
      return;
    }
  }
}

void PanelModel::cursorToStart() {
  pendingCursorName_.reset();
  pendingCursorOnFirstItem_ = false;
  if (items_.empty() || cursorIndex_ == 0) return;
  cursorIndex_ = 0;
  notify(Change::cursor);
}

// An empty list passes −1, which `moveCursorTo` ignores after dropping the awaited placement.
void PanelModel::cursorToEnd() { moveCursorTo(static_cast<std::int64_t>(items_.size()) - 1); }

// MARK: marking

const URLSet& PanelModel::marked() const {
  // The set is built on demand and reset by the next change of a mark, so callers must not keep
  // the reference across one. The scan stops once `markCount_` URLs are collected.
  if (!markedCache_) {
    URLSet urls;
    urls.reserve(markCount_);
    for (std::size_t index = 0; index < items_.size() && urls.size() < markCount_; ++index) {
      if (marks_[index]) urls.insert(items_[index].url());
    }
    markedCache_ = std::move(urls);
  }
  return *markedCache_;
}

void PanelModel::setMarkedAt(std::size_t index, bool marked) {
  // Returning early for an unchanged mark keeps `markCount_` exact and the cache alive. The
  // summary and the notification are left to the caller, which does them once after its loop.
  if (marks_[index] == static_cast<std::uint8_t>(marked)) return;
  marks_[index] = marked;
  marked ? ++markCount_ : --markCount_;
  markedCache_.reset();
}

void PanelModel::clearMarks() {
  // This also fits `marks_` to the rows, so it must run after `items_` is replaced and before any
  // mark is read by index.
  marks_.assign(items_.size(), 0);
  markCount_ = 0;
  markedCache_.reset();
}

void PanelModel::toggleMark() {
  auto item = cursorItem();
  if (!item || item->isParent()) return;
  const auto index = static_cast<std::size_t>(cursorIndex_);
  setMarkedAt(index, !marks_[index]);
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::toggleMarkAndAdvance() {
  // `toggleMark` notifies, and an observer may release the last owner; the panel has to survive
  // for the cursor move. On the parent row nothing is marked, but the cursor still advances.
  auto alive = weak_from_this().lock();
  toggleMark();
  if (cursorIndex_ < static_cast<std::int64_t>(items_.size()) - 1) moveCursorTo(cursorIndex_ + 1);
}

void PanelModel::markAll() {
  for (std::size_t index = 0; index < items_.size(); ++index) {
    if (!items_[index].isParent()) setMarkedAt(index, true);
  }
  // Every row that the summary counts is now marked, so the test can be constant.
  summarize([](std::size_t, const FileItem&) { return true; });
  notify(Change::marking);
}

void PanelModel::unmarkAll() {
  // The anchor and the waiting marks go even when no row is marked, so entries that arrive later
  // do not turn up marked.
  anchorIndex_.reset();
  pendingMarks_.reset();
  if (markCount_ == 0) return;
  clearMarks();
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::invertMarking() {
  for (std::size_t index = 0; index < items_.size(); ++index) {
    if (!items_[index].isParent()) setMarkedAt(index, !marks_[index]);
  }
  recomputeSummary();
  notify(Change::marking);
}

// Rows that do not match keep their marks, so several masks can be applied in turn. Unlike the
// panel's filter, the mask tests folder names too, unless `filesOnly` is set.
void PanelModel::markMatching(std::string_view maskText, bool filesOnly, bool marked) {
  const MaskMatcher mask(maskText);
  for (std::size_t index = 0; index < items_.size(); ++index) {
    const FileItem& item = items_[index];
    if (item.isParent() || (filesOnly && item.isDirectory())) continue;
    if (mask.matches(item, gitStatus(item))) setMarkedAt(index, marked);
  }
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::markByMask(std::string_view mask, bool filesOnly) { markMatching(mask, filesOnly, true); }

void PanelModel::unmarkByMask(std::string_view mask, bool filesOnly) { markMatching(mask, filesOnly, false); }

void PanelModel::markSameExtension() {
  auto cursor = cursorItem();
  if (!cursor || cursor->isParent()) return;
  // Lowercasing lets "JPG" match "jpg". Only entries of the cursor item's own kind are considered,
  // so a folder never marks files.
  const std::string extension = unicode::lowercased(cursor->ext());
  for (std::size_t index = 0; index < items_.size(); ++index) {
    const FileItem& item = items_[index];
    if (item.isParent() || item.isDirectory() != cursor->isDirectory()) continue;
    if (unicode::canonicallyEqual(unicode::lowercased(item.ext()), extension)) setMarkedAt(index, true);
  }
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::setMarked(const URLSet& urls) {
  // The set replaces all marks, waiting ones included. A URL without a row is dropped and does not
  // wait for a later chunk.
  pendingMarks_.reset();
  clearMarks();
  for (std::size_t index = 0; index < items_.size(); ++index) {
    if (urls.contains(items_[index].url())) setMarkedAt(index, true);
  }
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::extendMarking(std::int64_t delta) {
  auto item = cursorItem();
  if (!item) return;
  auto alive = weak_from_this().lock();
  if (!anchorIndex_) {
    anchorIndex_ = cursorIndex_;
    // The first step fixes the direction for those that follow: starting on an unmarked row marks,
    // starting on a marked one unmarks. From unmarked row 3 with a delta of 1, row 3 is marked and
    // the cursor goes to 4; the next step marks row 4.
    anchorMarks_ = !isMarked(*item);
  }
  if (!item->isParent()) setMarkedAt(static_cast<std::size_t>(cursorIndex_), anchorMarks_);
  recomputeSummary();
  notify(Change::marking);
  moveCursorTo(saturatingAdd(cursorIndex_, delta));
}

void PanelModel::markRange(std::int64_t to, bool marked) {
  if (items_.empty()) return;
  // The range includes both ends and may run either way from the cursor: cursor 5 and target 2
  // cover rows 2 to 5. A target outside the list is cut to it, and the cursor stays where it is.
  const std::int64_t lower = std::max<std::int64_t>(std::min(to, cursorIndex_), 0);
  const std::int64_t upper = std::min<std::int64_t>(std::max(to, cursorIndex_), static_cast<std::int64_t>(items_.size()) - 1);
  for (std::int64_t index = lower; index <= upper; ++index) {
    const auto at = static_cast<std::size_t>(index);
    if (!items_[at].isParent()) setMarkedAt(at, marked);
  }
  recomputeSummary();
  notify(Change::marking);
}

void PanelModel::update(const std::vector<FileItem>& records) {
  if (records.empty()) return;
  std::unordered_map<std::filesystem::path, const FileItem*, URLHash, URLEqual> byURL;
  std::unordered_set<std::size_t> hashes;
  byURL.reserve(records.size());
  hashes.reserve(records.size());
  for (const FileItem& record : records) {
    // The map points into `records`, which outlives it. If a URL occurs twice, the last record
    // wins.
    byURL.insert_or_assign(record.url(), &record);
    hashes.insert(record.urlHash());
  }
  // The stored hashes pass over almost every entry without touching its fields.
  auto replace = [&](std::vector<FileItem>& list) {
    for (FileItem& item : list) {
      if (!hashes.contains(item.urlHash())) continue;
      // Equal hashes do not prove equal URLs, so the URL decides.
      if (auto found = byURL.find(item.url()); found != byURL.end()) item = *found->second;
    }
  };
  replace(allItems_);
  // `items_` holds its own copies, so both lists need the new records. Rows are neither sorted nor
  // filtered again, which leaves marks and cursor valid; a new size affects the order only at the
  // next rebuild.
  replace(items_);
  recomputeSummary();
  notify(Change::items);
}

void PanelModel::setSize(std::int64_t size, const std::filesystem::path& url) {
  // The full list is searched, so an entry hidden by a filter also gets its size. An unknown URL
  // is ignored.
  auto found = std::ranges::find_if(allItems_, [&](const FileItem& item) { return item.url().native() == url.native(); });
  if (found == allItems_.end()) return;
  update({found->withSize(size)});
}

// MARK: quick search

double PanelModel::secondsSinceLastQuickSearchKey() const {
  return secondsOf(Clock::shared()->now()) - secondsOf(lastQuickSearchKey_);
}

void PanelModel::quickSearch(std::string_view character) {
  auto alive = weak_from_this().lock();
  const Date now = Clock::shared()->now();
  if (secondsOf(now) - secondsOf(lastQuickSearchKey_) > quickSearchTimeout_) quickSearchText_.clear();
  lastQuickSearchKey_ = now;
  // The longer text is tried first and stored only if some name begins with it, so a mistyped key
  // does not spoil the search so far.
  std::string candidate = quickSearchText_;
  candidate += character;

  if (!items_.empty()) {
    const NameFilter filter(candidate, NameFilter::Mode::prefix);
    const auto count = static_cast<std::int64_t>(items_.size());
    // The search begins on the cursor's own row, so the cursor stays put while its name still fits
    // the longer text. With 5 rows and the cursor on 3, the order is 3, 4, 0, 1, 2. Wrapping
    // covers an index past the end.
    const std::int64_t start = wrapped(cursorIndex_, count);
    for (std::int64_t step = 0; step < count; ++step) {
      const std::int64_t index = (start + step) % count;
      if (filter.matches(items_[static_cast<std::size_t>(index)].name())) {
        // The text is stored before the move, because `moveCursorTo` already notifies observers
        // that may read it.
        quickSearchText_ = std::move(candidate);
        moveCursorTo(index);
        notify(Change::quickSearch);
        return;
      }
    }
  }
  if (!quickSearchText_.empty()) notify(Change::quickSearch);
}

void PanelModel::quickSearchDeleteBackward() {
  if (quickSearchText_.empty()) return;
  // A whole grapheme cluster is removed, so a letter goes together with its combining accents
  // instead of leaving a broken remainder.
  std::vector<std::string> characters = unicode::graphemeClusters(quickSearchText_);
  characters.pop_back();
  quickSearchText_.clear();
  for (const std::string& character : characters) quickSearchText_ += character;
  lastQuickSearchKey_ = Clock::shared()->now();
  notify(Change::quickSearch);
}

void PanelModel::quickSearchNext(bool forward) {
  if (quickSearchText_.empty()) return;
  lastQuickSearchKey_ = Clock::shared()->now();
  if (items_.empty()) return;
  const NameFilter filter(quickSearchText_, NameFilter::Mode::prefix);
  const auto count = static_cast<std::int64_t>(items_.size());
  const std::int64_t step = forward ? 1 : count - 1;  // backwards, modulo the count
  std::int64_t index = wrapped(cursorIndex_, count);
  // The row is advanced before it is tested, so the cursor's own row comes last and a sole match
  // leaves the cursor in place. Backwards with 5 rows, the step is 4, and row 2 leads to (2 + 4) %
  // 5 = 1.
  for (std::int64_t tested = 0; tested < count; ++tested) {
    index = (index + step) % count;
    if (filter.matches(items_[static_cast<std::size_t>(index)].name())) {
      moveCursorTo(index);
      return;
    }
  }
}

bool PanelModel::isQuickSearching() const {
  // The text outlives the timeout until the next typed key clears it, so its presence alone does
  // not mean a search is active.
  return !quickSearchText_.empty() && secondsSinceLastQuickSearchKey() <= quickSearchTimeout_;
}

// MARK: summary and info line

void PanelModel::recomputeSummary() {
  summarize([&](std::size_t index, const FileItem&) { return marks_[index] != 0; });
}

template <typename IsMarked>
void PanelModel::summarize(IsMarked isMarked) {
  PanelSummary summary;
  for (std::size_t index = 0; index < items_.size(); ++index) {
    const FileItem& item = items_[index];
    if (item.isParent()) continue;
    // An unknown size, such as that of a folder not yet measured, adds nothing to the totals.
    const std::int64_t size = item.size().value_or(0);
    const bool isDirectory = countsAsDirectory(item);
    (isDirectory ? summary.directories : summary.files) += 1;
    summary.bytes += size;
    if (isMarked(index, item)) {
      (isDirectory ? summary.markedDirectories : summary.markedFiles) += 1;
      summary.markedBytes += size;
    }
  }
  if (!showHidden_) {
    // Hidden entries are already missing from `items_`, so they are counted in the full list,
    // whether or not the mask would let them through.
    summary.hiddenCount = std::ranges::count_if(allItems_, [](const FileItem& item) { return item.isHidden() && !item.isParent(); });
  }
  summary_ = summary;
}

// The line takes one of three forms: the marked totals, the totals of the whole panel when the
// cursor is on the parent row or absent, or the details of the cursor item. Two of 5 files and 1
// of 3 directories read "2 of 5 files, 1 of 3 directories marked", followed by the size.
std::string PanelModel::infoLineText() const {
  const PanelSummary& s = summary_;
  if (s.hasMarks()) {
    std::string text;
    if (s.markedFiles > 0) text = std::to_string(s.markedFiles) + " of " + filesText(s.files);
    if (s.markedDirectories > 0) {
      if (!text.empty()) text += ", ";
      text += std::to_string(s.markedDirectories) + " of " + directoriesText(s.directories);
    }
    return text + " marked, " + SizeFormatter::compact(s.markedBytes);
  }
  auto cursor = cursorItem();
  if (!cursor || cursor->isParent()) {
    return filesText(s.files) + (cursor ? " and " : ", ") + directoriesText(s.directories) + ", " +
           SizeFormatter::compact(s.bytes);
  }

  const FileItem& item = *cursor;
  std::vector<std::string> fields{item.name()};
  if (!item.size()) {
    // A directory shows this only while its size is unknown; after `setSize` it shows the number
    // like a file.
    if (item.isDirectory()) fields.emplace_back("<DIR>");
  } else if (*item.size() < 1000000) {
    // Sizes up to 999999 are given in exact bytes; from 1000000 on the short form is used.
    fields.push_back(SizeFormatter::full(*item.size()) + " B");
  } else {
    fields.push_back(SizeFormatter::compact(*item.size()));
  }
  if (item.modified()) fields.push_back(DateFormatting::dateTime().string(*item.modified()));
  if (std::string permissions = permissionString(item); !permissions.empty()) fields.push_back(std::move(permissions));
  if (item.cloud() == CloudState::downloading) fields.emplace_back("downloading");
  if (item.cloud() == CloudState::onlineOnly) fields.emplace_back("online only");
  if (item.isSymlink()) {
    // The target is read from the link each time the text is built; if that fails, the field is
    // left out. A path may hold any bytes, so it is made valid UTF-8 before display.
    if (auto destination = symbolicLinkDestination(item.url().native())) {
      fields.push_back("\u2192 " + unicode::sanitizedUTF8(*destination));
    }
  }
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) text += "  ";
    text += field;
  }
  return text;
}

}  // namespace sorvex
