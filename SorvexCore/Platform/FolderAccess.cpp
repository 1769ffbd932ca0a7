/*
 * Opens and identifies a walk's folders through the file manager when one is set, else through the
 * folders' own calls.
 */
#include "SorvexCore/Platform/FolderAccess.h"

#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

std::expected<OpenFolder, int> FolderAccess::open(const OpenFolder& parent, const std::string& name,
                                                  bool throughLink) const {
  if (files) return files->openFolder(Place{parent, name});
  return parent.openChild(name.c_str(), throughLink);
}

std::expected<OpenFolder, int> FolderAccess::openParent(const OpenFolder& child) const {
  auto opened = files ? files->openFolder(Place{child, ".."}) : child.openChild("..", false);
  // Without a recorded parent in the child's lineage there is no name to pass on, so the folder is
  // returned as opened.
  if (!opened || !child.lineage() || !child.lineage()->parent) return opened;
  return opened->named(child.lineage()->parent);
}

std::optional<FileIdentity> FolderAccess::identity(const OpenFolder& folder) const {
  if (!files) return folder.identity();
  auto status = files->status(Place{folder, "."});
  if (!status) return std::nullopt;
  return status->identity();
}

}  // namespace sorvex
