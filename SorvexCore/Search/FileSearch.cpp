#include "SorvexCore/Search/FileSearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/FileSystem/MaskMatcher.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/FolderWalk.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Search/ContentMatcher.h"
#include "SorvexCore/Search/SpotlightSearch.h"

namespace sorvex {

namespace {

constexpr std::size_t kBatchSize = 200;
constexpr double kFlushInterval = 0.15;
constexpr std::int64_t kProgressEvery = 500;
constexpr std::size_t kListingBuffer = 524288;

std::mutex& indexStateLock() {
  static std::mutex lock;
  return lock;
}

FileSearch::IndexState& installedIndexState() {
  static FileSearch::IndexState state = [](const std::filesystem::path& volume) { return SpotlightIndex::state(volume); };
  return state;
}

// White space other than line breaks around a mask means nothing.
std::string trimmedMask(std::string_view mask) {
  constexpr std::string_view kBlanks = " \t\v\f";
  const auto first = mask.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = mask.find_last_not_of(kBlanks);
  return std::string(mask.substr(first, last - first + 1));
}

double now() { return Clock::shared()->uptime(); }

bool isDirectoryPath(const std::filesystem::path& path) {
  return !hasEmbeddedNul(path) && !path.empty() && isDirectoryFollowingLinks(AT_FDCWD, path.c_str());
}

}  // namespace

struct FileSearch::Run {
  std::shared_ptr<FileSearch> search;
  FileSearchQuery query;
  std::unique_ptr<ContentMatcher> matcher;
  SearchPlan plan;
  std::shared_ptr<DispatchQueue> callbackQueue;
  std::shared_ptr<const OnMatches> onMatches;
  std::shared_ptr<const OnProgress> onProgress;
  std::shared_ptr<const Completion> completion;
  const ListingToken& token;

  double start = now();
  double lastFlush = start;
  FileSearchProgress progress;
  std::vector<FileSearchMatch> batch;
  MaskMatcher nameMask{""};
  bool nameMaskActive = false;
  MaskMatcher exclude{""};
  bool excludeActive = false;
  std::string cachesPath = xdgCacheHome().native();
  std::vector<std::string> mountPoints;  // the plan's, sorted
  bool spotlightContent = false;
  Bound bound;
  std::size_t madeBytes = 0;  // by the matches made

  bool cancelled() const { return token.isCancelled(); }

  // Matches wait on the caller's queue until it takes them; a walk faster than the caller would
  // otherwise make every match of a large tree before it could say it has enough.
  void keep(FileSearchMatch match) {
    if (cancelled()) return;
    const std::size_t bytes = match.heldBytes();
    if (bound.maxBytes > 0 && madeBytes + bytes > bound.maxBytes) {
      progress.overHeld = true;
      search->cancel();
      return;
    }
    madeBytes += bytes;
    batch.push_back(std::move(match));
    ++progress.matches;
    if (bound.maxMatches > 0 && progress.matches >= bound.maxMatches) search->cancel();
  }

  void flush(bool force) {
    const double time = now();
    if (!force && batch.size() < kBatchSize && time - lastFlush <= kFlushInterval) return;
    if (!batch.empty()) {
      callbackQueue->async([callback = onMatches, matches = std::move(batch)]() mutable { (*callback)(std::move(matches)); });
      batch = {};
    }
    progress.elapsed = time - start;
    callbackQueue->async([callback = onProgress, snapshot = progress]() mutable { (*callback)(std::move(snapshot)); });
    lastFlush = time;
  }

  void finish() {
    flush(true);
    progress.elapsed = now() - start;
    std::expected<FileSearchProgress, FileSearchError> result =
        cancelled() ? std::expected<FileSearchProgress, FileSearchError>(std::unexpected(FileSearchError::cancelled()))
                    : std::expected<FileSearchProgress, FileSearchError>(progress);
    callbackQueue->async([callback = completion, result = std::move(result)]() mutable { (*callback)(std::move(result)); });
  }

