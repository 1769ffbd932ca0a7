#include "SorvexCore/FileSystem/GitFileStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvex {
namespace {

using enum GitFileStatus;

TEST(GitFileStatusTest, CasesRawValuesAndCodes) {
  std::vector<std::string> raws;
  std::vector<std::string> codes;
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
  const GitFileStatusSet changed{conflicted, modified, deleted, renamed, added, untracked};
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

}  // namespace
}  // namespace sorvex
