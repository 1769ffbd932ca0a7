// Copying and moving: the transfer half of OperationRunner.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Operations/DestinationNames.h"
#include "SorvexCore/Operations/FileCopier.h"
#include "SorvexCore/Operations/LeftBehind.h"
#include "SorvexCore/Operations/NewItemName.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/FolderWalk.h"
#include "SorvexCore/Platform/HiddenTemporaryName.h"
#include "SorvexCore/Platform/MadeRecord.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Platform/SourceWatch.h"
#include "SorvexCore/Platform/UnsettledFolders.h"

namespace sorvex {

namespace {

namespace fs = std::filesystem;
using Raised = std::unexpected<OperationError>;

OperationError intoItself(const fs::path& source) {
  return OperationError::custom(OperationError::Domain::posix, EINVAL, source,
                                "Cannot copy " + lastNamedComponent(source) + " into itself.");
}

OperationError replacingHolder(const fs::path& destination) {
  return OperationError::custom(OperationError::Domain::posix, EINVAL, destination,
                                "Cannot replace " + lastNamedComponent(destination) +
                                    ": it holds the item being copied.");
}

// How many moved items of one folder wait for a flush before their sources go: a folder of
// many files is not left copied twice over at its end.
constexpr std::size_t kRemovalBatch = 1024;
// How many finished folders, and items in them, wait for one flush: a flush costs a journal commit
// or more, so a tree of small folders pays one per batch, not one per folder; each folder waiting
// holds two or three descriptors.
constexpr std::size_t kFinishedFolderBatch = 64;
constexpr std::size_t kFinishedItemBatch = 4096;

// The sides of a copy's walk.
constexpr std::size_t kSource = 0;
constexpr std::size_t kCopy = 1;

Date dateOrDistantPast(const std::expected<ItemStatus, int>& status) {
  if (status && status->status.modified) return *status->status.modified;
  return kEarliestDate;
}

}  // namespace

bool OperationRunner::exists(const fs::path& url) { return fileManager_.statusFollowingLinks(url).has_value(); }

bool OperationRunner::exists(const Place& place) { return fileManager_.statusFollowingLinks(place).has_value(); }

bool OperationRunner::isDirectory(const fs::path& url) {
  auto status = fileManager_.status(url);
  return status && status->isDirectory();
}

bool OperationRunner::isDirectory(const Place& place) {
  auto status = fileManager_.status(place);
  return status && status->isDirectory();
}

std::int64_t OperationRunner::sizeOf(const fs::path& url) {
  auto status = fileManager_.status(url);
  if (!status || status->isDirectory()) return 0;
  return status->status.size;
}

// One mount: a rename between two mounts of one device (a bind mount) fails all the same. `a` is
// the item itself, `b` a folder reached through links.
bool OperationRunner::sameVolume(const fs::path& a, const fs::path& b) {
  auto first = fileManager_.status(a);
  auto second = fileManager_.statusFollowingLinks(b);
  return first && second && first->device == second->device && first->mountID == second->mountID;
}

// One directory entry: equal names in the same folder, however the folders were reached.
bool OperationRunner::sameEntry(const fs::path& a, const fs::path& b) {
  if (standardizedPath(a) == standardizedPath(b)) return true;
  if (a.filename() != b.filename()) return false;
  auto first = fileManager_.statusFollowingLinks(a.parent_path());
  auto second = fileManager_.statusFollowingLinks(b.parent_path());
  return first && second && first->device == second->device && first->inode == second->inode;
}

// Whether `item`'s folder (or the nearest folder above it that exists), as the kernel reaches it,
// is `folder` or lies inside it: judged upwards from that folder's descriptor, so neither a link nor
// a mounted view of one of `folder`'s subfolders hides it (FileSystemPlace::liesWithin).
bool OperationRunner::holds(const fs::path& folder, const fs::path& item) {
  auto container = fileManager_.place(folder);
  if (!container) return false;
  auto opened = fileManager_.openFolder(*container);
  if (!opened) return false;
  for (fs::path above = standardizedPath(item).parent_path();; above = above.parent_path()) {
    if (auto at = fileManager_.openFolder(above)) {
      return FileSystemPlace::liesWithin(at->descriptor(), opened->descriptor()).value_or(false);
    }
    if (!above.has_relative_path()) return false;
  }
}

// The folders holding a top-level source, found upwards through "..": that is the way the kernel
// reached it, links and mounts included.
void OperationRunner::traceSourceFolders(const OpenFolder& folder) {
  sourceFolders_.clear();
  OpenFolder current = folder;
  for (;;) {
    auto status = fileManager_.status(Place{current, "."});
    if (!status || (!sourceFolders_.empty() && sourceFolders_.back() == status->identity())) break;
    sourceFolders_.push_back(status->identity());
    auto parent = fileManager_.openFolder(Place{current, ".."});
    if (!parent) break;
    current = std::move(*parent);
  }
  std::reverse(sourceFolders_.begin(), sourceFolders_.end());
}

// A replacement must not take the source itself, nor a folder that holds it.
OperationRunner::Outcome<void> OperationRunner::checkReplaceable(const Place& destination, const Place& source) {
  auto target = fileManager_.status(destination);
  if (!target) return {};
  bool taken = false;
  if (destination.name == source.name) {
    auto folder = fileManager_.status(Place{destination.folder, "."});
    auto sourceFolder = fileManager_.status(Place{source.folder, "."});
    taken = folder && sourceFolder && folder->identity() == sourceFolder->identity();
  }
  if (target->isDirectory()) {
    taken = taken || std::find(sourceFolders_.begin(), sourceFolders_.end(), target->identity()) != sourceFolders_.end();
  }
  if (taken) return Raised(replacingHolder(destination.path()));
  return {};
}

OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::transfer(const fs::path& source,
                                                                            const fs::path& destination, bool move) {
  const auto policy = operation_->request().conflictPolicy;
  if (sameEntry(source, destination)) {
    if (move || (policy != ConflictPolicy::rename && policy != ConflictPolicy::keepBoth))
      return Raised(sameItemError(source));
    return copyRecursively(source, duplicateDestination(source), false);
  }
  if (isDirectory(source) && holds(source, destination)) return Raised(intoItself(source));
  if (!move || !sameVolume(source, destination.parent_path())) return copyRecursively(source, destination, move);
  if (isDirectory(source) && isDirectory(destination)) return copyRecursively(source, destination, true);
  return renameItem(source, destination);
}

// The places of a top-level source and its destination, opened through the error loop; a folder's
// missing destination folders are made. Nothing when the failure was skipped.
OperationRunner::Outcome<std::optional<std::pair<Place, Place>>> OperationRunner::locate(const fs::path& source,
                                                                                         const fs::path& destination) {
  std::optional<std::pair<Place, Place>> places;
  auto done = perform(source, destination, [&]() -> Outcome<void> {
    auto from = fileManager_.place(source);
    if (!from) return Raised(OperationError::system(from.error(), source));
    auto to = fileManager_.place(destination);
    if (!to && to.error() == ENOENT && isDirectory(*from)) {
      if (auto made = createDirectories(destination.parent_path()); !made) return made;
      to = fileManager_.place(destination);
    }
    if (!to) return Raised(OperationError::system(to.error(), destination));
    places.emplace(std::move(*from), std::move(*to));
    return {};
  });
  if (!done) return Raised(done.error());
  if (places) traceSourceFolders(places->first.folder);
  return places;
}

OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::renameItem(const fs::path& source,
                                                                              const fs::path& destination) {
  operation_->beginItem(source);
  const std::int64_t size = sizeOf(source);
  auto located = locate(source, destination);
  if (!located) return Raised(located.error());
  if (!*located) {
    operation_->completeItem(size);
    return std::nullopt;
  }
  const auto& [from, to] = **located;
  auto placed = placement(from, to, exists(to), size);
  if (!placed) return Raised(placed.error());
  if (!*placed) return std::nullopt;
  const Placed place = **placed;
  const Place& target = place.target;
  bool crossed = false;
  std::optional<Place> leftover;
  auto done = perform(source, target.path(), [&]() -> Outcome<void> {
    // A folder on either side trades places; the old item, then under the source's name, goes
    // afterwards.
    if (place.replacing && exists(target)) return swapIn(from, target, leftover);
    auto moved = fileManager_.moveItem(from, target);
    if (!moved && moved.error() == EXDEV) {
      crossed = true;
      return {};
    }
    if (!moved) return Raised(OperationError::system(moved.error(), source));
    return {};
  });
  if (!done) return Raised(done.error());
  // Two mounts of one file system: the rename is refused, the copy road remains.
  if (crossed) return copyRecursively(source, target.path(), true);
  if (auto removed = removeLeftover(target.path(), leftover); !removed) return Raised(removed.error());
  operation_->completeItem(size);
  if (!*done) return std::nullopt;
  return target.path();
}

// Where an item goes: its destination, or, when something is `inTheWay`, what the conflict
// resolves to. A skip completes the item with `skippedBytes`. Only a conflict's answer needs a
// path: without one the destination's place serves as it is.
OperationRunner::Outcome<std::optional<OperationRunner::Placed>> OperationRunner::placement(
    const Place& source, const Place& destination, bool inTheWay, std::int64_t skippedBytes) {
  if (!inTheWay) return Placed{destination};
  auto resolved = resolveConflict(source, destination);
  if (!resolved) return Raised(resolved.error());
  if (resolved->isSkip()) {
    operation_->completeItem(skippedBytes);
    return std::nullopt;
  }
  return Placed{destination.sibling(resolved->url->filename().native()), resolved->replacing};
}

OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::copyRecursively(const fs::path& source,
                                                                                   const fs::path& destination,
                                                                                   bool thenDelete) {
  auto located = locate(source, destination);
  if (!located) return Raised(located.error());
  if (!*located) {
    operation_->beginItem(source);
    operation_->completeItem(0);
    return std::nullopt;
  }
  return copyEntry(located->value().first, located->value().second, thenDelete);
}

OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::copyEntry(const Place& source,
                                                                             const Place& destination,
                                                                             bool thenDelete, bool fresh) {
  if (auto passed = checkpoint(); !passed) return Raised(passed.error());
  operation_->beginItem(source.location());
  std::optional<ItemStatus> status;
  if (auto read = fileManager_.status(source)) status = *read;
  if (status && status->isDirectory()) return copyFolder(source, destination, thenDelete, fresh);
  return copyOne(source, destination, thenDelete, fresh, status);
}

struct OperationRunner::CopyWalk : OpenFolderWalk<FolderCopy, 2> {
  using FolderWalk::FolderWalk;
};

// A folder's copy: made, then its items in the order listed, a folder among them entered at once,
// and each folder finished once its items are done. The folders being copied are kept in a list,
// not on the stack, and only a bounded number of them stay open on each side: a tree may be deeper
// than the worker's stack or the process's open-file limit.
OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::copyFolder(const Place& source,
                                                                              const Place& destination,
                                                                              bool thenDelete, bool fresh) {
  std::optional<fs::path> ended;
  auto first = enterFolder(source, destination, thenDelete, fresh, ended);
  if (!first) return Raised(first.error());
  if (!*first) return ended;
  CopyWalk walk(FolderAccess{&fileManager_});
  walk.enter({source.folder, destination.folder}, {}, FolderCopy{});
  enterCopy(walk, std::move(**first));
  for (;;) {
    // Open: entered just now, or opened again as the same folders when the walk climbed back.
    auto fromLevel = walk.folder(kSource);
    if (!fromLevel) return abandonCopy(walk, OperationError::system(fromLevel.error(), source.path()));
    auto intoLevel = walk.folder(kCopy);
    if (!intoLevel) return abandonCopy(walk, OperationError::system(intoLevel.error(), destination.path()));
    const OpenFolder here = *fromLevel;
    const OpenFolder hereInto = *intoLevel;
    const FolderCopy& folder = walk.listing();
    // A failure that ends the walk named an item of this folder's listing, or the folder itself.
    if (folder.next < folder.names.size()) {
      if (auto copied = copyNext(walk, {here, hereInto}, thenDelete); !copied)
        return abandonCopy(walk, vouched(std::move(copied.error()), here));
      continue;
    }
    auto left = leaveCopy(walk, {here, hereInto});
    if (!left) return abandonCopy(walk, vouched(std::move(left.error()), here));
    if (walk.depth() > 1) continue;
    if (auto flushed = flushFinished(); !flushed) return Raised(flushed.error());
    // Only the top folder's place is reported; the path is made for it alone.
    return *left ? std::optional((*left)->path()) : std::nullopt;
  }
}

// A move's sources wait while a replacement is built above them under a hidden name.
void OperationRunner::enterCopy(CopyWalk& walk, EnteredFolder entered) {
  FolderCopy& copy = entered.copy;
  if (const auto& above = walk.listing().replacedAt) {
    copy.replacedAt = above;
  } else if (copy.replacing && copy.thenDelete) {
    copy.replacedAt = walk.depth();
  }
  std::array<std::string, 2> names{copy.sourceName, copy.buildingName};
  walk.enter({std::move(entered.from), std::move(entered.into)}, std::move(names), std::move(copy));
}

// The deepest folder's next item, copied, or entered when it is a folder.
OperationRunner::Outcome<void> OperationRunner::copyNext(CopyWalk& walk, FolderSides here, bool thenDelete) {
  FolderCopy& folder = walk.listing();
  const std::string& name = folder.names[folder.next++];
  const Place from{here.from, name};
  const Place into{here.into, name};
  if (auto passed = checkpoint(); !passed) return passed;
  operation_->beginItem(from.location());
  std::optional<ItemStatus> status;
  if (auto read = fileManager_.status(from)) status = *read;
  if (!status || !status->isDirectory()) {
    if (auto copied = copyOne(from, into, thenDelete, folder.fresh, status, &folder); !copied)
      return Raised(copied.error());
    return {};
  }
  std::optional<fs::path> ended;
  auto entered = enterFolder(from, into, thenDelete, folder.fresh, ended);
  if (!entered) return Raised(entered.error());
  if (*entered) enterCopy(walk, std::move(**entered));
  return {};
}

// The folders above, opened again if they were let go: one moved meanwhile is not followed, nor is
// the folder left acted on by its name when it was moved out of them. Then the folder is finished.
OperationRunner::Outcome<std::optional<Place>> OperationRunner::leaveCopy(CopyWalk& walk, FolderSides left) {
  auto climbed = walk.leave();
  const auto& from = climbed.sides[kSource];
  const auto& into = climbed.sides[kCopy];
  if (!from.stayed) return Raised(OperationError::system(ESTALE, left.from.path()));
  if (!into.stayed) return Raised(OperationError::system(ESTALE, left.into.path()));
  if (!from.above) return Raised(OperationError::system(from.above.error(), left.from.lineage()->parent->resolved()));
  const OpenFolder aboveFrom = *from.above;
  if (!into.above) return Raised(OperationError::system(into.above.error(), left.into.lineage()->parent->resolved()));
  const OpenFolder aboveInto = *into.above;
  auto swapped = leaveFolder(climbed.listing, left, {aboveFrom, aboveInto}, walk.listings());
  if (!swapped) return Raised(swapped.error());
  if (!*swapped) return std::nullopt;
  return Place{aboveInto, climbed.listing.targetName};
}

// A failure that ends the walk leaves every folder still open as a failed child leaves its parent:
// what was moved out of it goes, what waits for a replacement stays.
OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::abandonCopy(CopyWalk& walk, OperationError error) {
  (void)flushFinished();
  for (std::size_t level = walk.depth(); level-- > 1;) {
    FolderCopy& folder = walk.listings()[level];
    if (folder.traced) sourceFolders_.pop_back();
    if (folder.replacing) {
      if (auto into = walk.folderAt(level - 1, kCopy)) folder.discard(fileManager_, *into);
    }
    if (folder.replacedAt || folder.copied.empty()) continue;
    auto from = walk.folderAt(level, kSource);
    if (!from) continue;
    const OpenFolder own = *from;
    if (auto into = walk.folderAt(level, kCopy)) (void)releaseCopied(folder, {own, *into}, true);
  }
  return Raised(std::move(error));
}

void OperationRunner::FolderCopy::discard(FileManager& files, const OpenFolder& into) const {
  if (replacing) (void)files.removeItem(Place{into, buildingName});
}

// Places a folder and makes it (or finds the real folder it merges into), then opens and lists
// both sides. Nothing to walk when it ends here: `ended` then says where it went, none when skipped.
OperationRunner::Outcome<std::optional<OperationRunner::EnteredFolder>> OperationRunner::enterFolder(
    const Place& source, const Place& destination, bool thenDelete, bool fresh, std::optional<fs::path>& ended) {
  ended.reset();
  // An existing real folder is no conflict: the source is merged into it.
  auto placed = placement(source, destination, !fresh && exists(destination) && !isDirectory(destination), 0);
  if (!placed) return Raised(placed.error());
  if (!*placed) return std::nullopt;
  const Place target = (*placed)->target;
  EnteredFolder entered;
  FolderCopy& folder = entered.copy;
  folder.sourceName = source.name;
  folder.targetName = target.name;
  folder.thenDelete = thenDelete;
  // A replacement is built whole under a hidden name, then swapped in.
  // Settled first: an old item a killed run set aside may come back under the target's name.
  if ((*placed)->replacing) beforeHiddenIn(target.folder);
  folder.replacing = (*placed)->replacing && exists(target);
  const Place building = folder.replacing ? target.sibling(hiddenTemporaryName()) : target;
  folder.buildingName = building.name;
  folder.fresh = fresh || !exists(building);
  if (folder.fresh) {
    auto made = perform(source, target, [&]() -> Outcome<void> {
      if (auto created = fileManager_.createDirectory(building); !created)
        return Raised(OperationError::system(created.error(), target.path()));
      return {};
    });
    if (!made) return Raised(made.error());
    if (!*made) {
      operation_->completeItem(0);
      return std::nullopt;
    }
  }
  operation_->completeItem(0);

  // Both sides are held open from here on: what happens to the names above them no longer matters.
  std::optional<ItemStatus> status;
  auto listed = perform(source, target, [&]() -> Outcome<void> {
    auto opened = fileManager_.openFolder(source);
    if (!opened) return Raised(OperationError::system(opened.error(), source.path()));
    auto contents = fileManager_.contents(*opened);
    if (!contents) return Raised(vouched(OperationError::system(contents.error(), source.path()), *opened));
    status.reset();
    if (auto read = fileManager_.status(Place{*opened, "."})) status = *read;
    // For an act that judged the source: its names and status only as it stood where judged.
    if (!opened->stoodWhereJudged()) return Raised(OperationError::system(ESTALE, source.path()));
    auto made = fileManager_.openFolder(building);
    if (!made) return Raised(OperationError::system(made.error(), target.path()));
    entered.from = std::move(*opened);
    entered.into = std::move(*made);
    folder.names = std::move(*contents);
    return {};
  });
  if (!listed) {
    folder.discard(fileManager_, target.folder);
    return Raised(listed.error());
  }
  if (!*listed) {
    // Half a replacement never takes the old item's place.
    folder.discard(fileManager_, target.folder);
    if (!folder.replacing) ended = target.path();
    return std::nullopt;
  }
  if (status) {
    folder.status = *status;
    folder.traced = true;
    sourceFolders_.push_back(status->identity());
  }
  return entered;
}

// Once a folder's items are done: its dates, its swap into the place of what it replaces, and,
// for a move, the removal of what was copied out of it and of the source folder, once the copies
// are on disk; below a replacement still being built, they wait for its swap.
OperationRunner::Outcome<bool> OperationRunner::leaveFolder(FolderCopy& folder, FolderSides sides, FolderSides above,
                                                            std::span<FolderCopy> open) {
  const Place source{above.from, folder.sourceName};
  const Place target{above.into, folder.targetName};
  const Place building{above.into, folder.buildingName};
  if (folder.traced) sourceFolders_.pop_back();
  folder.traced = false;
  // The dates as they were before the content moved out, set once the content is in place. Not a
  // failure of the folder: every item is in place by now, and a file system that refuses a
  // folder's dates or modes must not stop the swap nor a move's removal of what was copied.
  (void)copyAttributes(source, building, folder.status);
  if (folder.replacing) {
    std::optional<Place> leftover;
    auto swapped = perform(source, target, [&] { return swapIn(building, target, leftover); });
    if (!swapped) return Raised(swapped.error());
    if (!*swapped) {
      folder.discard(fileManager_, above.into);
      return false;
    }
    if (auto removed = removeLeftover(target.path(), leftover, &above.from); !removed) return Raised(removed.error());
  }
  if (!folder.thenDelete) return true;
  std::optional<FileIdentity> identity;
  if (folder.status) identity = folder.status->identity();
  if (folder.replacedAt && *folder.replacedAt < open.size()) {
    std::sort(folder.names.begin(), folder.names.end());
    // A folder whose identity was never read is not removed: its name is left out.
    const std::size_t depth = open.size() - *folder.replacedAt;
    open[*folder.replacedAt].waiting.push_back({depth, identity ? folder.sourceName : std::string(),
                                                identity.value_or(FileIdentity{}), std::move(folder.names),
                                                std::move(folder.copied)});
    return true;
  }
  FolderCopy removals;
  removals.copied = std::move(folder.copied);
  removals.waiting = std::move(folder.waiting);
  removals.names = std::move(folder.names);
  auto waiting = awaitFlush(
      {std::move(removals), sides.from, sides.into, deviceOf(sides.into), source, target.location(), identity});
  if (!waiting) return Raised(waiting.error());
  return true;
}

std::uint64_t OperationRunner::deviceOf(const OpenFolder& folder) {
  auto status = fileManager_.status(Place{folder, "."});
  return status ? status->device : 0;
}

OperationRunner::Outcome<void> OperationRunner::awaitFlush(FinishedFolder finished) {
  finishedItems_ += finished.folder.copied.size() + 1;
  finished_.push_back(std::move(finished));
  if (finished_.size() < kFinishedFolderBatch && finishedItems_ < kFinishedItemBatch) return {};
  return flushFinished();
}

OperationRunner::Outcome<void> OperationRunner::flushFinished() {
  std::vector<FinishedFolder> batch = std::move(finished_);
  finished_.clear();
  finishedItems_ = 0;
  std::vector<std::uint64_t> durable;
  std::vector<std::uint64_t> refused;  // the sources stay where the copies may not last
  for (FinishedFolder& done : batch) {
    const auto known = [&](const std::vector<std::uint64_t>& devices) {
      return std::find(devices.begin(), devices.end(), done.device) != devices.end();
    };
    if (!known(durable) && !known(refused)) {
      auto flushed = makeDurable(done.into, done.source);
      if (!flushed) return Raised(flushed.error());
      (*flushed ? durable : refused).push_back(done.device);
    }
    if (known(refused)) continue;
    if (auto released = releaseCopied(done.folder, {done.from, done.into}, false); !released) return released;
    if (!done.identity) continue;
    if (auto removed = removeMovedFolder(done.source, done.from, *done.identity, std::move(done.folder.names),
                                         done.target);
        !removed)
      return removed;
  }
  return {};
}

// Makes the copies written into `into`'s file system durable; false when that failed and the
// failure was skipped: their sources then stay.
OperationRunner::Outcome<bool> OperationRunner::makeDurable(const OpenFolder& into, const Place& item) {
  auto step = [&]() -> Outcome<void> {
    if (auto flushed = fileManager_.flush(into); !flushed)
      return Raised(OperationError::system(flushed.error(), into.path()));
    return {};
  };
  auto first = step();
  if (first) return true;
  auto done = performFailed(std::move(first.error()), item.path(), into.path(), step, &item.folder);
  if (!done) return Raised(done.error());
  return *done;
}

// Removes the sources of what was copied out of a folder (the folders below it waiting too), the
// copies having been made durable unless `flushing` asks for it here.
OperationRunner::Outcome<void> OperationRunner::releaseCopied(FolderCopy& folder, FolderSides sides, bool flushing) {
  if (flushing) {
    auto durable = makeDurable(sides.into, Place{sides.from, "."});
    if (!durable) return Raised(durable.error());
    if (!*durable) {
      folder.copied.clear();
      folder.waiting.clear();
      return {};
    }
  }
  auto items = std::move(folder.copied);
  folder.copied.clear();
  for (const auto& [name, copied] : items) {
    if (auto removed = removeSource(Place{sides.from, name}, copied); !removed) return removed;
  }
  return removeWaiting(folder, sides.from);
}

struct OperationRunner::WaitingWalk : OpenFolderWalk<WaitingFolder*> {
  using FolderWalk::FolderWalk;
};

// The folders waiting for a replacement, below `from`: each reopened by name only to be checked as
// the folder copied, its items then removed as any moved item, and the folder last. Parents come
// before their children in the reverse of the order the folders ended. A folder found not to be
// the one copied ends its branch: nothing below it goes. The folders on the way are held as any
// walk's, so the depth is bounded by nothing.
OperationRunner::Outcome<void> OperationRunner::removeWaiting(FolderCopy& folder, const OpenFolder& from) {
  std::vector<WaitingFolder> waiting = std::move(folder.waiting);
  folder.waiting.clear();
  if (waiting.empty()) return {};
  WaitingWalk walk(FolderAccess{&fileManager_});
  walk.enter(from, {}, nullptr);
  // The levels entered, and below them those a branch that ended adds.
  std::size_t depth = 1;
  for (auto record = waiting.rbegin(); record != waiting.rend(); ++record) {
    if (auto climbed = climbWaiting(walk, depth, record->depth, from); !climbed) return climbed;
    const bool reachable = depth++ == walk.depth() && !record->name.empty();
    if (!reachable) continue;
    if (auto entered = enterWaiting(walk, *record, from); !entered) return entered;
  }
  return climbWaiting(walk, depth, 1, from);
}

// Up to `level` of `depth`: a level that was entered is left, one a branch that ended added is not.
OperationRunner::Outcome<void> OperationRunner::climbWaiting(WaitingWalk& walk, std::size_t& depth, std::size_t level,
                                                             const OpenFolder& from) {
  for (; depth > level; --depth) {
    if (depth > walk.depth()) continue;
    if (auto left = leaveWaiting(walk, from); !left) return left;
  }
  return {};
}

// Enters a folder waiting when it is still the folder copied, and removes its items copied.
OperationRunner::Outcome<void> OperationRunner::enterWaiting(WaitingWalk& walk, WaitingFolder& record,
                                                             const OpenFolder& from) {
  auto parent = walk.folder();
  if (!parent) return Raised(OperationError::system(parent.error(), from.path()));
  const Place place{*parent, record.name};
  auto opened = fileManager_.openFolder(place);
  std::optional<ItemStatus> status;
  if (opened) status = fileManager_.status(Place{*opened, "."}).value_or(ItemStatus{});
  if (!status || !status->isDirectory() || status->identity() != record.identity) {
    reportChanged(place.path(), *parent);
    return {};
  }
  walk.enter(*opened, record.name, &record, false, record.identity);
  for (const auto& [name, copied] : record.items) {
    if (auto removed = removeSource(Place{*opened, name}, copied); !removed) return removed;
  }
  return {};
}

// Leaves the deepest folder waiting and removes it. The folder above is opened again by name when it
// was let go, as the same folder or not at all: the walk goes on in it, never through a descriptor
// it let go.
OperationRunner::Outcome<void> OperationRunner::leaveWaiting(WaitingWalk& walk, const OpenFolder& from) {
  auto deepest = walk.folder();
  if (!deepest) return Raised(OperationError::system(deepest.error(), from.path()));
  const OpenFolder done = *deepest;
  auto left = walk.leave();
  // Moved out of the folder above meanwhile: its name there leads to something else.
  if (!left.stayed) reportChanged(done.path(), done);
  if (!left.above) return Raised(OperationError::system(left.above.error(), done.path()));
  if (!left.stayed) return {};
  WaitingFolder& record = *left.listing;
  return removeMovedFolder(Place{*left.above, record.name}, done, record.identity, std::move(record.listed),
                           std::nullopt);
}

// Removes a moved item's source while it is still the object copied.
OperationRunner::Outcome<void> OperationRunner::removeSource(const Place& source, const CopiedObject& copied) {
  CopiedObject expected = copied;
  if (auto own = relinked_.find(copied.identity);
      own != relinked_.end() && std::find(own->second.begin(), own->second.end(), copied.changed) != own->second.end())
    expected.changedByRemovals = own->second;
  bool kept = false;
  auto step = [&]() -> Outcome<void> {
    auto removed = fileManager_.removeCopied(source, expected);
    if (!removed) return Raised(OperationError::system(removed.error(), source.path()));
    kept = !removed->removed;
    if (removed->relinked) {
      auto& times = relinked_[copied.identity];
      const auto& [before, after] = *removed->relinked;
      if (std::find(times.begin(), times.end(), before) == times.end()) times = {before};
      times.push_back(after);
    }
    return {};
  };
  if (auto first = step(); !first) {
    auto done = performFailed(first.error(), source.path(), std::nullopt, step, &source.folder);
    if (!done) return Raised(done.error());
  }
  if (kept) reportChanged(source.path(), source.folder);
  return {};
}

// Kept, not removed: the user learns that the source and its copy now differ.
void OperationRunner::reportChanged(const fs::path& source, const OpenFolder& readIn) {
  OperationError changed = vouched(OperationError::changedDuringMove(source), readIn);
  operation_->recordError({changed.path, std::nullopt, std::move(changed)});
}

// The source folder of a move once the items it held when it was listed have gone: removed when
// empty and still the folder copied; kept in silence when it holds only items that stayed on
// purpose (skipped, changed, or folders keeping such). Items that came into it during the move
// were never moved, so the folder stays and that is an item error ("Directory not empty"): a retry looks again, once they are gone.
OperationRunner::Outcome<void> OperationRunner::removeMovedFolder(const Place& source, const OpenFolder& from,
                                                                  const FileIdentity& identity,
                                                                  std::vector<std::string> listed,
                                                                  const std::optional<ItemLocation>& target) {
  std::sort(listed.begin(), listed.end());
  bool kept = false;
  auto step = [&]() -> Outcome<void> {
    auto rest = fileManager_.contents(from);
    if (!rest) return {};
    if (rest->empty()) {
      // Another folder made under its name meanwhile is no source of this move.
      auto removed = fileManager_.removeCopied(source, CopiedObject::folder(identity));
      if (!removed) return Raised(OperationError::system(removed.error(), source.path()));
      kept = !removed->removed;
      return {};
    }
    const bool gained = std::any_of(rest->begin(), rest->end(), [&](const std::string& name) {
      return !std::binary_search(listed.begin(), listed.end(), name);
    });
    if (gained) return Raised(OperationError::system(ENOTEMPTY, source.path()));
    return {};
  };
  if (auto first = step(); !first) {
    auto done = performFailed(first.error(), source.path(),
                              target ? std::optional(target->path()) : std::nullopt, step, &from);
    if (!done) return Raised(done.error());
  }
  if (kept) reportChanged(source.path(), from);
  return {};
}

OperationRunner::Outcome<std::optional<fs::path>> OperationRunner::copyOne(const Place& source,
                                                                           const Place& destination, bool thenDelete,
                                                                           bool fresh,
                                                                           const std::optional<ItemStatus>& status,
                                                                           FolderCopy* within) {
  // Anything under the name is in the way, a broken link too.
  const std::int64_t size = status ? status->status.size : 0;
  auto placed = placement(source, destination, !fresh && fileManager_.status(destination).has_value(), size);
  if (!placed) return Raised(placed.error());
  if (!*placed) return std::nullopt;
  const Placed place = **placed;
  const Place& target = place.target;
  const bool verify = operation_->request().verifyCopies;
  std::optional<Place> leftover;
  std::optional<CopiedObject> copied;
  std::optional<OperationError> roomFailed;
  SourceWatch::RoomMaker room([&] { spareWatches(within, {source.folder, destination.folder}, roomFailed); });
  auto done = perform(source, target, [&]() -> Outcome<void> {
    copied.reset();
    if (place.replacing || verify) beforeHiddenIn(target.folder);
    const bool replacing = place.replacing && fileManager_.status(target).has_value();
    if (!replacing && !verify) {
      auto made = FileCopier::copyFile(fileManager_, source, target, status, *operation_, thenDelete);
      if (!made) return Raised(made.error());
      copied = std::move(*made);
      return {};
    }
    // Made and checked under a hidden name: the final name shows a whole, verified copy or
    // whatever was there before.
    const Place building = target.sibling(hiddenTemporaryName());
    auto made = FileCopier::copyFile(fileManager_, source, building, status, *operation_, thenDelete);
    if (!made) return Raised(made.error());
    copied = std::move(*made);
    if (verify) {
      if (auto checked = FileCopier::verifyCopy(fileManager_, source, building, *operation_); !checked) {
        (void)fileManager_.removeItem(building);
        return checked;
      }
    }
    Outcome<void> placed;
    if (replacing) {
      placed = swapIn(building, target, leftover);
    } else if (auto moved = fileManager_.moveItem(building, target); !moved) {
      placed = Raised(OperationError::system(moved.error(), target.path()));
    }
    if (!placed) (void)fileManager_.removeItem(building);
    return placed;
  });
  if (roomFailed) return Raised(std::move(*roomFailed));
  if (!done) return Raised(done.error());
  if (auto removed = removeLeftover(target.path(), leftover, &source.folder); !removed)
    return Raised(removed.error());
  operation_->completeItem(0);
  if (!*done) return std::nullopt;
  if (thenDelete && copied) {
    // Where no watch can show a change, the copy is what the source is compared with.
    if (copied->proof == SourceProof::content) {
      if (auto made = fileManager_.status(target)) {
        copied->copyFolder = std::make_shared<const OpenFolder>(target.folder);
        copied->copyName = target.name;
        copied->copyIdentity = made->identity();
      }
    }
    if (within) {
      // Removed with the rest of the folder's, after one flush for them all.
      within->copied.emplace_back(source.name, std::move(*copied));
      if (!within->replacedAt && within->copied.size() >= kRemovalBatch) {
        if (auto released = releaseCopied(*within, {source.folder, destination.folder}, true); !released)
          return Raised(released.error());
      }
    } else {
      // Removed with the other items of its batch, as a folder's are, after one flush for them all.
      FolderCopy removals;
      removals.copied.emplace_back(source.name, std::move(*copied));
      auto waiting = awaitFlush({std::move(removals), source.folder, target.folder, deviceOf(target.folder), source,
                                 target.location(), std::nullopt});
      if (!waiting) return Raised(waiting.error());
    }
  }
  return target.path();
}

// A batch whose sources hold no watch frees none: it is not flushed early for nothing (the limit
// may be taken by other programs, and each file would pay a flush).
void OperationRunner::spareWatches(FolderCopy* within, FolderSides sides, std::optional<OperationError>& failed) {
  const auto holds = [](const auto& items) {
    return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.second.watch != nullptr; });
  };
  const auto watching = [&](const FolderCopy& folder) {
    return holds(folder.copied) ||
           std::any_of(folder.waiting.begin(), folder.waiting.end(), [&](const WaitingFolder& below) { return holds(below.items); });
  };
  if (failed) return;
  Outcome<void> released;
  if (std::any_of(finished_.begin(), finished_.end(), [&](const FinishedFolder& done) { return watching(done.folder); }))
    released = flushFinished();
  if (released && within && !within->replacedAt && watching(*within)) released = releaseCopied(*within, sides, true);
  if (!released) failed = std::move(released.error());
}

