#pragma once

#include <string>
#include <string_view>

#include "SorvexCore/Foundation/CatalogFileName.h"

namespace sorvex {

class ThemeCatalog {
 public:
  // The file name of a theme or keyboard-profile name in its user folder.
  static std::string fileName(std::string_view name) { return catalogFileName(name); }
};

}  // namespace sorvex
