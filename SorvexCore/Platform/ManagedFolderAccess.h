#pragma once

#include <expected>
#include <optional>
#include <string>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// How a walk's held folders (see HeldFolders) are opened again and told apart: through a manager,
// never through a link.
struct ManagedFolderAccess {
  FileManager* files;

  std::expected<OpenFolder, int> open(const OpenFolder& parent, const std::string& name, bool) const {
    return files->openFolder(Place{parent, name});
  }
  // Named for reports as the folder it was first opened as.
  std::expected<OpenFolder, int> openParent(const OpenFolder& child) const {
    auto opened = files->openFolder(Place{child, ".."});
    if (!opened || !child.lineage() || !child.lineage()->parent) return opened;
    return opened->named(child.lineage()->parent);
  }
  std::optional<FileIdentity> identity(const OpenFolder& folder) const {
    auto status = files->status(Place{folder, "."});
    if (!status) return std::nullopt;
    return status->identity();
  }
};

}  // namespace sorvex
