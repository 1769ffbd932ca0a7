#include "SorvexCore/FileSystem/FileAttributes.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

struct ItemState {
  FileAttributes::Info info;
  bool isSymlink = false;
};

std::expected<ItemState, int> readState(const std::filesystem::path& path) {
  auto status = fileStatus(path);
  if (!status) return std::unexpected(status.error());
  ItemState state;
  state.info.permissions = status->mode & 07777;
  state.info.hidden = path.filename().native().starts_with('.');
  state.info.locked = status->isImmutable;
  state.info.modified = status->modified;
  state.info.created = status->created;
  state.info.isDirectory = status->isDirectory();
  state.isSymlink = status->isSymlink();
  return state;
}

// Tab and the Unicode space separators (Zs); line breaks are not among them.
bool isTrimmedSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::expected<void, FileSystemError> systemResult(std::expected<void, int> result, const std::filesystem::path& path) {
  if (!result) return std::unexpected(FileSystemError::system(result.error(), path));
  return {};
}

// What Linux cannot do at all, refused before anything is recorded or changed.
std::optional<int> unsupported(const BatchAttributeChange& change, const ItemState& state) {
  if (change.permissions && (*change.permissions < 0 || *change.permissions > 07777)) return EINVAL;
  if (change.created) return EOPNOTSUPP;
  if (change.hidden && *change.hidden != state.info.hidden) return EOPNOTSUPP;
  if (state.isSymlink && change.permissions) return EOPNOTSUPP;
  if (state.isSymlink && change.locked.value_or(false)) return EOPNOTSUPP;
  return std::nullopt;
}

std::expected<void, FileSystemError> applyOne(const BatchAttributeChange& change, std::optional<bool> isDirectoryHint,
                                              const std::function<void(BatchAttributeSnapshot)>& record) {
  const std::filesystem::path& path = change.url;
  auto found = readState(path);
  if (!found) return std::unexpected(FileSystemError::noSuchFile(found.error(), path));
  const ItemState& state = *found;
  if (change.isEmpty()) return {};
  if (auto refused = unsupported(change, state)) return std::unexpected(FileSystemError::system(*refused, path));

  auto snapshot = FileAttributes::snapshot(path, change);
  if (!snapshot) return {};  // gone since the first look

  std::int64_t mode = change.permissions.value_or(0);
  if (change.permissions && state.info.isDirectory && (change.recursive || isDirectoryHint.value_or(false))) {
    mode = FileAttributes::directoryMode(mode);
  }

  const bool wasLocked = state.info.locked;
  if (wasLocked) {
    if (auto unlocked = systemResult(setImmutable(path, false), path); !unlocked) return unlocked;
  }
  if (record) record(*snapshot);

  auto changes = [&]() -> std::expected<void, FileSystemError> {
    if (change.tags) {
      if (auto written = FinderTags::write(*change.tags, path); !written) return written;
    }
    if (change.removeAttributes && !change.removeAttributes->empty()) {
      for (const auto& [name, value] : snapshot->removedAttributes) {
        auto removed = removeUserAttribute(path, name);
        if (!removed && removed.error() != ENODATA) return std::unexpected(FileSystemError::system(removed.error(), path));
      }
    }
    if (change.restoreAttributes) {
      for (const auto& [name, value] : *change.restoreAttributes) {
        if (auto set = systemResult(setUserAttribute(path, name, value), path); !set) return set;
      }
    }
    if (change.permissions) {
      if (auto set = systemResult(setPermissions(path, static_cast<mode_t>(mode)), path); !set) return set;
    }
    if (change.modified) {
      if (auto set = systemResult(setModificationDate(path, *change.modified), path); !set) return set;
    }
    return {};
  }();
  if (!changes) {
    if (wasLocked) (void)setImmutable(path, true);
    return changes;
  }

  if (change.locked.value_or(wasLocked)) return systemResult(setImmutable(path, true), path);
  return {};
}

struct ChildEntry {
  std::string name;
  unsigned char type;
};

// The names and types of a folder's entries, read at once so that no descriptor stays open while
// the entries are changed; empty when the folder cannot be read.
std::vector<ChildEntry> childrenOf(const std::filesystem::path& folder) {
  std::vector<ChildEntry> children;
  SystemDirectoryReader reader;
  if (!reader.open(folder)) return children;
  std::vector<std::byte> buffer(65536);
  std::vector<RawDirectoryEntry> entries;
  for (;;) {
    entries.clear();
    auto read = reader.read(std::span(buffer), entries);
    if (!read || *read == 0) break;
    for (const auto& entry : entries) {
      std::string_view name = entry.view();
      if (name == "." || name == "..") continue;
      children.push_back({std::string(name), entry.type});
    }
  }
  return children;
}

}  // namespace

const std::set<std::string>& FileAttributes::protectedAttributes() {
  static const auto* names = new std::set<std::string>{"com.apple.decmpfs", "com.apple.ResourceFork"};
  return *names;
}

std::optional<FileAttributes::Info> FileAttributes::info(const std::filesystem::path& url) {
  auto state = readState(url);
  if (!state) return std::nullopt;
  return state->info;
}

