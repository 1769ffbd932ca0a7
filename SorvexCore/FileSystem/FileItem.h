#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

struct EntryFacts;
class KindMemo;
class RecordArena;

// Whether an item's data is on this computer.
enum class CloudState : std::uint8_t { none, downloaded, onlineOnly, downloading };

std::string_view rawValue(CloudState state);
template <>
std::optional<CloudState> fromRaw<CloudState>(std::string_view raw);
constexpr bool isDataless(CloudState state) {
  return state == CloudState::onlineOnly || state == CloudState::downloading;
}

enum class SortKey : std::uint8_t { name, ext, size, modified, created, kind, tags };

std::string_view rawValue(SortKey key);
template <>
std::optional<SortKey> fromRaw<SortKey>(std::string_view raw);
inline constexpr std::array<SortKey, 7> allSortKeys = {SortKey::name,     SortKey::ext,     SortKey::size,
                                                       SortKey::modified, SortKey::created, SortKey::kind,
                                                       SortKey::tags};

// A panel's sort. JSON: {"key": <raw text>, "ascending": <bool>}, both required.
struct SortDescriptor {
  SortKey key;
  bool ascending;
  bool operator==(const SortDescriptor&) const = default;
};

// JSON forms: enumerations as their raw text. Reading throws a nlohmann::json::exception for a
// wrong type, a missing member or a text that names no case.
void to_json(nlohmann::json& json, FileKind kind);
void from_json(const nlohmann::json& json, FileKind& kind);
void to_json(nlohmann::json& json, CloudState state);
void from_json(const nlohmann::json& json, CloudState& state);
void to_json(nlohmann::json& json, SortKey key);
void from_json(const nlohmann::json& json, SortKey& key);
void to_json(nlohmann::json& json, const SortDescriptor& descriptor);
void from_json(const nlohmann::json& json, SortDescriptor& descriptor);

// The one record of a file-system item: an immutable value, changed only through the with*
// copies, and cheap to copy. The path keeps the name's raw bytes; name, baseName and ext are display texts in which
// ill-formed UTF-8 reads as U+FFFD.
class FileItem {
 public:
  // Every field, in declaration order, for designated initialisers.
  struct Fields {
    std::filesystem::path url;
    std::string name;
    std::string baseName;
    std::string ext;
    FileKind kind = FileKind::other;
    bool isDirectory = false;
    bool isPackage = false;
    bool isSymlink = false;
    bool isHidden = false;
    bool isSystem = false;
    bool isExecutable = false;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    std::optional<Date> created;
    std::optional<std::uint16_t> permissions;  // mode & 07777
    std::optional<std::string> owner;
    std::vector<std::string> tags;
    CloudState cloud = CloudState::none;
    // None: the natural key of `name`. A given key, even empty, is kept as it is.
    std::optional<std::string> sortKey;
  };

  explicit FileItem(Fields fields);

  // The record of the entry `rawName` of `folder`, as a listing builds it: the location is the
  // two texts joined with one "/", and `fields.url` is not read.
  static FileItem child(std::string_view folder, std::string_view rawName, Fields fields);

  // The record of one path, built as a folder listing builds its entries; none when the path
  // cannot be described. Permissions and owner stay none.
  static std::optional<FileItem> load(const std::filesystem::path& path);

  // The ".." record of `folder`: the folder's parent location, kind parent, a directory.
  static FileItem parent(const std::filesystem::path& folder);

  FileItem(const FileItem& other) noexcept : record_(other.record_), urlHash_(other.urlHash_) { retain(record_); }
  FileItem(FileItem&& other) noexcept : record_(std::exchange(other.record_, nullptr)), urlHash_(other.urlHash_) {}
  FileItem& operator=(const FileItem& other) noexcept {
    retain(other.record_);
    release(std::exchange(record_, other.record_));
    urlHash_ = other.urlHash_;
    return *this;
  }
  FileItem& operator=(FileItem&& other) noexcept {
    if (this != &other) {
      release(std::exchange(record_, std::exchange(other.record_, nullptr)));
      urlHash_ = other.urlHash_;
    }
    return *this;
  }
  ~FileItem() { release(record_); }

  // Made from the location's bytes when first asked for: most listed records never need theirs.
  const std::filesystem::path& url() const {
    if (const auto* path = record_->path.load(std::memory_order_acquire)) return *path;
    return madePath();
  }
  // The location's bytes, without making the path.
  std::string_view urlText() const { return record_->urlText(); }
  // A hash of the location's bytes, kept beside the shared fields so that finding records by
  // location in a large listing does not have to reach every record's fields.
  std::size_t urlHash() const { return urlHash_; }
  const std::filesystem::path& id() const { return url(); }
  const std::string& name() const { return record_->name; }
  std::string_view baseName() const { return record_->baseName(); }
  std::string_view ext() const { return record_->ext(); }
  FileKind kind() const { return record_->kind; }
  bool isDirectory() const { return record_->isDirectory; }
  bool isPackage() const { return record_->isPackage; }
  bool isSymlink() const { return record_->isSymlink; }
  bool isHidden() const { return record_->isHidden; }
  bool isSystem() const { return record_->isSystem; }
  bool isExecutable() const { return record_->isExecutable; }
  // The optional numbers are kept without their optionals' padding and handed out as values.
  std::optional<std::int64_t> size() const { return present(record_->has.size, record_->size); }
  std::optional<Date> modified() const { return present(record_->has.modified, Date(Date::duration(record_->modified))); }
  std::optional<Date> created() const { return present(record_->has.created, Date(Date::duration(record_->created))); }
  std::optional<std::uint16_t> permissions() const { return present(record_->has.permissions, record_->permissions); }
  std::optional<std::string_view> owner() const {
    return record_->has.owner ? std::optional<std::string_view>(record_->owner()) : std::nullopt;
  }
  const std::vector<std::string>& tags() const { return record_->tags; }
  CloudState cloud() const { return record_->cloud; }
  // Made with the record, on the thread that builds it (a lister's), never in a sort on the main queue.
  std::string_view sortKey() const { return record_->sortKey(); }

