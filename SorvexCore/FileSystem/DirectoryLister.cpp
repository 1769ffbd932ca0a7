#include "SorvexCore/FileSystem/DirectoryLister.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/MachineInfo.h"
#include "SorvexCore/Platform/Memory.h"
#include "SorvexCore/Platform/RecordArena.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Platform/UserNames.h"
#include "SorvexCore/Platform/WaitWord.h"

namespace sorvex {

namespace {

constexpr std::int64_t kMinimumBufferSize = 65536;
// Far more than one bulk read ever fills; a larger ask is never allocated.
constexpr std::int64_t kMaximumBufferSize = 16 * 1024 * 1024;
constexpr std::size_t kFallbackChunk = 2048;
// The most lister threads that help one listing read its statuses, beside its own thread.
constexpr unsigned kMostStatusHelpers = 3;
static_assert(kMostStatusHelpers < SystemDirectoryReader::laneCount, "each helper reads on a lane of its own");
// About what one listed record takes from the heap beside its folder's path: its fields and texts.
constexpr std::size_t kRecordBytes = 256;

bool isDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// Threads reading statuses for listings right now, helpers counted from when they are asked for.
// Helpers take only cores that no listing uses: beside other listings they would only crowd the
// cores, and hold pool threads that other work waits for.
std::atomic<int> statusWorkers{0};

class StatusWorker {
 public:
  StatusWorker() { ++statusWorkers; }
  StatusWorker(const StatusWorker&) = delete;
  StatusWorker& operator=(const StatusWorker&) = delete;
  ~StatusWorker() { --statusWorkers; }
};

// Counts up to `wanted` helpers among the status workers, as many as there are idle cores for.
unsigned reserveStatusHelpers(unsigned wanted) {
  const int cores = static_cast<int>(machineInfo::usableProcessorCount());
  int current = statusWorkers.load(std::memory_order_relaxed);
  for (;;) {
    const int granted = std::clamp(cores - current, 0, static_cast<int>(wanted));
    if (granted == 0 || statusWorkers.compare_exchange_weak(current, current + granted)) return granted;
  }
}

}  // namespace

// What the status of one entry says, the same for both ways of reading a folder.
struct EntryFacts {
  bool isDirectory = false;
  bool isSymlink = false;
  bool isExecutable = false;
  bool isSystem = false;
  std::optional<std::int64_t> size;
  std::optional<Date> modified;
  std::optional<Date> created;
  std::optional<std::uint16_t> permissions;
  const std::string* owner = nullptr;
};

// The kinds a listing has decided, by extension and the flags a kind depends on: a folder's files
// share a handful of extensions, and deciding one lower-cases it and looks it up in several sets.
class KindMemo {
 public:
  FileKind kind(std::string_view ext, bool isDirectory, bool isPackage, bool isSymlink, bool isExecutable) {
    const auto flags = static_cast<std::uint8_t>(isDirectory | isPackage << 1 | isSymlink << 2 | isExecutable << 3);
    if (ext.size() > kLongest) return FileKindClassifier::classify(ext, isDirectory, isPackage, isSymlink, isExecutable);
    // The extension's bytes as two words, zero behind them, with the flags and length beside:
    // looking one up compares integers, not texts.
    Words words{};
    if (!ext.empty()) std::memcpy(words.data(), ext.data(), ext.size());  // an empty one may have no bytes at all
    const auto tag = static_cast<std::uint16_t>(flags | ext.size() << 8);
    for (std::size_t i = 0; i < std::min(used_, kEntries); ++i) {
      const auto& entry = entries_[i];
      if (entry.tag == tag && entry.words == words) return entry.kind;
    }
    const FileKind kind = FileKindClassifier::classify(ext, isDirectory, isPackage, isSymlink, isExecutable);
    auto& entry = entries_[used_++ % kEntries];
    entry.tag = tag;
    entry.kind = kind;
    entry.words = words;
    return kind;
  }

