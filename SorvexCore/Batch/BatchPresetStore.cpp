/*
 * Opens the batch preset store and finds presets in it by name.
 */
#include "SorvexCore/Batch/BatchPresetStore.h"

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

std::shared_ptr<BatchPresetStore> BatchPresetStore::shared() {
  // Created once, even when threads race to the first call. The pointer is never deleted, so the
  // store stays usable while other statics are destroyed at exit.
  static auto* store = new std::shared_ptr<BatchPresetStore>(make(SettingsStore::defaultDirectory() / kFileName));
  return *store;
}

std::shared_ptr<BatchPresetStore> BatchPresetStore::make(std::filesystem::path fileURL) {
  return std::shared_ptr<BatchPresetStore>(new BatchPresetStore(std::move(fileURL)));
}

std::optional<BatchPreset> BatchPresetStore::preset(std::string_view name) const {
  for (const auto& preset : presets()) {
    if (unicode::localizedCaseInsensitiveCompare(preset.name, name) == 0) return preset;
  }
  return std::nullopt;
}

}  // namespace sorvex
