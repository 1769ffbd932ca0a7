#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Batch/PresetStore.h"
#include "SorvexCore/BatchSteps/RenameRule.h"

namespace sorvex {

// A rename rule list saved under a name.
struct RenamePreset {
  std::string name;
  std::vector<RenameRule> rules;

  friend bool operator==(const RenamePreset&, const RenamePreset&) = default;
  std::size_t hash() const;
};

// JSON: {"name": ..., "rules": [rule, ...]}, both required; other keys are ignored.
void to_json(nlohmann::json& json, const RenamePreset& preset);
void from_json(const nlohmann::json& json, RenamePreset& preset);

struct RenamePresetFile {
  static constexpr std::string_view kFileName = "rename-presets.json";
  static constexpr std::string_view kQueueLabel = "sorvex.rename-presets";
  static constexpr std::string_view kSaveFailure = "Sorvex: cannot save rename presets: ";
};

// The user's rename presets.
class RenamePresetStore : public PresetStore<RenamePreset, RenamePresetFile> {
 public:
  // "rename-presets.json" in the settings folder.
  static std::shared_ptr<RenamePresetStore> shared();
  static std::shared_ptr<RenamePresetStore> make(std::filesystem::path fileURL);

 private:
  explicit RenamePresetStore(std::filesystem::path fileURL) : PresetStore(std::move(fileURL)) {}
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::RenamePreset> {
  std::size_t operator()(const sorvex::RenamePreset& value) const { return value.hash(); }
};
