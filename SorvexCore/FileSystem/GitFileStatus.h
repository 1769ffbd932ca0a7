#pragma once

#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// The git state of one file. The declaration order is the precedence when several states meet on
// one folder (earlier wins).
enum class GitFileStatus { conflicted, modified, deleted, renamed, added, untracked, ignored };

using GitFileStatusSet = std::set<GitFileStatus>;

std::string_view rawValue(GitFileStatus status);
template <>
std::optional<GitFileStatus> fromRaw<GitFileStatus>(std::string_view raw);
template <>
std::span<const GitFileStatus> allCases<GitFileStatus>();

// The short display code: "U", "M", "D", "R", "A", "??", "!!".
std::string_view code(GitFileStatus status);

// The statuses that one mask word names ("git:changed", "git:m", "git:??"). The word is compared
// exactly; callers lower-case and trim it. An unknown word names none.
GitFileStatusSet filterValues(std::string_view word);

// The state of git's two-column XY field of a machine-readable status record (index column, then
// work tree; "." is unchanged). None for a field that is not two characters or names no change.
std::optional<GitFileStatus> gitFileStatusFromXY(std::string_view xy);

// JSON form: the raw text. Reading throws a nlohmann::json::exception for anything else.
void to_json(nlohmann::json& json, GitFileStatus status);
void from_json(const nlohmann::json& json, GitFileStatus& status);

}  // namespace sorvex