  bool passes(const FileItem& item) const {
    if (nameMaskActive && !nameMask.matches(item.name())) return false;
    if (item.isDirectory()) {
      if (!query.includeDirectories || matcher || query.minSize || query.maxSize) return false;
    } else {
      const std::int64_t size = item.size().value_or(0);
      if (query.minSize && size < *query.minSize) return false;
      if (query.maxSize && size > *query.maxSize) return false;
    }
    if (query.modifiedAfter && (!item.modified() || *item.modified() < *query.modifiedAfter)) return false;
    if (query.modifiedBefore && (!item.modified() || *item.modified() > *query.modifiedBefore)) return false;
    return true;
  }

  // `folder` is the open folder of a walked entry; Spotlight results are opened by their path.
  // `regular`: the entry is, or leads to, a regular file, the only kind whose contents are read.
  void consider(const FileItem& item, const OpenFolder* folder, bool regular, bool spotlightResult) {
    if (!passes(item)) return;
    if (!matcher) {
      keep(FileSearchMatch{item, {}, false, false});
      return;
    }
    if (item.isDirectory()) return;
    if (item.isSymlink() && !query.followSymlinks) return;
    if (!regular) return;

    std::expected<OpenedContent, int> file = std::unexpected(0);
    if (folder) {
      file = openContent(*folder, item.url().filename().c_str(), query.followSymlinks);
    } else if (auto opened = RegularFile::open(item.url())) {
      file = OpenedContent{std::move(*opened), {}};
    }
    record(item, scanContents(file), spotlightResult);
  }

  ContentScanResult scanContents(const std::expected<OpenedContent, int>& file) {
    ContentScanResult scanned;
    if (file) {
      scanned = matcher->scan(file->file, query.searchBinaries, query.maxHitsPerFile, query.maxBytesPerFile,
                              [this] { return cancelled(); });
      // What may not be kept counts as read and found nothing.
      if (file->keeps && !file->keeps()) scanned = ContentScanResult{.bytesScanned = scanned.bytesScanned};
    }
    ++progress.filesSearched;
    progress.bytesSearched += scanned.bytesScanned;
    if (scanned.skippedAsBinary) ++progress.binarySkipped;
    return scanned;
  }

  void record(const FileItem& item, ContentScanResult scanned, bool spotlightResult) {
    if (scanned.matched) {
      progress.hits += static_cast<std::int64_t>(scanned.hits.size());
      keep(FileSearchMatch{item, std::move(scanned.hits), scanned.hitsTruncated, false});
    } else if (spotlightResult && spotlightContent && (scanned.skippedAsBinary || scanned.bytesScanned == 0)) {
      keep(FileSearchMatch{item, {}, false, true});
    }
  }

  bool linkJudgedByTarget(bool isSymlink) const { return isSymlink && query.scope == SearchScope::mac; }

  bool isSkippedFolderPath(const std::string& path) const {
    if (query.skipLibraryCaches && path == cachesPath) return true;
    const auto& skip = systemSkip();
    return std::find(skip.begin(), skip.end(), path) != skip.end();
  }

  struct Walk;
  void walk();
  // Records a folder that could not be listed.
  void skip(const std::string& folder);
  std::unique_ptr<DirectoryReader> readerOf(const OpenFolder& folder) const;
  std::expected<OpenedContent, int> openContent(const OpenFolder& folder, const char* name, bool followLink) const;
  void runSpotlight(const std::shared_ptr<Run>& self);
  void handlePaths(const std::vector<std::string>& paths);
  bool keepsSpotlightPath(std::string_view path) const;
};

namespace {

// Any kind but a link, a folder or a regular file counts as a FIFO: never opened.
unsigned char entryType(const FileStatus& status) {
  return status.isSymlink() ? DT_LNK : status.isDirectory() ? DT_DIR : S_ISREG(status.mode) ? DT_REG : DT_FIFO;
}

}  // namespace

// The walk reads each folder's raw entries and looks no further than a name, its type hint and
// the mask need: a full record, with its status, is made only for an entry that may match, so a
// name search costs a directory read per folder and a status per match.
//
// It goes depth first and remembers per level only the folder's name, identity and the names of
// the subfolders still to walk, so memory grows with the depth, not with its square. Only a bounded
// number of folders stay open (see HeldFolders): a closed one is opened again as the walk climbs
// back, checked against the device and inode seen when it was first entered, so that nothing
// swapped in meanwhile leads the walk elsewhere.
struct FileSearch::Run::Walk {
  struct Child {
    std::string name;
    bool throughLink = false;
  };
  // A folder the walk is in: where its path ends, and the subfolders still to walk (from the back).
  struct Level {
    std::size_t pathLength = 0;
    std::vector<Child> pending;
  };
  // One entry of the folder being listed, with its status read once, when first needed.
  struct Entry {
    DirectoryReader& reader;
    const char* rawName;
    std::string_view raw;
    std::string_view name;  // made valid UTF-8
    unsigned char type;
    std::optional<std::expected<FileStatus, int>> read;
    std::optional<bool> leadsToFolder;

