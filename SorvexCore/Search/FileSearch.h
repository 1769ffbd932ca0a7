#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "SorvexCore/Search/FileSearchQuery.h"
#include "SorvexCore/Search/SearchPlanner.h"

namespace sorvex {

class DirectoryReader;
class DispatchQueue;
class OpenFolder;
class SpotlightSearch;

// Runs one query from start to finish on its own serial queue "sorvex.search": walks folders (or
// screens the paths of a metadata query), scans contents, and hands back batches of matches and
// progress, then exactly one completion, all on the caller's queue. Cancellable from any thread.
// A running search keeps itself alive until its completion has been queued.
class FileSearch : public std::enable_shared_from_this<FileSearch> {
 public:
  using OnMatches = std::function<void(std::vector<FileSearchMatch> matches)>;
  using OnBatch = std::function<void(std::vector<FileItem> items)>;
  using OnProgress = std::function<void(FileSearchProgress progress)>;
  using Completion = std::function<void(std::expected<FileSearchProgress, FileSearchError> result)>;
  using IndexState = std::function<SpotlightIndexState(const std::filesystem::path& volume)>;
  // Makes the reader of each folder the walk has opened; tests make chosen folders fail.
  using ReaderFactory = std::function<std::unique_ptr<DirectoryReader>(const OpenFolder& folder)>;
  // A file opened for its contents, and whether what was read of it may be kept: asked once it has
  // been read (none: it may).
  struct OpenedContent {
    RegularFile file;
    std::function<bool()> keeps;
  };
  // Opens a file of a walked folder whose contents are scanned; the folder's openFile by default.
  using ContentOpener = std::function<std::expected<OpenedContent, int>(const OpenFolder& folder,
                                                                        const char* name, bool followLink)>;

  // Touches no file.
  static std::shared_ptr<FileSearch> make(FileSearchQuery query, ReaderFactory makeReader = {},
                                          ContentOpener openContent = {});

  // The most the matches made may be: once `maxMatches` are made, or one more would take their
  // bytes (FileSearchMatch::heldBytes) past `maxBytes`, no more are made and the search ends as
  // cancelled, its last progress `overHeld` in the second case. 0: no bound. Set before start.
  struct Bound {
    std::int64_t maxMatches = 0;
    std::size_t maxBytes = 0;
  };
  void setBound(Bound bound);

  // Start once; a second start is a precondition failure.
  void start(DispatchQueue& callbackQueue, OnMatches onMatches, OnProgress onProgress, Completion completion);
  void start(DispatchQueue& callbackQueue, OnBatch onBatch, OnProgress onProgress, Completion completion);
  void cancel();
  bool isCancelled() const { return token_.isCancelled(); }

  const FileSearchQuery& query() const { return query_; }
  std::optional<SearchPlan> plan() const;
  std::vector<std::filesystem::path> unreadableDirectories() const;

  // How the planner learns whether a volume's index serves; SpotlightIndex::state by default.
  static IndexState indexState();
  static void setIndexState(IndexState state);

  // Never entered: system areas that are not user data, or not files at all.
  static const std::vector<std::string>& systemSkip();

  struct Run;

 private:
  FileSearch(FileSearchQuery query, ReaderFactory makeReader, ContentOpener openContent);

  const FileSearchQuery query_;
  const ReaderFactory makeReader_;
  const ContentOpener openContent_;
  ListingToken token_;
  std::shared_ptr<DispatchQueue> queue_;

  mutable std::mutex lock_;
  bool started_ = false;
  std::vector<std::filesystem::path> skippedDirectories_;
  std::shared_ptr<SpotlightSearch> spotlight_;
  std::optional<SearchPlan> plan_;
  Bound bound_;
};

}  // namespace sorvex
