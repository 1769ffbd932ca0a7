#include "SorvexCore/Agent/AgentFence.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

namespace {

std::size_t depthOf(std::string_view path) { return path == "/" ? 0 : std::count(path.begin(), path.end(), '/'); }

// An editor that saves by replacing a file swaps it now and then, and a folder may be moved while
// a walk passes it; a loop doing either does so forever.
constexpr int kAttempts = 3;

// What an agent's path may hold before it is walked: each name costs a step of the walk, and a
// path of a million "sub/.." would hold a judgement for seconds. Real paths deeper than this, or
// longer, are no folder anyone opens.
constexpr std::size_t kMaxPathBytes = 65536;
constexpr std::size_t kMaxPathNames = 1024;

bool isWithinBounds(std::string_view path) {
  return path.size() <= kMaxPathBytes &&
         static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) <= kMaxPathNames;
}

// Overlays stacked on overlays: the kernel stacks file systems two deep at most
// (FILESYSTEM_MAX_STACK_DEPTH); deeper is no overlay this fence can have walked.
constexpr int kMaxLayerDepth = 4;

// A folder's entries as an agent may see them (AgentFence::reader). Called from several threads at
// once. The folder is the walk's, open for as long as its reader is.
class FencedReader final : public DirectoryReader {
 public:
  FencedReader(AgentFence fence, const OpenFolder& folder, std::unique_ptr<DirectoryReader> inner)
      : fence_(std::move(fence)),
        folder_(folder),
        folderPath_(folder.realPath()),
        watch_(fence_.watchOutside(folder)),
        inner_(std::move(inner)) {}

  std::expected<void, int> open(const std::filesystem::path& folder) override { return inner_->open(folder); }
  // Entries read while the folder lay in a hidden one (moved there since it was judged, and back
  // perhaps) are not handed on: the folder reads as one that cannot be read.
  std::expected<std::size_t, int> read(std::span<std::byte> buffer, RawDirectoryEntries& entries) override {
    const std::size_t before = entries.size();
    auto read = inner_->read(buffer, entries);
    if (!read || stayedOutside()) return read;
    entries.resize(before);
    return std::unexpected(EACCES);
  }
  std::expected<FileStatus, int> status(const char* name) override {
    auto status = judged(name, inner_->status(name));
    if (!stayedOutside()) return std::unexpected(EACCES);
    return status;
  }
  // Where a link leads is judged too: a link into a hidden folder leads to no folder.
  bool isDirectoryFollowingLinks(const char* name) override {
    if (!folderPath_) return false;
    auto target = fence_.linkTarget(pathOf(name));
    return target && target->isDirectory();
  }
  std::expected<std::vector<FallbackDirectoryEntry>, int> contents() override {
    auto entries = inner_->contents();
    if (!entries) return entries;
    std::erase_if(*entries, [&](FallbackDirectoryEntry& entry) {
      if (!entry.status) return false;
      auto status = judged(entry.name.c_str(), std::move(*entry.status));
      entry.status = status ? std::optional<FileStatus>(*status) : std::nullopt;
      if (status && status->isSymlink()) entry.isDirectoryFollowingLinks = isDirectoryFollowingLinks(entry.name.c_str());
      return !status && status.error() == ENOENT;
    });
    if (!stayedOutside()) return std::unexpected(EACCES);
    return entries;
  }

 private:
  // Once the folder was seen to move, nothing more read of it is handed on.
  bool stayedOutside() {
    if (!outside_) return false;
    outside_ = fence_.stillOutside(folder_, watch_);
    return outside_;
  }

  std::expected<FileStatus, int> judged(const char* name, std::expected<FileStatus, int> status) {
    if (!status || !status->isMountRoot) return status;
    if (!folderPath_) return std::unexpected(ENOENT);
    auto place = fence_.admit(pathOf(name), AgentFence::Reach::carried);
    if (!place || !place->exists()) return std::unexpected(ENOENT);
    return place->status();
  }

  std::string pathOf(const char* name) const {
    return *folderPath_ == "/" ? "/" + std::string(name) : *folderPath_ + "/" + name;
  }

  const AgentFence fence_;
  const OpenFolder& folder_;
  const std::optional<std::string> folderPath_;
  const MoveWatch watch_;
  std::unique_ptr<DirectoryReader> inner_;
  std::atomic<bool> outside_{true};
};

}  // namespace

