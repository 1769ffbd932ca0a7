/*
 * Converts rename presets to and from JSON and creates the store that keeps them, either the
 * shared one in the default settings directory or one for a given file.
 */
#include "SorvexCore/BatchSteps/RenamePreset.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

std::size_t RenamePreset::hash() const {
  std::size_t seed = std::hash<std::string>{}(name);
  for (const auto& rule : rules) hashCombine(seed, rule.hash());
  return seed;
}

void to_json(nlohmann::json& json, const RenamePreset& preset) {
  json = nlohmann::json::object();
  json["name"] = preset.name;
  json["rules"] = preset.rules;
}

void from_json(const nlohmann::json& json, RenamePreset& preset) {
  const auto& object = decoding::object(json, "RenamePreset");
  // Both fields are read into a local preset first, so an exception on the way leaves the caller's
  // preset as it was.
  RenamePreset read;
  read.name = decoding::required<std::string>(object, "name");
  read.rules = decoding::required<std::vector<RenameRule>>(object, "rules");
  preset = std::move(read);
}

std::shared_ptr<RenamePresetStore> RenamePresetStore::shared() {
  // Created on first use and never deleted, so code running at program exit can still reach it.
  static auto* store =
      new std::shared_ptr<RenamePresetStore>(make(SettingsStore::defaultDirectory() / RenamePresetFile::kFileName));
  return *store;
}

std::shared_ptr<RenamePresetStore> RenamePresetStore::make(std::filesystem::path fileURL) {
  return std::shared_ptr<RenamePresetStore>(new RenamePresetStore(std::move(fileURL)));
}

}  // namespace sorvex
