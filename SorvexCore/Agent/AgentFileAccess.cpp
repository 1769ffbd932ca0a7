#include "SorvexCore/Agent/AgentFileAccess.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>

#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/Memory.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Search/ContentMatcher.h"
#include "SorvexCore/Search/FileSearch.h"

namespace sorvex {

namespace {

std::string absolutePath(std::string_view path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? std::string(path) : absolute.string();
}

ScriptHostError notRegular(std::string_view path) {
  return ScriptHostError(std::string(path) + " is not a regular file; read_text reads only regular files");
}

ScriptHostError systemFailure(std::string_view path, int code) {
  return ScriptHostError(std::string(path) + ": " + systemErrorText(code));
}

}  // namespace

std::optional<std::int64_t> AgentFileAccess::incompleteUTF8Tail(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::int64_t look = std::min<std::int64_t>(4, static_cast<std::int64_t>(bytes.size()));
  for (std::int64_t i = 1; i <= look; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - static_cast<std::size_t>(i)]);
    if (byte < 0x80) return 0;
    if (byte <= 0xBF) continue;
    if (byte <= 0xDF) return i == 1 ? i : 0;
    if (byte <= 0xEF) return i < 3 ? i : 0;
    if (byte <= 0xF7) return i < 4 ? i : 0;
    return 0;
  }
  return 0;
}