  // The bytes the shared record holds: its one allocation with its texts, the heap of its name
  // and tags, and the path once made. Copies share them; each copy's own slot is sizeof(FileItem).
  std::size_t heldBytes() const;

  bool isParent() const { return record_->kind == FileKind::parent; }
  bool isDataless() const { return sorvex::isDataless(record_->cloud); }

  // Copies with one field replaced; the sort key and everything else stay.
  FileItem withSize(std::optional<std::int64_t> size) const;
  FileItem withTags(std::vector<std::string> tags) const;
  FileItem withCloud(CloudState cloud) const;

  // All nineteen fields; texts by canonical equivalence, the URL by its exact bytes.
  bool operator==(const FileItem& other) const;
  std::size_t hashValue() const;

 private:
  // The lister's builder, beside the lister: it builds the record in place from a name it
  // sanitizes once, without going through Fields.
  friend FileItem listedItem(std::string_view folder, std::string_view rawName, const EntryFacts& facts,
                             KindMemo* kinds, RecordArena* arena);

  // The texts a record keeps behind its fields, in this order.
  struct Texts {
    std::string_view baseName;
    std::string_view ext;
    std::string_view sortKey;
    std::optional<std::string_view> owner;
  };

  // One allocation per record: the fields, then the bytes of the location, the base name, the
  // extension, the sort key and the owner right behind them, so that a listed record costs one
  // allocation whatever its texts' lengths. Shared and never changed once built, except for the
  // path, which is made on first use and published once and then only read, so copies (sorting,
  // panels, snapshots) cost one reference count.
  struct Record {
    mutable std::atomic<std::uint32_t> references{1};
    std::uint32_t urlLength = 0;
    std::uint32_t baseNameLength = 0;
    std::uint32_t extLength = 0;
    std::uint32_t sortKeyLength = 0;
    std::uint32_t ownerLength = 0;
    FileKind kind = FileKind::other;
    CloudState cloud = CloudState::none;
    bool isDirectory = false;
    bool isPackage = false;
    bool isSymlink = false;
    bool isHidden = false;
    bool isSystem = false;
    bool isExecutable = false;
    struct {
      bool size = false;
      bool modified = false;
      bool created = false;
      bool permissions = false;
      bool owner = false;
    } has;
    bool carved = false;  // from a RecordArena, not the heap
    std::uint16_t permissions = 0;
    std::int64_t size = 0;
    DateTicks modified = 0;
    DateTicks created = 0;
    std::string name;
    std::vector<std::string> tags;
    mutable std::atomic<const std::filesystem::path*> path{nullptr};

    ~Record() { delete path.load(std::memory_order_acquire); }
    const char* texts() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view urlText() const { return {texts(), urlLength}; }
    std::string_view baseName() const { return {texts() + urlLength, baseNameLength}; }
    std::string_view ext() const { return {texts() + urlLength + baseNameLength, extLength}; }
    std::string_view sortKey() const { return {texts() + urlLength + baseNameLength + extLength, sortKeyLength}; }
    std::string_view owner() const {
      return {texts() + urlLength + baseNameLength + extLength + sortKeyLength, ownerLength};
    }
    std::size_t textLength() const {
      return std::size_t{urlLength} + baseNameLength + extLength + sortKeyLength + ownerLength;
    }
  };
  struct RecordDeleter {
    void operator()(Record* record) const noexcept;
  };
  using OwnedRecord = std::unique_ptr<Record, RecordDeleter>;

  // A record of default fields whose location is the bytes of `folder`, "/" when asked for, and
  // `name`, followed by `texts`; carved from `arena` when one is given and has room.
  static OwnedRecord allocate(std::string_view folder, std::string_view name, bool slash, const Texts& texts,
                              RecordArena* arena = nullptr);
  // A record of `fields`, at the location `folder` joined with `name` as `allocate` joins them.
  static OwnedRecord recordOf(std::string_view folder, std::string_view name, bool slash, Fields&& fields);
  static void setSize(Record& record, std::optional<std::int64_t> size);
  static void setNumbers(Record& record, std::optional<std::int64_t> size, std::optional<Date> modified,
                         std::optional<Date> created, std::optional<std::uint16_t> permissions);
  explicit FileItem(OwnedRecord record);
  // A new record holding the same fields, for the with* copies.
  OwnedRecord copiedRecord() const;

  template <typename T>
  static std::optional<T> present(bool has, T value) {
    return has ? std::optional<T>(value) : std::nullopt;
  }
  static void retain(const Record* record) noexcept {
    if (record) record->references.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Record* record) noexcept {
    if (record && record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) RecordDeleter{}(record);
  }
  const std::filesystem::path& madePath() const;

  Record* record_;
  std::size_t urlHash_;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::FileItem> {
  std::size_t operator()(const sorvex::FileItem& item) const noexcept { return item.hashValue(); }
};
