#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "SorvexCore/FileSystem/GitFileStatus.h"

namespace sorvex {

// One run of `git status --porcelain=v2 --branch -z --ignored=matching`, parsed: the branch
// headers and a state per repository-relative path ("/" separators; untracked and ignored
// folders keep git's trailing "/").
struct GitPorcelainStatus {
  std::optional<std::string> branch;  // none when HEAD is detached
  std::optional<std::string> oid;     // none before the first commit
  std::optional<std::string> upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  std::unordered_map<std::string, GitFileStatus> entries;

  // Never fails: records it cannot read are skipped. The text form takes paths verbatim; the byte
  // form first replaces ill-formed UTF-8 by U+FFFD, as listed names show it.
  static GitPorcelainStatus parse(std::string_view text);
  static GitPorcelainStatus parse(std::span<const std::byte> bytes);

  // The branch, else the first 7 characters of the commit id.
  std::optional<std::string> branchLabel() const;

  friend bool operator==(const GitPorcelainStatus&, const GitPorcelainStatus&) = default;
};

}  // namespace sorvex
