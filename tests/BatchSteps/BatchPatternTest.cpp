/*
 * Checks how BatchPattern expands bracketed tokens, sorts items into named folders and resolves
 * typed folder paths, and how BatchDate reads dates and shifts. Items come from two helpers that
 * pair a path with a directory flag, and that flag changes results: a folder keeps its dots where
 * a file loses its extension. Tests that depend on calendar fields set TZ to UTC first, because
 * their expected values are written for that zone.
 */
#include "SorvexCore/BatchSteps/BatchPattern.h"

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Platform/UserNames.h"
#include "Support/ScopedEnv.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;

BatchItem fileAt(const char* path) { return BatchItem(path, false); }
BatchItem folderAt(const char* path) { return BatchItem(path, true); }

// 2024-03-05 09:07 UTC
const Date kMarch5 = dateFromParts(1709629620, 0);

TEST(BatchPatternTest, ExpandsTokens) {
  ScopedEnv zone("TZ", "UTC");
  const auto report = fileAt("/a/b/report.pdf");
  // With selected 1, [R] gives groups[1], IMG, while [0] gives IMG_1. An index outside the list,
  // such as [2] or a selection of -1 or 5, expands to empty text.
  const std::vector<std::string> groups{"IMG_1", "IMG"};
  struct Case {
    const char* pattern;
    std::optional<Date> date;
    int selected;
    const char* expected;
  };
  // Token names match regardless of letter case, and unknown or unclosed brackets stay as typed.
  // In a[[YYYY] the first bracket is kept and the second opens the token. A missing date empties
  // its tokens but leaves the separators, hence the lone slash.
  const std::vector<Case> cases{
      {"[YYYY]/[MM]", kMarch5, 1, "2024/03"},
      {"[yyyy]-[mmm]", kMarch5, 1, "2024-Mar"},
      {"[DD] [HH] [YY]", kMarch5, 1, "05 09 24"},
      {"[YYYY]/[MM]", std::nullopt, 1, "/"},
      {"plain/text", kMarch5, 1, "plain/text"},
      {"[KIND", kMarch5, 1, "[KIND"},
      {"[word] [] [10] [ 1 ]", kMarch5, 1, "[word] [] [10] [ 1 ]"},
      {"a[[YYYY]", kMarch5, 1, "a[2024"},
      {"[N] [NAME] [P] [Kind] [ext] [l]", kMarch5, 1, "report report.pdf b Documents pdf R"},
      {"[R] [0] [2]", kMarch5, 1, "IMG IMG_1 "},
      {"[R]", kMarch5, -1, ""},
      {"[R]", kMarch5, 5, ""},
      {"../[YYYY]", kMarch5, 1, "../2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BatchPattern::expand(c.pattern, report, c.date, groups, c.selected), c.expected) << c.pattern;
  }
  EXPECT_EQ(BatchPattern::expand("[N]", folderAt("/a/Photos.2024"), std::nullopt, {}, 0), "Photos.2024");
  // Slashes and colons in a captured group become dashes, so captured text cannot add a folder
  // level.
  EXPECT_EQ(BatchPattern::expand("[0]", report, std::nullopt, {"2024/05:01"}, 0), "2024-05-01");
  EXPECT_EQ(BatchPattern::expand("[0]|[1]", report, std::nullopt, {" . ", ".."}, 0), "_|_");
  EXPECT_EQ(BatchPattern::expand("[YY]", report, dateFromParts(1167609600 + 86400, 0), {}, 0), "07");
  // About 1172 years before 1970, so the year has three digits and needs a leading zero.
  EXPECT_EQ(BatchPattern::expand("[YYYY]", report, dateFromParts(-37000000000, 0), {}, 0), "0797");
}

TEST(BatchPatternTest, NamesFoldersByItem) {
  EXPECT_EQ(BatchPattern::kindFolder(folderAt("/a/x.zip")), "Folders");
  EXPECT_EQ(BatchPattern::kindFolder(fileAt("/a/Tool.app")), "Applications");
  EXPECT_EQ(BatchPattern::kindFolder(fileAt("/a/x.ZIP")), "Archives");
  EXPECT_EQ(BatchPattern::kindFolder(fileAt("/a/Setup.pkg")), "Archives");
  EXPECT_EQ(BatchPattern::kindFolder(fileAt("/a/README")), "Other");
  EXPECT_EQ(BatchPattern::kindFolder(fileAt("/a/p.jpg")), "Images");
  EXPECT_EQ(BatchPattern::extensionFolder(fileAt("/a/IMG.JPG")), "jpg");
  EXPECT_EQ(BatchPattern::extensionFolder(fileAt("/a/README")), "No Extension");
  EXPECT_EQ(BatchPattern::extensionFolder(folderAt("/a/x.d")), "Folders");
  // Leading spaces, dots and underscores are skipped, then the accent is dropped and the letter
  // raised. A name with nothing left, or one that starts with other punctuation, goes to #.
  EXPECT_EQ(BatchPattern::letterFolder(fileAt("/a/  _\u00e9t\u00e9")), "E");
  EXPECT_EQ(BatchPattern::letterFolder(fileAt("/a/.9lives")), "0-9");
  EXPECT_EQ(BatchPattern::letterFolder(fileAt("/a/(x)")), "#");
  EXPECT_EQ(BatchPattern::letterFolder(fileAt("/a/...")), "#");
  EXPECT_EQ(BatchPattern::sanitize(""), "");
  EXPECT_EQ(BatchPattern::sanitize("\t..\t"), "_");
}

TEST(BatchPatternTest, ResolvesTypedFolders) {
  const std::filesystem::path base("/x/y");
  EXPECT_EQ(BatchPattern::folder("", base), base);
  // Blank text returns the base untouched, so its "." component survives; typed paths are
  // normalized.
  EXPECT_EQ(BatchPattern::folder(" \t", "/x/./y"), "/x/./y");
  EXPECT_EQ(BatchPattern::folder("Sorted", base), "/x/y/Sorted");
  EXPECT_EQ(BatchPattern::folder("../Out", base), "/x/Out");
  EXPECT_EQ(BatchPattern::folder(" /tmp/z/ ", base), "/tmp/z");
  EXPECT_EQ(BatchPattern::folder("~/Desktop", base), homeDirectory() / "Desktop");
  EXPECT_EQ(BatchPattern::folder("~", base), homeDirectory());
  auto rootHome = userHomeDirectory(std::string("root"));
  ASSERT_TRUE(rootHome);
  EXPECT_EQ(BatchPattern::folder("~root/a", base), *rootHome / "a");
  // An unknown user is no error: the text is taken as a plain relative name.
  EXPECT_EQ(BatchPattern::folder("~no-such-user-here/a", base), "/x/y/~no-such-user-here/a");
}

TEST(BatchDateTest, ParsesAndFormatsDates) {
  ScopedEnv zone("TZ", "UTC");
  EXPECT_EQ(BatchDate::parse("2024-03-05"), dateFromParts(1709596800, 0));
  EXPECT_EQ(BatchDate::parse("  2024-03-05 14:30\t"), dateFromParts(1709596800 + 14 * 3600 + 1800, 0));
  EXPECT_EQ(BatchDate::parse("2024-03-05T14:30:10"), dateFromParts(1709596800 + 14 * 3600 + 1810, 0));
  EXPECT_EQ(BatchDate::parse("05.03.2024"), std::nullopt);
  EXPECT_EQ(BatchDate::parse(""), std::nullopt);
  EXPECT_EQ(BatchDate::format(kMarch5), "2024-03-05 09:07");
  // The round trip is exact because kMarch5 falls on a whole minute and the format drops seconds.
  EXPECT_EQ(BatchDate::parse(BatchDate::format(kMarch5)), kMarch5);
}

TEST(BatchDateTest, ParsesShifts) {
  // A sign carries on to the parts after it, so -1d2h is -86400 - 7200 = -93600. A number without
  // a unit counts as days, also at the end: 1d2 is three days, 259200. A space may stand before
  // the unit but a tab may not.
  const std::vector<std::pair<const char*, std::optional<double>>> cases{
      {"+1d -2h", 79200},  {"-1d2h", -93600}, {"90m", 5400},     {"1 D", 86400},      {"3", 259200},
      {"1.5d", 129600},    {"1d2", 259200},   {"d", std::nullopt}, {"+", std::nullopt}, {"2w", std::nullopt},
      {"1dx", std::nullopt}, {"", std::nullopt}, {"1..5d", std::nullopt}, {".d", std::nullopt},
      {"99999999999999999999d", std::nullopt}, {"-115740d", -115740.0 * 86400}, {"1\td", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(BatchDate::parseShift(text), seconds) << text;
}

}  // namespace
}  // namespace sorvex
