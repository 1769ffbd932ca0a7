#include "SorvexCore/Agent/AgentFence.h"

#include <algorithm>
#include <cerrno>

namespace sorvex {

AgentFence::AgentFence(const AgentPolicy& policy) {
  if (policy.variants().empty()) return;
  policy_ = policy;
  // Without a mount table (no /proc) no place can be told: the hidden folders' own identities
  // still catch a second mount of one.
  mounts_ = std::make_shared<const std::vector<MountEntry>>(
      FileSystemPlace::currentMounts().value_or(std::vector<MountEntry>{}));
  for (const auto& folder : policy.variants()) {
    // A hidden folder not made yet is judged by its text alone until it exists.
    auto resolved = ResolvedPath::resolve(folder);
    if (!resolved || !resolved->exists()) continue;
    if (auto identity = resolved->identity()) identities_.push_back(*identity);
    if (auto place = resolved->fileSystemPlace(*mounts_)) places_.push_back(std::move(*place));
    if (!resolved->isDirectory()) continue;
    if (auto mounts = FileSystemPlace::mountsInside(resolved->path(), *mounts_)) {
      places_.insert(places_.end(), std::make_move_iterator(mounts->begin()), std::make_move_iterator(mounts->end()));
    }
  }
}

std::string AgentFence::refusal(std::string_view path) {
  return std::string(path) +
         " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
}

bool AgentFence::sharesDevice(std::uint64_t device) const {
  return std::any_of(places_.begin(), places_.end(), [&](const FileSystemPlace& hidden) { return hidden.device == device; });
}

bool AgentFence::admitsPlace(const FileSystemPlace& place, Reach reach) const {
  return std::none_of(places_.begin(), places_.end(), [&](const FileSystemPlace& hidden) {
    return hidden.holds(place) || (reach == Reach::carried && place.holds(hidden));
  });
}

bool AgentFence::admits(const ResolvedPath& resolved, Reach reach) const {
  const std::string& real = resolved.path();
  if (reach == Reach::carried ? policy_->isOrHoldsExcluded(real, false) : policy_->isExcluded(real, false)) return false;
  auto identity = resolved.identity();
  if (!identity) return false;
  if (resolved.exists() && std::find(identities_.begin(), identities_.end(), *identity) != identities_.end()) {
    return false;
  }
  if (sharesDevice(identity->device)) {
    auto place = resolved.fileSystemPlace(*mounts_);
    if (!place || !admitsPlace(*place, reach)) return false;
  }
  if (reach == Reach::carried && resolved.exists() && resolved.isDirectory()) {
    auto mounts = FileSystemPlace::mountsInside(real, *mounts_);
    if (!mounts) return false;
    for (const auto& mount : *mounts) {
      if (!admitsPlace(mount, reach)) return false;
    }
  }
  return true;
}

std::expected<ResolvedPath, AgentFence::Stop> AgentFence::admit(std::string_view path, Reach reach) const {
  // An item that is carried is a link itself when it is one: a link is moved, copied or trashed,
  // not what it leads to.
  auto resolved = ResolvedPath::resolve(path, reach == Reach::place);
  // Where a path cannot be followed to its end, it cannot be told to lie outside.
  if (!resolved) return std::unexpected(Stop{policy_ ? 0 : resolved.error()});
  if (!policy_) return std::move(*resolved);
  if (!admits(*resolved, reach)) return std::unexpected(Stop{});
  // A link into a hidden folder, or to a folder holding one, is refused as what it leads to.
  if (resolved->isSymbolicLink()) {
    auto target = ResolvedPath::resolve(path);
    if (!target || !admits(*target, Reach::carried)) return std::unexpected(Stop{});
  }
  return std::move(*resolved);
}

std::expected<RegularFile, AgentFence::Stop> AgentFence::openFile(std::string_view path) const {
  // An editor that saves by replacing the file swaps it now and then; a loop swapping it does so
  // forever.
  constexpr int kAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    auto place = admit(path);
    if (!place) return std::unexpected(place.error());
    auto file = place->openFile();
    if (file) return std::move(*file);
    if (file.error() != ESTALE || attempt + 1 == kAttempts) return std::unexpected(Stop{file.error()});
  }
}

std::expected<DirectoryHandle, AgentFence::Stop> AgentFence::openDirectory(std::string_view path) const {
  auto place = admit(path);
  if (!place) return std::unexpected(place.error());
  auto folder = place->openDirectory();
  if (!folder) return std::unexpected(Stop{folder.error()});
  return std::move(*folder);
}

bool AgentFence::admits(const DirectoryHandle& folder) const {
  if (!policy_) return true;
  // An object whose place cannot be told is not shown.
  auto realPath = folder.realPath();
  auto identity = folder.identity();
  if (!realPath || !identity || policy_->isExcluded(*realPath, false)) return false;
  if (std::find(identities_.begin(), identities_.end(), *identity) != identities_.end()) return false;
  if (!sharesDevice(identity->device)) return true;
  auto place = folder.fileSystemPlace(*mounts_);
  return place && admitsPlace(*place, Reach::place);
}

bool AgentFence::admits(const DirectoryHandle& folder, WalkMemory& memory) const {
  if (!policy_) return true;
  auto identity = folder.identity();
  auto mount = folder.mountID();
  if (!identity || !mount) return false;
  bool judged;
  auto parent = folder.parentIdentity();
  auto known = parent ? memory.find(*parent) : memory.end();
  if (known != memory.end() && known->second == *mount) {
    // Below an admitted folder on the same mount, only the folder itself can be a hidden one.
    auto realPath = folder.realPath();
    judged = std::find(identities_.begin(), identities_.end(), *identity) == identities_.end() && realPath &&
             !policy_->isExcluded(*realPath, false);
  } else {
    judged = admits(folder);
  }
  if (judged) memory[*identity] = *mount;
  return judged;
}

}  // namespace sorvex