AgentFence::AgentFence(const AgentPolicy& policy) {
  if (policy.variants().empty()) return;
  policy_ = policy;
  pinned_ = JudgedPlaces::judging();
  for (const auto& folder : policy.variants()) depths_.push_back(depthOf(folder));
  std::sort(depths_.begin(), depths_.end());
  depths_.erase(std::unique(depths_.begin(), depths_.end()), depths_.end());
  auto table = FileSystemPlace::currentMounts();
  for (const auto& folder : policy.variants()) {
    // A hidden folder not made yet is judged by its text alone until it exists.
    auto resolved = ResolvedPath::resolve(folder);
    if (!resolved || !resolved->exists()) continue;
    if (auto identity = resolved->identity()) identities_.push_back(*identity);
    if (auto place = resolved->fileSystemPlace()) places_.push_back(std::move(*place));
    if (!resolved->isDirectory()) continue;
    if (auto mounts = FileSystemPlace::mountsInside(resolved->path())) {
      places_.insert(places_.end(), std::make_move_iterator(mounts->begin()), std::make_move_iterator(mounts->end()));
    }
    if (table) addCovered(resolved->path(), *table);
  }
  // An overlay shows what its layers hold: one made of, or over, a hidden folder shows that folder.
  if (table) {
    for (const auto& mount : *table) {
      if (!admitsLayers(mount, 0)) places_.push_back(FileSystemPlace{mount.device, mount.root});
    }
  }
}

void AgentFence::addCovered(std::string_view folder, const std::vector<MountEntry>& mounts) {
  // The mount the mount point lies on: the one on the deepest folder above it, the last made there.
  const MountEntry* below = nullptr;
  bool covered = false;
  for (const auto& mount : mounts) {
    const std::string& point = mount.mountPoint.native();
    if (point == folder) {
      // Each mount stacked there covers the one before it.
      places_.push_back(FileSystemPlace{mount.device, mount.root});
      covered = true;
    } else if (point == "/" || (folder.starts_with(point) && folder[point.size()] == '/')) {
      if (!below || point.size() >= below->mountPoint.native().size()) below = &mount;
    }
  }
  if (!covered || !below) return;
  if (auto place = FileSystemPlace::in(*below, folder, {})) {
    places_.push_back(std::move(*place));
    coversFolders_ = true;
  }
}

std::string AgentFence::refusal(std::string_view path) {
  return std::string(path) +
         " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
}

std::string AgentFence::unresolvable(std::string_view path, int error) {
  if (error == ENOENT) return "No such file: " + std::string(path);
  return std::string(path) + ": " + systemErrorText(error);
}

bool AgentFence::isHiddenIdentity(const FileIdentity& identity) const {
  return std::find(identities_.begin(), identities_.end(), identity) != identities_.end();
}

bool AgentFence::admitsPlace(const FileSystemPlace& place, Reach reach) const {
  return std::none_of(places_.begin(), places_.end(), [&](const FileSystemPlace& hidden) {
    return hidden.holds(place) || (reach == Reach::carried && place.holds(hidden));
  });
}

bool AgentFence::admitsLayers(const MountEntry& mount, int depth) const {
  auto layers = mount.layers();
  if (layers.empty()) return true;
  if (depth >= kMaxLayerDepth) return false;
  // A root that is an overlay (a container's) was made in the namespace that started this one, and
  // its layers' paths lead there, not here: they are judged by their text.
  if (mount.mountPoint == "/") {
    return std::none_of(layers.begin(), layers.end(),
                        [&](const std::string& layer) { return policy_->isOrHoldsExcluded(layer, true); });
  }
  // Each layer walked as this fence walks any path, every mount on the way judged: a layer that is
  // a bind of a hidden folder, or itself an overlay of one, is found where it really is. The table
  // keeps a layer's text as the mounter gave it: one not absolute was resolved from a folder no one
  // can tell now, and cannot be judged.
  return std::all_of(layers.begin(), layers.end(), [&](const std::string& layer) {
    if (!layer.starts_with('/')) return false;
    auto resolved = resolve(layer, true, depth + 1);
    return resolved && resolved->exists() && admits(*resolved, Reach::carried);
  });
}

bool AgentFence::admitsOn(const MountEntry& mount, std::string_view realPath, int depth) const {
  // An overlay made since the fence was: what its layers hold, it shows.
  if (!admitsLayers(mount, depth)) return false;
  auto place = FileSystemPlace::in(mount, realPath, {});
  return place && admitsPlace(*place, Reach::place);
}

bool AgentFence::admitsCoveredOn(const MountEntry& mount, std::string_view realPath) const {
  auto place = FileSystemPlace::in(mount, realPath, {});
  return place && admitsPlace(*place, Reach::place);
}

bool AgentFence::admitsText(std::string_view path, Reach reach) const {
  return !(reach == Reach::carried ? policy_->isOrHoldsExcluded(path, false) : policy_->isExcluded(path, false));
}

bool AgentFence::passesHiddenText(std::string_view path) const {
  // The names as written, ".." applied to the text: "H/guess/../../L" passes through H.
  std::vector<std::string_view> names;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
    if (!std::binary_search(depths_.begin(), depths_.end(), names.size())) continue;
    std::string prefix;
    for (auto each : names) prefix.append("/").append(each);
    if (policy_->isExcluded(prefix, false)) return false;
  }
  return true;
}