// Puts `replacement` under `target`'s name in one step; a folder on either side is exchanged, and
// the old item left under the replacement's name for `removeLeftover`.
OperationRunner::Outcome<void> OperationRunner::swapIn(const Place& replacement, const Place& target,
                                                       std::optional<Place>& leftover) {
  if (!isDirectory(replacement) && !isDirectory(target)) {
    if (auto replaced = fileManager_.replaceItem(replacement, target); !replaced)
      return Raised(OperationError::system(replaced.error(), target.path()));
    return {};
  }
  auto swapped = fileManager_.exchangeItems(replacement, target);
  if (swapped) {
    leftover = replacement;
    return {};
  }
  // Refused by file systems without the exchange (FUSE servers of exFAT and FAT, many shares).
  if (swapped.error() != EINVAL && swapped.error() != ENOSYS && swapped.error() != EOPNOTSUPP)
    return Raised(OperationError::system(swapped.error(), target.path()));
  return setAsideAndSwapIn(replacement, target, leftover);
}

// The swap in two renames that replace nothing: the old item goes aside under a hidden name beside
// it, judged there by identity, then the replacement takes its name; on a failure the old item
// comes back. A kill in between leaves the old item whole under that hidden name. What is found
// aside is the leftover.
OperationRunner::Outcome<void> OperationRunner::setAsideAndSwapIn(const Place& replacement, const Place& target,
                                                                  std::optional<Place>& leftover) {
  beforeHiddenIn(target.folder);
  auto old = fileManager_.status(target);
  if (!old) return Raised(OperationError::system(old.error(), target.path()));
  const Place aside = target.sibling(asideName(target.name));
  if (auto moved = fileManager_.moveItem(target, aside); !moved) {
    // A file system that would lose a renamed folder's contents lets no folder be renamed there.
    const int error = moved.error() == EXDEV ? EOPNOTSUPP : moved.error();
    return Raised(OperationError::system(error, target.path()));
  }
  auto putBack = [&](int error) -> Outcome<void> {
    // Should the name be taken meanwhile, the old item stays aside: the error says where.
    if (auto back = fileManager_.moveItem(aside, target); !back)
      return Raised(OperationError::system(back.error(), aside.path()));
    return Raised(OperationError::system(error, target.path()));
  };
  // Another item that took the name just before it went aside is not what was to be replaced.
  auto moved = fileManager_.status(aside);
  if (!moved) return putBack(moved.error());
  if (moved->identity() != old->identity()) return putBack(ESTALE);
  if (auto placed = fileManager_.moveItem(replacement, target); !placed)
    return putBack(placed.error() == EXDEV ? EOPNOTSUPP : placed.error());
  leftover = aside;
  return {};
}