 private:
  static constexpr std::size_t kLongest = 16;
  static constexpr std::size_t kEntries = 16;
  using Words = std::array<std::uint64_t, 2>;
  struct Entry {
    Words words{};
    std::uint16_t tag = 0;
    FileKind kind = FileKind::other;
  };
  std::array<Entry, kEntries> entries_{};
  std::size_t used_ = 0;
};

// The location keeps the raw bytes of the name; only the display texts are sanitized.
FileItem listedItem(std::string_view folder, std::string_view rawName, const EntryFacts& facts, KindMemo* kinds,
                    RecordArena* arena) {
  std::string sanitized;
  std::string_view name = rawName;
  if (!unicode::isValidUTF8(rawName)) name = sanitized = unicode::sanitizedUTF8(rawName);
  std::string_view ext = FileKindClassifier::extensionOf(name);
  std::string_view base = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
  const bool isPackage = facts.isDirectory && !ext.empty() && FileKindClassifier::isPackageExtension(ext);
  const bool isExecutable = !facts.isDirectory && facts.isExecutable;
  const FileKind kind = kinds ? kinds->kind(ext, facts.isDirectory, isPackage, facts.isSymlink, isExecutable)
                              : FileKindClassifier::classify(ext, facts.isDirectory, isPackage, facts.isSymlink, isExecutable);
  if (facts.isDirectory && !isPackage) {
    base = name;
    ext = {};
  }

  // A lister thread keys name after name: one buffer serves them all instead of a string each.
  thread_local std::string keyStorage;
  const std::string_view sortKey = Sorter::naturalKey(name, keyStorage);
  std::string sanitizedOwner;
  std::optional<std::string_view> owner;
  if (facts.owner) {
    owner = unicode::isValidUTF8(*facts.owner) ? std::string_view(*facts.owner)
                                               : std::string_view(sanitizedOwner = unicode::sanitizedUTF8(*facts.owner));
  }
  // Valid UTF-8 now, and so are the parts (split at an ASCII dot): not checked again.
  auto record = FileItem::allocate(folder, rawName, folder.empty() || folder.back() != '/',
                                   {.baseName = base, .ext = ext, .sortKey = sortKey, .owner = owner}, arena);
  FileItem::Record& fields = *record;
  fields.name.assign(name);
  fields.kind = kind;
  fields.isDirectory = facts.isDirectory;
  fields.isPackage = isPackage;
  fields.isSymlink = facts.isSymlink;
  fields.isHidden = name.starts_with('.');
  fields.isSystem = facts.isSystem;
  fields.isExecutable = isExecutable;
  FileItem::setNumbers(fields, facts.isDirectory ? std::nullopt : facts.size, facts.modified, facts.created,
                       facts.permissions);
  return FileItem(std::move(record));
}

namespace {

// The listing for file systems that refuse bulk reads: readdir, then a status per entry. Its records
// carry no permissions and no owners.
std::expected<void, DirectoryListerError> listByContents(const std::filesystem::path& directory,
                                                         DirectoryReader& reader, const ListingToken* token,
                                                         const DirectoryLister::Emit& emit,
                                                         std::vector<FileItem> batch) {
  auto contents = reader.contents();
  if (!contents) return std::unexpected(DirectoryListerError{DirectoryListerError::Kind::fallbackFailed, directory, contents.error()});
  if (contents->empty()) {
    emit(std::move(batch));
    return {};
  }
  for (std::size_t index = 0; index < contents->size(); ++index) {
    if (token && token->isCancelled()) return std::unexpected(DirectoryListerError::cancelled());
    const auto& entry = (*contents)[index];
    EntryFacts facts;
    if (entry.status) {
      facts.isSymlink = entry.status->isSymlink();
      facts.isDirectory = entry.isDirectoryFollowingLinks;
      facts.isExecutable = (entry.status->mode & 0111) != 0;
      facts.isSystem = entry.status->isImmutable;
      facts.size = entry.status->size;
      facts.modified = entry.status->modified;
      facts.created = entry.status->created;
    }
    batch.push_back(listedItem(directory.native(), entry.name, facts, nullptr, nullptr));
    if (batch.size() == kFallbackChunk || index + 1 == contents->size()) {
      emit(std::move(batch));
      batch = {};
    }
  }
  return {};
}

}  // namespace

// Beside the lister, so that a single record and a listed one are built by the same rules.
std::optional<FileItem> FileItem::load(const std::filesystem::path& path) {
  const std::filesystem::path standardized = standardizedPath(path);
  auto status = fileStatus(standardized);
  if (!status) return std::nullopt;
  EntryFacts facts;
  facts.isSymlink = status->isSymlink();
  facts.isDirectory = status->isDirectory() || (facts.isSymlink && isDirectoryFollowingLinks(AT_FDCWD, standardized.c_str()));
  facts.isExecutable = (status->mode & 0111) != 0;
  facts.isSystem = status->isImmutable;
  facts.size = status->size;
  facts.modified = status->modified;
  facts.created = status->created;
  return listedItem(standardized.parent_path().native(), standardized.filename().native(), facts, nullptr, nullptr);
}

namespace {

EntryFacts listedFacts(const std::optional<FileStatus>& status, bool leadsToFolder, const std::string* owner) {
  EntryFacts facts;
  if (status) {
    facts.isSymlink = S_ISLNK(status->mode);
    facts.isDirectory = leadsToFolder;
    facts.isExecutable = (status->mode & 0111) != 0;
    facts.isSystem = status->isImmutable;
    facts.size = status->size;
    facts.modified = status->modified;
    facts.created = status->created;
    facts.permissions = static_cast<std::uint16_t>(status->mode & 07777);
    facts.owner = owner;
  }
  return facts;
}

// One entry of a bulk read and what its status says.
struct DescribedEntry {
  std::string_view name;
  bool skipped = false;  // ".", ".." or no name: no record
  int error = 0;         // 0 when `status` holds the entry's status
  bool leadsToFolder = false;
  FileStatus status;
};

// The statuses of one bulk read's entries, read slice by slice by the listing's thread and by
// helpers on a queue of their own: status calls are most of a listing's time, and spread so, the
// records of a read are built while the rest of its statuses are still being read. A slice's
// statuses are all read before its records are built: every system call leaves the caches cold,
// and building a record between two calls paid for that each time.
//
// Slices are claimed in order and described into a ring of `window` slots, reused once the
// listing's thread has built the slice's records: a few slices' worth of fresh memory serves a read
// of any size. A helper that starts after the last slice was claimed touches nothing but this
// object, which it shares.
class StatusRound {
 public:
  static constexpr std::size_t sliceLength = 64;
  static constexpr std::size_t window = 32;
  static constexpr std::size_t slotCount = sliceLength * window;

