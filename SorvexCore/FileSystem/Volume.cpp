/*
 * Converts volume icons to and from text names and computes the hash behind std::hash for volumes.
 * Two parallel tables drive the conversions, and the hash takes the icon by its name.
 */
#include "SorvexCore/FileSystem/Volume.h"
#include "SorvexCore/Foundation/HashValues.h"

#include <functional>

namespace sorvex {

namespace {

// Both tables follow the declaration order of IconHint: rawValue indexes the names by enum value,
// and fromRaw uses a name's index to pick the icon. A new case needs its entry at the same
// position in both.
constexpr std::array<Volume::IconHint, 8> kIcons = {
    Volume::IconHint::internalDisk, Volume::IconHint::externalDisk, Volume::IconHint::removable,
    Volume::IconHint::network,      Volume::IconHint::cloud,        Volume::IconHint::optical,
    Volume::IconHint::image,        Volume::IconHint::system};
constexpr std::array<std::string_view, 8> kIconNames = {"internalDisk", "externalDisk", "removable", "network",
                                                        "cloud",        "optical",      "image",     "system"};

}  // namespace

std::string_view rawValue(Volume::IconHint icon) { return kIconNames[static_cast<std::size_t>(icon)]; }

template <>
std::optional<Volume::IconHint> fromRaw<Volume::IconHint>(std::string_view raw) {
  // The match is exact and case-sensitive, so "Cloud" gives none.
  for (std::size_t index = 0; index < kIconNames.size(); ++index) {
    if (kIconNames[index] == raw) return kIcons[index];
  }
  return std::nullopt;
}

template <>
std::span<const Volume::IconHint> allCases<Volume::IconHint>() {
  return kIcons;
}

std::size_t Volume::hashValue() const {
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::string>{}(url.native()));
  hashCombine(seed, std::hash<std::string>{}(name));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(icon)));
  for (bool flag : {isRoot, isRemovable, isEjectable, isNetwork, isReadOnly}) hashCombine(seed, flag ? 1 : 0);
  hashField(seed, totalCapacity);
  hashField(seed, availableCapacity);
  return seed;
}

}  // namespace sorvex