bool AgentFence::admits(const ResolvedPath& resolved, Reach reach) const {
  const std::string& real = resolved.path();
  if (!admitsText(real, reach)) return false;
  auto identity = resolved.identity();
  if (!identity || (resolved.exists() && isHiddenIdentity(*identity))) return false;
  auto place = resolved.fileSystemPlace();
  if (!place || !admitsPlace(*place, reach)) return false;
  if (reach == Reach::carried && resolved.exists() && resolved.isDirectory()) {
    auto mounts = FileSystemPlace::mountsInside(real);
    if (!mounts) return false;
    for (const auto& mount : *mounts) {
      if (!admitsPlace(mount, reach)) return false;
    }
  }
  return true;
}

std::expected<ResolvedPath, AgentFence::Stop> AgentFence::resolve(std::string_view path, bool followingLastLink,
                                                                  int depth) const {
  if (!policy_) {
    auto resolved = ResolvedPath::resolve(path, followingLastLink);
    if (!resolved) return std::unexpected(Stop{resolved.error()});
    return std::move(*resolved);
  }
  // Nothing inside a hidden folder is opened: the walk stops where it would enter one, so whether
  // a name there exists, and what it is, changes no answer.
  std::optional<std::uint64_t> mount;
  std::optional<MountEntry> entry;
  auto judge = [&](int fd, const struct stat& status, std::string_view real) {
    if (isHiddenIdentity({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)})) {
      return false;
    }
    auto now = DescriptorFacts::mountID(fd);
    if (!now) return false;
    if (now != mount) {
      mount = now;
      auto found = FileSystemPlace::mountOf(fd);
      if (!found || !admitsOn(*found, real, depth)) return false;
      entry = std::move(*found);
      return true;
    }
    // Within one mount a walk reaches a hidden place only through the hidden folder itself, or
    // through the folder a hidden mount point covers, which a bind of a folder above it shows.
    return !coversFolders_ || admitsCoveredOn(*entry, real);
  };
  auto resolved = ResolvedPath::resolve(path, followingLastLink, judge);
  if (!resolved) return std::unexpected(Stop{resolved.error() == ResolvedPath::refused ? 0 : resolved.error()});
  return std::move(*resolved);
}

std::expected<ResolvedPath, AgentFence::Stop> AgentFence::admit(std::string_view path, Reach reach) const {
  if (!isWithinBounds(path)) return std::unexpected(Stop{ENAMETOOLONG});
  if (policy_ && (!admitsText(AgentPolicy::normalize(path), reach) || !passesHiddenText(path))) {
    return std::unexpected(Stop{});
  }
  for (int attempt = 0;; ++attempt) {
    // An item that is carried is a link itself when it is one: a link is moved, copied or trashed,
    // not what it leads to.
    auto resolved = resolve(path, reach == Reach::place);
    if (!resolved && resolved.error().error == ESTALE && attempt + 1 < kAttempts) continue;
    if (!resolved || !policy_) return resolved;
    if (!admits(*resolved, reach)) return std::unexpected(Stop{});
    // A link into a hidden folder, or to a folder holding one, is refused as what it leads to.
    if (resolved->isSymbolicLink()) {
      auto target = resolve(path, true);
      if (!target && target.error().hidden()) return std::unexpected(Stop{});
      if (target && !admits(*target, Reach::carried)) return std::unexpected(Stop{});
    }
    // Judged where it stood when the judgement ended, not only where the walk found it.
    if (resolved->isStillWhereWalked()) return std::move(*resolved);
    if (attempt + 1 == kAttempts) return std::unexpected(Stop{ESTALE});
  }
}

void AgentFence::pin(const ResolvedPath& place, Reach reach) const {
  // A carried item was judged with all it holds; a place, itself alone.
  constexpr auto whole = JudgedPlaces::Extent::withContents;
  place.pin(pinned_, reach == Reach::carried ? whole : JudgedPlaces::Extent::itself);
  // A folder carried whole is walked into the mounts it holds, each judged with it (admit): each
  // is pinned as it is, so that the walk enters it, and nothing mounted there since.
  if (!policy_ || reach != Reach::carried || !place.exists() || !place.isDirectory()) return;
  auto mounts = FileSystemPlace::currentMounts();
  if (!mounts) return;
  for (const auto& mount : *mounts) {
    const std::string& point = mount.mountPoint.native();
    if (point.size() <= place.path().size() || !point.starts_with(place.path()) ||
        (place.path() != "/" && point[place.path().size()] != '/')) {
      continue;
    }
    auto inner = resolve(point, false);
    if (inner && inner->exists()) inner->pin(pinned_, whole);
  }
}