namespace {

std::string latin1(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// A NUL, or more than one byte in twenty a control that text does not use.
bool controlsLookBinary(std::string_view bytes) {
  std::size_t controls = 0;
  for (unsigned char byte : bytes) {
    if (byte == 0) return true;
    if (byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0C && byte != 0x0D && byte != 0x1B) ++controls;
  }
  return static_cast<double>(controls) / static_cast<double>(bytes.size()) > 0.05;
}

}  // namespace

std::pair<std::string, bool> AgentFileAccess::decode(std::string_view bytes) {
  if (bytes.empty()) return {std::string(), false};
  const bool binary = controlsLookBinary(bytes);
  const bool valid = unicode::isValidUTF8(bytes);
  if (valid || !binary) {
    // UTF-8 as it is, else the whole of it as ISO Latin-1.
    return {valid ? std::string(bytes) : latin1(bytes), binary};
  }
  return {unicode::sanitizedUTF8(bytes), true};
}

std::expected<AgentTextChunk, ScriptHostError> AgentFileAccess::readText(std::string_view path, std::int64_t offset,
                                                                         std::int64_t maxBytes,
                                                                         const AgentFence& fence) {
  // Only what the fence judged is opened, and only a regular file: a FIFO would block the open, a
  // device would stream without end.
  auto opened = fence.openFile(absolutePath(path));
  if (!opened) {
    switch (opened.error().error) {
      case 0: return std::unexpected(ScriptHostError(AgentFence::refusal(path)));
      case ENOENT:
      case ELOOP: return std::unexpected(ScriptHostError("No such file: " + std::string(path)));
      case EISDIR:
        return std::unexpected(ScriptHostError(std::string(path) + " is a directory; use list_panel to list it"));
      case ENODEV: return std::unexpected(notRegular(path));
      default: return std::unexpected(systemFailure(path, opened.error().error));
    }
  }
  const RegularFile& file = opened->object;
  const std::int64_t size = std::max<std::int64_t>(file.size(), 0);
  const std::int64_t start = std::max<std::int64_t>(std::min(size, offset), 0);
  const std::int64_t count = std::clamp<std::int64_t>(maxBytes, 1, maxReadBytes);

  std::string bytes(static_cast<std::size_t>(count), '\0');
  std::int64_t n = 0;
  while (n < count) {
    std::int64_t got = file.read(reinterpret_cast<std::byte*>(bytes.data()) + n, count - n, start + n);
    if (got < 0) {
      // The failure tells what the file was while it was read: told only of a file that stood.
      const int error = errno;
      return std::unexpected(systemFailure(path, fence.stillStands(opened->place, opened->watch) ? error : ESTALE));
    }
    if (got == 0) break;
    n += got;
  }
  bytes.resize(static_cast<std::size_t>(n));
  if (!fence.stillStands(opened->place, opened->watch)) return std::unexpected(systemFailure(path, ESTALE));

  if (start + n < size) {
    if (auto tail = incompleteUTF8Tail(bytes); tail && *tail > 0 && *tail < n) {
      n -= *tail;
      bytes.resize(static_cast<std::size_t>(n));
    }
  }
  if (start > 0) {
    std::size_t skipped = 0;
    while (skipped < 3 && skipped < bytes.size() && (static_cast<unsigned char>(bytes[skipped]) & 0xC0) == 0x80) {
      ++skipped;
    }
    bytes.erase(0, skipped);
  }
  // Text that is UTF-8 already, the common case, is handed on as read rather than copied.
  if (!bytes.empty() && unicode::isValidUTF8(bytes)) {
    const bool looksBinary = controlsLookBinary(bytes);
    return AgentTextChunk{absolutePath(path), start, n, size, std::move(bytes), looksBinary, start + n >= size};
  }
  auto [text, looksBinary] = decode(bytes);
  return AgentTextChunk{absolutePath(path), start, n, size, std::move(text), looksBinary, start + n >= size};
}

namespace {

// One listing, read and written on the main queue only.
struct ListCall {
  std::vector<std::vector<FileItem>> collected;  // chunks as they came: joined off the main queue
  std::int64_t collectedCount = 0;
  std::int64_t count = 0;
  std::size_t maxHeld = 0;  // 0: no bound
  std::size_t held = 0;     // by the records kept, counted as each chunk is kept
  bool finished = false;
  std::shared_ptr<ListingToken> token;
};

// Sorting tens of thousands of records and releasing them take longer than a frame: they run here,
// and only the chunks and the completion pass through the main queue.
// Listings not released yet, and whether one of them was large. The last to go hands the freed heap
// back to the system: trimming while others still list would hold the allocator's locks against
// them (and the main thread) over and over, for memory they are about to take again.
std::atomic<int> listingsInFlight{0};
std::atomic<std::uint64_t> listingsStarted{0};
std::atomic<bool> largeListingReleased{false};

// The last pieces of a listing (chunks read past its cap, the reader's buffers) are freed on other
// threads just after its release: the heap is trimmed once they are.
constexpr double kTrimDelay = 0.5;

void releaseListing(std::int64_t count) {
  if (count >= 10'000) largeListingReleased = true;
  if (--listingsInFlight != 0 || !largeListingReleased.exchange(false)) return;
  DispatchQueue::global(QualityOfService::utility).asyncAfter(kTrimDelay, [started = listingsStarted.load()] {
    // A listing begun meanwhile trims when it is released in turn.
    if (listingsInFlight == 0 && listingsStarted == started)
      returnFreeMemoryToSystem();
    else
      largeListingReleased = true;
  });
}

DispatchQueue& listingWorkQueue() {
  return DispatchQueue::global(QualityOfService::userInitiated);
}

// `room`: what the rows may hold (0: no bound); past it the listing is refused with `overHeld`.
AgentDirectoryListing sortedListing(std::string folder, std::vector<std::vector<FileItem>> chunks, std::int64_t count,
                                    std::int64_t maxEntries, std::optional<std::size_t> room) {
  std::vector<FileItem> collected;
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  collected.reserve(total);
  for (auto& chunk : chunks) std::move(chunk.begin(), chunk.end(), std::back_inserter(collected));
  chunks.clear();
  auto sorted = Sorter::sort(std::move(collected), SortDescriptor{SortKey::name, true}, true);
  AgentDirectoryListing listing{std::move(folder), {}, count, false};
  const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(maxEntries, 0, std::ssize(sorted)));
  listing.entries.reserve(keep);
  std::size_t held = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    listing.entries.emplace_back(sorted[i], false);
    held += AgentPanelViews::heldBytes(listing.entries.back());
    if (room && held > *room) {
      AgentDirectoryListing refused{listing.path, {}, count, false};
      refused.overHeld = true;
      return refused;
    }
  }
  listing.truncated = std::ssize(listing.entries) < listing.totalEntries;
  return listing;
}

}  // namespace

