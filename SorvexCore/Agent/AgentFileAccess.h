#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/FileSystem/DirectoryLister.h"
#include "SorvexCore/Scripting/ScriptHostError.h"
#include "SorvexCore/Search/FileSearchQuery.h"

namespace sorvex {

// The core's own file access for agents: bounded windows of files as text, folder listings that
// move no panel, and searches under the agents' limits. Never reads a file whole.
struct AgentFileAccess {
  static constexpr std::int64_t maxReadBytes = 262144;
  static constexpr std::int64_t defaultReadBytes = 65536;
  static constexpr std::int64_t listingCollectLimit = 50000;
  static constexpr std::int64_t defaultHitsPerFile = 5;
  static constexpr std::int64_t maxHitsPerFile = 50;
  static constexpr std::int64_t defaultBytesPerFile = 52428800;

  using ListCompletion = std::function<void(std::expected<AgentDirectoryListing, DirectoryListerError>)>;
  using SearchCompletion = std::function<void(std::expected<AgentSearchResult, FileSearchError>)>;

  // Up to `maxBytes` (1 … maxReadBytes) bytes from `offset`, cut before a character the window
  // would split. Only regular files are opened, so a FIFO or a device can never stall the caller.
  // Blocks the calling thread for the file access. Only what `fence` judged is opened
  // (AgentFence::openFile); a refused path gives the hidden-folder refusal for `path`.
  static std::expected<AgentTextChunk, ScriptHostError> readText(std::string_view path, std::int64_t offset,
                                                                 std::int64_t maxBytes,
                                                                 const AgentFence& fence = AgentFence());

  // Folders first, then natural name order; hidden items neither counted nor listed unless asked.
  // Stops reading after listingCollectLimit entries. Completes once, on the main queue. Each record
  // is counted as it is kept (listedBytes); one that would pass `maxHeldBytes` (0: no bound) ends
  // the listing with `overHeld` and no entries.
  static void list(std::string_view path, std::int64_t maxEntries, bool showHidden, ListCompletion completion,
                   std::size_t maxHeldBytes = 0);
  // The same through a folder already opened (and judged by `fence`) as `path`: its entries are
  // read through the fence's reader (AgentFence::reader).
  static void list(std::shared_ptr<const OpenFolder> folder, std::string_view path, std::int64_t maxEntries,
                   bool showHidden, ListCompletion completion, const AgentFence& fence = AgentFence(),
                   std::size_t maxHeldBytes = 0);
  // What a listing holds for one record it keeps beside its chunk's slot: the record with its
  // texts, and what sorting it holds.
  static std::size_t listedBytes(const FileItem& item);

  // Stopped by its result limit or time-out, the search still succeeds with what it found.
  // Completes once, on the main queue. Every folder the walk opens, a root too, is judged by
  // `fence`; a refused one is neither read nor entered.
  static void search(const AgentSearchRequest& request, SearchCompletion completion);
  static void search(const AgentSearchRequest& request, const AgentFence& fence, SearchCompletion completion);

  // What a search's result holds for one match it collected, as made: its entry, and its path as a
  // key of the hits (with the hits) and of the paths with more hits, where it has them.
  static std::size_t matchBytes(const ScriptEntry& entry, const std::vector<ContentHit>* hits, bool moreHits);

  // Bytes at the end that begin a character the bytes do not finish; none for no bytes.
  static std::optional<std::int64_t> incompleteUTF8Tail(std::string_view bytes);
  // The text of a window and whether it looks binary (a NUL, or more than 5 % control bytes).
  static std::pair<std::string, bool> decode(std::string_view bytes);
};

}  // namespace sorvex
