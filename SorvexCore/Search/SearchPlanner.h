#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Platform/MountTable.h"
#include "SorvexCore/Search/FileSearchQuery.h"

namespace sorvex {

enum class SpotlightIndexState { enabled, disabled, unknown };

std::string_view rawValue(SpotlightIndexState state);
template <>
std::optional<SpotlightIndexState> fromRaw<SpotlightIndexState>(std::string_view raw);
template <>
std::span<const SpotlightIndexState> allCases<SpotlightIndexState>();
constexpr bool isUsable(SpotlightIndexState state) { return state != SpotlightIndexState::disabled; }

// What the indexing tool's status text says; the first phrase found decides.
SpotlightIndexState parseMdutilOutput(std::string_view output);

// The metadata index of volumes. Linux has none, so every volume answers `disabled` without
// running anything.
struct SpotlightIndex {
  static SpotlightIndexState state(const std::filesystem::path& folder);
  // The longest mount point that holds the link-resolved path; "/" when none does.
  static std::filesystem::path volumeRoot(const std::filesystem::path& path);
  static std::string volumeName(const std::filesystem::path& path);
};

struct SearchPlan {
  enum class Engine { walker, spotlight };
  Engine engine = Engine::walker;
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> spotlightScopes;  // empty: the whole computer
  bool stayOnVolume = false;
  std::optional<std::string> note;
  // Whole computer: every mount point. A walk enters none of them below its root, for each is
  // a root of its own, shows what another root shows, or is left out.
  std::vector<std::filesystem::path> mountPoints;

  friend bool operator==(const SearchPlan&, const SearchPlan&) = default;
};

std::string_view rawValue(SearchPlan::Engine engine);

struct SearchPlanner {
  // Reads only its arguments. The whole computer is walked from `localVolumes`, each root on its
  // own volume, or from "/" when none are given.
  static SearchPlan plan(const FileSearchQuery& query, const std::optional<std::filesystem::path>& volumeRoot,
                         std::optional<SpotlightIndexState> indexState,
                         const std::vector<std::filesystem::path>& localVolumes = {});
  // The mount points of the local volumes in a mount table, "/" first: no kernel or pseudo file
  // system (proc, sysfs, devtmpfs, cgroup, ...), nothing on another computer, nothing below /proc,
  // /sys or /dev, and no mount of a folder that another one shows already (a bind mount): each
  // place once.
  static std::vector<std::filesystem::path> localVolumes(const std::vector<MountEntry>& table);
  // Finds the volume root and, through FileSearch's index state, whether the index serves.
  static SearchPlan resolve(const FileSearchQuery& query);
  // Without repeats and without folders inside another one given, in the order given.
  static std::vector<std::filesystem::path> dedupeRoots(const std::vector<std::filesystem::path>& roots);
};

}  // namespace sorvex