// Beside the chunk it was kept in, a record takes a slot in the joined list and what the sorter
// holds for it.
std::size_t AgentFileAccess::listedBytes(const FileItem& item) {
  return item.heldBytes() + sizeof(FileItem) + Sorter::nameSortBytes(item);
}

void AgentFileAccess::list(std::string_view path, std::int64_t maxEntries, bool showHidden, ListCompletion completion,
                           std::size_t maxHeldBytes) {
  list(nullptr, path, maxEntries, showHidden, std::move(completion), AgentFence(), maxHeldBytes);
}

void AgentFileAccess::list(std::shared_ptr<const OpenFolder> opened, std::string_view path,
                           std::int64_t maxEntries, bool showHidden, ListCompletion completion,
                           const AgentFence& fence, std::size_t maxHeldBytes) {
  const std::string folder = absolutePath(path);
  auto call = std::make_shared<ListCall>();
  call->maxHeld = maxHeldBytes;
  call->held = Sorter::nameSortFixedBytes();
  ++listingsInFlight;
  ++listingsStarted;
  auto finish = [call, folder, maxEntries, completion] {
    call->finished = true;
    // The rows are made within what the records left of the listing's figure.
    std::optional<std::size_t> room;
    if (call->maxHeld > 0) room = call->maxHeld - std::min(call->held, call->maxHeld);
    listingWorkQueue().async(lasting([folder, maxEntries, completion, count = call->count, room,
                                      collected = std::move(call->collected)]() mutable {
      auto listing = sortedListing(folder, std::move(collected), count, maxEntries, room);
      releaseListing(count);
      DispatchQueue::main().async(
          [completion, listing = std::move(listing)]() mutable { completion(std::move(listing)); });
    }));
  };
  DirectoryLister::Options options;
  options.includeParent = false;
  options.resolveOwner = false;
  call->token = DirectoryLister::list(
      std::filesystem::path(folder), options, DispatchQueue::main(),
      [call, showHidden, finish, folder, completion](std::vector<FileItem> chunk) {
        if (call->finished) return listingWorkQueue().async([chunk = std::move(chunk)] {});
        // The chunk is kept whole, without its hidden items and past the limit: moving its records
        // one by one into a growing list cost the main queue more than anything else in a listing.
        std::vector<FileItem> dropped;
        if (!showHidden) {
          auto kept = chunk.begin();
          for (auto it = chunk.begin(); it != chunk.end(); ++it) {
            if (it->isHidden()) {
              dropped.push_back(std::move(*it));
            } else {
              if (kept != it) *kept = std::move(*it);
              ++kept;
            }
          }
          chunk.erase(kept, chunk.end());
        }
        call->count += std::ssize(chunk);
        const std::int64_t room = listingCollectLimit - call->collectedCount;
        if (std::ssize(chunk) > room) {
          std::move(chunk.begin() + room, chunk.end(), std::back_inserter(dropped));
          chunk.erase(chunk.begin() + room, chunk.end());
        }
        // Each record is counted as it is kept: a deep folder's records hold more than any fixed share.
        if (call->maxHeld > 0) {
          call->held += chunk.capacity() * sizeof(FileItem);
          for (const auto& item : chunk) call->held += listedBytes(item);
          if (call->held > call->maxHeld) {
            // Refused whole: a list cut here would be neither the first entries by name nor complete.
            call->finished = true;
            call->token->cancel();
            listingWorkQueue().async(lasting([chunk = std::move(chunk), dropped = std::move(dropped),
                                              collected = std::move(call->collected)]() mutable {
              collected.clear();
              releaseListing(0);
            }));
            AgentDirectoryListing refused{folder, {}, call->count, false};
            refused.overHeld = true;
            return completion(std::move(refused));
          }
        }
        call->collectedCount += std::ssize(chunk);
        if (!chunk.empty()) call->collected.push_back(std::move(chunk));
        if (!dropped.empty()) listingWorkQueue().async([dropped = std::move(dropped)] {});
        if (call->collectedCount >= listingCollectLimit) {
          call->token->cancel();
          finish();
        }
      },
      [call, finish, completion](std::expected<std::int64_t, DirectoryListerError> result) {
        if (call->finished) return;
        if (!result) {
          call->finished = true;
          listingWorkQueue().async(lasting([collected = std::move(call->collected)]() mutable {
            collected.clear();
            releaseListing(0);
          }));
          return completion(std::unexpected(result.error()));
        }
        finish();
      },
      opened ? DirectoryLister::ReaderFactory([opened, fence] { return fence.reader(*opened); })
             : DirectoryLister::ReaderFactory());
}

