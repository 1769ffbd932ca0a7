/*
 * Builds, copies, compares and hashes the records behind file items, and maps enums and sort
 * descriptors to and from JSON. A record is one block of memory: the fixed fields, then the
 * location, base name, extension, sort key and owner packed end to end. `recordOf` repairs the
 * texts and derives a missing sort key before `allocate` lays out the block; the `with` functions
 * copy a record, change one field and wrap the copy. The path object is made on demand and
 * published atomically, as several threads may ask at once.
 */
#include "SorvexCore/FileSystem/FileItem.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashValues.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Platform/RecordArena.h"

namespace sorvex {

namespace {

// Indexed by the enum's numeric value in both directions, so the order here has to follow the
// order of the enumerators; a name moved alone would silently change what is written and read.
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

bool equalTexts(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || unicode::canonicallyEqual(*a, *b);
}

// The folder that holds `folder`; a trailing "/" does not make the folder its own parent.
std::filesystem::path containingFolder(const std::filesystem::path& folder) {
  std::string text = folder.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // "/a/b/" is cut to "/a/b" and gives "/a"; uncut, `parent_path` would give "/a/b". The root "/"
  // stays as it is and is its own parent.
  return std::filesystem::path(text).parent_path();
}

// A hash of a location's bytes, eight at a time, each word folded in through a 128-bit product;
// the last word overlaps the one before it instead of being read byte by byte. A listing hashes
// every record's location, and the general byte hash took a tenth of building one.
std::size_t locationHash(std::string_view text) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t kOther = 0xd6e8feb86659fd93ULL;
  __extension__ using Product = unsigned __int128;
  auto fold = [](std::uint64_t a, std::uint64_t b) {
    const Product product = static_cast<Product>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  };
  const char* bytes = text.data();
  const std::size_t size = text.size();
  // The size goes into the start value, so that short texts that fill the same word, such as "a"
  // and "a" followed by a zero byte, start from different values.
  std::uint64_t hash = kOdd ^ size;
  std::uint64_t word = 0;
  if (size >= 8) {
    // Stops while one to eight bytes remain for the last word. With 20 bytes it takes offsets 0
    // and 8, and the last word starts at 12, overlapping four bytes; with 16 there is no overlap,
    // and with 8 the loop does not run.
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      std::memcpy(&word, bytes + at, 8);
      hash = fold(hash ^ word, kOther);
    }
    std::memcpy(&word, bytes + size - 8, 8);
  } else {
    // Reading a whole word here would leave the text. The cast to unsigned char keeps bytes from
    // 0x80 up from being sign-extended over their neighbours; "ab" becomes 0x6261.
    for (std::size_t at = 0; at < size; ++at) word |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
  }
  return static_cast<std::size_t>(fold(fold(hash ^ word, kOther), kOdd));
}

// `text`, of one to two words' size, as its first and its last word.
template <typename Word>
void copyAsTwoWords(std::string_view text, char* to) {
  // With 11 bytes and 8-byte words the first covers bytes 0 to 7 and the last 3 to 10; the shared
  // bytes are written twice with the same content. A text shorter than one word would be read out
  // of bounds, and one longer than two would keep a gap.
  Word first;
  Word last;
  std::memcpy(&first, text.data(), sizeof(Word));
  std::memcpy(&last, text.data() + text.size() - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + text.size() - sizeof(Word), &last, sizeof(Word));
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
  // Filled aside and assigned at the end, so a missing key or a wrong type throws without leaving
  // `descriptor` half changed.
  SortDescriptor read{};
  from_json(json.at("key"), read.key);
  read.ascending = json.at("ascending").get<bool>();  // strict: numbers are no Booleans
  descriptor = read;
}

void FileItem::RecordDeleter::operator()(Record* record) const noexcept {
  // Both values have to be read before the destructor ends the record's life. The byte count must
  // equal the one `allocate` carved, as it is handed back to the arena.
  const bool carved = record->carved;
  const std::size_t bytes = sizeof(Record) + record->textLength();
  record->~Record();
  if (carved) {
    RecordArena::free(record, bytes);
  } else {
    ::operator delete(static_cast<void*>(record));
  }
}

