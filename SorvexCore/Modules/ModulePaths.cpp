/*
 * Works out a module's folder path below the settings store's default directory.
 */
#include "SorvexCore/Modules/ModulePaths.h"

#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

std::filesystem::path ModulePaths::supportDirectory(const ModuleID& id) {
  // Appending an empty path is what adds the trailing separator.
  return SettingsStore::defaultDirectory() / "Modules" / id.rawValue / "";
}

}  // namespace sorvex
