#include "SorvexCore/Operations/OperationRunner.h"

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "SorvexCore/FileSystem/FileAttributes.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Operations/NewItemName.h"
#include "SorvexCore/Operations/RenameTemporaryName.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/FolderWalk.h"
#include "SorvexCore/Platform/LinkFreeFileManager.h"

namespace sorvex {

namespace {

namespace fs = std::filesystem;
using Thrown = std::unexpected<OperationError>;

// Looks texts up by view, so a look-up copies nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

OperationError operationErrorFrom(const FileSystemError& error) {
  if (error.kind == FileSystemError::Kind::cancelled) return OperationError::cancelled();
  return OperationError::system(error.code, error.path);
}

}  // namespace

OperationRunner::OperationRunner(std::shared_ptr<FileOperation> operation, FileManager& fileManager)
    : operation_(std::move(operation)),
      linkFree_(operation_->request().refusesLinks
                    ? std::make_optional<LinkFreeFileManager>(fileManager, operation_->request().judged)
                    : std::nullopt),
      fileManager_(linkFree_ ? *linkFree_ : fileManager) {}

OperationError OperationRunner::sameItemError(const fs::path& item) { return OperationError::sameItem(item); }

OperationRunner::Outcome<void> OperationRunner::checkpoint() { return operation_->waitWhilePaused(); }

void OperationRunner::run() {
  auto result = runKind();
  FileOperation& operation = *operation_;
  if (result) {
    operation.setState(operation.isCancelled() ? OperationState::cancelled() : OperationState::finished());
  } else if (operation.isCancelled() || result.error().isCancellation()) {
    operation.setState(OperationState::cancelled());
  } else {
    operation.setState(OperationState::failed(result.error().localizedDescription()));
  }
}

OperationRunner::Outcome<void> OperationRunner::runKind() {
  const auto& request = operation_->request();
  switch (request.kind) {
    case FileOperationKind::copy:
    case FileOperationKind::move: {
      bool move = request.kind == FileOperationKind::move;
      auto done = request.targets ? transferTargets(request.sources, *request.targets, move) : runTransfer(move);
      // The moved items still waiting for their batch's flush, however the transfer ended.
      auto flushed = flushFinished();
      if (!done) return done;
      return flushed;
    }
    case FileOperationKind::rename:
      if (request.newNames) return batchRename(request.sources, *request.newNames, request.beforeRevealing);
      return runRename();
    case FileOperationKind::createDirectory: return runCreateDirectory();
    case FileOperationKind::trash: return runTrash();
    case FileOperationKind::deletePermanently: return runDeletePermanently();
    case FileOperationKind::setAttributes: return runSetAttributes();
  }
  return {};
}

OperationRunner::Outcome<void> OperationRunner::runTransfer(bool move) {
  const auto& request = operation_->request();
  operation_->setState(OperationState::scanning());
  auto totals = scan(request.sources);
  if (!totals) return Thrown(totals.error());
  operation_->setTotals(totals->bytes, totals->items);
  operation_->setState(OperationState::running());
  if (!request.destination) return Thrown(OperationError::missingItem());
  for (const auto& source : request.sources) {
    if (auto passed = checkpoint(); !passed) return passed;
    fs::path item = standardizedPath(source);
    auto placed = transfer(item, *request.destination / item.filename(), move);
    if (!placed) return Thrown(placed.error());
  }
  return {};
}

OperationRunner::Outcome<void> OperationRunner::runRename() {
  const auto& request = operation_->request();
  operation_->setState(OperationState::running());
  if (request.sources.empty() || !request.newName || request.newName->empty())
    return Thrown(OperationError::invalidName());
  const fs::path& source = request.sources.front();
  if (auto valid = checkNewItemName(*request.newName, source); !valid) return valid;
  operation_->setTotals(0, 1);
  fs::path target = source.parent_path() / *request.newName;
  auto done = perform(source, target, [&]() -> Outcome<void> {
    if (auto moved = fileManager_.moveItem(source, target); !moved)
      return Thrown(OperationError::system(moved.error(), source));
    return {};
  });
  if (!done) return Thrown(done.error());
  operation_->completeItem(0);
  return {};
}

OperationRunner::Outcome<void> OperationRunner::runCreateDirectory() {
  const auto& request = operation_->request();
  operation_->setState(OperationState::running());
  if (!request.destination || !request.newName || request.newName->empty())
    return Thrown(OperationError::invalidName());
  if (auto valid = checkNewFolderName(*request.newName, *request.destination); !valid) return valid;
  operation_->setTotals(0, 1);
  fs::path folder = *request.destination / *request.newName;
  auto done = perform(folder, std::nullopt, [&] { return createDirectories(folder); });
  if (!done) return Thrown(done.error());
  operation_->completeItem(0);
  return {};
}

// One call when only the last folder is missing. Otherwise the path is walked down from its root,
// each folder opened inside the one before, so a chain of n folders costs n opens, not n * n / 2.
// Links that were there before the walk lead as the manager allows; from the first folder made on,
// nothing is opened through a link, so one swapped in along the fresh chain leads nowhere.
OperationRunner::Outcome<void> OperationRunner::createDirectories(const fs::path& folder,
                                                                  std::vector<MadeFolder>* made) {
  auto created = fileManager_.createDirectory(folder);
  if (created) {
    if (made) {
      auto status = fileManager_.status(folder);
      made->push_back({folder, status ? std::optional(status->identity()) : std::nullopt});
    }
    return {};
  }
  if (created.error() == EEXIST) {
    // An existing folder, or a link to one, is no error.
    auto existing = fileManager_.statusFollowingLinks(folder);
    if (existing && existing->isDirectory()) return {};
  }
  // ENAMETOOLONG: a path longer than one call takes, which the walk reaches name by name.
  if (created.error() != ENOENT && created.error() != ENAMETOOLONG) {
    return Thrown(OperationError::system(created.error(), folder));
  }

  std::vector<std::string> names;
  for (const auto& part : folder.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.native());
  }
  const fs::path root = folder.has_root_path() ? folder.root_path() : fs::path(".");
  auto at = fileManager_.openFolder(root);
  if (!at) return Thrown(OperationError::system(at.error(), root));
  bool fresh = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Place item{*at, names[i]};
    const bool last = i + 1 == names.size();
    auto opened = fileManager_.openFolder(item);
    bool madeHere = false;
    if (!opened && opened.error() == ENOENT) {
      auto creation = fileManager_.createDirectory(item);
      if (!creation && creation.error() != EEXIST) return Thrown(OperationError::system(creation.error(), item.path()));
      if (creation) {
        fresh = madeHere = true;
        if (made) made->push_back({item.path(), std::nullopt});
      }
      opened = fileManager_.openFolder(item);
    } else if (!opened && !fresh) {
      // A link that was on the path before: the manager's rule for links decides.
      auto found = fileManager_.status(item);
      if (found && found->isSymlink()) opened = fileManager_.openFolder(item.path());
    }
    if (!opened && madeHere && last) break;
    if (!opened) return Thrown(OperationError::system(opened.error(), item.path()));
    if (madeHere && made) {
      // Read on the folder itself, not on its name.
      if (auto status = fileManager_.status(Place{*opened, "."})) made->back().identity = status->identity();
    }
    at = std::move(opened);
  }
  return {};
}