std::size_t FileItem::heldBytes() const {
  const Record& record = *record_;
  std::size_t held = JSONGraphBytes::chunk(sizeof(Record) + record.textLength()) + JSONGraphBytes::heap(record.name);
  if (record.tags.capacity() > 0) held += JSONGraphBytes::chunk(record.tags.capacity() * sizeof(std::string));
  for (const auto& tag : record.tags) held += JSONGraphBytes::heap(tag);
  if (const auto* path = record.path.load(std::memory_order_acquire)) {
    held += JSONGraphBytes::chunk(sizeof(std::filesystem::path)) + JSONGraphBytes::heap(path->native());
  }
  return held;
}

FileItem::OwnedRecord FileItem::allocate(std::string_view folder, std::string_view name, bool slash,
                                         const Texts& texts, RecordArena* arena) {
  static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const std::string_view owner = texts.owner.value_or(std::string_view());
  const std::size_t urlLength = folder.size() + (slash ? 1 : 0) + name.size();
  constexpr std::size_t kLongest = std::numeric_limits<std::uint32_t>::max();
  if (urlLength > kLongest || texts.baseName.size() > kLongest || texts.ext.size() > kLongest ||
      texts.sortKey.size() > kLongest || owner.size() > kLongest) {
    throw std::length_error("FileItem text too long");
  }
  const std::size_t length = urlLength + texts.baseName.size() + texts.ext.size() + texts.sortKey.size() + owner.size();
  // Without an arena, or when it returns null, the block comes from the heap. `carved` keeps which
  // it was, because the deleter has to give the block back the same way.
  void* memory = arena ? arena->carve(sizeof(Record) + length) : nullptr;
  const bool carved = memory != nullptr;
  if (!carved) memory = ::operator new(sizeof(Record) + length);
  // Every member has its initialiser: value-initialising would clear the whole record first.
  OwnedRecord record(new (memory) Record);
  record->carved = carved;
  record->urlLength = static_cast<std::uint32_t>(urlLength);
  record->baseNameLength = static_cast<std::uint32_t>(texts.baseName.size());
  record->extLength = static_cast<std::uint32_t>(texts.ext.size());
  record->sortKeyLength = static_cast<std::uint32_t>(texts.sortKey.size());
  record->ownerLength = static_cast<std::uint32_t>(owner.size());
  record->has.owner = texts.owner.has_value();
  char* bytes = reinterpret_cast<char*>(record.get() + 1);
  // Most texts are a few bytes: copied as two words that may overlap instead of through a call.
  // An empty text may have no bytes at all.
  auto append = [&bytes](std::string_view text) {
    const std::size_t size = text.size();
    if (size >= 8 && size <= 16) {
      copyAsTwoWords<std::uint64_t>(text, bytes);
    } else if (size >= 4 && size < 8) {
      copyAsTwoWords<std::uint32_t>(text, bytes);
    } else if (size > 0) {
      std::memcpy(bytes, text.data(), size);
    }
    bytes += size;
  };
  // Folder, slash and name run together as one location: "/a" and "b" give "/a/b" with `urlLength`
  // 4. The other texts follow without separators, so only the stored lengths tell them apart.
  append(folder);
  if (slash) *bytes++ = '/';
  for (const std::string_view text : {name, texts.baseName, texts.ext, texts.sortKey, owner}) append(text);
  return record;
}

FileItem::OwnedRecord FileItem::recordOf(std::string_view folder, std::string_view name, bool slash, Fields&& fields) {
  // Only the texts in `fields` are repaired. `folder` and `name` keep their raw bytes, since a
  // location changed here would no longer name the file.
  for (auto* text : {&fields.name, &fields.baseName, &fields.ext}) {
    if (!unicode::isValidUTF8(*text)) *text = unicode::sanitizedUTF8(*text);
  }
  if (fields.owner && !unicode::isValidUTF8(*fields.owner)) fields.owner = unicode::sanitizedUTF8(*fields.owner);
  // Derived after the repair, so the key matches the name that is stored.
  if (!fields.sortKey) fields.sortKey = Sorter::naturalKey(fields.name);
  // The texts go in as views of `fields` and are copied into the block here, so `fields` must stay
  // whole until this returns.
  auto record = allocate(folder, name, slash,
                         {.baseName = fields.baseName, .ext = fields.ext, .sortKey = *fields.sortKey, .owner = fields.owner});
  record->name = std::move(fields.name);
  record->kind = fields.kind;
  record->isDirectory = fields.isDirectory;
  record->isPackage = fields.isPackage;
  record->isSymlink = fields.isSymlink;
  record->isHidden = fields.isHidden;
  record->isSystem = fields.isSystem;
  record->isExecutable = fields.isExecutable;
  setNumbers(*record, fields.size, fields.modified, fields.created, fields.permissions);
  record->tags = std::move(fields.tags);
  record->cloud = fields.cloud;
  return record;
}

