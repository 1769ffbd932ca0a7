#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Settings/Settings.h"

namespace sorvex {

// What AI agents may see and do: read-only mode, the folders hidden from them, and whether the
// user confirms their actions. Every listing, search, read and change made for an agent asks
// `isExcluded` first, so it is the agents' fence.
class AgentPolicy {
 public:
  bool readOnly;
  // The hidden folders, normalised, in the order given; never empty texts or "/".
  std::vector<std::string> excludedPaths;
  bool confirmsActions;

  // `excludedPaths` as the user typed or picked them; each is normalised, and empty ones and "/"
  // (hiding everything) are dropped.
  AgentPolicy(bool readOnly, const std::vector<std::string>& excludedPaths, bool confirmsActions);
  explicit AgentPolicy(const Settings::AgentSettings& settings);

  // Trims blanks (spaces and tabs, not line breaks), expands "~" and "~user", makes the path
  // absolute against the current folder, applies "." and ".." to the text and drops trailing "/".
  // Links are not resolved, letter case is kept. Blank text gives "".
  static std::string normalize(std::string_view path);

  // True when the path is a hidden folder or lies inside one. A path holding a NUL byte is always
  // excluded. With `resolvingSymlinks` the path's links on disk are followed too (see
  // ResolvedPath), also for a path that does not exist yet (its existing parent's links count), and
  // a path whose links cannot be followed to the end is excluded.
  bool isExcluded(std::string_view path, bool resolvingSymlinks) const;
  // True when the path, read as `isExcluded` reads it, is a hidden folder, lies inside one, or
  // holds one somewhere below it: moving, copying or packing it would carry the hidden folder along.
  bool isOrHoldsExcluded(std::string_view path, bool resolvingSymlinks) const;

  // Every hidden folder followed by its link-resolved form when that differs; fixed at
  // construction, so changing `excludedPaths` later hides nothing new. For the core's own filters.
  const std::vector<std::string>& variants() const { return variants_; }

  // `readOnly` and `excludedPaths` (canonically equal texts, in order); nothing else.
  friend bool operator==(const AgentPolicy& a, const AgentPolicy& b);

 private:
  // The canonical forms under which a path is judged: empty for a path that names no folder, none
  // for one whose links cannot be followed.
  std::optional<std::vector<std::string>> candidateKeys(std::string_view path, bool resolvingSymlinks) const;

  std::vector<std::string> variants_;
  std::vector<std::string> variantKeys_;  // canonical forms of `variants_`, compared by bytes
};

}  // namespace sorvex
