#pragma once

#include <expected>
#include <filesystem>

#include "SorvexCore/Platform/ForwardingFileManager.h"

namespace sorvex {

// Another manager's calls, but a path is opened with no link anywhere along it (ELOOP), and a walk
// enters no folder on another mount than the one it came from (EXDEV) unless that folder's own
// path was judged (PinnedPlaces): for the operations an agent asks for, whose paths are real paths
// judged with every link resolved, so that a link swapped in, or a mount made, after the judgement
// fails the operation instead of turning it elsewhere.
class LinkFreeFileManager final : public ForwardingFileManager {
 public:
  using ForwardingFileManager::ForwardingFileManager;

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override;
  std::expected<OpenFolder, int> openFolder(const Place& place) override;
};

}  // namespace sorvex
