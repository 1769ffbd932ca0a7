/*
 * Reads the metadata of single items and applies batch changes to them, on one item or down a
 * whole tree. A change to one item goes through fixed steps: read its state, refuse what Linux
 * cannot do, capture the old values, lift the lock, hand the snapshot to the caller, change, and
 * lock again. A recursive change of permissions then walks the folder and repeats a shorter form
 * of these steps for the entries below, each relative to its open parent folder.
 */
#include "SorvexCore/FileSystem/FileAttributes.h"

#include <algorithm>
#include <cerrno>

#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/ExtendedAttributes.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

namespace {

// Adds to the public Info whether the item is a link, which `unsupported` needs to refuse changes
// a link cannot take.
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

std::expected<void, FileSystemError> systemResult(std::expected<void, int> result, const std::filesystem::path& path) {
  if (!result) return std::unexpected(FileSystemError::system(result.error(), path));
  return {};
}

// What Linux cannot do at all, refused before anything is recorded or changed.
std::optional<int> unsupported(const BatchAttributeChange& change, const ItemState& state) {
  if (change.permissions && (*change.permissions < 0 || *change.permissions > 07777)) return EINVAL;
  if (change.created) return EOPNOTSUPP;
  if (change.modified && !dateParts(*change.modified)) return EOVERFLOW;  // beyond what statx could give
  // Asking for the state the name already gives passes, so `hidden` set to true for ".profile" is
  // no error.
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
  // A recursive change gives the folder itself search bits, 0644 becoming 0755, so that its
  // entries stay reachable for the walk that follows. Without recursion or the hint, a folder gets
  // the mode as asked.
  if (change.permissions && state.info.isDirectory && (change.recursive || isDirectoryHint.value_or(false))) {
    mode = FileAttributes::directoryMode(mode);
  }

  const bool wasLocked = state.info.locked;
  // An immutable inode refuses new modes, dates and attributes, so the lock has to go first. The
  // caller gets the snapshot only once that has worked: a failed unlock leaves the item unchanged
  // and records nothing.
  if (wasLocked) {
    if (auto unlocked = systemResult(setImmutable(path, false), path); !unlocked) return unlocked;
  }
  if (record) record(*snapshot);

  // Run as a lambda so that an early return from any step still reaches the relocking below. Steps
  // done before a failure are not rolled back.
  auto changes = [&]() -> std::expected<void, FileSystemError> {
    if (change.tags) {
      if (auto written = FinderTags::write(*change.tags, path); !written) return written;
    }
    if (change.removeAttributes && !change.removeAttributes->empty()) {
      // Goes by the captured values, not by the request: an attribute whose value was too long or
      // unreadable is not in the snapshot, and so stays on the item instead of being lost for
      // undo.
      for (const auto& [name, value] : snapshot->removedAttributes) {
        auto removed = removeUserAttribute(path, name);
        // ENODATA means the attribute vanished in the meantime, which is the result wanted.
        if (!removed && removed.error() != ENODATA) return std::unexpected(FileSystemError::system(removed.error(), path));
      }
    }
    if (change.restoreAttributes) {
      for (const auto& [name, value] : *change.restoreAttributes) {
        if (auto set = systemResult(setUserAttribute(path, name, value), path); !set) return set;
      }
    }
    // Comes after the attributes, because writing user attributes needs write permission on a
    // file: a new mode such as 0444, set first, would make those steps fail for an ordinary owner.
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

  // Without a wish about the lock, the former state comes back. With `locked` false nothing is
  // left to do, as a locked item was unlocked above.
  if (change.locked.value_or(wasLocked)) return systemResult(setImmutable(path, true), path);
  return {};
}

// One entry below a folder whose permissions a recursive change sets, reached through its open
// parent folder so that nothing swapped in is followed. A link is passed over.
std::expected<void, FileSystemError> applyBelow(const TreeWalkEntry& entry, std::int64_t fileMode,
                                                std::int64_t folderMode,
                                                const std::function<void(BatchAttributeSnapshot)>& record) {
  const char* name = entry.name.data();
  auto status = entry.status();
  if (!status) return std::unexpected(FileSystemError::noSuchFile(status.error(), entry.path));
  if (status->isSymlink()) return {};
  const bool wasLocked = status->isImmutable;
  auto system = [&](std::expected<void, int> result) -> std::expected<void, FileSystemError> {
    if (!result) return std::unexpected(FileSystemError::system(result.error(), entry.path));
    return {};
  };
  if (wasLocked) {
    if (auto unlocked = system(setImmutableAt(entry.directoryFD, name, false)); !unlocked) return unlocked;
  }
  // Built from the status just read; only permissions change below the top folder, so no tags,
  // dates or attributes are captured.
  if (record) {
    BatchAttributeSnapshot snapshot;
    snapshot.url = entry.path;
    snapshot.permissions = status->mode & 07777;
    snapshot.hidden = entry.name.starts_with('.');
    snapshot.locked = wasLocked;
    record(std::move(snapshot));
  }
  const auto mode = static_cast<mode_t>(status->isDirectory() ? folderMode : fileMode);
  auto changed = system(setPermissionsAt(entry.directoryFD, name, mode));
  // The lock is put back even when setting the mode failed. Of two failures the first one is
  // returned.
  if (wasLocked) {
    auto relocked = system(setImmutableAt(entry.directoryFD, name, true));
    if (changed && !relocked) return relocked;
  }
  return changed;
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
  // A "*" anywhere in the list wins over the other names. Protection holds for "*" alone:
  // "com.apple.ResourceFork" asked for by name is taken if the item has it, but "*" and that name
  // together leave it in place.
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
  std::expected<void, FileSystemError> outcome;
  std::uint64_t count = 0;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    // A tree of fewer than 256 entries is walked without asking. Links count as entries too, and
    // the entry at which the walk is cancelled stays unchanged.
    if (++count % 256 == 0 && isCancelled && isCancelled()) {
      outcome = std::unexpected(FileSystemError::cancelled());
      return TreeWalkStep::stop;
    }
    if (entry.isSymlink) return TreeWalkStep::proceed;
    outcome = applyBelow(entry, fileMode, folderMode, snapshot);
    return outcome ? TreeWalkStep::proceed : TreeWalkStep::stop;
  };
  // A folder that cannot be read, or that is no longer a folder, is passed over.
  (void)walkTree(change.url, visitor);
  return outcome;
}

std::optional<std::int64_t> FileAttributes::parsePermissions(std::string_view text) {
  const std::string_view trimmed = unicode::trimmedBlanks(text);
  const bool symbolicForm = trimmed.size() == 9 && trimmed.find_first_not_of("rwx-") == std::string_view::npos;
  if (symbolicForm) {
    static constexpr char kLetters[] = {'r', 'w', 'x'};
    std::int64_t mode = 0;
    for (std::size_t index = 0; index < 9; ++index) {
      const char c = trimmed[index];
      if (c == '-') continue;
      if (c != kLetters[index % 3]) return std::nullopt;
      // Index 0 sets bit 8, which is 0400, and index 8 sets bit 0, so "rwxr-xr-x" gives 0755.
      mode |= std::int64_t{1} << (8 - index);
    }
    return mode;
  }
  if ((trimmed.size() == 3 || trimmed.size() == 4) && trimmed.find_first_not_of("01234567") == std::string_view::npos) {
    std::int64_t mode = 0;
    // For "755" the value goes 7, 61, 493, which is 0755. A fourth digit in front carries setuid,
    // setgid and sticky.
    for (char c : trimmed) mode = mode * 8 + (c - '0');
    return mode;
  }
  return std::nullopt;
}

std::string FileAttributes::symbolic(std::int64_t mode) {
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  std::string text(9, '-');
  for (int bit = 8; bit >= 0; --bit) {
    // Bits above 0777 are not shown: 04755 reads "rwxr-xr-x", so parsing the text again gives
    // 0755.
    if (mode & (std::int64_t{1} << bit)) text[static_cast<std::size_t>(8 - bit)] = kLetters[(8 - bit) % 3];
  }
  return text;
}

// Shifting by two moves each read bit onto the search bit of the same class, and the mask drops
// the rest: 0640 gives 0110 and so 0750.
std::int64_t FileAttributes::directoryMode(std::int64_t mode) { return mode | ((mode >> 2) & 0111); }

}  // namespace sorvex
