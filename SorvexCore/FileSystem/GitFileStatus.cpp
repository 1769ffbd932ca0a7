/*
 * Translates git file states between the enum, raw text, display codes, mask words, git's two
 * status columns and JSON. One table of the statuses backs both the list of cases and the parsing
 * of raw text, and the JSON functions go through that same text, so reading accepts exactly what
 * writing produces. A second table maps each mask word to one status or to a whole group. Both
 * tables are constant, so no call affects another.
 */
#include "SorvexCore/FileSystem/GitFileStatus.h"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace sorvex {

namespace {

// Static storage, so the span that allCases returns stays valid. A status missing here would be
// refused by fromRaw.
constexpr std::array kGitFileStatuses{GitFileStatus::conflicted, GitFileStatus::modified, GitFileStatus::deleted,
                                      GitFileStatus::renamed,    GitFileStatus::added,    GitFileStatus::untracked,
                                      GitFileStatus::ignored};

struct MaskWord {
  std::string_view word;
  std::optional<GitFileStatus> status;  // none: every status except ignored
};

// The size must equal the number of rows: a spare element would be an empty word without a status,
// and a bare "git:" would then select every changed file.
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
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about a status left unhandled.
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

std::optional<GitFileStatus> gitFileStatusFromXY(std::string_view xy) {
  if (xy.size() != 2) return std::nullopt;
  const char x = xy[0];
  const char y = xy[1];
  // Conflicts go first because "AA" and "DD" would otherwise pass for an addition and a deletion.
  if (x == 'U' || y == 'U' || xy == "AA" || xy == "DD") return GitFileStatus::conflicted;
  // "AM" and "AD" both stay added: the index column decides before the work tree column is looked
  // at.
  if (x == 'A') return GitFileStatus::added;
  if (x == 'R' || x == 'C') return y == 'M' ? GitFileStatus::modified : GitFileStatus::renamed;
  // Tested ahead of modified, so "MD" is deleted; "RD" has already left as renamed.
  if (x == 'D' || y == 'D') return GitFileStatus::deleted;
  if (x == 'M' || y == 'M' || x == 'T' || y == 'T') return GitFileStatus::modified;
  if (y == 'A') return GitFileStatus::added;  // intent to add
  return std::nullopt;
}

void to_json(nlohmann::json& json, GitFileStatus status) { json = std::string(rawValue(status)); }

void from_json(const nlohmann::json& json, GitFileStatus& status) {
  const auto& raw = json.get_ref<const std::string&>();  // type_error for anything but a string
  auto value = fromRaw<GitFileStatus>(raw);
  // Thrown before the assignment, so status keeps its old value on failure.
  if (!value) throw nlohmann::json::other_error::create(501, "\"" + raw + "\" is not a GitFileStatus", &json);
  status = *value;
}

}  // namespace sorvex