// The flag separates an unknown size from a size of zero; both store 0.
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

// The hash is read through `record_`, so `record_` has to be declared before `urlHash_` in the
// class, as members are initialised in that order.
FileItem::FileItem(OwnedRecord record)
    : record_(record.release()), urlHash_(locationHash(record_->urlText())) {}

FileItem::FileItem(Fields fields) : FileItem([&] {
    // `recordOf` takes the other fields and leaves the location alone.
    return recordOf(fields.url.native(), {}, false, std::move(fields));
  }()) {}

// Adds the slash where the folder does not end in one: "/usr" and "lib" give "/usr/lib", "/" and
// "etc" give "/etc". An empty folder gets one too. `fields.url` is not used; the location comes
// from the two texts.
FileItem FileItem::child(std::string_view folder, std::string_view rawName, Fields fields) {
  return FileItem(recordOf(folder, rawName, folder.empty() || folder.back() != '/', std::move(fields)));
}

const std::filesystem::path& FileItem::madePath() const {
  auto* made = new std::filesystem::path(std::string(record_->urlText()));
  const std::filesystem::path* expected = nullptr;
  // Threads that arrive together may each build a path, but the exchange lets one in. The release
  // order makes the finished object visible with the pointer; a loser finds the winner's pointer
  // in `expected`, drops its own copy and returns the same object as the others.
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

// Copies field by field, so a field added to the record has to be added here too, or the `with`
// functions lose it. The made path is left out: the copy builds its own when asked.
FileItem::OwnedRecord FileItem::copiedRecord() const {
  const Record& from = *record_;
  auto record = allocate(from.urlText(), {}, false,
                         {.baseName = from.baseName(),
                          .ext = from.ext(),
                          .sortKey = from.sortKey(),
                          .owner = present(from.has.owner, from.owner())});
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
  record->tags = from.tags;
  return record;
}

// The copy is changed before it is wrapped, so items holding the old record see no difference.
// Passing none clears the size.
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

// Locations are compared byte by byte, the other texts by canonical equivalence: "é" as one code
// point equals "e" with a combining accent in a name, while two locations that differ this way are
// different files on Linux.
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
  if (!unicode::canonicallyEqual(a.name, b.name) || !unicode::canonicallyEqual(a.baseName(), b.baseName()) ||
      !unicode::canonicallyEqual(a.ext(), b.ext()) || !equalTexts(owner(), other.owner()) ||
      !unicode::canonicallyEqual(sortKey(), other.sortKey())) {
    return false;
  }
  for (std::size_t i = 0; i < a.tags.size(); ++i) {
    if (!unicode::canonicallyEqual(a.tags[i], b.tags[i])) return false;
  }
  return true;
}

// Has to agree with `operator==`: texts compared by canonical equivalence are hashed by it too,
// and the location by its bytes. Hashing the raw bytes of a name could give equal items different
// hashes and lose them in hash tables.
std::size_t FileItem::hashValue() const {
  const Record& f = *record_;
  std::size_t seed = 0;
  hashCombine(seed, urlHash_);
  hashCombine(seed, unicode::canonicalHash(f.name));
  hashCombine(seed, unicode::canonicalHash(f.baseName()));
  hashCombine(seed, unicode::canonicalHash(f.ext()));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.kind)));
  for (const bool flag : {f.isDirectory, f.isPackage, f.isSymlink, f.isHidden, f.isSystem, f.isExecutable}) {
    hashCombine(seed, flag ? 1 : 0);
  }
  hashField(seed, size());
  const auto modified = this->modified();
  hashCombine(seed, modified.has_value() ? 1 : 0);
  if (modified) hashCombine(seed, hashDate(*modified));
  const auto created = this->created();
  hashCombine(seed, created.has_value() ? 1 : 0);
  if (created) hashCombine(seed, hashDate(*created));
  hashField(seed, permissions());
  hashCombine(seed, f.has.owner ? 1 : 0);
  if (f.has.owner) hashCombine(seed, unicode::canonicalHash(f.owner()));
  hashCombine(seed, f.tags.size());
  for (const auto& tag : f.tags) hashCombine(seed, unicode::canonicalHash(tag));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.cloud)));
  hashCombine(seed, unicode::canonicalHash(sortKey()));
  return seed;
}

}  // namespace sorvex
