/*
 * Plans file operations against a picture of the disk without touching it. Each folder is listed
 * from disk at most once and kept; noted additions and removals are layered over that listing, and
 * every question about existence, kind or contents is answered from the layers. Names are compared
 * by a key that ignores case and Unicode composition, while folders are compared by their exact
 * standardized path. Steps have to note a change before asking about it, since later answers,
 * including the free numbered names, depend on the notes made so far.
 */
#include "SorvexCore/Batch/BatchContext.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

// The buffer for one listing, taken from the heap once and reused for each read of that folder.
constexpr std::size_t kContextListingBufferSize = 256 * 1024;
constexpr int kLastNumberedName = 9999;

bool isDotEntry(std::string_view name) { return name == "." || name == ".."; }

// A folder: a real one, not a link to one and not a package.
bool isRealFolder(std::string_view name, bool isDirectoryType) {
  // A package counts as a plain item even though it is a directory on disk, so isDirectory()
  // answers false for one found there.
  return isDirectoryType && !FileKindClassifier::isPackageName(name);
}

struct ItemKeys {
  std::string folder;
  std::string entry;
};

// Splits a path into the two lookups the maps need: the parent's path with its case kept, and the
// name folded by entryKey().
ItemKeys itemKeys(const std::filesystem::path& url) {
  auto standardized = standardizedPath(url);
  return {standardized.parent_path().native(), BatchContext::entryKey(standardized.filename().native())};
}

std::string folderKey(const std::filesystem::path& url) { return standardizedPath(url).native(); }

// Empty means "not below": a path equal to the prefix gives the same answer as an unrelated one.
std::string_view relativeBelow(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view{};
}

}  // namespace

BatchContext::BatchContext(std::optional<std::filesystem::path> base, std::vector<BatchItem> items,
                           std::function<bool()> isCancelled)
    : base_(std::move(base)), originalItems_(std::move(items)), isCancelled_(std::move(isCancelled)) {}

std::string BatchContext::entryKey(std::string_view name) {
  std::string storage;
  return std::string(entryKey(name, storage));
}

// The result points into either `name` or `storage`, so both must outlive it. A name already in
// lower-case ASCII is returned without a copy; "Photo.JPG" is written to `storage` as "photo.jpg".
// For other names composition comes before lowercasing, so an accented letter and its decomposed
// form share a key.
std::string_view BatchContext::entryKey(std::string_view name, std::string& storage) {
  if (unicode::isASCII(name)) {
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
    storage.assign(name);
    for (char& c : storage) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return storage;
  }
  // Bytes that are not UTF-8 stay as they are: made valid, two such names would share one key.
  if (!unicode::isValidUTF8(name)) return name;
  storage = unicode::lowercased(unicode::nfc(name));
  return storage;
}

std::string BatchContext::reservationKey(const std::filesystem::path& url) {
  auto keys = itemKeys(url);
  return keys.folder + "/" + keys.entry;
}

// The result is stored even when the folder could not be opened, so a missing or unreadable folder
// counts as empty from then on and is not tried again. If two names on disk share a key, the one
// read last stays.
const BatchContext::EntryMap& BatchContext::diskEntries(const std::string& key) {
  if (auto found = disk_.find(key); found != disk_.end()) return found->second;
  EntryMap entries;
  auto add = [&](std::string_view name, bool folder) {
    entries.insert_or_assign(entryKey(name), Entry{std::string(name), folder});
  };
  SystemDirectoryReader reader;
  if (reader.open(std::filesystem::path(key))) {
    auto buffer = std::make_unique<std::byte[]>(kContextListingBufferSize);
    RawDirectoryEntries raw;
    bool readAny = false;
    for (;;) {
      raw.clear();
      auto read = reader.read(std::span(buffer.get(), kContextListingBufferSize), raw);
      if (!read) {
        // These errors on the very first read lead to the slower contents() listing. After a
        // successful read the fallback is not taken, and whatever was collected up to the error is
        // kept.
        if ((read.error() == EINVAL || read.error() == EOPNOTSUPP) && !readAny) {
          if (auto all = reader.contents()) {
            for (const auto& entry : *all) {
              add(entry.name, entry.status && isRealFolder(entry.name, S_ISDIR(entry.status->mode)));
            }
          }
        }
        break;
      }
      if (*read == 0) break;
      readAny = true;
      for (const auto& entry : raw) {
        auto name = entry.view();
        if (name.empty() || isDotEntry(name)) continue;
        bool folder = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
          // The file system gives no type: one status read, the link itself described.
          auto status = reader.status(entry.name);
          folder = status && S_ISDIR(status->mode);
        }
        add(name, isRealFolder(name, folder));
      }
    }
  }
  return disk_.emplace(key, std::move(entries)).first->second;
}