std::vector<std::string> FileAttributes::attributeNames(const std::filesystem::path& url) {
  auto names = userAttributeNames(url);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::optional<std::string> FileAttributes::attributeValue(const std::filesystem::path& url, std::string_view name) {
  auto value = userAttribute(url, name, maxCapturedValueBytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::vector<std::string> FileAttributes::removableAttributes(const std::filesystem::path& url,
                                                             const std::vector<std::string>& requested) {
  std::vector<std::string> names = attributeNames(url);
  std::vector<std::string> result;
  bool all = std::find(requested.begin(), requested.end(), "*") != requested.end();
  for (auto& name : names) {
    bool take = all ? !protectedAttributes().contains(name)
                    : std::find(requested.begin(), requested.end(), name) != requested.end();
    if (take) result.push_back(std::move(name));
  }
  return result;
}

std::optional<BatchAttributeSnapshot> FileAttributes::snapshot(const std::filesystem::path& url,
                                                               const BatchAttributeChange& change) {
  auto current = info(url);
  if (!current) return std::nullopt;
  BatchAttributeSnapshot snapshot;
  snapshot.url = url;
  if (change.removeAttributes && !change.removeAttributes->empty()) {
    for (const auto& name : removableAttributes(url, *change.removeAttributes)) {
      if (auto value = attributeValue(url, name)) snapshot.removedAttributes.emplace(name, std::move(*value));
    }
  }
  if (change.modified) snapshot.modified = current->modified;
  if (change.created) snapshot.created = current->created;
  if (change.permissions) snapshot.permissions = current->permissions;
  snapshot.hidden = current->hidden;
  snapshot.locked = current->locked;
  if (change.tags) snapshot.tags = FinderTags::read(url);
  return snapshot;
}

std::expected<void, FileSystemError> FileAttributes::apply(const BatchAttributeChange& change,
                                                           const std::function<bool()>& isCancelled,
                                                           const std::function<void(BatchAttributeSnapshot)>& snapshot) {
  if (auto done = applyOne(change, std::nullopt, snapshot); !done) return done;
  if (!change.recursive || !change.permissions) return {};
  auto top = info(change.url);
  if (!top || !top->isDirectory) return {};

  const std::int64_t fileMode = *change.permissions;
  const std::int64_t folderMode = directoryMode(fileMode);

  // Depth first, each folder changed before its entries are read, as a folder enumerator goes.
  struct Level {
    std::filesystem::path folder;
    std::vector<ChildEntry> children;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({change.url, childrenOf(change.url)});
  std::uint64_t count = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    const ChildEntry& child = level.children[level.next++];
    std::filesystem::path path = level.folder / child.name;
    if (++count % 256 == 0 && isCancelled && isCancelled()) return std::unexpected(FileSystemError::cancelled());

    bool isDirectory = child.type == DT_DIR;
    bool isSymlink = child.type == DT_LNK;
    if (child.type == DT_UNKNOWN) {
      if (auto status = fileStatus(path)) {
        isDirectory = status->isDirectory();
        isSymlink = status->isSymlink();
      }
    }
    if (isSymlink) continue;

    BatchAttributeChange childChange{.url = path, .permissions = isDirectory ? folderMode : fileMode, .recursive = false};
    if (auto done = applyOne(childChange, isDirectory, snapshot); !done) return done;
    if (isDirectory) {
      auto children = childrenOf(path);
      stack.push_back({std::move(path), std::move(children)});
    }
  }
  return {};
}

std::optional<std::int64_t> FileAttributes::parsePermissions(std::string_view text) {
  std::u32string scalars = unicode::toUTF32(text);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && isTrimmedSpace(scalars[begin])) ++begin;
  while (end > begin && isTrimmedSpace(scalars[end - 1])) --end;
  std::u32string_view trimmed(scalars.data() + begin, end - begin);

  bool symbolicForm = trimmed.size() == 9 && std::all_of(trimmed.begin(), trimmed.end(), [](char32_t c) {
                        return c == U'r' || c == U'w' || c == U'x' || c == U'-';
                      });
  if (symbolicForm) {
    static constexpr char32_t kLetters[] = {U'r', U'w', U'x'};
    std::int64_t mode = 0;
    for (std::size_t index = 0; index < 9; ++index) {
      char32_t c = trimmed[index];
      if (c == U'-') continue;
      if (c != kLetters[index % 3]) return std::nullopt;
      mode |= std::int64_t{1} << (8 - index);
    }
    return mode;
  }
  if ((trimmed.size() == 3 || trimmed.size() == 4) &&
      std::all_of(trimmed.begin(), trimmed.end(), [](char32_t c) { return c >= U'0' && c <= U'7'; })) {
    std::int64_t mode = 0;
    for (char32_t c : trimmed) mode = mode * 8 + static_cast<std::int64_t>(c - U'0');
    return mode;
  }
  return std::nullopt;
}

std::string FileAttributes::symbolic(std::int64_t mode) {
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  std::string text(9, '-');
  for (int bit = 8; bit >= 0; --bit) {
    if (mode & (std::int64_t{1} << bit)) text[static_cast<std::size_t>(8 - bit)] = kLetters[(8 - bit) % 3];
  }
  return text;
}

std::int64_t FileAttributes::directoryMode(std::int64_t mode) { return mode | ((mode >> 2) & 0111); }

}  // namespace sorvex
