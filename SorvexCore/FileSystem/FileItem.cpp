#include "SorvexCore/FileSystem/FileItem.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

constexpr std::array<std::string_view, 4> kCloudNames = {"none", "downloaded", "onlineOnly", "downloading"};
constexpr std::array<std::string_view, 7> kSortKeyNames = {"name",    "ext",  "size", "modified",
                                                           "created", "kind", "tags"};

template <typename E, std::size_t N>
std::optional<E> caseNamed(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E>
E enumFromJSON(const nlohmann::json& json, std::string_view typeName) {
  const auto& raw = json.get_ref<const std::string&>();  // type_error for anything but a string
  if (auto value = fromRaw<E>(raw)) return *value;
  throw nlohmann::json::other_error::create(
      501, "\"" + raw + "\" is not a " + std::string(typeName), &json);
}

template <typename T>
void hashOptional(std::size_t& seed, const std::optional<T>& value) {
  hashCombine(seed, value.has_value() ? 1 : 0);
  if (value) hashCombine(seed, std::hash<T>{}(*value));
}

bool equalTexts(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || unicode::canonicallyEqual(*a, *b);
}

// The folder that holds `folder`; a trailing "/" does not make the folder its own parent.
std::filesystem::path containingFolder(const std::filesystem::path& folder) {
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text).parent_path();
}

}  // namespace

std::string_view rawValue(CloudState state) { return kCloudNames[static_cast<std::size_t>(state)]; }

template <>
std::optional<CloudState> fromRaw<CloudState>(std::string_view raw) {
  return caseNamed<CloudState>(kCloudNames, raw);
}

std::string_view rawValue(SortKey key) { return kSortKeyNames[static_cast<std::size_t>(key)]; }

template <>
std::optional<SortKey> fromRaw<SortKey>(std::string_view raw) {
  return caseNamed<SortKey>(kSortKeyNames, raw);
}

void to_json(nlohmann::json& json, FileKind kind) { json = std::string(rawValue(kind)); }
void from_json(const nlohmann::json& json, FileKind& kind) { kind = enumFromJSON<FileKind>(json, "FileKind"); }
void to_json(nlohmann::json& json, CloudState state) { json = std::string(rawValue(state)); }
void from_json(const nlohmann::json& json, CloudState& state) {
  state = enumFromJSON<CloudState>(json, "CloudState");
}
void to_json(nlohmann::json& json, SortKey key) { json = std::string(rawValue(key)); }
void from_json(const nlohmann::json& json, SortKey& key) { key = enumFromJSON<SortKey>(json, "SortKey"); }

void to_json(nlohmann::json& json, const SortDescriptor& descriptor) {
  json = nlohmann::json::object();
  json["key"] = descriptor.key;
  json["ascending"] = descriptor.ascending;
}

void from_json(const nlohmann::json& json, SortDescriptor& descriptor) {
  SortDescriptor read{};
  from_json(json.at("key"), read.key);
  read.ascending = json.at("ascending").get<bool>();  // strict: numbers are no Booleans
  descriptor = read;
}

void FileItem::RecordDeleter::operator()(Record* record) const noexcept {
  record->~Record();
  ::operator delete(static_cast<void*>(record));
}

