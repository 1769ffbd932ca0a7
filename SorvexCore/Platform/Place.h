#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "SorvexCore/Platform/OpenFolder.h"

namespace sorvex {

// Where an item is, for reports, holding no descriptor: its path is made only when asked for.
struct ItemLocation {
  std::shared_ptr<const FolderLineage> folder;
  std::string name;

  std::filesystem::path path() const;
};

// One item: a name (no slash) inside an open folder. "." is the folder itself.
struct Place {
  OpenFolder folder;
  std::string name;

  std::filesystem::path path() const { return name == "." ? folder.path() : folder.path() / name; }
  ItemLocation location() const { return {folder.lineage(), name}; }
  Place sibling(std::string other) const { return {folder, std::move(other)}; }
};

}  // namespace sorvex
