#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

class DirectoryHandle;
class RegularFile;

// The hidden folders as the file system knows them, for judging what a read for an agent has
// actually opened: a name may be swapped for a link between a check and an open, a descriptor
// cannot. An object is admitted when neither its real path nor any folder above it is, or lies
// inside, a hidden folder (by path and by device and inode, so a second mount of one is caught).
class AgentFence {
 public:
  // Admits everything.
  AgentFence() = default;
  // Reads the hidden folders' identities now.
  explicit AgentFence(const AgentPolicy& policy);

  bool admits(const DirectoryHandle& folder) const;
  bool admits(const RegularFile& file) const;
  // For a walk, which judges every folder it opens: a folder whose parent it admitted before is
  // judged by itself alone, without climbing to the root again. `admitted` is the walk's own.
  bool admits(const DirectoryHandle& folder, std::set<FileIdentity>& admitted) const;

  // The refusal every agent tool gives for a path inside a hidden folder.
  static std::string refusal(std::string_view path);

 private:
  bool admitsPath(const std::optional<std::string>& realPath) const;
  bool admitsChain(const std::optional<std::vector<FileIdentity>>& chain) const;

  std::optional<AgentPolicy> policy_;
  std::vector<FileIdentity> identities_;
};

}  // namespace sorvex
