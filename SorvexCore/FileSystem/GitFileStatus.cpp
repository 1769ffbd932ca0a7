#include "SorvexCore/FileSystem/GitFileStatus.h"

#include <array>
#include <utility>

namespace sorvex {

namespace {

constexpr std::array kGitFileStatuses{GitFileStatus::conflicted, GitFileStatus::modified, GitFileStatus::deleted,
                                      GitFileStatus::renamed,    GitFileStatus::added,    GitFileStatus::untracked,
                                      GitFileStatus::ignored};

struct MaskWord {
  std::string_view word;
  std::optional<GitFileStatus> status;  // none: every status except ignored
};

constexpr std::array<MaskWord, 22> kMaskWords{{
    {"changed", std::nullopt},
    {"change", std::nullopt},
    {"dirty", std::nullopt},
    {"modified", GitFileStatus::modified},
    {"m", GitFileStatus::modified},
    {"added", GitFileStatus::added},
    {"new", GitFileStatus::added},
    {"a", GitFileStatus::added},
    {"deleted", GitFileStatus::deleted},
    {"d", GitFileStatus::deleted},
    {"renamed", GitFileStatus::renamed},
    {"r", GitFileStatus::renamed},
    {"untracked", GitFileStatus::untracked},
    {"?", GitFileStatus::untracked},
    {"??", GitFileStatus::untracked},
    {"ignored", GitFileStatus::ignored},
    {"!", GitFileStatus::ignored},
    {"!!", GitFileStatus::ignored},
    {"conflicted", GitFileStatus::conflicted},
    {"conflict", GitFileStatus::conflicted},
    {"unmerged", GitFileStatus::conflicted},
    {"u", GitFileStatus::conflicted},
}};

}  // namespace

std::string_view rawValue(GitFileStatus status) {
  switch (status) {
    case GitFileStatus::conflicted: return "conflicted";
    case GitFileStatus::modified: return "modified";
    case GitFileStatus::deleted: return "deleted";
    case GitFileStatus::renamed: return "renamed";
    case GitFileStatus::added: return "added";
    case GitFileStatus::untracked: return "untracked";
    case GitFileStatus::ignored: return "ignored";
  }
  return "modified";
}

std::string_view code(GitFileStatus status) {
  switch (status) {
    case GitFileStatus::conflicted: return "U";
    case GitFileStatus::modified: return "M";
    case GitFileStatus::deleted: return "D";
    case GitFileStatus::renamed: return "R";
    case GitFileStatus::added: return "A";
    case GitFileStatus::untracked: return "??";
    case GitFileStatus::ignored: return "!!";
  }
  return "M";
}

template <>
std::optional<GitFileStatus> fromRaw<GitFileStatus>(std::string_view raw) {
  for (GitFileStatus status : kGitFileStatuses) {
    if (rawValue(status) == raw) return status;
  }
  return std::nullopt;
}

template <>
std::span<const GitFileStatus> allCases<GitFileStatus>() {
  return kGitFileStatuses;
}

GitFileStatusSet filterValues(std::string_view word) {
  for (const MaskWord& entry : kMaskWords) {
    if (entry.word != word) continue;
    if (entry.status) return {*entry.status};
    GitFileStatusSet changed(kGitFileStatuses.begin(), kGitFileStatuses.end());
    changed.erase(GitFileStatus::ignored);
    return changed;
  }
  return {};
}

}  // namespace sorvex
