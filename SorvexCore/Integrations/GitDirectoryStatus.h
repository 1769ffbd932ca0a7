#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "SorvexCore/FileSystem/GitFileStatus.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Integrations/GitPorcelainStatus.h"

namespace sorvex {

// The git state of one folder as a panel needs it: each immediate child's state, the state the
// folder inherits from an enclosing untracked or ignored directory, and the branch line.
struct GitDirectoryStatus {
  // Child names meet canonically equivalent spellings (a name listed in NFD finds git's NFC key).
  using Children = std::unordered_map<std::string, GitFileStatus, unicode::CanonicalHash, unicode::CanonicalEqual>;

  std::filesystem::path root;  // the repository root
  std::optional<std::string> branch;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  Children children;
  std::optional<GitFileStatus> inherited;

  // The view of the folder `relativeDirectory` (empty for the root; no leading or trailing "/").
  // A change anywhere below a child marks the child, except that an ignored item below a child
  // does not mark it ignored.
  static GitDirectoryStatus make(const std::filesystem::path& root, const GitPorcelainStatus& status,
                                 std::string_view relativeDirectory);

  // The child's own state, else the inherited one.
  std::optional<GitFileStatus> status(std::string_view name) const;
  // "⎇ main ↑2 ↓1"; "⎇ detached" without a branch.
  std::string summary() const;

  // All six fields; texts (the branch, child names) by canonical equivalence.
  friend bool operator==(const GitDirectoryStatus& a, const GitDirectoryStatus& b);
};

}  // namespace sorvex
