#include "SorvexCore/FileSystem/FileItem.h"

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

FileItem::FileItem(Fields fields) : urlHash_(0) {
  for (auto* text : {&fields.name, &fields.baseName, &fields.ext}) {
    if (!unicode::isValidUTF8(*text)) *text = unicode::sanitizedUTF8(*text);
  }
  if (fields.owner && !unicode::isValidUTF8(*fields.owner)) fields.owner = unicode::sanitizedUTF8(*fields.owner);
  if (!fields.sortKey) fields.sortKey = Sorter::naturalKey(fields.name);
  urlHash_ = std::hash<std::string>{}(fields.url.native());
  fields_ = std::make_shared<const Fields>(std::move(fields));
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

FileItem FileItem::withSize(std::optional<std::int64_t> size) const {
  auto fields = std::make_shared<Fields>(*fields_);
  fields->size = size;
  return FileItem(std::move(fields), urlHash_);
}

FileItem FileItem::withTags(std::vector<std::string> tags) const {
  auto fields = std::make_shared<Fields>(*fields_);
  fields->tags = std::move(tags);
  return FileItem(std::move(fields), urlHash_);
}

FileItem FileItem::withCloud(CloudState cloud) const {
  auto fields = std::make_shared<Fields>(*fields_);
  fields->cloud = cloud;
  return FileItem(std::move(fields), urlHash_);
}

bool FileItem::operator==(const FileItem& other) const {
  const Fields& a = *fields_;
  const Fields& b = *other.fields_;
  if (fields_ == other.fields_) return true;
  // Cheap fields first; texts last, as canonical equivalence may need normalising.
  if (a.kind != b.kind || a.isDirectory != b.isDirectory || a.isPackage != b.isPackage ||
      a.isSymlink != b.isSymlink || a.isHidden != b.isHidden || a.isSystem != b.isSystem ||
      a.isExecutable != b.isExecutable || a.size != b.size || a.modified != b.modified ||
      a.created != b.created || a.permissions != b.permissions || a.cloud != b.cloud ||
      a.tags.size() != b.tags.size() || a.url.native() != b.url.native()) {
    return false;
  }
  if (!unicode::canonicallyEqual(a.name, b.name) || !unicode::canonicallyEqual(a.baseName, b.baseName) ||
      !unicode::canonicallyEqual(a.ext, b.ext) || !equalTexts(a.owner, b.owner) ||
      !unicode::canonicallyEqual(*a.sortKey, *b.sortKey)) {
    return false;
  }
  for (std::size_t i = 0; i < a.tags.size(); ++i) {
    if (!unicode::canonicallyEqual(a.tags[i], b.tags[i])) return false;
  }
  return true;
}

std::size_t FileItem::hashValue() const {
  const Fields& f = *fields_;
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::string>{}(f.url.native()));
  hashCombine(seed, unicode::canonicalHash(f.name));
  hashCombine(seed, unicode::canonicalHash(f.baseName));
  hashCombine(seed, unicode::canonicalHash(f.ext));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.kind)));
  for (const bool flag : {f.isDirectory, f.isPackage, f.isSymlink, f.isHidden, f.isSystem, f.isExecutable}) {
    hashCombine(seed, flag ? 1 : 0);
  }
  hashOptional(seed, f.size);
  hashCombine(seed, f.modified.has_value() ? 1 : 0);
  if (f.modified) hashCombine(seed, hashDate(*f.modified));
  hashCombine(seed, f.created.has_value() ? 1 : 0);
  if (f.created) hashCombine(seed, hashDate(*f.created));
  hashOptional(seed, f.permissions);
  hashCombine(seed, f.owner.has_value() ? 1 : 0);
  if (f.owner) hashCombine(seed, unicode::canonicalHash(*f.owner));
  hashCombine(seed, f.tags.size());
  for (const auto& tag : f.tags) hashCombine(seed, unicode::canonicalHash(tag));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(f.cloud)));
  hashCombine(seed, unicode::canonicalHash(*f.sortKey));
  return seed;
}

}  // namespace sorvex
