#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Search/HitRanges.h"
#include "SorvexCore/Search/SearchScope.h"

namespace sorvex {

// Every criterion of one search. No defaults: a caller states every field.
struct FileSearchQuery {
  std::filesystem::path root;
  std::string nameMask;
  std::optional<std::string> contentText;
  bool contentIsRegex;
  bool caseSensitive;
  bool wholeWord;
  std::optional<std::int64_t> minSize;
  std::optional<std::int64_t> maxSize;
  std::optional<Date> modifiedAfter;
  std::optional<Date> modifiedBefore;
  bool includeSubdirectories;
  bool followSymlinks;
  std::string excludeMasks;
  bool includeHidden;
  bool searchPackages;
  bool searchBinaries;
  bool includeDirectories;
  SearchScope scope;
  std::optional<std::filesystem::path> otherRoot;
  bool useSpotlight;
  std::optional<std::int64_t> maxBytesPerFile;
  std::int64_t maxHitsPerFile;
  bool skipLibraryCaches;
  bool skipNodeModules;
  bool skipGitFolders;

  // A content text that is present and not empty; blanks count as content.
  bool hasContent() const { return contentText && !contentText->empty(); }
  // The mask ("*" when empty), then ` containing "<text>"` when there is content.
  std::string summary() const;

  friend bool operator==(const FileSearchQuery&, const FileSearchQuery&) = default;
  std::size_t hashValue() const;
};

// One matching line of a file. `ranges` are half-open UTF-16 offsets into `text`.
struct ContentHit {
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::int64_t byteOffset = 0;
  std::string text;
  HitRanges ranges;
  bool textStartsMidLine = false;

  friend bool operator==(const ContentHit&, const ContentHit&) = default;
  std::size_t hashValue() const;
};

struct FileSearchMatch {
  FileItem item;
  std::vector<ContentHit> hits;
  bool hitsTruncated = false;
  // A content match only because the index says so: the file could not be checked.
  bool spotlightOnly = false;

  friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
  std::size_t hashValue() const;
  // What it holds: itself, its record's heap, and its hits' texts and ranges.
  std::size_t heldBytes() const;
};

struct FileSearchProgress {
  std::int64_t scannedItems = 0;
  std::int64_t scannedDirectories = 0;
  std::int64_t matches = 0;
  std::int64_t hits = 0;
  std::int64_t filesSearched = 0;
  std::int64_t bytesSearched = 0;
  std::int64_t binarySkipped = 0;
  std::string currentDirectory;
  double elapsed = 0;
  std::string engine;
  std::optional<std::string> note;
  // The search stopped because its matches would have passed the bytes it was bounded to.
  bool overHeld = false;
};

struct FileSearchError {
  enum class Kind { invalidRegex, rootNotFound, spotlight, cancelled };
  Kind kind = Kind::cancelled;
  std::string detail;          // the pattern, or the Spotlight detail
  std::filesystem::path root;  // rootNotFound

  static FileSearchError invalidRegex(std::string pattern) { return {Kind::invalidRegex, std::move(pattern), {}}; }
  static FileSearchError rootNotFound(std::filesystem::path root) { return {Kind::rootNotFound, {}, std::move(root)}; }
  static FileSearchError spotlight(std::string detail) { return {Kind::spotlight, std::move(detail), {}}; }
  static FileSearchError cancelled() { return {}; }

  std::string description() const;
  friend bool operator==(const FileSearchError&, const FileSearchError&) = default;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::FileSearchQuery> {
  std::size_t operator()(const sorvex::FileSearchQuery& query) const noexcept { return query.hashValue(); }
};
template <>
struct std::hash<sorvex::ContentHit> {
  std::size_t operator()(const sorvex::ContentHit& hit) const noexcept { return hit.hashValue(); }
};
template <>
struct std::hash<sorvex::FileSearchMatch> {
  std::size_t operator()(const sorvex::FileSearchMatch& match) const noexcept { return match.hashValue(); }
};