OperationRunner::Outcome<void> OperationRunner::runTrash() {
  const auto& request = operation_->request();
  operation_->setState(OperationState::running());
  operation_->setTotals(0, static_cast<std::int64_t>(request.sources.size()));
  return eachSource([&](std::size_t index, const fs::path& source) -> std::expected<void, int> {
    const auto* made = request.sourceObjects && index < request.sourceObjects->size()
                           ? &(*request.sourceObjects)[index]
                           : nullptr;
    if (made && *made) {
      auto trashed = fileManager_.trashCopied(source, **made);
      if (!trashed) return std::unexpected(trashed.error());
      if (!*trashed) operation_->recordError({source, std::nullopt, OperationError::changedSinceCopy(source)});
      return {};
    }
    auto trashed = fileManager_.trashItem(source);
    if (!trashed) return std::unexpected(trashed.error());
    return {};
  });
}

OperationRunner::Outcome<void> OperationRunner::runDeletePermanently() {
  operation_->setState(OperationState::scanning());
  auto totals = scan(operation_->request().sources);
  if (!totals) return Thrown(totals.error());
  // One item is completed per source: a folder's contents count only in the total.
  operation_->setTotals(0, totals->items);
  operation_->setState(OperationState::running());
  return eachSource([this](std::size_t, const fs::path& source) { return fileManager_.removeItem(source); });
}

