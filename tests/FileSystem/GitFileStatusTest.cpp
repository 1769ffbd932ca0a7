/*
 * Checks the texts around GitFileStatus: raw values, short codes, the words a mask may use after
 * "git:", the two-letter field of git's status output, and the JSON form. Each conversion is run
 * over a table or over all cases of the enum. Text that is not recognised gives an empty result in
 * the lookups, while the JSON conversion throws.
 */
#include "SorvexCore/FileSystem/GitFileStatus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sorvex {
namespace {

using enum GitFileStatus;

TEST(GitFileStatusTest, CasesRawValuesAndCodes) {
  std::vector<std::string> raws;
  std::vector<std::string> codes;
  // The lists below also pin the order of the cases, so a status that is moved or inserted fails
  // here.
  for (GitFileStatus status : allCases<GitFileStatus>()) {
    raws.emplace_back(rawValue(status));
    codes.emplace_back(code(status));
    EXPECT_EQ(fromRaw<GitFileStatus>(rawValue(status)), status);
  }
  EXPECT_EQ(raws, (std::vector<std::string>{"conflicted", "modified", "deleted", "renamed", "added", "untracked",
                                            "ignored"}));
  EXPECT_EQ(codes, (std::vector<std::string>{"U", "M", "D", "R", "A", "??", "!!"}));
  EXPECT_EQ(fromRaw<GitFileStatus>("Modified"), std::nullopt);
}

TEST(GitFileStatusTest, MaskWords) {
  // Every status but ignored counts as a change.
  const GitFileStatusSet changed{conflicted, modified, deleted, renamed, added, untracked};
  // Words are compared as they stand, neither trimmed nor lower-cased: " m" and "Modified" give
  // the empty set. The short c stands for nothing, although conflicted starts with it.
  const std::vector<std::pair<const char*, GitFileStatusSet>> table = {
      {"changed", changed},     {"change", changed},        {"dirty", changed},
      {"modified", {modified}}, {"m", {modified}},          {"added", {added}},
      {"new", {added}},         {"a", {added}},             {"deleted", {deleted}},
      {"d", {deleted}},         {"renamed", {renamed}},     {"r", {renamed}},
      {"untracked", {untracked}}, {"?", {untracked}},       {"??", {untracked}},
      {"ignored", {ignored}},   {"!", {ignored}},           {"!!", {ignored}},
      {"conflicted", {conflicted}}, {"conflict", {conflicted}}, {"unmerged", {conflicted}},
      {"u", {conflicted}},      {"", {}},                   {"Modified", {}},
      {" m", {}},               {"???", {}},                {"c", {}},
  };
  for (const auto& [word, expected] : table) EXPECT_EQ(filterValues(word), expected) << '"' << word << '"';
}

TEST(GitFileStatusTest, StateOfXYField) {
  // X is the state in the index, Y the one in the work tree, and a dot means unchanged. Conflicts
  // come first: any U, and also AA and DD. An A in X beats what follows, so AD is added, whereas
  // MD is deleted. After a rename or copy, M in Y gives modified, but RD stays renamed. Fields
  // that are not two characters long have no status.
  const std::vector<std::pair<const char*, std::optional<GitFileStatus>>> table = {
      {"UU", conflicted}, {"AU", conflicted}, {"UD", conflicted}, {"UA", conflicted}, {"DU", conflicted},
      {"AA", conflicted}, {"DD", conflicted}, {"A.", added},      {"AM", added},      {"AD", added},
      {"RM", modified},   {"R.", renamed},    {"RD", renamed},    {"C.", renamed},    {"CM", modified},
      {"D.", deleted},    {"MD", deleted},    {".D", deleted},    {"M.", modified},   {".M", modified},
      {"MM", modified},   {".T", modified},   {"T.", modified},   {".A", added},      {"..", std::nullopt},
      {"", std::nullopt}, {"M", std::nullopt}, {"M..", std::nullopt}, {"??", std::nullopt}, {"!!", std::nullopt},
  };
  for (const auto& [xy, expected] : table) EXPECT_EQ(gitFileStatusFromXY(xy), expected) << '"' << xy << '"';
}

TEST(GitFileStatusTest, JSONFormIsTheRawText) {
  for (GitFileStatus status : allCases<GitFileStatus>()) {
    const nlohmann::json json = status;
    EXPECT_EQ(json, rawValue(status));
    EXPECT_EQ(json.get<GitFileStatus>(), status);
  }
  // Each text is valid JSON, so the exception must come from the conversion and not from the
  // parser.
  for (const char* bad : {R"("Modified")", R"("")", "1", "null", R"(["modified"])"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<GitFileStatus>(), nlohmann::json::exception) << bad;
  }
}

}  // namespace
}  // namespace sorvex
