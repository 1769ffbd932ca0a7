#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// One mounted volume (or the iCloud Drive folder) as the volume bar shows it. Its id is its URL;
// equality takes every field.
struct Volume {
  enum class IconHint : std::uint8_t { internalDisk, externalDisk, removable, network, cloud, optical, image, system };

  std::filesystem::path url;  // the mount point
  std::string name;
  IconHint icon = IconHint::internalDisk;
  bool isRoot = false;
  bool isRemovable = false;
  bool isEjectable = false;
  bool isNetwork = false;
  bool isReadOnly = false;
  std::optional<std::int64_t> totalCapacity;
  std::optional<std::int64_t> availableCapacity;

  const std::filesystem::path& id() const { return url; }
  friend bool operator==(const Volume&, const Volume&) = default;
  std::size_t hashValue() const;
};

std::string_view rawValue(Volume::IconHint icon);
template <>
std::optional<Volume::IconHint> fromRaw<Volume::IconHint>(std::string_view raw);
template <>
std::span<const Volume::IconHint> allCases<Volume::IconHint>();

}  // namespace sorvex

template <>
struct std::hash<sorvex::Volume> {
  std::size_t operator()(const sorvex::Volume& volume) const { return volume.hashValue(); }
};