std::vector<BatchContext::Listing> BatchContext::contents(const std::filesystem::path& folder) {
  auto key = folderKey(folder);
  const auto& disk = diskEntries(key);
  const auto removed = removed_.find(key);
  const auto added = added_.find(key);
  const EntryMap* addedHere = added != added_.end() ? &added->second : nullptr;
  // One collation key per name, then plain byte comparisons.
  std::vector<std::pair<std::string, Listing>> keyed;
  keyed.reserve(disk.size() + (addedHere ? addedHere->size() : 0));
  auto list = [&](const Entry& entry) {
    keyed.emplace_back(unicode::localizedStandardSortKey(entry.name), Listing{entry.name, entry.isDirectory});
  };
  for (const auto& [entry, value] : disk) {
    if (removed != removed_.end() && removed->second.contains(entry)) continue;
    // A noted entry replaces the disk entry of the same key, so the name is listed once, with the
    // noted spelling and kind.
    if (addedHere && addedHere->contains(entry)) continue;
    list(value);
  }
  if (addedHere) {
    for (const auto& [entry, value] : *addedHere) list(value);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Listing> listing;
  listing.reserve(keyed.size());
  for (auto& [sortKey, entry] : keyed) listing.push_back(std::move(entry));
  return listing;
}

std::vector<std::string> BatchContext::names(const std::filesystem::path& folder) {
  std::vector<std::string> result;
  for (auto& entry : contents(folder)) result.push_back(std::move(entry.name));
  return result;
}

bool BatchContext::exists(const std::filesystem::path& url) {
  auto keys = itemKeys(url);
  // Additions are asked before removals and disk. noteAdded() and noteRemoved() each erase the
  // other's mark, so a key never stands in both sets.
  if (auto added = added_.find(keys.folder); added != added_.end() && added->second.contains(keys.entry)) return true;
  if (auto removed = removed_.find(keys.folder); removed != removed_.end() && removed->second.contains(keys.entry)) {
    return false;
  }
  if (diskEntries(keys.folder).contains(keys.entry)) return true;
  // Something was noted directly inside this URL, so it is planned as a folder.
  return added_.contains(folderKey(url));
}

bool BatchContext::isDirectory(const std::filesystem::path& url) {
  auto keys = itemKeys(url);
  if (auto added = added_.find(keys.folder); added != added_.end()) {
    if (auto entry = added->second.find(keys.entry); entry != added->second.end()) return entry->second.isDirectory;
  }
  const auto& disk = diskEntries(keys.folder);
  auto entry = disk.find(keys.entry);
  return entry != disk.end() && entry->second.isDirectory;
}

void BatchContext::noteRemoved(const std::filesystem::path& url) {
  auto keys = itemKeys(url);
  // A removal may free a number below the remembered one; without this, uniqueURL() would skip it.
  takenBelow_.erase(keys.folder);
  if (auto added = added_.find(keys.folder); added != added_.end()) added->second.erase(keys.entry);
  removed_[keys.folder].insert(keys.entry);
}

// Also notes the parent folders the item implies. With only /a on disk, adding /a/x/f.txt notes
// f.txt, then x, then a, and stops there because a already exists. The entry is written before
// that check, so an existing name still takes the new spelling and kind.
void BatchContext::noteAdded(const std::filesystem::path& url, bool isDirectory) {
  auto current = standardizedPath(url);
  bool folder = isDirectory;
  for (;;) {
    auto keys = itemKeys(current);
    if (auto removed = removed_.find(keys.folder); removed != removed_.end()) removed->second.erase(keys.entry);
    auto& addedHere = added_[keys.folder];
    bool alreadyThere = addedHere.contains(keys.entry) || diskEntries(keys.folder).contains(keys.entry);
    addedHere.insert_or_assign(keys.entry, Entry{current.filename().native(), folder});
    if (alreadyThere) return;
    auto parent = current.parent_path();
    if (parent.native() == "/" || parent.empty() || parent == current) return;
    current = std::move(parent);
    folder = true;
  }
}

std::filesystem::path BatchContext::uniqueURL(const std::filesystem::path& url,
                                              const std::unordered_set<std::string>& reserved) {
  if (!exists(url) && !reserved.contains(reservationKey(url))) return url;
  auto parts = FileKindClassifier::splitName(url.filename().native());
  auto folder = url.parent_path();
  // Remembers per folder, base and extension where the search may start. A file name cannot
  // contain a zero byte, so the joined key keeps base and extension apart.
  auto& takenBelow = takenBelow_[folderKey(folder)][entryKey(parts.base) + '\0' + entryKey(parts.ext)];
  // Skipping what is known to exist gives the names of the plain search from 2 upwards.
  bool allExistSoFar = true;
  for (int number = std::max(2, takenBelow); number <= kLastNumberedName; ++number) {
    std::string name = parts.base + " " + std::to_string(number);
    if (!parts.ext.empty()) name += "." + parts.ext;
    auto candidate = folder / name;
    if (exists(candidate)) {
      // Moves only while each number so far exists. With "a.txt" and "a 2.txt" present it becomes
      // 3; if "a 3.txt" is merely reserved, the search goes on to 4 but the start stays 3, because
      // `reserved` may differ in the next call.
      if (allExistSoFar) takenBelow = number + 1;
      continue;
    }
    allExistSoFar = false;
    if (!reserved.contains(reservationKey(candidate))) return candidate;
  }
  // With every number up to the last one taken, the caller gets back the name it asked for, which
  // is still in use.
  return url;
}

std::string BatchContext::display(const std::filesystem::path& url) const { return display(url, base_); }

std::string BatchContext::display(const std::filesystem::path& url, const std::optional<std::filesystem::path>& base) {
  std::string path = standardizedPath(url).native();
  if (base) {
    std::string basePath = standardizedPath(*base).native();
    // The closing slash keeps /a/bc from passing as inside /a/b; the root already ends in one. The
    // base itself does not match and falls through to the home or full form.
    std::string prefix = basePath == "/" ? "/" : basePath + "/";
    if (path.starts_with(prefix)) return path.substr(prefix.size());
  }
  auto home = homeDirectory().native();
  if (!home.empty()) {
    if (auto rest = relativeBelow(path, home + "/"); !rest.empty()) return "~/" + std::string(rest);
  }
  return path;
}

}  // namespace sorvex
