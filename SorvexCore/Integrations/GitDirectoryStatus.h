#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "SorvexCore/FileSystem/GitFileStatus.h"
#include "SorvexCore/Integrations/GitPorcelainStatus.h"

namespace sorvex {

// What one listed folder shows of git: the state of each immediate child, the state the folder
// itself inherits from an enclosing untracked or ignored folder, and the branch line. Panels
// redraw only when a new value differs from the one they hold.
struct GitDirectoryStatus {
  std::filesystem::path root;  // the repository root
  std::optional<std::string> branch;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  std::map<std::string, GitFileStatus> children;  // by child name, without any "/"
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

  friend bool operator==(const GitDirectoryStatus&, const GitDirectoryStatus&) = default;
};

}  // namespace sorvex
