#include <gtest/gtest.h>

#include "SorvexCore/Commands/FuzzyMatcher.h"

namespace sorvex {
namespace {

struct MatchCase {
  std::string query;
  std::string candidate;
  std::optional<FuzzyMatch> expected;
};

TEST(FuzzyMatcherTest, WorkedExamples) {
  const std::vector<MatchCase> cases = {
      {"", "files.copy", FuzzyMatch{0, {}}},
      {"  ", "", FuzzyMatch{0, {}}},
      {"", "", FuzzyMatch{0, {}}},
      {"fc", "files.copy", FuzzyMatch{25, {0, 6}}},
      {"copy", "copy", FuzzyMatch{70, {0, 1, 2, 3}}},
      {"cop", "copy", FuzzyMatch{45, {0, 1, 2}}},
      {"a", "bbbbba", FuzzyMatch{-3, {5}}},
      {"ab", "ba", std::nullopt},
      {"z", "abc", std::nullopt},
      {"abcd", "abc", std::nullopt},
      {"ab", "aXbab", FuzzyMatch{18, {0, 2}}},
      {"ABC", "abc", FuzzyMatch{63, {0, 1, 2}}},
      {"abc", "ABC", FuzzyMatch{63, {0, 1, 2}}},
      {"fc", "FileCopy", FuzzyMatch{24, {0, 4}}},
      {"f c", "files.copy", FuzzyMatch{25, {0, 6}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.query + " in " + testCase.candidate);
    EXPECT_EQ(FuzzyMatcher::match(testCase.query, testCase.candidate), testCase.expected);
    auto score = FuzzyMatcher::score(testCase.query, testCase.candidate);
    EXPECT_EQ(score, testCase.expected ? std::optional<int>(testCase.expected->score) : std::nullopt);
  }
}

TEST(FuzzyMatcherTest, BonusesAndPenalties) {
  // Letter-digit boundary: "2" after "v" gets 4.
  // v: 18 + 1 = 19; "2" directly after: 19 + 6 + 1 + 4 = 30; minus 4 / 8 = 0; prefix + 12.
  EXPECT_EQ(FuzzyMatcher::match("v2", "v2ab"), (FuzzyMatch{42, {0, 1}}));
  // The leading penalty stops at four: "x" at 6 gives 0 + 1 - 4.
  EXPECT_EQ(FuzzyMatcher::match("x", "abcdefx"), (FuzzyMatch{-3, {6}}));
  // A gap of any length costs 2; a run beats a gap.
  // "a" 19, "b" at 1 direct: 19 + 6 + 1 = 26; n = 9 gives -1; prefix +12.
  EXPECT_EQ(FuzzyMatcher::match("ab", "abxxxxxxb"), (FuzzyMatch{37, {0, 1}}));
  // Every separator starts a word.
  for (std::string separator : {" ", "(", "-", ".", "/", ":", "[", "\\", "_", "~"}) {
    SCOPED_TRACE(separator);
    // "a" 19; "b" after the separator: 19 - 2 + 1 + 8 = 26; n = 3 gives 0.
    EXPECT_EQ(FuzzyMatcher::match("ab", "a" + separator + "b"), (FuzzyMatch{26, {0, 2}}));
  }
}

TEST(FuzzyMatcherTest, NonASCIIIsFoldedAsAWhole) {
  auto match = FuzzyMatcher::match("e", "\xC3\x89");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->positions, std::vector<int>{0});
  EXPECT_EQ(match->score, 19 + 30);
  EXPECT_TRUE(FuzzyMatcher::match("cafe", "Caf\xC3\xA9 Menu"));
  EXPECT_TRUE(FuzzyMatcher::match("\xC3\xA9", "E"));
  // Full-width letters fold to ASCII.
  EXPECT_TRUE(FuzzyMatcher::match("ab", "\xEF\xBC\xA1\xEF\xBC\xA2"));

  EXPECT_EQ(FuzzyMatcher::fold("AbC-1"), U"abc-1");
  EXPECT_EQ(FuzzyMatcher::fold("\xC3\x89t\xC3\xA9"), U"ete");
}

TEST(FuzzyMatcherTest, CaseChangeUsesTheUnfoldedCandidate) {
  // "Ü" upper after the lower "x": the unfolded candidate keeps its length, so 7 applies.
  auto match = FuzzyMatcher::match("xu", "ax\xC3\x9C");
  ASSERT_TRUE(match);
  // "x" at 1: 0 + 1 - 1 = 0; "u" direct: 0 + 6 + 1 + 7 = 14; n = 3.
  EXPECT_EQ(*match, (FuzzyMatch{14, {1, 2}}));
}

}  // namespace
}  // namespace sorvex