  StatusRound(DirectoryReader& reader, std::span<const RawDirectoryEntry> entries, std::span<DescribedEntry> slots)
      : reader_(reader),
        entries_(entries),
        slots_(slots),
        sliceCount_((entries.size() + sliceLength - 1) / sliceLength),
        done_(std::make_unique<WaitWord[]>(window)) {}

  std::size_t sliceCount() const { return sliceCount_; }

  // A helper's work: describes slices until every one has been claimed, waiting while the ring is
  // full. `lane` (1 and up) is the helper's own among the round's.
  void help(unsigned lane) {
    while (describeNext(true, lane)) {
    }
  }

  // The entries of `slice` once described, by whoever claimed it; the caller describes the next
  // slices meanwhile. Valid until `built(slice)`.
  std::span<const DescribedEntry> awaitSlice(std::size_t slice) {
    auto& done = done_[slice % window];
    for (std::uint32_t seen; (seen = done.load()) != slice + 1;) {
      if (!describeNext(false, 0)) done.waitWhile(seen);
    }
    const std::size_t start = slice * sliceLength;
    return std::span<const DescribedEntry>(slots_).subspan((slice % window) * sliceLength,
                                                            std::min(sliceLength, entries_.size() - start));
  }

  // The records of `slice` are built: its slot may take another slice. Helpers asleep on a full
  // ring wake once half of it is free, so that one wake serves several slices: the records are
  // built more slowly than statuses are read, and a wake per slice cost more than its statuses.
  void built(std::size_t slice) {
    const auto value = static_cast<std::uint32_t>(slice + 1);
    if (value >= roomAt_.load(std::memory_order_seq_cst)) {
      built_.store(value);
    } else {
      built_.storeQuietly(value);
    }
  }