    const std::expected<FileStatus, int>& status() {
      if (!read) read = reader.status(rawName);
      return *read;
    }
    bool isSymlink() const { return type == DT_LNK; }
    bool isFolder() {
      if (!leadsToFolder) leadsToFolder = type == DT_DIR || (isSymlink() && reader.isDirectoryFollowingLinks(rawName));
      return *leadsToFolder;
    }
  };

  Run& run;
  const FileSearchQuery& query;
  const bool recursive;
  // What no folder can pass, so that a folder's record is never needed for itself.
  const bool foldersNeverMatch;
  const bool needsStatusToPass;
  std::set<FileIdentity> enteredLinks;
  std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kListingBuffer);
  RawDirectoryEntries entries;
  std::string sanitized;
  OpenFolderWalk<Level> walk{FolderAccess{}};
  std::string path;  // of the deepest level
  std::uint64_t rootDevice = 0;
  // Of the folder being listed: made only when a record or a test's reader needs it, as a deep
  // folder's path is long; and the subfolders to walk, in listing order.
  std::optional<std::filesystem::path> url;
  std::vector<Child> children;

  explicit Walk(Run& run)
      : run(run),
        query(run.query),
        recursive(query.scope != SearchScope::folder && query.includeSubdirectories),
        foldersNeverMatch(!query.includeDirectories || run.matcher || query.minSize || query.maxSize),
        needsStatusToPass(query.minSize || query.maxSize || query.modifiedAfter || query.modifiedBefore) {}

  void walkRoot(const std::filesystem::path& root) {
    ++run.progress.scannedDirectories;
    path = root.native();
    auto opened = OpenFolder::open(root);
    auto identity = opened ? opened->identity() : std::nullopt;
    if (!identity) {
      run.progress.currentDirectory = path;
      run.skip(path);
      return;
    }
    rootDevice = identity->device;
    walk.enter(std::move(*opened), path, Level{path.size(), {}}, false, identity);
    listDeepest();
    while (!walk.empty() && !run.cancelled()) {
      if (walk.listing().pending.empty()) {
        (void)walk.leave();
      } else {
        enterNextChild();
      }
    }
    walk.clear();
  }

  // The next subfolder of the deepest level: opened in its folder, which is opened again when it
  // was let go, and listed.
  void enterNextChild() {
    Level& level = walk.listing();
    Child child = std::move(level.pending.back());
    level.pending.pop_back();
    path.resize(level.pathLength);
    auto parent = walk.folder();
    if (!parent) {
      // Moved or replaced since it was listed: what it still held is not reached.
      run.skip(path);
      level.pending.clear();
      return;
    }
    if (!path.ends_with('/')) path += '/';
    path += child.name;
    ++run.progress.scannedDirectories;
    auto folder = parent->get().openChild(child.name.c_str(), child.throughLink);
    auto identity = folder ? folder->identity() : std::nullopt;
    if (!identity) {
      run.progress.currentDirectory = path;
      run.skip(path);
      return;
    }
    // Judged again on the folder opened: one swapped in for another volume is left out. A link
    // judged where it lies leads where it leads.
    if (run.plan.stayOnVolume && (!child.throughLink || run.linkJudgedByTarget(true)) && identity->device != rootDevice)
      return;
    walk.enter(std::move(*folder), std::move(child.name), Level{path.size(), {}}, child.throughLink, identity);
    listDeepest();
  }