namespace {

// One search, read and written on the main queue only.
struct SearchCall {
  AgentSearchResult result;
  std::int64_t limit = 1;
  std::size_t maxHeld = 0;  // 0: no bound
  std::size_t held = 0;     // by the matches collected, counted as each is made
  bool finished = false;
  FileSearchProgress lastProgress;
  double start = 0;
  std::shared_ptr<FileSearch> search;
};

FileSearchQuery queryFor(const AgentSearchRequest& request) {
  std::optional<std::string> content;
  if (request.text && !request.text->empty()) content = request.text;
  const bool hasContent = content.has_value();
  std::optional<std::filesystem::path> otherRoot;
  if (request.otherRoot) otherRoot = std::filesystem::path(*request.otherRoot);
  const bool wholeSystem = request.scope == SearchScope::volume || request.scope == SearchScope::mac;
  return FileSearchQuery{
      .root = std::filesystem::path(request.root),
      .nameMask = request.mask.empty() ? std::string("*") : request.mask,
      .contentText = std::move(content),
      .contentIsRegex = request.regex,
      .caseSensitive = request.caseSensitive,
      .wholeWord = request.wholeWord,
      .minSize = std::nullopt,
      .maxSize = std::nullopt,
      .modifiedAfter = std::nullopt,
      .modifiedBefore = std::nullopt,
      .includeSubdirectories = request.scope != SearchScope::folder,
      .followSymlinks = false,
      .excludeMasks = "",
      .includeHidden = false,
      .searchPackages = false,
      .searchBinaries = false,
      .includeDirectories = !hasContent,
      .scope = request.scope,
      .otherRoot = std::move(otherRoot),
      .useSpotlight = true,
      .maxBytesPerFile = request.maxBytesPerFile.value_or(AgentFileAccess::defaultBytesPerFile),
      .maxHitsPerFile = hasContent ? std::clamp<std::int64_t>(request.maxHitsPerFile, 1, AgentFileAccess::maxHitsPerFile) : 0,
      .skipLibraryCaches = wholeSystem,
      .skipNodeModules = false,
      .skipGitFolders = false,
  };
}

}  // namespace

std::size_t AgentFileAccess::matchBytes(const ScriptEntry& entry, const std::vector<ContentHit>* hits, bool moreHits) {
  // A map's or a set's node: its links and colour beside the value; a key copied holds its size.
  constexpr std::size_t kNodeLinks = 4 * sizeof(void*);
  const std::size_t key = entry.path.size() > 15 ? JSONGraphBytes::chunk(entry.path.size() + 1) : 0;
  std::size_t held = AgentPanelViews::heldBytes(entry);
  if (hits) {
    held += JSONGraphBytes::chunk(sizeof(std::string) + sizeof(*hits) + kNodeLinks) + key +
            JSONGraphBytes::chunk(hits->capacity() * sizeof(ContentHit));
    for (const auto& hit : *hits) {
      held += JSONGraphBytes::heap(hit.text);
      if (hit.ranges.heldOnHeap()) held += JSONGraphBytes::chunk(hit.ranges.capacity() * sizeof(hit.ranges[0]));
    }
  }
  if (moreHits) held += JSONGraphBytes::chunk(sizeof(std::string) + kNodeLinks) + key;
  return held;
}

