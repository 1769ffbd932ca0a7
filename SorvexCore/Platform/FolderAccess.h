#pragma once

#include <expected>
#include <optional>
#include <string>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OpenFolder.h"

namespace sorvex {

class FileManager;

// How every walk's held folders (see HeldFolders) are opened again and told apart: by their
// descriptors, or, given a file manager, through it, the file operations' seam where a test fails
// a chosen call. Never through a link, unless the folder was entered through one (which a walk
// through a file manager never does).
struct FolderAccess {
  FileManager* files = nullptr;

  std::expected<OpenFolder, int> open(const OpenFolder& parent, const std::string& name, bool throughLink) const;
  // Named for reports as the folder it was first opened as.
  std::expected<OpenFolder, int> openParent(const OpenFolder& child) const;
  std::optional<FileIdentity> identity(const OpenFolder& folder) const;
};

}  // namespace sorvex