  // The folder entered last is open: it was just pushed.
  void listDeepest() {
    if (auto folder = walk.folder()) {
      list(*folder);
    } else {
      run.skip(path);
    }
  }

  // Lists the deepest level: visits its entries and keeps the subfolders to walk.
  void list(const OpenFolder& folder) {
    url.reset();
    children.clear();
    run.progress.currentDirectory = path;
    std::unique_ptr<DirectoryReader> reader = run.readerOf(folder);
    // The folder's own reader reads the descriptor it was made from and never looks at the path.
    static const std::filesystem::path unused;
    if (!reader || !reader->open(run.search->makeReader_ ? folderURL() : unused)) {
      run.skip(path);
      return;
    }
    bool readAny = false;
    for (;;) {
      if (run.cancelled()) break;
      entries.clear();
      auto read = reader->read(std::span(buffer.get(), kListingBuffer), entries);
      if (!read && (read.error() == EINVAL || read.error() == EOPNOTSUPP) && !readAny) {
        listEntryByEntry(folder, *reader);
        break;
      }
      if (!read) {
        run.skip(path);
        break;
      }
      if (*read == 0) break;
      readAny = true;
      for (const auto& entry : entries) {
        if (run.cancelled()) break;
        const std::string_view raw = entry.view();
        if (raw.empty() || raw == "." || raw == "..") continue;
        visit(folder, *reader, entry.name, entry.length, entry.type, nullptr, std::nullopt);
      }
    }
    walk.listing().pending.assign(std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
    run.flush(false);
  }

  // A file system that refuses bulk reads is listed entry by entry.
  void listEntryByEntry(const OpenFolder& folder, DirectoryReader& reader) {
    auto contents = reader.contents();
    if (!contents) {
      run.skip(path);
      return;
    }
    for (const auto& entry : *contents) {
      if (run.cancelled()) break;
      const auto type = entry.status ? entryType(*entry.status) : static_cast<unsigned char>(DT_UNKNOWN);
      visit(folder, reader, entry.name.c_str(), entry.name.size(), type, &entry.status,
            entry.isDirectoryFollowingLinks);
    }
  }

  const std::filesystem::path& folderURL() {
    if (!url) url.emplace(path);
    return *url;
  }

  // One entry: `known` is its status when the folder was listed the slow way.
  void visit(const OpenFolder& folder, DirectoryReader& reader, const char* rawName, std::size_t length,
             unsigned char type, const std::optional<FileStatus>* known, std::optional<bool> knownLeadsToFolder) {
    ++run.progress.scannedItems;
    const std::string_view raw(rawName, length);
    if (!query.includeHidden && raw.starts_with('.')) return;
    std::string_view name = raw;
    if (!unicode::isASCII(raw)) {
      sanitized = unicode::sanitizedUTF8(raw);
      name = sanitized;
    }
    if (run.excludeActive && run.exclude.matches(name)) return;

    Entry entry{reader, rawName, raw, name, type, std::nullopt, knownLeadsToFolder};
    if (known) entry.read = *known ? std::expected<FileStatus, int>(**known) : std::unexpected(EIO);
    if (entry.type == DT_UNKNOWN) {
      const auto& read = entry.status();
      if (!read && read.error() == ENOENT) return;  // gone since the folder was read
      entry.type = read ? entryType(*read) : static_cast<unsigned char>(DT_UNKNOWN);
    }
    if (enters(folder, entry)) children.push_back({std::string(raw), entry.isSymlink()});
    considerEntry(folder, entry);
    if (run.matcher || run.progress.scannedItems % kProgressEvery == 0) run.flush(false);
  }

  // Whether the walk goes into the entry, tested in the order the rules are given.
  bool enters(const OpenFolder& folder, Entry& entry) {
    const bool isSymlink = entry.isSymlink();
    if (!recursive || (!query.followSymlinks && isSymlink) || !entry.isFolder()) return false;
    if ((query.skipNodeModules && entry.name == "node_modules") || (query.skipGitFolders && entry.name == ".git")) return false;
    if (!query.searchPackages && FileKindClassifier::isPackageName(entry.name)) return false;
    const std::string childPath = path + (path.ends_with('/') ? "" : "/") + std::string(entry.raw);
    if (run.isSkippedFolderPath(childPath) || std::ranges::binary_search(run.mountPoints, childPath)) return false;
    std::optional<FileIdentity> target;
    if (isSymlink) {
      target = folder.identityFollowingLinks(entry.rawName);
      if (!target) return false;
    }
    if (run.plan.stayOnVolume) {
      // A link counts for the volume it lies on; on the whole computer, whose volumes are each a
      // root of their own, for the volume it leads to, so that none is walked twice.
      auto device = run.linkJudgedByTarget(isSymlink) ? std::optional<std::uint64_t>(target->device)
                                                      : folder.deviceOf(entry.rawName);
      if (device && *device != rootDevice) return false;
    }
    // A link is entered once per folder it leads to, so cycles end.
    return !isSymlink || enteredLinks.insert(*target).second;
  }

  void considerEntry(const OpenFolder& folder, Entry& entry) {
    const bool candidate = (!run.nameMaskActive || run.nameMask.matches(entry.name)) &&
                           (!foldersNeverMatch || entry.type == DT_REG || !entry.isFolder());
    if (!candidate) return;
    // A plain file passed on its name alone has its status read only when its contents match:
    // most do not, and a content search would otherwise pay one more system call per file.
    if (run.matcher && entry.type == DT_REG && !entry.read && !needsStatusToPass) {
      ContentScanResult scanned = run.scanContents(run.openContent(folder, entry.rawName, false));
      if (!scanned.matched) return;
      const auto& read = entry.status();
      if (!read && read.error() == ENOENT) return;
      const std::optional<FileStatus> facts = read ? std::optional<FileStatus>(*read) : std::nullopt;
      run.record(DirectoryLister::item(folderURL(), entry.raw, facts, false), std::move(scanned), false);
      return;
    }
    const auto& read = entry.status();
    if (!read && read.error() == ENOENT) return;
    const bool folderItem = read && (read->isDirectory() || (read->isSymlink() && entry.isFolder()));
    const std::optional<FileStatus> facts = read ? std::optional<FileStatus>(*read) : std::nullopt;
    // Contents are read from regular files only, as the entry's type says before any open.
    const bool regular =
        run.matcher && read &&
        (S_ISREG(read->mode) ||
         (read->isSymlink() && query.followSymlinks && folder.isRegularFileFollowingLinks(entry.rawName)));
    run.consider(DirectoryLister::item(folderURL(), entry.raw, facts, folderItem), &folder, regular, false);
  }
};

void FileSearch::Run::walk() {
  Walk walk(*this);
  for (const auto& root : plan.roots) {
    if (cancelled()) break;
    walk.walkRoot(root);
  }
  finish();
}

void FileSearch::Run::skip(const std::string& folder) {
  std::lock_guard lock(search->lock_);
  search->skippedDirectories_.emplace_back(folder);
}

std::expected<FileSearch::OpenedContent, int> FileSearch::Run::openContent(const OpenFolder& folder,
                                                                          const char* name, bool followLink) const {
  if (search->openContent_) return search->openContent_(folder, name, followLink);
  auto file = folder.openFile(name, followLink);
  if (!file) return std::unexpected(file.error());
  return OpenedContent{std::move(*file), {}};
}

std::unique_ptr<DirectoryReader> FileSearch::Run::readerOf(const OpenFolder& folder) const {
  return search->makeReader_ ? search->makeReader_(folder) : folder.reader();
}

bool FileSearch::Run::keepsSpotlightPath(std::string_view path) const {
  if (query.scope == SearchScope::volume && !plan.spotlightScopes.empty()) {
    const std::string& volume = plan.spotlightScopes.front().native();
    if (volume == "/") {
      if (path.starts_with("/Volumes/")) return false;
    } else {
      const std::string prefix = volume.ends_with('/') ? volume : volume + "/";
      if (!path.starts_with(prefix)) return false;
    }
  }
  std::vector<std::string_view> names;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  while (at < path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  const std::size_t components = names.size() + (path.starts_with('/') ? 1 : 0);
  if (components < 2) return true;

  std::string ancestor;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    ancestor += "/";
    ancestor += name;
    const std::string display = unicode::sanitizedUTF8(name);
    if (!query.includeHidden && name.starts_with('.')) return false;
    if (excludeActive && exclude.matches(display)) return false;
    if (i + 1 == names.size()) break;
    if (query.skipNodeModules && name == "node_modules") return false;
    if (query.skipGitFolders && name == ".git") return false;
    if (isSkippedFolderPath(ancestor)) return false;
    if (!query.searchPackages && FileKindClassifier::isPackageName(display)) return false;
  }
  return true;
}

void FileSearch::Run::handlePaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (cancelled()) return;
    ++progress.scannedItems;
    if (!keepsSpotlightPath(path)) continue;
    auto item = FileItem::load(path);
    if (!item) continue;
    if (!query.includeHidden && item->isHidden()) continue;
    progress.currentDirectory = std::filesystem::path(path).parent_path().native();
    auto target = fileStatusFollowingLinks(path);
    consider(*item, nullptr, target && S_ISREG(target->mode), true);
    flush(false);
  }
  flush(false);
}

