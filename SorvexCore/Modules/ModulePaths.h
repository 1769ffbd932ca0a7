#pragma once

#include <filesystem>

#include "SorvexCore/Commands/ModuleID.h"

namespace sorvex {

// Where modules keep their files.
class ModulePaths {
 public:
  ModulePaths() = delete;

  // "Modules/<id>/" in the support folder, as a folder path (trailing separator). Nothing is
  // created: a module makes the folder when it first writes.
  static std::filesystem::path supportDirectory(const ModuleID& id);
};

}  // namespace sorvex