std::expected<AgentFence::Opened<RegularFile>, AgentFence::Stop> AgentFence::openFile(std::string_view path) const {
  for (int attempt = 0;; ++attempt) {
    auto place = admit(path);
    if (!place) return std::unexpected(place.error());
    auto file = place->openFile();
    if (file) {
      // With nothing hidden nothing is judged, nor watched.
      MoveWatch watch = policy_ ? place->watchMoves() : MoveWatch();
      return Opened<RegularFile>{std::move(*file), std::move(*place), std::move(watch)};
    }
    if (file.error() != ESTALE || attempt + 1 == kAttempts) return std::unexpected(Stop{file.error()});
  }
}

std::expected<AgentFence::Opened<OpenFolder>, AgentFence::Stop> AgentFence::openDirectory(
    std::string_view path) const {
  auto place = admit(path);
  if (!place) return std::unexpected(place.error());
  auto folder = place->openDirectory();
  if (!folder) return std::unexpected(Stop{folder.error()});
  MoveWatch watch = policy_ ? place->watchMoves() : MoveWatch();
  return Opened<OpenFolder>{std::move(*folder), std::move(*place), std::move(watch)};
}

std::optional<FileStatus> AgentFence::linkTarget(std::string_view linkPath) const {
  auto place = admit(linkPath);
  if (!place || !place->exists()) return std::nullopt;
  auto status = place->status();
  return status ? std::optional<FileStatus>(*status) : std::nullopt;
}

bool AgentFence::admits(const OpenFolder& folder) const {
  if (!policy_) return true;
  // An object whose place cannot be told is not shown.
  auto realPath = folder.realPath();
  auto identity = folder.identity();
  if (!realPath || !identity || policy_->isExcluded(*realPath, false) || isHiddenIdentity(*identity)) return false;
  auto mount = folder.mount();
  return mount && admitsOn(*mount, *realPath);
}

MoveWatch AgentFence::watchOutside(const OpenFolder& folder) const {
  if (!policy_) return MoveWatch();
  MoveWatch watch = folder.watchMoves();
  auto realPath = folder.realPath();
  watch.looked(realPath && !policy_->isExcluded(*realPath, false));
  return watch;
}

bool AgentFence::stillOutside(const OpenFolder& folder, const MoveWatch& watch) const {
  if (!policy_) return true;
  // Where it lies first, then whether it moved up to then (see stillStands).
  auto realPath = folder.realPath();
  return realPath && !policy_->isExcluded(*realPath, false) && !watch.sawMove();
}

std::unique_ptr<DirectoryReader> AgentFence::reader(const OpenFolder& folder) const {
  if (!policy_) return folder.reader();
  return std::make_unique<FencedReader>(*this, folder, folder.reader());
}

std::expected<FileSearch::OpenedContent, int> AgentFence::openContent(const OpenFolder& folder,
                                                                      const char* name, bool followLink) const {
  // Links are judged where they lead before anything is read through them: a walk never does.
  if (followLink) return std::unexpected(ELOOP);
  auto file = folder.openFileOnItsMount(name);
  if (!file) return std::unexpected(file.error());
  if (!policy_) return FileSearch::OpenedContent{std::move(*file), {}};
  // Watched before it is read, and found the name's once watched: kept only if neither the file
  // nor a folder above it moved until then, and the file is the name's and the folder outside the
  // hidden ones at the end.
  auto identity = file->identity();
  auto watch = std::make_shared<MoveWatch>(file->watchMoves());
  watch->join(watchOutside(folder));
  watch->looked(identity && folder.identityFollowingLinks(name) == identity);
  return FileSearch::OpenedContent{
      std::move(*file), [fence = *this, &folder, name = std::string(name), identity, watch] {
        return identity && folder.identityFollowingLinks(name.c_str()) == identity && fence.stillOutside(folder, *watch);
      }};
}

bool AgentFence::admits(const OpenFolder& folder, WalkMemory& memory) const {
  if (!policy_) return true;
  auto identity = folder.identity();
  auto mount = folder.mountID();
  if (!identity || !mount) return false;
  bool judged;
  auto parent = folder.parentIdentity();
  auto known = parent ? memory.find(*parent) : memory.end();
  if (known != memory.end() && known->second == *mount && !coversFolders_) {
    // Below an admitted folder on the same mount, only the folder itself can be a hidden one (or
    // one a hidden mount point covers).
    auto realPath = folder.realPath();
    judged = !isHiddenIdentity(*identity) && realPath && !policy_->isExcluded(*realPath, false);
  } else {
    judged = admits(folder);
  }
  if (judged) memory[*identity] = *mount;
  return judged;
}

}  // namespace sorvex
