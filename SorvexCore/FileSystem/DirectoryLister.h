#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

class DispatchQueue;
class DirectoryReader;

struct DirectoryListerError {
  enum class Kind {
    cannotOpen,      // "Cannot open <path>: <system text>"
    readFailed,      // "Cannot read <path>: <system text>"
    cancelled,       // "Listing cancelled."
    fallbackFailed,  // the whole-folder listing failed: "<path>: <system text>"
  };
  Kind kind = Kind::cancelled;
  std::filesystem::path url;  // the standardized folder; empty for `cancelled`
  int code = 0;               // errno; 0 for `cancelled`

  static DirectoryListerError cannotOpen(std::filesystem::path url, int code) { return {Kind::cannotOpen, std::move(url), code}; }
  static DirectoryListerError readFailed(std::filesystem::path url, int code) { return {Kind::readFailed, std::move(url), code}; }
  static DirectoryListerError cancelled() { return {}; }

  std::string description() const;
  friend bool operator==(const DirectoryListerError&, const DirectoryListerError&) = default;
};

// The user names of one listing: each user id is looked up once; an id without a user entry is
// named by its decimal digits.
class OwnerCache {
 public:
  const std::string& name(std::uint32_t uid);

 private:
  std::unordered_map<std::uint32_t, std::string> names_;
};

// The chunks of one listing as a sequence. `next()` waits for the next chunk: none once the listing
// has ended, an error when it failed (the error ends the sequence). Destroying the stream cancels
// the listing.
class ListingStream {
 public:
  struct State;
  explicit ListingStream(std::shared_ptr<State> state);
  ListingStream(ListingStream&&) noexcept = default;
  ListingStream& operator=(ListingStream&&) noexcept;
  ~ListingStream();

  std::optional<std::expected<std::vector<FileItem>, DirectoryListerError>> next();

 private:
  std::shared_ptr<State> state_;
};

struct DirectoryListerOptions {
  bool includeParent = true;
  bool resolveOwner = true;
  std::int64_t bufferSize = 524288;  // bytes of the bulk-read buffer; below 65536 counts as 65536
};

// Reads one folder into FileItem records, in chunks: each bulk read of the folder becomes one
// chunk, so the first entries arrive before a large folder has been read. Records come in the
// folder's order, unsorted, hidden items included; a ".." record comes first when asked for,
// except at "/".
struct DirectoryLister {
  using Options = DirectoryListerOptions;

  using Emit = std::function<void(std::vector<FileItem> chunk)>;
  using Completion = std::function<void(std::expected<std::int64_t, DirectoryListerError> result)>;
  // Makes the reader of one listing; tests pass one that fails on purpose.
  using ReaderFactory = std::function<std::unique_ptr<DirectoryReader>()>;

  // Reads on the concurrent queue "sorvex.lister" and delivers each chunk, then the completion
  // (the number of records delivered, ".." included), on `queue`. Returns the token at once. A
  // delivery that runs after the token was cancelled calls nothing, so a cancelled listing never
  // completes. Reading waits while two chunks wait on `queue`: a busy queue slows the listing
  // instead of piling up its records.
  static std::shared_ptr<ListingToken> list(const std::filesystem::path& url, Options options, DispatchQueue& queue,
                                            std::function<void(std::vector<FileItem> chunk)> onChunk,
                                            Completion completion, ReaderFactory makeReader = {});

  // Reads on the calling thread, with lister threads helping to read the statuses of a large bulk
  // read's entries; `emit` runs on the calling thread for every chunk. A given token is looked at
  // before each bulk read (before each entry on the fallback path).
  static std::expected<void, DirectoryListerError> enumerate(const std::filesystem::path& url, const Options& options,
                                                             const ListingToken* token, const Emit& emit);
  static std::expected<void, DirectoryListerError> enumerate(const std::filesystem::path& url, const Options& options,
                                                             const ListingToken* token, const Emit& emit,
                                                             DirectoryReader& reader);

  // The record of one entry of `directory` by the listing's rules, from its status without
  // following a link (none when it could not be read: a record of default values) and whether it
  // leads to a folder.
  static FileItem item(const std::filesystem::path& directory, std::string_view rawName,
                       const std::optional<FileStatus>& status, bool leadsToFolder,
                       std::optional<std::string> owner = std::nullopt);

  // The whole folder as one array.
  static std::expected<std::vector<FileItem>, DirectoryListerError> listAll(const std::filesystem::path& url,
                                                                            const Options& options = {});

  static ListingStream stream(const std::filesystem::path& url, const Options& options = {});

  // Reads the Finder tags of the records (".." and non-file records skipped) and returns copies of
  // those whose tags differ from the ones they carry, in input order; empty once the token is
  // found cancelled (looked at every 256 records).
  static std::vector<FileItem> readTags(const std::vector<FileItem>& items, const ListingToken* token);

  // The lister's queue: concurrent, user-initiated, created on first use.
  static DispatchQueue& queue();
};

}  // namespace sorvex
