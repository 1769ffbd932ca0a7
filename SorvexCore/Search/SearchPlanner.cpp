#include "SorvexCore/Search/SearchPlanner.h"

#include <array>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Search/FileSearch.h"

namespace sorvex {

namespace {

constexpr std::array kIndexStates{SpotlightIndexState::enabled, SpotlightIndexState::disabled,
                                  SpotlightIndexState::unknown};

bool isInside(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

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
  if (root == "/") return "/";
  return root.filename().native();
}

SearchPlan SearchPlanner::plan(const FileSearchQuery& query, const std::optional<std::filesystem::path>& volumeRoot,
                               std::optional<SpotlightIndexState> indexState) {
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
        plan.note = "Spotlight index unavailable for this volume; searching folder by folder";
      }
      break;
    case SearchScope::mac:
      plan.roots = {"/"};
      if (query.useSpotlight && usable) {
        plan.engine = SearchPlan::Engine::spotlight;
      } else {
        plan.stayOnVolume = true;
        if (query.useSpotlight) plan.note = "Spotlight index unavailable; searching the startup disk folder by folder";
      }
      break;
    case SearchScope::bothPanels:
      plan.roots = query.otherRoot ? dedupeRoots({query.root, *query.otherRoot}) : dedupeRoots({query.root});
      break;
  }
  return plan;
}

SearchPlan SearchPlanner::resolve(const FileSearchQuery& query) {
  switch (query.scope) {
    case SearchScope::mac: {
      const auto state = query.useSpotlight ? FileSearch::indexState()("/") : SpotlightIndexState::disabled;
      return plan(query, std::filesystem::path("/"), state);
    }
    case SearchScope::volume: {
      const std::filesystem::path volume = SpotlightIndex::volumeRoot(query.root);
      const auto state = query.useSpotlight ? FileSearch::indexState()(volume) : SpotlightIndexState::disabled;
      return plan(query, volume, state);
    }
    default: return plan(query, std::nullopt, std::nullopt);
  }
}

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
      if (paths[j] != "/" && isInside(paths[i], paths[j])) keep = false;
    }
    if (keep) kept.emplace_back(paths[i]);
  }
  return kept;
}

}  // namespace sorvex