  // Leaves no helper at work on the read's entries, whichever way the listing leaves the read.
  class Closer {
   public:
    explicit Closer(StatusRound& round) : round_(round) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      const std::size_t claimed = std::min(round_.next_.exchange(round_.sliceCount_), round_.sliceCount_);
      const std::size_t built = round_.built_.load();
      round_.built_.store(static_cast<std::uint32_t>(round_.sliceCount_ + window));
      for (std::size_t slice = built; slice < claimed; ++slice) {
        auto& done = round_.done_[slice % window];
        for (std::uint32_t seen; (seen = done.load()) != slice + 1;) done.waitWhile(seen);
      }
    }

   private:
    StatusRound& round_;
  };

 private:
  // Claims the next slice and describes it; false when every slice has been claimed, or, unless
  // `mayWait`, when the ring is full.
  bool describeNext(bool mayWait, unsigned lane) {
    std::size_t slice = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (slice >= sliceCount_) return false;
      const std::uint32_t built = built_.load();
      if (slice >= built + window) {
        if (!mayWait) return false;
        roomAt_.store(static_cast<std::uint32_t>(built + window / 2), std::memory_order_seq_cst);
        built_.waitWhile(built);
        slice = next_.load(std::memory_order_relaxed);
        continue;
      }
      if (next_.compare_exchange_weak(slice, slice + 1, std::memory_order_relaxed)) break;
    }
    const std::size_t start = slice * sliceLength;
    const std::size_t end = std::min(start + sliceLength, entries_.size());
    DescribedEntry* slot = &slots_[(slice % window) * sliceLength];
    for (std::size_t index = start; index < end; ++index) describe(entries_[index], *slot++, lane);
    done_[slice % window].store(static_cast<std::uint32_t>(slice + 1));
    return true;
  }

  void describe(const RawDirectoryEntry& entry, DescribedEntry& slot, unsigned lane) {
    slot.name = entry.view();
    slot.skipped = slot.name.empty() || isDotOrDotDot(slot.name);
    if (slot.skipped) return;
    auto status = reader_.laneStatus(entry.name, lane);
    slot.error = status ? 0 : status.error();
    if (!status) return;
    slot.status = *status;
    slot.leadsToFolder = S_ISDIR(status->mode) || (S_ISLNK(status->mode) && reader_.isDirectoryFollowingLinks(entry.name));
  }

  DirectoryReader& reader_;
  std::span<const RawDirectoryEntry> entries_;
  std::span<DescribedEntry> slots_;
  std::size_t sliceCount_;
  // Per slot, one more than the slice last described into it. A bulk read holds far fewer than
  // 2^32 slices.
  std::unique_ptr<WaitWord[]> done_;
  std::atomic<std::size_t> next_{0};
  WaitWord built_{0};
  // The count of built slices at which helpers asleep on a full ring want waking.
  std::atomic<std::uint32_t> roomAt_{0};
};