void AgentFileAccess::search(const AgentSearchRequest& request, SearchCompletion completion) {
  search(request, AgentFence(), std::move(completion));
}

void AgentFileAccess::search(const AgentSearchRequest& request, const AgentFence& fence, SearchCompletion completion) {
  auto call = std::make_shared<SearchCall>();
  call->limit = std::max<std::int64_t>(request.maxResults, 1);
  call->maxHeld = request.maxHeldBytes;
  call->start = Clock::shared()->uptime();
  // A folder the fence refuses gets no reader: the walk skips it unread.
  call->search = FileSearch::make(
      queryFor(request),
      [fence, memory = AgentFence::WalkMemory()](const OpenFolder& folder) mutable {
        return fence.admits(folder, memory) ? fence.reader(folder) : std::unique_ptr<DirectoryReader>();
      },
      fence.judgesAnything() ? FileSearch::ContentOpener([fence](const OpenFolder& folder, const char* name,
                                                                  bool followLink) {
        return fence.openContent(folder, name, followLink);
      })
                             : FileSearch::ContentOpener());
  // What waits for the main queue is bounded by the same figure as what is kept of it: each match
  // is let go as soon as its entry is made.
  call->search->setBound({.maxMatches = call->limit, .maxBytes = call->maxHeld});
  call->search->start(
      DispatchQueue::main(),
      [call](std::vector<FileSearchMatch> matches) {
        auto& result = call->result;
        for (auto& each : matches) {
          if (std::ssize(result.matches) >= call->limit || result.overHeld) break;
          // Let go of once its entry is made, not with the whole batch.
          FileSearchMatch match = std::move(each);
          // Each match is counted as it is made, before it is kept: a deep path holds more than
          // any fixed share per entry.
          ScriptEntry entry(match.item, false);
          const std::size_t bytes =
              AgentFileAccess::matchBytes(entry, match.hits.empty() ? nullptr : &match.hits, match.hitsTruncated);
          if (call->maxHeld > 0 && call->held + bytes > call->maxHeld) {
            result.overHeld = true;
            break;
          }
          call->held += bytes;
          result.matches.push_back(std::move(entry));
          const std::string path = match.item.url().string();
          if (!match.hits.empty()) result.hits[path] = std::move(match.hits);
          if (match.hitsTruncated) result.moreHits.insert(path);
        }
        const bool full = std::ssize(result.matches) >= call->limit;
        // The search may have stopped by itself at the bound it was given.
        if (full || result.overHeld) {
          result.truncated = full;
          if (!call->search->isCancelled()) call->search->cancel();
        }
      },
      [call](FileSearchProgress progress) { call->lastProgress = std::move(progress); },
      [call, completion](std::expected<FileSearchProgress, FileSearchError> end) {
        if (call->finished) return;
        call->finished = true;
        // The search holds this call through its callbacks; let go of it.
        auto search = std::move(call->search);
        auto& result = call->result;
        if (end) {
          result.scannedItems = end->scannedItems;
          result.elapsed = end->elapsed;
          result.engine = end->engine;
          result.note = end->note;
        } else if (end.error().kind == FileSearchError::Kind::cancelled) {
          if (call->lastProgress.overHeld) result.overHeld = true;
          result.scannedItems = call->lastProgress.scannedItems;
          result.engine = call->lastProgress.engine;
          result.note = call->lastProgress.note;
          result.elapsed = Clock::shared()->uptime() - call->start;
        } else {
          return completion(std::unexpected(end.error()));
        }
        completion(std::move(result));
      });
  const double timeout = std::isnan(request.timeout) ? 1.0 : std::max(request.timeout, 1.0);
  std::weak_ptr<SearchCall> weak = call;
  DispatchQueue::main().asyncAfter(timeout, [weak] {
    auto call = weak.lock();
    if (!call || call->finished || !call->search || call->search->isCancelled()) return;
    call->result.timedOut = true;
    call->search->cancel();
  });
}

}  // namespace sorvex
