#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/DirectoryHandle.h"
#include "SorvexCore/Platform/FileSystemPlace.h"
#include "SorvexCore/Platform/RegularFile.h"
#include "SorvexCore/Platform/ResolvedPath.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// The agents' fence: the one way every agent tool resolves and judges a path. A path is resolved
// as the kernel would walk it (ResolvedPath: descriptors, no length limit, /proc's object links
// refused) and judged where it really is: by its real path, and by its place on its file system,
// which every mount shares, so a bind mount of a hidden folder, of a folder inside one, or of a
// file system mounted inside one is hidden too. What the tools hand on is the real path judged,
// which is acted on with no link followed (DescriptorFacts::openWithoutLinks, LinkFreeFileManager),
// or the descriptors judged themselves.
class AgentFence {
 public:
  // Admits everything.
  AgentFence() = default;
  // Reads the hidden folders' places now.
  explicit AgentFence(const AgentPolicy& policy);

  // What a judgement covers: the place itself, or, for an item that is moved, copied, renamed,
  // trashed, shared or packed, everything below it too (a hidden folder inside would go along).
  enum class Reach { place, carried };

  // Why a path is not admitted: `hidden` (it lies in, or for `carried` holds, a hidden folder, or
  // it cannot be resolved while folders are hidden), or, with no folder hidden, the errno that
  // stopped its resolution.
  struct Stop {
    int error = 0;
    bool hidden() const { return error == 0; }
  };

  // An agent's absolute path, resolved and judged.
  std::expected<ResolvedPath, Stop> admit(std::string_view path, Reach reach = Reach::place) const;

  // The regular file or the folder an agent's path names, opened through the place that was
  // judged. A name swapped for another object since is resolved and judged again; one that keeps
  // changing fails with ESTALE. The Stop's errno is the opening's (ENOENT, EISDIR, ENODEV, …).
  std::expected<RegularFile, Stop> openFile(std::string_view path) const;
  std::expected<DirectoryHandle, Stop> openDirectory(std::string_view path) const;

  // For a walk, which judges every folder it opens: a folder whose parent it admitted before, on
  // the same mount, is judged by itself alone; any other is judged whole. `memory` is the walk's.
  using WalkMemory = std::map<FileIdentity, std::uint64_t>;  // admitted folders and their mounts
  bool admits(const DirectoryHandle& folder, WalkMemory& memory) const;

  // The refusal every agent tool gives for a path inside a hidden folder.
  static std::string refusal(std::string_view path);

 private:
  bool admits(const ResolvedPath& resolved, Reach reach) const;
  // A folder judged whole, by where the kernel says it is now.
  bool admits(const DirectoryHandle& folder) const;
  bool admitsPlace(const FileSystemPlace& place, Reach reach) const;
  bool sharesDevice(std::uint64_t device) const;

  std::optional<AgentPolicy> policy_;
  // The mount table as the fence was made; a mount it does not hold is looked up anew.
  std::shared_ptr<const std::vector<MountEntry>> mounts_;
  // Where the hidden folders, and the file systems mounted inside them, lie.
  std::vector<FileSystemPlace> places_;
  std::vector<FileIdentity> identities_;
};

}  // namespace sorvex