// One item per source, each through the error question.
OperationRunner::Outcome<void> OperationRunner::eachSource(
    const std::function<std::expected<void, int>(std::size_t, const fs::path&)>& change) {
  const auto& sources = operation_->request().sources;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const fs::path& source = sources[index];
    if (auto passed = checkpoint(); !passed) return passed;
    operation_->beginItem(source);
    auto done = perform(source, std::nullopt, [&]() -> Outcome<void> {
      if (auto changed = change(index, source); !changed)
        return Thrown(OperationError::system(changed.error(), source));
      return {};
    });
    if (!done) return Thrown(done.error());
    operation_->completeItem(0);
  }
  return {};
}

OperationRunner::Outcome<void> OperationRunner::runSetAttributes() {
  const auto changes = operation_->request().attributeChanges.value_or(std::vector<BatchAttributeChange>{});
  operation_->setState(OperationState::running());
  operation_->setTotals(0, static_cast<std::int64_t>(changes.size()));
  FileOperation& operation = *operation_;
  for (const auto& change : changes) {
    if (auto passed = checkpoint(); !passed) return passed;
    operation.beginItem(change.url);
    auto done = perform(change.url, std::nullopt, [&]() -> Outcome<void> {
      auto applied = FileAttributes::apply(
          change, [&operation] { return operation.isCancelled(); },
          [&operation](BatchAttributeSnapshot snapshot) { operation.recordSnapshot(std::move(snapshot)); });
      if (!applied) return Thrown(operationErrorFrom(applied.error()));
      return {};
    });
    if (!done) return Thrown(done.error());
    operation.completeItem(0);
  }
  return {};
}

OperationRunner::Outcome<bool> OperationRunner::perform(const fs::path& item, const std::optional<fs::path>& destination,
                                                        const Step& step) {
  auto first = step();
  if (first) return true;
  return performFailed(first.error(), item, destination, step);
}

OperationRunner::Outcome<bool> OperationRunner::perform(const Place& item, const Place& destination, const Step& step) {
  auto first = step();
  if (first) return true;
  return performFailed(first.error(), item.path(), destination.path(), step, &item.folder);
}

OperationError OperationRunner::vouched(OperationError failure, const OpenFolder& readIn) {
  if (failure.isCancellation() || readIn.stoodWhereJudged()) return failure;
  return OperationError::system(ESTALE, readIn.path());
}

OperationRunner::Outcome<bool> OperationRunner::performFailed(OperationError failure, const fs::path& item,
                                                              const std::optional<fs::path>& destination,
                                                              const Step& step, const OpenFolder* readIn) {
  FileOperation& operation = *operation_;
  for (;;) {
    if (operation.isCancelled()) return Thrown(OperationError::cancelled());
    OperationItemError error{item, destination, failure};
    // Neither asked nor recorded under the item's names, which the folder's listing gave.
    if (readIn && !failure.isCancellation() && !readIn->stoodWhereJudged()) {
      failure = OperationError::system(ESTALE, readIn->path());
      error = {readIn->path(), std::nullopt, failure};
    }
    if (operation.skipAllErrors()) {
      operation.recordError(std::move(error));
      return false;
    }
    switch (operation.askError(error)) {
      case ErrorDecision::retry: {
        auto again = step();
        if (again) return true;
        failure = std::move(again.error());
        continue;
      }
      case ErrorDecision::skip: operation.recordError(std::move(error)); return false;
      case ErrorDecision::skipAll:
        operation.setSkipAllErrors();
        operation.recordError(std::move(error));
        return false;
      case ErrorDecision::cancel: operation.cancel(); return Thrown(OperationError::cancelled());
    }
  }
}

OperationRunner::Outcome<OperationRunner::Totals> OperationRunner::scan(std::span<const fs::path> urls) {
  Totals totals;
  for (const auto& url : urls) {
    if (auto passed = checkpoint(); !passed) return Thrown(passed.error());
    totals.items += 1;
    auto item = fileManager_.place(url);
    if (!item) continue;
    auto status = fileManager_.status(*item);
    if (!status) continue;
    if (status->isDirectory()) {
      std::int64_t entry = 0;
      Outcome<void> stop;
      scanFolder(*item, totals, entry, stop);
      if (!stop) return Thrown(stop.error());
    } else {
      totals.bytes += status->status.size;
    }
  }
  return totals;
}