// What a listing reads into over and over: the bulk-read buffer, the ring of status slots and
// the entries of a read, in one block that a huge page may back and that the next listing reuses.
// Fresh, they were a few hundred pages, each first touched through a fault. A buffer too large to
// share a block with the rest takes the entries to the heap, and then the slots.
class ListingScratch {
 public:
  explicit ListingScratch(std::size_t bufferSize)
      : bufferSize_(bufferSize), entryCapacity_(bufferSize / kSmallestEntry) {
    static_assert(alignof(DescribedEntry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    slotsAt_ = alignedUp(bufferSize, alignof(DescribedEntry));
    const std::size_t bytes = slotsAt_ + StatusRound::slotCount * sizeof(DescribedEntry);
    const std::size_t entriesAt = alignedUp(bytes, alignof(RawDirectoryEntry));
    if (bytes <= RecordArena::blockSize) block_ = static_cast<std::byte*>(RecordArena::takeBlock());
    if (!block_) {
      heap_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
      bytes_ = heap_.get();
    } else {
      bytes_ = block_;
      if (entriesAt + entryCapacity_ * sizeof(RawDirectoryEntry) <= RecordArena::blockSize) {
        // A reader that gives more entries than a read holds has the rest from the heap.
        entryMemory_.emplace(block_ + entriesAt, entryCapacity_ * sizeof(RawDirectoryEntry));
      }
    }
  }
  ListingScratch(const ListingScratch&) = delete;
  ListingScratch& operator=(const ListingScratch&) = delete;
  ~ListingScratch() { RecordArena::giveBlock(block_); }

  std::span<std::byte> buffer() const { return {bytes_, bufferSize_}; }

  // Room for every entry one read of the buffer can give, in the block where it fits.
  RawDirectoryEntries entries() {
    RawDirectoryEntries entries(entryMemory_ ? &*entryMemory_ : std::pmr::get_default_resource());
    entries.reserve(entryCapacity_);
    return entries;
  }

  // The slots for a read of `entries` entries: a small folder's stay as few as its entries.
  std::span<DescribedEntry> slots(std::size_t entries) {
    static_assert(std::is_trivially_destructible_v<DescribedEntry>);
    auto* slots = reinterpret_cast<DescribedEntry*>(bytes_ + slotsAt_);
    const std::size_t wanted = std::min(entries, StatusRound::slotCount);
    if (made_ < wanted) {
      std::uninitialized_default_construct(slots + made_, slots + wanted);
      made_ = wanted;
    }
    return {slots, made_};
  }

 private:
  // A bulk read's smallest record: 8 bytes each of inode and offset, 2 of length, 1 of type, a
  // name of one byte and its NUL, padded to 8.
  static constexpr std::size_t kSmallestEntry = 24;
  static constexpr std::size_t alignedUp(std::size_t at, std::size_t alignment) {
    return (at + alignment - 1) / alignment * alignment;
  }

  std::size_t bufferSize_;
  std::size_t entryCapacity_;
  std::size_t slotsAt_ = 0;
  std::byte* block_ = nullptr;
  std::unique_ptr<std::byte[]> heap_;
  std::byte* bytes_ = nullptr;
  std::size_t made_ = 0;
  std::optional<std::pmr::monotonic_buffer_resource> entryMemory_;
};

}  // namespace

FileItem DirectoryLister::item(const std::filesystem::path& directory, std::string_view rawName,
                               const std::optional<FileStatus>& status, bool leadsToFolder,
                               std::optional<std::string> owner) {
  return listedItem(directory.native(), rawName, listedFacts(status, leadsToFolder, owner ? &*owner : nullptr), nullptr,
                    nullptr);
}

std::string DirectoryListerError::description() const {
  switch (kind) {
    case Kind::cannotOpen: return "Cannot open " + url.native() + ": " + systemErrorText(code);
    case Kind::readFailed: return "Cannot read " + url.native() + ": " + systemErrorText(code);
    case Kind::cancelled: return "Listing cancelled.";
    case Kind::fallbackFailed: return url.native() + ": " + systemErrorText(code);
  }
  return {};
}

const std::string& OwnerCache::name(std::uint32_t uid) {
  auto found = names_.find(uid);
  if (found != names_.end()) return found->second;
  auto name = userName(uid);
  return names_.emplace(uid, name ? std::move(*name) : std::to_string(uid)).first->second;
}

namespace {

// Helpers only speed a listing up (its own thread reads any slice no helper has taken), so they
// wait behind work someone is waiting on, such as a small read beside big listings.
DispatchQueue& statusHelperQueue() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::makeConcurrent("sorvex.lister.status", QualityOfService::utility));
  return **queue;
}

}  // namespace

DispatchQueue& DirectoryLister::queue() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::makeConcurrent("sorvex.lister", QualityOfService::userInitiated));
  return **queue;
}

std::expected<void, DirectoryListerError> DirectoryLister::enumerate(const std::filesystem::path& url,
                                                                     const Options& options, const ListingToken* token,
                                                                     const Emit& emit) {
  SystemDirectoryReader reader;
  return enumerate(url, options, token, emit, reader);
}

