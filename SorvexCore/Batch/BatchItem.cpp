/*
 * Builds the values that planning and execution pass between steps, and hashes them in line with
 * their equality. Items come in with trailing slashes cut from their paths, either from a FileItem
 * or from a status read per URL. moved() then changes only where an item is, so its origin keeps
 * identifying it across steps. An action is told apart by its variant index, which the accessors
 * and the hash both rely on.
 */
#include "SorvexCore/Batch/BatchItem.h"

#include <functional>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

// Consistent with path equality, which compares element by element.
std::size_t hashOfPath(const std::filesystem::path& path) { return std::filesystem::hash_value(path); }

template <class T, class Hash>
void hashOptionalInto(std::size_t& seed, const std::optional<T>& value, Hash hash) {
  // The marker of an absent value is distinct from any present one's.
  hashCombine(seed, value ? 1 : 0);
  if (value) hashCombine(seed, hash(*value));
}

// "/T/dir/" names the folder "dir": without the slash every step sees its name, and a link there
// stays a link rather than the folder it leads to.
std::filesystem::path withoutTrailingSeparators(std::filesystem::path path) {
  const auto& text = path.native();
  auto end = text.find_last_not_of('/');
  // A path of nothing but slashes, or an empty one, gives npos and is returned as it came, so "/"
  // stays the root. For "/T/dir/" end is 5 and the size 7, so the first 6 characters are kept.
  if (end == std::string::npos || end + 1 == text.size()) return path;
  return std::filesystem::path(text.substr(0, end + 1));
}

}  // namespace

// Members are initialized in the order they are declared, origin before url, so origin can still
// copy the parameter that url then moves from. Declaring url first would leave origin reading a
// moved-from path.
BatchItem::BatchItem(std::filesystem::path url, bool isDirectory, std::optional<Date> modified,
                     std::optional<Date> created, std::optional<std::int64_t> size,
                     std::optional<std::filesystem::path> origin)
    : origin(withoutTrailingSeparators(origin ? std::move(*origin) : url)),
      url(withoutTrailingSeparators(std::move(url))),
      isDirectory(isDirectory),
      modified(modified),
      created(created),
      size(size) {}

BatchItem::BatchItem(const FileItem& item)
    : BatchItem(item.url(), item.isDirectory() && !item.isPackage(), item.modified(), item.created(), item.size()) {}

std::vector<BatchItem> BatchItem::load(const std::vector<std::filesystem::path>& urls) {
  std::vector<BatchItem> items;
  items.reserve(urls.size());
  for (const auto& given : urls) {
    const auto url = withoutTrailingSeparators(given);
    auto status = fileStatus(url);
    // The result can be shorter than the input, so callers can't match the two by index.
    if (!status) continue;
    bool folder = status->isDirectory();
    bool realFolder = folder && !FileKindClassifier::isPackageName(url.filename().native());
    std::optional<std::int64_t> size;
    // A package is a directory on disk, so it gets no size either, although it is passed on as a
    // file.
    if (!folder) size = status->size;
    items.emplace_back(url, realFolder, status->modified, status->created, size);
  }
  return items;
}

// The new path is taken as given; trailing slashes are not cut here.
BatchItem BatchItem::moved(std::filesystem::path to) const {
  BatchItem copy = *this;
  copy.url = std::move(to);
  return copy;
}

std::size_t BatchItem::hash() const {
  std::size_t seed = 0;
  hashCombine(seed, hashOfPath(origin));
  hashCombine(seed, hashOfPath(url));
  hashCombine(seed, isDirectory ? 1 : 0);
  hashOptionalInto(seed, modified, hashDate);
  hashOptionalInto(seed, created, hashDate);
  hashOptionalInto(seed, size, std::hash<std::int64_t>{});
  return seed;
}

const std::string* BatchAction::text() const {
  // The storage holds std::string and path twice each, so these lookups must go by index; a lookup
  // by type would not compile.
  if (auto* name = std::get_if<1>(&storage_)) return name;
  return std::get_if<7>(&storage_);
}

const std::filesystem::path* BatchAction::destination() const {
  if (auto* to = std::get_if<2>(&storage_)) return to;
  return std::get_if<3>(&storage_);
}

std::size_t BatchAction::hash() const {
  // Starting from the index keeps rename("a") and custom("a"), which hold the same text, from
  // starting alike: one begins at 1, the other at 7.
  std::size_t seed = storage_.index();
  if (auto* text = this->text()) hashCombine(seed, std::hash<std::string>{}(*text));
  if (auto* to = destination()) hashCombine(seed, hashOfPath(*to));
  if (auto* change = attributeChange()) hashCombine(seed, change->hashValue());
  return seed;
}

std::string BatchChangeStatus::label() const {
  switch (kind_) {
    case Kind::ok:
      return "OK";
    case Kind::unchanged:
      return "Unchanged";
    default:
      return message_;
  }
}

std::size_t BatchChangeStatus::hash() const {
  std::size_t seed = static_cast<std::size_t>(kind_);
  if (kind_ != Kind::ok && kind_ != Kind::unchanged) hashCombine(seed, std::hash<std::string>{}(message_));
  return seed;
}

// The source is copied into its member because the next initializer may still need the parameter:
// with no result given, the item stays where it is and result becomes the source.
BatchPlannedChange::BatchPlannedChange(std::optional<std::filesystem::path> origin, std::filesystem::path source,
                                       std::optional<std::filesystem::path> result, BatchAction action,
                                       std::string detail, BatchChangeStatus status)
    : origin(std::move(origin)),
      source(source),
      result(result ? std::move(*result) : std::move(source)),
      action(std::move(action)),
      detail(std::move(detail)),
      status(std::move(status)) {}

bool BatchPlannedChange::isActionable() const {
  auto kind = status.kind();
  return (kind == BatchChangeStatus::Kind::ok || kind == BatchChangeStatus::Kind::warning) &&
         action.kind() != BatchAction::Kind::none;
}

std::size_t BatchPlannedChange::hash() const {
  std::size_t seed = 0;
  hashOptionalInto(seed, origin, hashOfPath);
  hashCombine(seed, hashOfPath(source));
  hashCombine(seed, hashOfPath(result));
  hashCombine(seed, action.hash());
  hashCombine(seed, std::hash<std::string>{}(detail));
  hashCombine(seed, status.hash());
  return seed;
}

}  // namespace sorvex