FileItem::OwnedRecord FileItem::allocate(std::string_view folder, std::string_view name, bool slash) {
  static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const std::size_t length = folder.size() + (slash ? 1 : 0) + name.size();
  if (length > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("FileItem location too long");
  // Every member has its initialiser: value-initialising would clear the whole record first.
  OwnedRecord record(new (::operator new(sizeof(Record) + length)) Record);
  record->urlLength = static_cast<std::uint32_t>(length);
  char* bytes = reinterpret_cast<char*>(record.get() + 1);
  if (!folder.empty()) std::memcpy(bytes, folder.data(), folder.size());
  if (slash) bytes[folder.size()] = '/';
  if (!name.empty()) std::memcpy(bytes + folder.size() + (slash ? 1 : 0), name.data(), name.size());
  return record;
}

void FileItem::fill(Record& record, Fields&& fields) {
  for (auto* text : {&fields.name, &fields.baseName, &fields.ext}) {
    if (!unicode::isValidUTF8(*text)) *text = unicode::sanitizedUTF8(*text);
  }
  if (fields.owner && !unicode::isValidUTF8(*fields.owner)) fields.owner = unicode::sanitizedUTF8(*fields.owner);
  record.name = std::move(fields.name);
  record.baseName = std::move(fields.baseName);
  record.ext = std::move(fields.ext);
  record.kind = fields.kind;
  record.isDirectory = fields.isDirectory;
  record.isPackage = fields.isPackage;
  record.isSymlink = fields.isSymlink;
  record.isHidden = fields.isHidden;
  record.isSystem = fields.isSystem;
  record.isExecutable = fields.isExecutable;
  setNumbers(record, fields.size, fields.modified, fields.created, fields.permissions);
  record.owner = std::move(fields.owner);
  record.tags = std::move(fields.tags);
  record.cloud = fields.cloud;
  record.sortKey = fields.sortKey ? std::move(*fields.sortKey) : Sorter::naturalKey(record.name);
}

void FileItem::setSize(Record& record, std::optional<std::int64_t> size) {
  record.has.size = size.has_value();
  record.size = size.value_or(0);
}

void FileItem::setNumbers(Record& record, std::optional<std::int64_t> size, std::optional<Date> modified,
                          std::optional<Date> created, std::optional<std::uint16_t> permissions) {
  setSize(record, size);
  record.has.modified = modified.has_value();
  if (modified) record.modified = modified->time_since_epoch().count();
  record.has.created = created.has_value();
  if (created) record.created = created->time_since_epoch().count();
  record.has.permissions = permissions.has_value();
  record.permissions = permissions.value_or(0);
}

FileItem::FileItem(OwnedRecord record)
    : record_(record.release()), urlHash_(std::hash<std::string_view>{}(record_->urlText())) {}

FileItem::FileItem(Fields fields) : FileItem([&] {
    auto record = allocate(fields.url.native(), {}, false);
    fill(*record, std::move(fields));
    return record;
  }()) {}

FileItem FileItem::child(std::string_view folder, std::string_view rawName, Fields fields) {
  auto record = allocate(folder, rawName, folder.empty() || folder.back() != '/');
  fill(*record, std::move(fields));
  return FileItem(std::move(record));
}

const std::filesystem::path& FileItem::madePath() const {
  auto* made = new std::filesystem::path(std::string(record_->urlText()));
  const std::filesystem::path* expected = nullptr;
  if (record_->path.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *made;
  }
  delete made;  // another thread published the same path first
  return *expected;
}

FileItem FileItem::parent(const std::filesystem::path& folder) {
  return FileItem(Fields{
      .url = containingFolder(folder),
      .name = "..",
      .baseName = "..",
      .kind = FileKind::parent,
      .isDirectory = true,
  });
}

FileItem::OwnedRecord FileItem::copiedRecord() const {
  const Record& from = *record_;
  auto record = allocate(from.urlText(), {}, false);
  record->kind = from.kind;
  record->cloud = from.cloud;
  record->isDirectory = from.isDirectory;
  record->isPackage = from.isPackage;
  record->isSymlink = from.isSymlink;
  record->isHidden = from.isHidden;
  record->isSystem = from.isSystem;
  record->isExecutable = from.isExecutable;
  record->has = from.has;
  record->permissions = from.permissions;
  record->size = from.size;
  record->modified = from.modified;
  record->created = from.created;
  record->name = from.name;
  record->baseName = from.baseName;
  record->ext = from.ext;
  record->owner = from.owner;
  record->tags = from.tags;
  record->sortKey = from.sortKey;
  return record;
}

FileItem FileItem::withSize(std::optional<std::int64_t> size) const {
  auto record = copiedRecord();
  setSize(*record, size);
  return FileItem(std::move(record));
}

FileItem FileItem::withTags(std::vector<std::string> tags) const {
  auto record = copiedRecord();
  record->tags = std::move(tags);
  return FileItem(std::move(record));
}

FileItem FileItem::withCloud(CloudState cloud) const {
  auto record = copiedRecord();
  record->cloud = cloud;
  return FileItem(std::move(record));
}

bool FileItem::operator==(const FileItem& other) const {
  const Record& a = *record_;
  const Record& b = *other.record_;
  if (record_ == other.record_) return true;
  // Cheap fields first; texts last, as canonical equivalence may need normalising.
  if (a.kind != b.kind || a.isDirectory != b.isDirectory || a.isPackage != b.isPackage ||
      a.isSymlink != b.isSymlink || a.isHidden != b.isHidden || a.isSystem != b.isSystem ||
      a.isExecutable != b.isExecutable || size() != other.size() || modified() != other.modified() ||
      created() != other.created() || permissions() != other.permissions() || a.cloud != b.cloud ||
      a.tags.size() != b.tags.size() || a.urlText() != b.urlText()) {
    return false;
  }
  if (!unicode::canonicallyEqual(a.name, b.name) || !unicode::canonicallyEqual(a.baseName, b.baseName) ||
      !unicode::canonicallyEqual(a.ext, b.ext) || !equalTexts(a.owner, b.owner) ||
      !unicode::canonicallyEqual(sortKey(), other.sortKey())) {
    return false;
  }
  for (std::size_t i = 0; i < a.tags.size(); ++i) {
    if (!unicode::canonicallyEqual(a.tags[i], b.tags[i])) return false;
  }
  return true;
}

std::size_t FileItem::hashValue() const {
  const Record& f = *record_;
  std::size_t seed = 0;
  hashCombine(seed, urlHash_);
  hashCombine(seed, unicode::canonicalHash(f.name));
  hashCombine(seed, unicode::canonicalHash(f.baseName));
  hashCombine(seed, unicode::canonicalHash(f.ext));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.kind)));
  for (const bool flag : {f.isDirectory, f.isPackage, f.isSymlink, f.isHidden, f.isSystem, f.isExecutable}) {
    hashCombine(seed, flag ? 1 : 0);
  }
  hashOptional(seed, size());
  const auto modified = this->modified();
  hashCombine(seed, modified.has_value() ? 1 : 0);
  if (modified) hashCombine(seed, hashDate(*modified));
  const auto created = this->created();
  hashCombine(seed, created.has_value() ? 1 : 0);
  if (created) hashCombine(seed, hashDate(*created));
  hashOptional(seed, permissions());
  hashCombine(seed, f.owner.has_value() ? 1 : 0);
  if (f.owner) hashCombine(seed, unicode::canonicalHash(*f.owner));
  hashCombine(seed, f.tags.size());
  for (const auto& tag : f.tags) hashCombine(seed, unicode::canonicalHash(tag));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.cloud)));
  hashCombine(seed, unicode::canonicalHash(sortKey()));
  return seed;
}

}  // namespace sorvex