// Before the run leaves anything under a hidden name in `folder`: what runs that ended left there
// is settled (LeftBehind), once per folder and run, and the folder goes on this process's list, so
// that a start after a kill settles it too.
void OperationRunner::beforeHiddenIn(const OpenFolder& folder) {
  auto self = fileManager_.status(Place{folder, "."});
  if (!self || !settled_.insert(self->identity()).second) return;
  LeftBehind::settle(fileManager_, folder);
  UnsettledFolders::note(folder.path());
}

// Removes what a swap left behind, or a moved item's source: one that stays is an error of its own,
// never passed over in silence.
OperationRunner::Outcome<void> OperationRunner::removeLeftover(const fs::path& item,
                                                               const std::optional<Place>& leftover,
                                                               const OpenFolder* readIn) {
  if (!leftover) return {};
  auto step = [&]() -> Outcome<void> {
    if (auto removed = fileManager_.removeItem(*leftover); !removed)
      return Raised(OperationError::system(removed.error(), leftover->path()));
    return {};
  };
  Outcome<bool> done = true;
  if (auto first = step(); !first) done = performFailed(std::move(first.error()), item, std::nullopt, step, readIn);
  if (!done) return Raised(done.error());
  return {};
}

OperationRunner::Outcome<OperationRunner::Proceed> OperationRunner::newerTest(const Place& source,
                                                                              const Place& destination) {
  if (dateOrDistantPast(fileManager_.status(source)) > dateOrDistantPast(fileManager_.status(destination))) {
    if (auto allowed = checkReplaceable(destination, source); !allowed) return Raised(allowed.error());
    return Proceed::to(destination.path(), true);
  }
  return Proceed::skip();
}

