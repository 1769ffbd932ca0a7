/*
 * Decides where a search looks and whether it walks folders or asks the metadata index.
 * SearchPlanner::resolve gathers what the query's scope needs (index state, volume root, mount
 * table) and hands it to SearchPlanner::plan, which picks roots, engine and note from its
 * arguments. Walking the whole machine takes the most care: the mount table is reduced to local
 * volumes, mounts that another one already shows are dropped, and the rest are compared by folder
 * identity. The path helpers at the top compare text only, so they expect absolute paths without a
 * trailing slash.
 */
#include "SorvexCore/Search/SearchPlanner.h"

#include <algorithm>
#include <array>
#include <ranges>
#include <set>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/FileSystem/VolumeMonitor.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/OpenFolder.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Search/FileSearch.h"

namespace sorvex {

namespace {

// Both fromRaw and allCases read this list, so a state missing here could be neither parsed nor
// listed.
constexpr std::array kIndexStates{SpotlightIndexState::enabled, SpotlightIndexState::disabled,
                                  SpotlightIndexState::unknown};

// Compares whole path components: "/mnt/ab" is not inside "/mnt/a", because the character after
// the prefix is "b" and not a slash. A folder is not inside itself, except that "/" counts as
// inside "/".
bool isInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// File systems of the kernel and of its interfaces: no user's files live there.
constexpr std::array<std::string_view, 23> kKernelFileSystems = {
    "proc",      "sysfs",      "devtmpfs",   "devpts",     "cgroup",    "cgroup2",  "securityfs", "debugfs",
    "tracefs",   "pstore",     "bpf",        "configfs",   "fusectl",   "mqueue",   "hugetlbfs",  "autofs",
    "binfmt_misc", "efivarfs", "selinuxfs",  "rpc_pipefs", "nsfs",      "nfsd",     "fuse.gvfsd-fuse"};

// Closes the one exception of isInside, where "/" lies in "/".
bool isStrictlyInside(std::string_view path, std::string_view folder) { return path != folder && isInside(path, folder); }

// Whether walking `volume`'s mount reaches all that `entry` shows: both show the same file
// system, `entry` a folder of what `volume` shows, and no mount on the way hides that folder at
// its place below `volume`.
bool showsWithin(const MountEntry& entry, const MountEntry& volume, const std::vector<MountEntry>& table) {
  if (entry.device != volume.device) return false;
  if (entry.root != volume.root && !isInside(entry.root, volume.root)) return false;
  // What is left of the entry's root below the volume's root, then placed under the volume's mount
  // point. With roots "/data/x" and "/data" and the volume at "/mnt", `below` is "/x" and `place`
  // is "/mnt/x". A volume root of "/" strips nothing, so that the leading slash stays.
  const std::string_view below = std::string_view(entry.root).substr(volume.root == "/" ? 0 : volume.root.size());
  const std::string& top = volume.mountPoint.native();
  const std::string place = top == "/" ? (below.empty() ? top : std::string(below)) : top + std::string(below);
  // A mount at `place` or at a folder above it, but below the volume's own mount point, covers the
  // folder there. One at "/mnt/x" hides "/mnt/x/y"; one deeper than `place` does not count.
  return std::ranges::none_of(table, [&](const MountEntry& other) {
    const std::string& point = other.mountPoint.native();
    return isStrictlyInside(point, top) && (point == place || isInside(place, point));
  });
}

// Trees of the kernel's own mounts.
constexpr std::array<std::string_view, 3> kSystemTrees = {"/proc", "/sys", "/dev"};

}  // namespace

std::string_view rawValue(SpotlightIndexState state) {
  switch (state) {
    case SpotlightIndexState::enabled: return "enabled";
    case SpotlightIndexState::disabled: return "disabled";
    case SpotlightIndexState::unknown: return "unknown";
  }
  return {};
}

template <>
std::optional<SpotlightIndexState> fromRaw<SpotlightIndexState>(std::string_view raw) {
  // Inverts rawValue by comparing names, so the spelling lives in one place. The match is exact:
  // "Enabled" gives nothing.
  for (auto state : kIndexStates) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

template <>
std::span<const SpotlightIndexState> allCases<SpotlightIndexState>() {
  return kIndexStates;
}

std::string_view rawValue(SearchPlan::Engine engine) {
  return engine == SearchPlan::Engine::walker ? "walker" : "spotlight";
}

SpotlightIndexState parseMdutilOutput(std::string_view output) {
  const std::string text = unicode::lowercased(output);
  // The first phrase found wins, so the order decides for texts holding several. "Error: index is
  // read-only" counts as enabled because "read-only" stands before "error". Phrases must be
  // lowercase, since the output is lowercased before the search.
  static constexpr std::pair<std::string_view, SpotlightIndexState> kPhrases[] = {
      {"disabled", SpotlightIndexState::disabled},
      {"no index", SpotlightIndexState::disabled},
      {"unavailable", SpotlightIndexState::disabled},
      {"unknown indexing state", SpotlightIndexState::disabled},
      {"indexing enabled", SpotlightIndexState::enabled},
      {"read-only", SpotlightIndexState::enabled},
      {"enabled", SpotlightIndexState::enabled},
      {"error", SpotlightIndexState::disabled},
  };
  for (const auto& [phrase, state] : kPhrases) {
    if (text.find(phrase) != std::string::npos) return state;
  }
  return SpotlightIndexState::unknown;
}

SpotlightIndexState SpotlightIndex::state(const std::filesystem::path&) { return SpotlightIndexState::disabled; }

// Finds the longest mount point that is the path or holds it: for "/mnt/usb/a" with mounts at
// "/mnt" and "/mnt/usb" it is "/mnt/usb". Links are resolved first, so a link into another volume
// gives the volume of its target. Without a readable mount table the answer is "/".
std::filesystem::path SpotlightIndex::volumeRoot(const std::filesystem::path& path) {
  const std::string resolved = resolvingSymlinks(standardizedPath(path).native());
  auto text = readMountInfo();
  if (!text) return "/";
  std::string best = "/";
  for (const auto& entry : parseMountInfo(*text)) {
    const std::string& mountPoint = entry.mountPoint.native();
    if (mountPoint.size() <= best.size()) continue;
    if (resolved == mountPoint || isInside(resolved, mountPoint)) best = mountPoint;
  }
  return best;
}

std::string SpotlightIndex::volumeName(const std::filesystem::path& path) {
  const std::filesystem::path root = volumeRoot(path);
  // The root path has an empty filename, so it serves as its own name.
  if (root == "/") return "/";
  return root.filename().native();
}

SearchPlan SearchPlanner::plan(const FileSearchQuery& query, const std::optional<std::filesystem::path>& volumeRoot,
                               std::optional<SpotlightIndexState> indexState,
                               const std::vector<std::filesystem::path>& localVolumes) {
  // No state at all, as resolve passes for scopes that never ask, counts as not usable.
  const bool usable = indexState && isUsable(*indexState);
  const std::filesystem::path root = standardizedPath(query.root);
  const std::filesystem::path volume = volumeRoot ? standardizedPath(*volumeRoot) : std::filesystem::path("/");
  SearchPlan plan;
  switch (query.scope) {
    case SearchScope::folder:
    case SearchScope::subfolders:
      plan.roots = {root};
      break;
    case SearchScope::volume:
      plan.roots = {volume};
      plan.stayOnVolume = true;
      if (query.useSpotlight && usable) {
        plan.engine = SearchPlan::Engine::spotlight;
        plan.spotlightScopes = {volume};
      } else if (query.useSpotlight) {
        // The note is set only when the query asked for the index and did not get it; a walk by
        // choice carries none.
        plan.note = "Spotlight index unavailable for this volume; searching folder by folder";
      }
      break;
    case SearchScope::mac:
      plan.roots = {"/"};
      if (query.useSpotlight && usable) {
        plan.engine = SearchPlan::Engine::spotlight;
      } else {
        // An empty list leaves "/" as the only root. Each volume is a root of its own here, so a
        // walk crossing from one into another would search it twice.
        if (!localVolumes.empty()) plan.roots = localVolumes;
        plan.stayOnVolume = true;
        if (query.useSpotlight) plan.note = "Spotlight index unavailable; searching every local volume folder by folder";
      }
      break;
    case SearchScope::bothPanels:
      // When one panel shows a folder inside the other's, only the outer one is searched.
      plan.roots = query.otherRoot ? dedupeRoots({query.root, *query.otherRoot}) : dedupeRoots({query.root});
      break;
  }
  return plan;
}

SearchPlan SearchPlanner::resolve(const FileSearchQuery& query) {
  switch (query.scope) {
    case SearchScope::mac: {
      const auto state = query.useSpotlight ? FileSearch::indexState()("/") : SpotlightIndexState::disabled;
      // With a usable index the mount table is not read and no volume is opened.
      if (query.useSpotlight && isUsable(state)) return plan(query, std::filesystem::path("/"), state);
      // A volume mounted at two places (a bind mount) is walked once.
      std::vector<std::filesystem::path> volumes;
      std::set<FileIdentity> seen;
      const auto text = readMountInfo();
      const auto table = text ? parseMountInfo(*text) : std::vector<MountEntry>{};
      for (auto& volume : localVolumes(table)) {
        auto folder = OpenFolder::open(volume);
        auto identity = folder ? folder->identity() : std::nullopt;
        // A volume that cannot be opened or identified is left out. Of several with one identity
        // the first stays, and localVolumes puts "/" first.
        if (identity && seen.insert(*identity).second) volumes.push_back(std::move(volume));
      }
      SearchPlan planned = plan(query, std::filesystem::path("/"), state, volumes);
      for (const auto& entry : table) {
        // Taken from the whole table, so kernel and network mounts that are no roots are listed
        // too.
        if (entry.mountPoint.is_absolute() && entry.mountPoint != "/") planned.mountPoints.push_back(entry.mountPoint);
      }
      return planned;
    }
    case SearchScope::volume: {
      const std::filesystem::path volume = SpotlightIndex::volumeRoot(query.root);
      const auto state = query.useSpotlight ? FileSearch::indexState()(volume) : SpotlightIndexState::disabled;
      return plan(query, volume, state);
    }
    // The remaining scopes name their folders in the query, so neither index nor mount table is
    // consulted.
    default: return plan(query, std::nullopt, std::nullopt);
  }
}

std::vector<std::filesystem::path> SearchPlanner::localVolumes(const std::vector<MountEntry>& table) {
  // Points into `table`, which must stay unchanged while these are in use.
  std::vector<const MountEntry*> local;
  for (const MountEntry& entry : table) {
    const std::string& point = entry.mountPoint.native();
    if (!point.starts_with('/')) continue;
    if (std::ranges::find(kKernelFileSystems, entry.fileSystemType) != kKernelFileSystems.end()) continue;
    if (VolumeMonitor::isNetworkFileSystem(entry.fileSystemType)) continue;
    // Catches mounts whose type alone would pass, such as a tmpfs at "/dev/shm".
    if (std::ranges::any_of(kSystemTrees, [&](std::string_view tree) { return point == tree || isInside(point, tree); })) {
      continue;
    }
    if (std::ranges::any_of(local, [&](const MountEntry* kept) { return kept->mountPoint == entry.mountPoint; })) continue;
    // "/" is walked whatever else there is: it goes first, so that it is what others repeat.
    if (point == "/") {
      local.insert(local.begin(), &entry);
    } else {
      local.push_back(&entry);
    }
  }
  std::vector<std::filesystem::path> volumes{"/"};
  for (std::size_t i = 0; i < local.size(); ++i) {
    // Drops a mount whose files another one already reaches. If "/a" and "/b" show the same
    // folder, each shows the other: the earlier is kept and the later dropped. If one merely
    // contains the other, the inner one goes whatever the order. The full table is passed because
    // a mount filtered out above can still hide a folder.
    const bool repeats = std::ranges::any_of(std::views::iota(std::size_t{0}, local.size()), [&](std::size_t j) {
      // Of two mounts that show each other (the same folder), the first is walked.
      return j != i && showsWithin(*local[i], *local[j], table) && (j < i || !showsWithin(*local[j], *local[i], table));
    });
    // "/" is already in the list, put there even if the table lacks it.
    if (!repeats && local[i]->mountPoint != "/") volumes.push_back(local[i]->mountPoint);
  }
  return volumes;
}

// Keeps the outermost folders, standardized and in the order given: "/a/b", "/a", "/a" becomes
// "/a" alone, as the first lies inside the second and the third repeats it.
std::vector<std::filesystem::path> SearchPlanner::dedupeRoots(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> paths;
  paths.reserve(roots.size());
  for (const auto& root : roots) paths.push_back(standardizedPath(root).native());
  std::vector<std::filesystem::path> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bool keep = true;
    for (std::size_t j = 0; j < paths.size() && keep; ++j) {
      if (j == i) continue;
      if (j < i && paths[j] == paths[i]) keep = false;
      if (paths[j] == "/" && paths[i] != "/") keep = false;
      // "/" is excluded because isInside finds it inside itself: with "/" given twice, the first
      // would be dropped here and the second as a repeat, leaving no root.
      if (paths[j] != "/" && isInside(paths[i], paths[j])) keep = false;
    }
    if (keep) kept.emplace_back(paths[i]);
  }
  return kept;
}

}  // namespace sorvex
