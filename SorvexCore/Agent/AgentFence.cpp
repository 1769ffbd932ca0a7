#include "SorvexCore/Agent/AgentFence.h"

#include <algorithm>
#include <filesystem>

#include "SorvexCore/Platform/DirectoryHandle.h"
#include "SorvexCore/Platform/RegularFile.h"

namespace sorvex {

AgentFence::AgentFence(const AgentPolicy& policy) {
  if (policy.variants().empty()) return;
  policy_ = policy;
  for (const auto& folder : policy.variants()) {
    if (auto identity = DirectoryHandle::identityOfPath(folder)) identities_.push_back(*identity);
  }
}

std::string AgentFence::refusal(std::string_view path) {
  return std::string(path) +
         " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
}

bool AgentFence::admitsPath(const std::optional<std::string>& realPath) const {
  // An object whose place cannot be told is not shown.
  return realPath && !policy_->isExcluded(*realPath, false);
}

bool AgentFence::admitsChain(const std::optional<std::vector<FileIdentity>>& chain) const {
  if (!chain) return false;
  return std::none_of(chain->begin(), chain->end(), [&](const FileIdentity& identity) {
    return std::find(identities_.begin(), identities_.end(), identity) != identities_.end();
  });
}

bool AgentFence::admits(const DirectoryHandle& folder) const {
  if (!policy_) return true;
  return admitsPath(folder.realPath()) && admitsChain(folder.identitiesUpToRoot());
}

bool AgentFence::admits(const DirectoryHandle& folder, std::set<FileIdentity>& admitted) const {
  if (!policy_) return true;
  auto identity = folder.identity();
  if (!identity) return false;
  bool judged;
  if (auto parent = folder.parentIdentity(); parent && admitted.contains(*parent)) {
    judged = std::find(identities_.begin(), identities_.end(), *identity) == identities_.end() &&
             admitsPath(folder.realPath());
  } else {
    judged = admits(folder);
  }
  if (judged) admitted.insert(*identity);
  return judged;
}

bool AgentFence::admits(const RegularFile& file) const {
  if (!policy_) return true;
  auto realPath = file.realPath();
  if (!admitsPath(realPath)) return false;
  auto identity = file.identity();
  if (!identity || std::find(identities_.begin(), identities_.end(), *identity) != identities_.end()) return false;
  return admitsChain(DirectoryHandle::identitiesUpToRoot(std::filesystem::path(*realPath).parent_path()));
}

}  // namespace sorvex