// The whole tree below one top-level folder, numbered in walk order: every 512th entry passes a
// checkpoint. An unreadable folder is passed over. The folders on the way are kept in a list, not
// on the stack, and only a bounded number of them stay open (see HeldFolders): a tree may be deeper
// than the worker's stack or the process's open-file limit.
void OperationRunner::scanFolder(const Place& folder, Totals& totals, std::int64_t& entry, Outcome<void>& stop) {
  // Level 0 holds the folder's own folder, with nothing to count in it.
  struct Listing {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  OpenFolderWalk<Listing> walk(FolderAccess{&fileManager_});
  walk.enter(folder.folder, {}, {});
  auto enter = [&](const Place& place) {
    auto opened = fileManager_.openFolder(place);
    if (!opened) return;
    auto names = fileManager_.contents(*opened);
    if (!names) return;
    walk.enter(std::move(*opened), place.name, {std::move(*names)});
  };
  enter(folder);
  while (walk.depth() > 1) {
    Listing& listing = walk.listing();
    if (listing.next == listing.names.size()) {
      (void)walk.leave();
      continue;
    }
    // A folder moved since it was listed is not followed: what it still holds is not counted.
    auto at = walk.folder();
    if (!at) {
      listing.next = listing.names.size();
      continue;
    }
    if ((entry++ & 0x1FF) == 0x1FF) {
      if (stop = checkpoint(); !stop) return;
    }
    totals.items += 1;
    Place child{*at, std::move(listing.names[listing.next++])};
    auto status = fileManager_.status(child);
    if (!status) continue;
    if (status->isDirectory()) {
      enter(child);
    } else {
      totals.bytes += status->status.size;
    }
  }
}

namespace {

// One batch of renames, made in two hops where names are swapped or shifted: the first hop
// parks an item under a temporary name, the second gives it its new one. Keeps which items sit
// parked, which names a failed hop should have produced, and the folder the last hop was made in.
class RenameChain {
 public:
  RenameChain(std::span<const fs::path> sources, std::span<const std::string> names, FileManager& fileManager,
              FileOperation& operation)
      : sources_(sources), names_(names), fileManager_(fileManager), operation_(operation) {}

  // Items are known by the text of their standardized path; a batch has many, so no path is built
  // but to name a failure.
  std::string_view keyOf(std::size_t i) { return standardizedString(sources_[i], storage_); }

  std::string targetOf(std::string_view key, std::size_t i) const {
    const std::string_view folder = parentOfStandardized(key);
    std::string target;
    target.reserve(folder.size() + 1 + names_[i].size());
    target.append(folder);
    if (!target.empty() && target.back() != '/') target += '/';
    return target.append(names_[i]);
  }

  bool isInSecondPhase() const { return secondPhase_; }
  // The second phase starts with the first item taken from a temporary name.
  void noteHopFrom(bool fromTemporary) { secondPhase_ = secondPhase_ || fromTemporary; }

  // An earlier hop that should have produced this name failed: the chain stops here, and the name
  // this hop would have produced is missing in turn.
  bool followsFailedHop(std::string_view key, std::string& target) {
    if (!failed_.contains(key)) return false;
    failed_.insert(std::move(target));
    return true;
  }

  // Consecutive steps mostly share a folder: it is opened once and each hop is a rename by names
  // inside it, which spares the system two path look-ups per hop.
  // The two places are kept and only renamed, so a hop copies no folder and allocates no name.
  std::expected<void, int> renameInFolder(std::string_view key, const std::string& newName) {
    std::string_view folder = parentOfStandardized(key);
    if (folder.empty()) folder = ".";
    if (!hopFolderOpen_ || hopFolderPath_ != folder) {
      hopFolderPath_.assign(folder);
      auto opened = fileManager_.openFolder(fs::path(hopFolderPath_));
      hopFolderOpen_ = opened.has_value();
      if (!opened) return std::unexpected(opened.error());
      from_.folder = *opened;
      to_.folder = std::move(*opened);
    }
    from_.name.assign(key.substr(key.rfind('/') + 1));
    to_.name.assign(newName);
    return fileManager_.moveItem(from_, to_);
  }

  // The item as the user named it: a failure of a second hop speaks of it, not its hidden name.
  const fs::path& userItem(std::string_view key, const fs::path& source) const {
    auto found = parked_.find(key);
    return found == parked_.end() ? source : sources_[found->second];
  }

  // What a hop that was made or passed over leaves behind.
  void concludeHop(std::size_t i, std::string_view key, std::string target, bool renamed, bool toTemporary,
                   bool fromTemporary) {
    if (renamed) {
      if (toTemporary) parked_.insert_or_assign(target, i);
      if (fromTemporary) unpark(key);
      operation_.recordRename(sources_[i].native(), std::move(target));
    } else {
      failed_.insert(std::move(target));
      if (fromTemporary) putBack(key, sources_[i]);
    }
    if (!toTemporary) operation_.completeItem(0);
  }

  // A failed or abandoned second hop puts the item back under its old name; only when that fails
  // too does it stay hidden, with the error recorded and the hop in the renames done.
  void putBack(std::string_view key, const fs::path& temporary) {
    auto found = parked_.find(key);
    if (found == parked_.end()) return;
    const fs::path& old = sources_[found->second];
    if (auto back = fileManager_.moveItem(temporary, old); back) {
      operation_.recordRename(temporary.native(), old.native());
    } else {
      operation_.recordError({temporary, old, OperationError::system(back.error(), temporary)});
    }
    parked_.erase(found);
  }

  // A cancel is honoured only once nothing is hidden: before any second hop the parked items go
  // back, after one the remaining second hops are finished.
  void settle(std::size_t next) {
    for (std::size_t i = next; secondPhase_ && i < sources_.size() && !parked_.empty(); ++i) {
      const std::string_view key = keyOf(i);
      if (!parked_.contains(key)) continue;
      std::string target = targetOf(key, i);
      if (auto moved = fileManager_.moveItem(sources_[i], fs::path(target)); moved) {
        operation_.recordRename(sources_[i].native(), std::move(target));
        unpark(key);
        operation_.completeItem(0);
      } else {
        const fs::path& item = userItem(key, sources_[i]);
        operation_.recordError({item, fs::path(target), OperationError::system(moved.error(), item)});
        putBack(key, sources_[i]);
      }
    }
    while (!parked_.empty()) {
      const std::string key = parked_.begin()->first;
      putBack(key, key);
    }
  }

 private:
  void unpark(std::string_view key) {
    if (auto found = parked_.find(key); found != parked_.end()) parked_.erase(found);
  }

  std::span<const fs::path> sources_;
  std::span<const std::string> names_;
  FileManager& fileManager_;
  FileOperation& operation_;
  std::string storage_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> failed_;
  // Items now under a temporary name: that name to the step that put them there.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> parked_;
  std::string hopFolderPath_;
  bool hopFolderOpen_ = false;
  Place from_, to_;
  bool secondPhase_ = false;
};

}  // namespace

OperationRunner::Outcome<void> OperationRunner::batchRename(
    std::span<const fs::path> sources, std::span<const std::string> names,
    const std::function<std::expected<void, SystemError>()>& beforeRevealing) {
  if (sources.size() != names.size()) return Thrown(OperationError::invalidName());
  // Every name first: a bad one late in the list must not leave the batch half done.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto valid = checkNewItemName(names[i], sources[i]); !valid) return valid;
  }
  operation_->setState(OperationState::running());
  operation_->setTotals(0, static_cast<std::int64_t>(renamedItemCount(sources)));
  RenameChain chain(sources, names, fileManager_, *operation_);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto passed = checkpoint(); !passed) {
      chain.settle(i);
      return passed;
    }
    const fs::path& source = sources[i];
    const std::string_view key = chain.keyOf(i);
    std::string target = chain.targetOf(key, i);
    const bool toTemporary = names[i].starts_with(renameTemporaryPrefix);
    const bool fromTemporary = key.substr(key.rfind('/') + 1).starts_with(renameTemporaryPrefix);
    if (fromTemporary && !chain.isInSecondPhase() && beforeRevealing) {
      // Unrecorded, the second phase would leave a crash no way to tell it from the first.
      if (auto marked = beforeRevealing(); !marked) {
        chain.settle(i);
        return Thrown(OperationError::custom(OperationError::Domain::posix, marked.error().code, {},
                                             "The rename could not be recorded: " + marked.error().message));
      }
    }
    chain.noteHopFrom(fromTemporary);
    if (chain.followsFailedHop(key, target)) continue;
    operation_->beginItem(source);
    const fs::path& item = chain.userItem(key, source);
    auto hop = [&]() -> Outcome<void> {
      if (auto moved = chain.renameInFolder(key, names[i]); !moved)
        return Thrown(OperationError::system(moved.error(), item));
      return {};
    };
    Outcome<bool> done = true;
    if (auto first = hop(); !first) done = performFailed(first.error(), item, fs::path(target), hop);
    if (!done) {
      if (fromTemporary) chain.putBack(key, source);
      chain.settle(i + 1);
      return Thrown(done.error());
    }
    chain.concludeHop(i, key, std::move(target), *done, toTemporary, fromTemporary);
  }
  return {};
}

}  // namespace sorvex
