#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvexCore/Batch/BatchPreset.h"
#include "SorvexCore/Batch/PresetStore.h"

namespace sorvex {

struct BatchPresetFile {
  static constexpr std::string_view kFileName = "batch-presets.json";
  static constexpr std::string_view kQueueLabel = "sorvex.batch-presets";
  static constexpr std::string_view kSaveFailure = "Sorvex: cannot save batch presets: ";
};

// The user's batch presets.
class BatchPresetStore : public PresetStore<BatchPreset, BatchPresetFile> {
 public:
  static constexpr std::string_view kFileName = BatchPresetFile::kFileName;

  // "batch-presets.json" in the settings folder.
  static std::shared_ptr<BatchPresetStore> shared();
  static std::shared_ptr<BatchPresetStore> make(std::filesystem::path fileURL);

  // The first preset whose name equals this one ignoring letter case; looks in memory only.
  std::optional<BatchPreset> preset(std::string_view name) const;

  // A preset file's list; empty when it is missing, unreadable or not decodable.
  static std::vector<BatchPreset> read(const std::filesystem::path& fileURL) { return readFile(fileURL); }

 private:
  explicit BatchPresetStore(std::filesystem::path fileURL) : PresetStore(std::move(fileURL)) {}
};

}  // namespace sorvex