OperationRunner::Outcome<OperationRunner::Proceed> OperationRunner::resolveConflict(const Place& source,
                                                                                    const Place& destination) {
  auto overwrite = [&]() -> Outcome<Proceed> {
    if (auto allowed = checkReplaceable(destination, source); !allowed) return Raised(allowed.error());
    return Proceed::to(destination.path(), true);
  };
  // Free names are looked for in the open folder, as the copy will be made there; a dangling link
  // holds its name as well as anything.
  auto unique = [&] {
    return uniqueDestination(destination.path(), [&](const fs::path& candidate) {
      return fileManager_.status(destination.sibling(candidate.filename().native())).has_value();
    });
  };
  switch (operation_->request().conflictPolicy) {
    case ConflictPolicy::rename:
    case ConflictPolicy::keepBoth: return Proceed::to(unique());
    case ConflictPolicy::overwrite: return overwrite();
    case ConflictPolicy::skip: return Proceed::skip();
    case ConflictPolicy::overwriteIfNewer: return newerTest(source, destination);
    case ConflictPolicy::ask: break;
  }
  auto from = fileManager_.status(source);
  auto to = fileManager_.status(destination);
  Conflict conflict{source.path(), destination.path(), from && from->isDirectory()};
  if (from) {
    if (!from->isDirectory()) conflict.sourceSize = from->status.size;
    conflict.sourceModified = from->status.modified;
  }
  if (to) {
    if (!to->isDirectory()) conflict.destinationSize = to->status.size;
    conflict.destinationModified = to->status.modified;
  }
  ConflictResolution resolution = operation_->askConflict(conflict);
  switch (resolution.kind()) {
    case ConflictResolution::Kind::overwrite: return overwrite();
    case ConflictResolution::Kind::skip: return Proceed::skip();
    case ConflictResolution::Kind::keepBoth: return Proceed::to(unique());
    case ConflictResolution::Kind::overwriteIfNewer: return newerTest(source, destination);
    case ConflictResolution::Kind::cancel:
      operation_->cancel();
      return Raised(OperationError::cancelled());
    case ConflictResolution::Kind::rename:
      if (auto valid = checkNewItemName(resolution.name(), destination.path()); !valid) return Raised(valid.error());
      return Proceed::to(destination.path().parent_path() / resolution.name());
  }
  return Proceed::skip();
}