std::expected<void, DirectoryListerError> DirectoryLister::enumerate(const std::filesystem::path& url,
                                                                     const Options& options, const ListingToken* token,
                                                                     const Emit& emit, DirectoryReader& reader) {
  const std::filesystem::path directory = standardizedPath(url);

  std::vector<FileItem> batch;
  if (options.includeParent && directory.native() != "/") batch.push_back(FileItem::parent(directory));

  if (auto opened = reader.open(directory); !opened) {
    return std::unexpected(DirectoryListerError::cannotOpen(directory, opened.error()));
  }

  ListingScratch scratch(static_cast<std::size_t>(std::clamp(options.bufferSize, kMinimumBufferSize, kMaximumBufferSize)));
  OwnerCache owners;
  // A folder's entries mostly share one owner.
  std::optional<std::uint32_t> lastUID;
  const std::string* lastOwner = nullptr;
  KindMemo kinds;
  // The records of a large listing: pieces of a few blocks, not thousands of fresh heap pages.
  RecordArena arena;
  bool carving = false;
  RawDirectoryEntries entries = scratch.entries();
  const StatusWorker self;
  bool emitted = false;

  for (;;) {
    if (token && token->isCancelled()) return std::unexpected(DirectoryListerError::cancelled());

    entries.clear();
    auto read = reader.read(scratch.buffer(), entries);
    if (!read) {
      int code = read.error();
      if ((code == EINVAL || code == EOPNOTSUPP) && !emitted) {
        return listByContents(directory, reader, token, emit, std::move(batch));
      }
      return std::unexpected(DirectoryListerError::readFailed(directory, code));
    }
    if (*read == 0) {
      if (!batch.empty() || !emitted) emit(std::move(batch));
      return {};
    }

    auto round = std::make_shared<StatusRound>(reader, entries, scratch.slots(entries.size()));
    const StatusRound::Closer closer(*round);
    const auto wanted = static_cast<unsigned>(std::min<std::size_t>(kMostStatusHelpers, round->sliceCount() - 1));
    for (unsigned helper = reserveStatusHelpers(wanted); helper > 0; --helper) {
      statusHelperQueue().async([round, helper] {
        round->help(helper);
        --statusWorkers;
      });
    }
    batch.reserve(batch.size() + entries.size());
    const std::size_t recordBytes = entries.size() * (kRecordBytes + directory.native().size());
    // A block is taken only for what fills half of one at least, so a small folder's records
    // hold no more than the heap would give them.
    carving = carving || recordBytes >= RecordArena::blockSize / 2;
    // Beside carved records the heap keeps only long names and the chunk: grown ahead for them, it
    // was trimmed again once the chunk was let go, and every read faulted its pages in afresh.
    if (!carving) prepareHeapFor(recordBytes);
    for (std::size_t slice = 0; slice < round->sliceCount(); ++slice) {
      for (const auto& slot : round->awaitSlice(slice)) {
        if (slot.skipped) continue;
        // An entry that vanished since the read is left out; one that cannot be described (a folder
        // readable but not searchable) is listed with default values, as the fallback does.
        if (slot.error != 0) {
          if (slot.error != ENOENT) {
            batch.push_back(listedItem(directory.native(), slot.name, EntryFacts{}, nullptr, carving ? &arena : nullptr));
          }
          continue;
        }
        if (options.resolveOwner && lastUID != slot.status.uid) {
          lastUID = slot.status.uid;
          lastOwner = &owners.name(slot.status.uid);
        }
        batch.push_back(listedItem(directory.native(), slot.name,
                                   listedFacts(slot.status, slot.leadsToFolder, options.resolveOwner ? lastOwner : nullptr),
                                   &kinds, carving ? &arena : nullptr));
      }
      round->built(slice);
    }
    if (!batch.empty()) {
      emit(std::move(batch));
      emitted = true;
      batch = {};
    }
  }
}

std::expected<std::vector<FileItem>, DirectoryListerError> DirectoryLister::listAll(const std::filesystem::path& url,
                                                                                    const Options& options) {
  std::vector<FileItem> all;
  auto result = enumerate(url, options, nullptr, [&](std::vector<FileItem> chunk) {
    if (all.empty()) {
      all = std::move(chunk);
    } else {
      all.insert(all.end(), std::make_move_iterator(chunk.begin()), std::make_move_iterator(chunk.end()));
    }
  });
  if (!result) return std::unexpected(result.error());
  return all;
}