void FileSearch::Run::runSpotlight(const std::shared_ptr<Run>& self) {
  auto spotlight = SpotlightSearch::make(SpotlightSearch::queryString(query), plan.spotlightScopes);
  {
    std::lock_guard lock(search->lock_);
    search->spotlight_ = spotlight;
  }
  spotlightContent = SpotlightSearch::queryUsesContent(query);
  auto queue = search->queue_;
  spotlight->start(
      [self, queue](std::vector<std::string> paths) {
        queue->async([self, paths = std::move(paths)] { self->handlePaths(paths); });
      },
      [self, queue](std::expected<std::int64_t, FileSearchError> result) {
        queue->async([self, result = std::move(result)] {
          {
            std::lock_guard lock(self->search->lock_);
            self->search->spotlight_.reset();
          }
          if (!result && !self->cancelled()) self->progress.note = result.error().description();
          self->finish();
        });
      });
  // A cancel that came before the search was stored reaches it now.
  if (cancelled()) spotlight->cancel();
}

FileSearch::FileSearch(FileSearchQuery query, ReaderFactory makeReader, ContentOpener openContent)
    : query_(std::move(query)),
      makeReader_(std::move(makeReader)),
      openContent_(std::move(openContent)),
      queue_(DispatchQueue::makeSerial("sorvex.search", QualityOfService::userInitiated)) {}