OperationRunner::Outcome<void> OperationRunner::transferTargets(std::span<const fs::path> sources,
                                                                std::span<const fs::path> targets, bool move) {
  if (sources.size() != targets.size()) return Raised(OperationError::invalidName());
  operation_->setState(OperationState::scanning());
  auto totals = scan(sources);
  if (!totals) return Raised(totals.error());
  operation_->setTotals(totals->bytes, totals->items);
  operation_->setState(OperationState::running());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto passed = checkpoint(); !passed) return passed;
    const fs::path& source = sources[i];
    const fs::path& target = targets[i];
    auto status = fileManager_.status(source);
    if (!status) {
      operation_->recordError({source, target, OperationError::missingItem(source)});
      continue;
    }
    const fs::path folder = target.parent_path();
    if (!exists(folder)) {
      // Gathered over every try, so a retry that ends the making records what the first try made.
      std::vector<MadeFolder> created;
      auto made = perform(source, target, [&] { return createDirectories(folder, &created); });
      if (!made) return Raised(made.error());
      if (!*made) continue;
      for (auto& folderMade : created) {
        operation_->recordCreatedDirectory(std::move(folderMade.url), folderMade.identity);
      }
    }
    // A folder copied into one that was there already made only part of what it then holds.
    const bool merging = !move && isDirectory(source) && isDirectory(target);
    auto placed = transfer(source, target, move);
    if (!placed) return Raised(placed.error());
    if (!*placed) continue;
    std::optional<CopiedObject> made;
    if (!move) made = recordCopy(source, **placed, merging && **placed == target);
    operation_->recordRename(source, **placed, std::move(made));
  }
  return {};
}

// What a copy made, as it is once whole, deep enough that taking the copy back takes only what
// is still that (MadeRecord); a merged folder is recorded as one the copy did not wholly make,
// which taking back keeps. None when it cannot be read.
std::optional<CopiedObject> OperationRunner::recordCopy(const fs::path& source, const fs::path& copy, bool merged) {
  auto place = fileManager_.place(copy);
  if (!place) return std::nullopt;
  if (merged) {
    auto status = fileManager_.status(*place);
    if (!status) return std::nullopt;
    CopiedObject object = status->madeObject();
    auto record = std::make_shared<MadeRecord>();
    record->type = S_IFDIR;
    record->complete = false;
    object.record = std::move(record);
    return object;
  }
  std::optional<Place> from;
  if (auto found = fileManager_.place(source)) from = std::move(*found);
  auto recorded = recordMade(fileManager_, *place, from, source);
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

OperationRunner::Outcome<void> OperationRunner::copyAttributes(const Place& from, const Place& to,
                                                               const std::optional<ItemStatus>& before) {
  if (auto copied = fileManager_.copyMetadata(from, to, before); !copied)
    return Raised(OperationError::system(copied.error(), to.path()));
  return {};
}

}  // namespace sorvex