namespace {

// The chunks of one listing handed to the caller's queue and not taken yet. The reader waits while
// `limit` are outstanding: a consumer that is busy holds the listing back, so a listing it will
// cancel part way reads little more than it uses, and the records wait in the folder, not in memory.
class DeliveryBacklog {
 public:
  static constexpr int limit = 2;

  void waitForRoom(const ListingToken& token) {
    std::unique_lock lock(mutex_);
    // Cancelling wakes nobody: the wait looks at the token now and then.
    while (outstanding_ >= limit && !token.isCancelled()) room_.wait_for(lock, std::chrono::milliseconds(20));
    ++outstanding_;
  }

  void taken() {
    {
      std::lock_guard lock(mutex_);
      --outstanding_;
    }
    room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  int outstanding_ = 0;
};

}  // namespace

std::shared_ptr<ListingToken> DirectoryLister::list(const std::filesystem::path& url, Options options,
                                                    DispatchQueue& queue,
                                                    std::function<void(std::vector<FileItem> chunk)> onChunk,
                                                    Completion completion, ReaderFactory makeReader) {
  auto token = std::make_shared<ListingToken>();
  auto delivery = queue.shared_from_this();
  auto chunkHandler = std::make_shared<std::function<void(std::vector<FileItem>)>>(std::move(onChunk));
  auto completionHandler = std::make_shared<Completion>(std::move(completion));
  auto backlog = std::make_shared<DeliveryBacklog>();

  DirectoryLister::queue().async(lasting([url, options, token, delivery, chunkHandler, completionHandler, backlog,
                                          makeReader = std::move(makeReader)] {
    std::int64_t count = 0;
    auto emit = [&](std::vector<FileItem> chunk) {
      count += static_cast<std::int64_t>(chunk.size());
      backlog->waitForRoom(*token);
      delivery->async([token, chunkHandler, backlog, chunk = std::move(chunk)]() mutable {
        backlog->taken();
        if (!token->isCancelled() && *chunkHandler) return (*chunkHandler)(std::move(chunk));
        // A chunk nobody takes is released where it was made, not on the caller's (often the main) queue.
        DirectoryLister::queue().async([chunk = std::move(chunk)] {});
      });
    };
    std::unique_ptr<DirectoryReader> reader = makeReader ? makeReader() : std::make_unique<SystemDirectoryReader>();
    auto result = enumerate(url, options, token.get(), emit, *reader);
    reader.reset();
    std::expected<std::int64_t, DirectoryListerError> outcome =
        result ? std::expected<std::int64_t, DirectoryListerError>(count) : std::unexpected(result.error());
    delivery->async([token, completionHandler, outcome = std::move(outcome)] {
      if (!token->isCancelled() && *completionHandler) (*completionHandler)(outcome);
    });
  }));
  return token;
}

// --- ListingStream

struct ListingStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<FileItem>> chunks;
  bool finished = false;
  std::optional<DirectoryListerError> error;
  ListingToken token;
};

ListingStream::ListingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

ListingStream& ListingStream::operator=(ListingStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->token.cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

ListingStream::~ListingStream() {
  if (state_) state_->token.cancel();
}

std::optional<std::expected<std::vector<FileItem>, DirectoryListerError>> ListingStream::next() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->chunks.empty() || state_->finished; });
  if (!state_->chunks.empty()) {
    auto chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return chunk;
  }
  if (state_->error) {
    auto error = *std::exchange(state_->error, std::nullopt);
    return std::unexpected(std::move(error));
  }
  return std::nullopt;
}

ListingStream DirectoryLister::stream(const std::filesystem::path& url, const Options& options) {
  auto state = std::make_shared<ListingStream::State>();
  DirectoryLister::queue().async(lasting([url, options, state] {
    auto result = enumerate(url, options, &state->token, [&](std::vector<FileItem> chunk) {
      std::lock_guard lock(state->mutex);
      state->chunks.push_back(std::move(chunk));
      state->changed.notify_all();
    });
    std::lock_guard lock(state->mutex);
    state->finished = true;
    if (!result) state->error = result.error();
    state->changed.notify_all();
  }));
  return ListingStream(std::move(state));
}

}  // namespace sorvex