std::shared_ptr<FileSearch> FileSearch::make(FileSearchQuery query, ReaderFactory makeReader,
                                             ContentOpener openContent) {
  return std::shared_ptr<FileSearch>(new FileSearch(std::move(query), std::move(makeReader), std::move(openContent)));
}

void FileSearch::start(DispatchQueue& callbackQueue, OnBatch onBatch, OnProgress onProgress, Completion completion) {
  start(
      callbackQueue,
      OnMatches([onBatch = std::move(onBatch)](std::vector<FileSearchMatch> matches) {
        std::vector<FileItem> items;
        items.reserve(matches.size());
        for (auto& match : matches) items.push_back(std::move(match.item));
        onBatch(std::move(items));
      }),
      std::move(onProgress), std::move(completion));
}

void FileSearch::start(DispatchQueue& callbackQueue, OnMatches onMatches, OnProgress onProgress,
                       Completion completion) {
  {
    std::lock_guard lock(lock_);
    if (started_) {
      std::fputs("FileSearch started twice\n", stderr);
      std::abort();
    }
    started_ = true;
  }
  queue_->async(lasting([self = shared_from_this(), callbacks = callbackQueue.shared_from_this(),
                         onMatches = std::make_shared<const OnMatches>(std::move(onMatches)),
                         onProgress = std::make_shared<const OnProgress>(std::move(onProgress)),
                         completion = std::make_shared<const Completion>(std::move(completion))] {
    const FileSearchQuery& query = self->query_;
    auto fail = [&](FileSearchError error) {
      callbacks->async([completion, error = std::move(error)] { (*completion)(std::unexpected(error)); });
    };
    if (!isDirectoryPath(query.root)) return fail(FileSearchError::rootNotFound(query.root));
    std::unique_ptr<ContentMatcher> matcher;
    if (query.hasContent()) {
      auto made = ContentMatcher::make(
          ContentPattern{*query.contentText, query.contentIsRegex, query.caseSensitive, query.wholeWord},
          ContentMatcher::defaultWindow);
      if (!made) return fail(made.error());
      matcher = std::move(*made);
    }
    SearchPlan plan = SearchPlanner::resolve(query);
    Bound bound;
    {
      std::lock_guard lock(self->lock_);
      self->plan_ = plan;
      bound = self->bound_;
    }

    auto run = std::make_shared<Run>(Run{.search = self,
                                         .query = query,
                                         .matcher = std::move(matcher),
                                         .plan = std::move(plan),
                                         .callbackQueue = callbacks,
                                         .onMatches = onMatches,
                                         .onProgress = onProgress,
                                         .completion = completion,
                                         .token = self->token_});
    run->bound = bound;
    const std::string mask = trimmedMask(query.nameMask);
    run->nameMask = MaskMatcher(mask);
    run->nameMaskActive = !mask.empty() && mask != "*" && mask != "*.*";
    run->exclude = MaskMatcher(query.excludeMasks);
    run->excludeActive = !run->exclude.isEmpty() && !trimmedMask(query.excludeMasks).empty();
    for (const auto& point : run->plan.mountPoints) run->mountPoints.push_back(point.native());
    std::ranges::sort(run->mountPoints);
    run->progress.engine = run->plan.engine == SearchPlan::Engine::spotlight ? "Spotlight" : "Folder by folder";
    run->progress.note = run->plan.note;
    if (run->plan.engine == SearchPlan::Engine::spotlight) {
      run->runSpotlight(run);
    } else {
      run->walk();
    }
  }));
}

