#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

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

  // The record of one path, built as a folder listing builds its entries; none when the path
  // cannot be described. Permissions and owner stay none.
  static std::optional<FileItem> load(const std::filesystem::path& path);

  // The ".." record of `folder`: the folder's parent location, kind parent, a directory.
  static FileItem parent(const std::filesystem::path& folder);

  const std::filesystem::path& url() const { return fields_->url; }
  // A hash of the location's bytes, kept beside the shared fields so that finding records by
  // location in a large listing does not have to reach every record's fields.
  std::size_t urlHash() const { return urlHash_; }
  const std::filesystem::path& id() const { return fields_->url; }
  const std::string& name() const { return fields_->name; }
  const std::string& baseName() const { return fields_->baseName; }
  const std::string& ext() const { return fields_->ext; }
  FileKind kind() const { return fields_->kind; }
  bool isDirectory() const { return fields_->isDirectory; }
  bool isPackage() const { return fields_->isPackage; }
  bool isSymlink() const { return fields_->isSymlink; }
  bool isHidden() const { return fields_->isHidden; }
  bool isSystem() const { return fields_->isSystem; }
  bool isExecutable() const { return fields_->isExecutable; }
  const std::optional<std::int64_t>& size() const { return fields_->size; }
  const std::optional<Date>& modified() const { return fields_->modified; }
  const std::optional<Date>& created() const { return fields_->created; }
  const std::optional<std::uint16_t>& permissions() const { return fields_->permissions; }
  const std::optional<std::string>& owner() const { return fields_->owner; }
  const std::vector<std::string>& tags() const { return fields_->tags; }
  CloudState cloud() const { return fields_->cloud; }
  const std::string& sortKey() const { return *fields_->sortKey; }

  bool isParent() const { return fields_->kind == FileKind::parent; }
  bool isDataless() const { return sorvex::isDataless(fields_->cloud); }

  // Copies with one field replaced; the sort key and everything else stay.
  FileItem withSize(std::optional<std::int64_t> size) const;
  FileItem withTags(std::vector<std::string> tags) const;
  FileItem withCloud(CloudState cloud) const;

  // All nineteen fields; texts by canonical equivalence, the URL by its exact bytes.
  bool operator==(const FileItem& other) const;
  std::size_t hashValue() const;

 private:
  FileItem(std::shared_ptr<const Fields> fields, std::size_t urlHash) : fields_(std::move(fields)), urlHash_(urlHash) {}

  // Shared and never changed, so copies (sorting, panels, snapshots) cost one reference count;
  // the sort key is always present here.
  std::shared_ptr<const Fields> fields_;
  std::size_t urlHash_;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::FileItem> {
  std::size_t operator()(const sorvex::FileItem& item) const noexcept { return item.hashValue(); }
};