void FileSearch::setBound(Bound bound) {
  std::lock_guard lock(lock_);
  bound_ = bound;
}

void FileSearch::cancel() {
  token_.cancel();
  std::shared_ptr<SpotlightSearch> spotlight;
  {
    std::lock_guard lock(lock_);
    spotlight = spotlight_;
  }
  if (spotlight) spotlight->cancel();
}

std::optional<SearchPlan> FileSearch::plan() const {
  std::lock_guard lock(lock_);
  return plan_;
}

std::vector<std::filesystem::path> FileSearch::unreadableDirectories() const {
  std::lock_guard lock(lock_);
  return skippedDirectories_;
}

FileSearch::IndexState FileSearch::indexState() {
  std::lock_guard lock(indexStateLock());
  return installedIndexState();
}

void FileSearch::setIndexState(IndexState state) {
  std::lock_guard lock(indexStateLock());
  installedIndexState() =
      state ? std::move(state) : [](const std::filesystem::path& volume) { return SpotlightIndex::state(volume); };
}

const std::vector<std::string>& FileSearch::systemSkip() {
  static const std::vector<std::string> paths = {
      "/dev",   "/System/Volumes", "/Volumes", "/Network",  "/private/var/vm", "/.Spotlight-V100",
      "/.fseventsd", "/.vol",      "/cores",   "/.DocumentRevisions-V100", "/.MobileBackups", "/proc", "/sys"};
  return paths;
}

}  // namespace sorvex
