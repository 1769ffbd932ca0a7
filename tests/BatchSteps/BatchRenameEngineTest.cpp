/*
 * Checks the rename engine at three levels: newName applies a rule list to one item, validate
 * judges a finished name against the old one, and preview runs both over a batch and looks for
 * collisions within each folder. Rules run in list order, each working on the name the previous
 * one left. Preview also takes the names already present in each folder, and its rows carry a
 * status that decides the summary, the conflict count and whether renaming may go ahead. Helpers
 * near the top build items and rules so that the tables stay short.
 */
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"

#include <gtest/gtest.h>

#include "Support/ScopedEnv.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;

RenameItem file(const char* path, std::optional<Date> modified = std::nullopt) { return RenameItem(path, false, modified); }

// Fixes the width at three digits and the separator at an underscore. With the replace position
// there is no name left to separate from, so the result is just 001.
RenameRule counterAt(RenamePosition position, std::int64_t start = 1, std::int64_t step = 1) {
  return RenameRule::counter(start, step, 3, position, "_");
}

RenameRule templ(const char* text) {
  RenameRule rule(RenameRule::Kind::template_);
  rule.templateText = text;
  return rule;
}

RenameRule changeCase(RenameCase style, RenameScope scope) { return RenameRule::changeCase(style, scope); }

// The index is the item's zero-based place in the batch, which the counters use; the expected text
// is the whole new name with its extension.
struct Case {
  const char* path;
  bool isDirectory;
  std::vector<RenameRule> rules;
  std::int64_t index;
  const char* expected;
};

TEST(BatchRenameEngineTest, AppliesRulesToNames) {
  ScopedEnv zone("TZ", "UTC");
  const Date may1 = dateFromParts(1714521600, 0);
  auto strip = RenameRule::trim(true, "()", RenameScope::base);
  // The two flags before the scope are regular expression and ignore case. This pair differs only
  // in the second, so A.JPG becomes A.png with one and stays as it is with the other.
  auto ignoringCase = RenameRule::findReplace("jpg", "png", false, true, RenameScope::ext);
  auto keepingCase = RenameRule::findReplace("jpg", "png", false, false, RenameScope::ext);
  // Counters give start + index * step, so start 0, step -2 and index 3 make -6, and zeros go
  // after the sign: -006. A template counter is three digits wide by default, while one in an
  // insert rule is not padded. In the replacement $2\$1$3$0$ on ab, the escaped dollar, the
  // missing third group and the final dollar all stay as text, giving b$1$3ab$. Ignoring case
  // folds ß to ss, and a plain e does not match the first half of a decomposed é.
  const std::vector<Case> cases{
      {"/a/Holiday/IMG.jpg", false, {templ("[P]_[C].[E]")}, 0, "Holiday_001.jpg"},
      {"/a/Holiday/IMG.jpg", false, {templ("[P]_[C].[E]")}, 9, "Holiday_010.jpg"},
      {"/IMG.jpg", false, {templ("[P]")}, 0, "/"},
      {"/a/IMG.jpg", false, {counterAt(RenamePosition::suffix)}, 0, "IMG_001.jpg"},
      {"/a/IMG.jpg", false, {counterAt(RenamePosition::suffix)}, 1, "IMG_002.jpg"},
      {"/a/IMG.jpg", false, {counterAt(RenamePosition::prefix)}, 0, "001_IMG.jpg"},
      {"/a/IMG.jpg", false, {counterAt(RenamePosition::replace)}, 0, "001.jpg"},
      {"/a/IMG.jpg", false, {counterAt(RenamePosition::suffix, -1)}, 0, "IMG_-001.jpg"},
      {"/a/x", false, {counterAt(RenamePosition::suffix, 0, -2)}, 3, "x_-006"},
      {"/a/IMG.JPG", false, {templ("[N].[E]")}, 0, "IMG.JPG"},
      {"/a/README", false, {templ("[N].[E]")}, 0, "README"},
      {"/a/Trip.2019", true, {templ("[N].[E]")}, 0, "Trip.2019"},
      {"/a/Photos.2020", true, {}, 0, "Photos.2020"},
      {"/a/README", false, {templ("[N]_[E]")}, 0, "README_"},
      {"/a/README", false, {templ("[[N]")}, 0, "[README"},
      {"/a/README", false, {templ("[x][NN]")}, 0, "[x][NN]"},
      {"/a/README", false, {templ("] [ [n]")}, 0, "] [ README"},
      {"/a/my.photo.jpg", false, {RenameRule::findReplace(".", "_", false, true, RenameScope::base)}, 0, "my_photo.jpg"},
      {"/a/my.photo.jpg", false, {RenameRule::findReplace(".", "_", false, true, RenameScope::name)}, 0, "my_photo_jpg"},
      {"/a/A.JPG", false, {ignoringCase}, 0, "A.png"},
      {"/a/A.JPG", false, {keepingCase}, 0, "A.JPG"},
      {"/a/take 12 of 3.txt", false, {RenameRule::findReplace("(\\d+)", "#$1", true, true, RenameScope::base)}, 0,
       "take #12 of #3.txt"},
      {"/a/ab.txt", false, {RenameRule::findReplace("(a)(b)", "$2\\$1$3$0$", true, true, RenameScope::base)}, 0,
       "b$1$3ab$.txt"},
      {"/a/2021 ANNUAL report.txt", false, {changeCase(RenameCase::sentence, RenameScope::base)}, 0,
       "2021 Annual report.txt"},
      {"/a/photo.jpg", false, {changeCase(RenameCase::upper, RenameScope::name)}, 0, "PHOTO.JPG"},
      {"/a/photo.jpg", false, {changeCase(RenameCase::upper, RenameScope::base)}, 0, "PHOTO.jpg"},
      {"/a/the old-man's sea.txt", false, {changeCase(RenameCase::title, RenameScope::base)}, 0,
       "The Old-Man's Sea.txt"},
      {"/a/straße.txt", false, {changeCase(RenameCase::upper, RenameScope::base)}, 0, "STRASSE.txt"},
      {"/a/  my   file .txt", false, {RenameRule(RenameRule::Kind::trim)}, 0, "my file.txt"},
      {"/a/song (live).mp3", false, {strip}, 0, "song live.mp3"},
      {"/a/IMG.jpg", false, {RenameRule::insert("[C]-", "")}, 0, "1-IMG.jpg"},
      {"/a/IMG.jpg", false, {RenameRule::insert("[E]", "[N]")}, 0, "jpgIMGIMG.jpg"},
      {"/a/IMG.jpg", false, {RenameRule(RenameRule::Kind::date)}, 0, "IMG_1970-01-01.jpg"},
      {"/a/a.txt", false, {RenameRule::findReplace("a", "", false, true, RenameScope::base)}, 0, ".txt"},
      {"/a/abc", false, {RenameRule::findReplace("abc", "", false, true, RenameScope::name)}, 0, ""},
      {"/a/x", false, {RenameRule::findReplace("x", "y.", false, true, RenameScope::name)}, 0, "y."},
      {"/a/Caf\u00e9.txt", false, {RenameRule::findReplace("cafe\u0301", "Tea", false, true, RenameScope::base)}, 0,
       "Tea.txt"},
      {"/a/e\u0301e.txt", false, {RenameRule::findReplace("e", "x", false, true, RenameScope::base)}, 0, "e\u0301x.txt"},
      {"/a/STRASSE.txt", false, {RenameRule::findReplace("straße", "road", false, true, RenameScope::base)}, 0, "road.txt"},
      {"/a/a.b.c", true, {RenameRule::findReplace("a", "x.tar", false, true, RenameScope::name)}, 0, "x.tar.b.c"},
  };
  for (const auto& c : cases) {
    // No modification date is passed here, which is why the date rule in the table falls back to
    // 1970-01-01.
    RenameItem item(c.path, c.isDirectory);
    EXPECT_EQ(BatchRenameEngine::newName(item, c.index, c.rules), c.expected) << c.path << " → " << c.expected;
  }
  auto date = RenameRule(RenameRule::Kind::date);
  EXPECT_EQ(BatchRenameEngine::newName(file("/a/IMG.jpg", may1), 0, {date}), "IMG_2024-05-01.jpg");
  // With no capture date on the item, the exif source falls back to the modification date, so the
  // result does not change.
  date.dateSource = RenameDateSource::exif;
  EXPECT_EQ(BatchRenameEngine::newName(file("/a/IMG.jpg", may1), 0, {date}), "IMG_2024-05-01.jpg");
  // The fourth argument is the capture date, which wins over the modification date once the source
  // is exif. 1970 has 365 days, so 366 days after its start is 2 January 1971.
  RenameItem photo("/a/IMG.jpg", false, may1, dateFromParts(0, 0) + std::chrono::days(366));
  EXPECT_EQ(BatchRenameEngine::newName(photo, 0, {date}), "IMG_1971-01-02.jpg");
}

// A caller may hand a folder in as "/u/dir/": its name is still "dir", and its folder "/u".
TEST(BatchRenameEngineTest, AFolderGivenWithATrailingSlashKeepsItsName) {
  for (const char* path : {"/u/dir/", "/u/dir//", "/u/dir/.", "/u/./dir/", "/u/x/../dir/"}) {
    SCOPED_TRACE(path);
    const RenameItem folder(path, true);
    EXPECT_EQ(folder.name(), "dir");
    EXPECT_EQ(BatchRenameEngine::newName(folder, 0, {}), "dir");
    EXPECT_EQ(BatchRenameEngine::newName(folder, 0, {templ("[N]-[P]")}), "dir-u");
    EXPECT_EQ(BatchRenameEngine::newName(folder, 0, {RenameRule::insert("", "_[C]")}), "dir_1");
    // The listing for /u holds the folder's own current name. It must not count as a clash, and
    // the key has to match the parent worked out from a path with a trailing slash or dot
    // components.
    auto preview = BatchRenameEngine::preview({folder}, {templ("[N] old")}, {{"/u", {"dir"}}});
    ASSERT_EQ(preview.rows.size(), 1u);
    EXPECT_EQ(preview.rows[0].oldName, "dir");
    EXPECT_EQ(preview.rows[0].newName, "dir old");
    EXPECT_EQ(preview.rows[0].status, RenameStatus::ok());
  }
  EXPECT_EQ(BatchRenameEngine::newName(RenameItem("dir/", true), 0, {templ("[N]")}), "dir");
}

TEST(BatchRenameEngineTest, DisabledRulesAndBadPatterns) {
  auto bad = RenameRule::findReplace("(", "[", true, true, RenameScope::base);
  // The error is reported by the compiled rule set, while newName on its own still gives a result.
  // Callers that must not rename with a broken pattern have to look at the error, as preview does.
  EXPECT_EQ(BatchRenameEngine::Compiled({bad}).error, "Invalid regular expression");
  // Without a compiled expression the pattern is found literally.
  EXPECT_EQ(BatchRenameEngine::newName(file("/a/x(y.txt"), 0, {bad}), "x[y.txt");
  // A disabled rule is dropped before its pattern is compiled, so a broken pattern that is
  // switched off cannot block the batch.
  bad.enabled = false;
  EXPECT_EQ(BatchRenameEngine::Compiled({bad}).error, std::nullopt);
  EXPECT_TRUE(BatchRenameEngine::Compiled({bad}).rules.empty());
  // An empty expression would match at every position and scatter the replacement through the
  // name. It counts as nothing to find, and the name stays as it was.
  auto empty = RenameRule::findReplace("", "x", true, true, RenameScope::base);
  EXPECT_EQ(BatchRenameEngine::Compiled({empty}).error, std::nullopt);
  EXPECT_EQ(BatchRenameEngine::newName(file("/a/b.txt"), 0, {empty}), "b.txt");
}

TEST(BatchRenameEngineTest, CountersStayInRangeAndPaddingIsCapped) {
  const BatchRenameEngine::Compiled compiled({});
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto counter = [&](std::int64_t start, std::int64_t step, std::int64_t digits, std::int64_t index) {
    return compiled.counter(RenameRule::counter(start, step, digits, RenamePosition::suffix, "_"), index);
  };
  // 1 + 41 * 1 = 42, padded to three digits. A value wider than the padding is never cut, and a
  // width of zero or less means no padding.
  EXPECT_EQ(counter(1, 1, 3, 41), "042");
  EXPECT_EQ(counter(12345, 1, 3, 0), "12345");
  EXPECT_EQ(counter(5, 1, 0, 0), "5");
  EXPECT_EQ(counter(5, 1, -4, 0), "5");
  // The product alone is far outside 64 bits. Results clamp to the nearest end of the range
  // instead of wrapping, since signed overflow is undefined in C++.
  EXPECT_EQ(counter(kMax, kMax, 1, kMax), std::to_string(kMax));
  // The smallest value has no positive counterpart in 64 bits, so printing it by negating first
  // would overflow.
  EXPECT_EQ(counter(kMin, 1, 1, 0), "-9223372036854775808");
  EXPECT_EQ(counter(0, kMin, 1, kMax), "-9223372036854775808");
  EXPECT_EQ(counter(-1, kMin, 1, 1), "-9223372036854775808");
  // A requested width of kMax would ask for an impossible string. The cap is 255, the same length
  // that validate still accepts.
  EXPECT_EQ(counter(1, 1, kMax, 0).size(), 255u);
}

TEST(BatchRenameEngineTest, ValidatesNames) {
  using K = RenameStatus::Kind;
  // Spaces and tabs alone count as empty, but a newline does not. Only the exact names . and ..
  // are reserved, so three dots pass. The name with a NUL is built with an explicit length because
  // a plain literal would end at the NUL. A change of case alone, old to OLD, is a real rename.
  const std::vector<std::pair<std::string, RenameStatus>> cases{
      {"", RenameStatus::empty()},
      {"  ", RenameStatus::empty()},
      {"\t", RenameStatus::empty()},
      {"\n", RenameStatus::ok()},
      {".", RenameStatus::invalid("Reserved name")},
      {"..", RenameStatus::invalid("Reserved name")},
      {"...", RenameStatus::ok()},
      {"a/b", RenameStatus::invalid("Contains / or :")},
      {"a:b", RenameStatus::invalid("Contains / or :")},
      {std::string("a\0b", 3), RenameStatus::invalid("Contains / or :")},
      {std::string(255, 'x'), RenameStatus::ok()},
      {std::string(256, 'x'), RenameStatus::invalid("Name too long")},
      {"old", RenameStatus::unchanged()},
      {"OLD", RenameStatus::ok()},
  };
  for (const auto& [name, status] : cases) EXPECT_EQ(BatchRenameEngine::validate(name, "old"), status) << name;
  std::string twoByte;
  // 128 letters of two bytes each make 256 bytes, one over the limit, which shows that the limit
  // counts bytes and not characters.
  for (int i = 0; i < 128; ++i) twoByte += "\u00e9";
  EXPECT_EQ(BatchRenameEngine::validate(twoByte, "old").kind(), K::invalid);
  // Composed and decomposed forms of the same letter compare as equal, so switching between them
  // is no rename.
  EXPECT_EQ(BatchRenameEngine::validate("e\u0301", "\u00e9"), RenameStatus::unchanged());
}

// Each pair matches a whole name, with case respected, through the anchors. The left side is an
// expression, so its dots need escaping. Since rules chain, the output of one pair can be picked
// up by a later pair.
std::vector<RenameRule> renaming(std::vector<std::pair<const char*, const char*>> pairs) {
  std::vector<RenameRule> rules;
  for (auto [from, to] : pairs) {
    rules.push_back(RenameRule::findReplace(std::string("^") + from + "$", to, true, false, RenameScope::name));
  }
  return rules;
}

std::vector<RenameStatus::Kind> kinds(const BatchRenamePreview& preview) {
  std::vector<RenameStatus::Kind> result;
  for (const auto& row : preview.rows) result.push_back(row.status.kind());
  return result;
}

TEST(BatchRenameEngineTest, PreviewFindsCollisions) {
  using K = RenameStatus::Kind;
  // The swap goes through a third name: a.txt becomes t, b.txt becomes a.txt, then t becomes
  // b.txt. Without the detour the second rule would catch the first result and turn it back.
  std::vector<RenameItem> items{file("/d/a.txt"), file("/d/b.txt"), file("/e/a.txt"), file("/e/b.txt")};
  // A swap in /d, two names that differ only in case in /e.
  auto preview = BatchRenameEngine::preview(
      items, renaming({{"a\\.txt", "t"}, {"b\\.txt", "a.txt"}, {"t", "b.txt"}}), {{"/d/", {"a.txt", "b.txt", "c.txt"}}});
  EXPECT_EQ(kinds(preview), (std::vector{K::ok, K::ok, K::ok, K::ok}));
  // Two results in one folder that differ only in case collide, and both rows are marked, not just
  // the later one. The next check puts the same names in separate folders, where they do not meet.
  preview = BatchRenameEngine::preview({file("/d/a.txt"), file("/d/b.txt")}, renaming({{"a\\.txt", "x.txt"}, {"b\\.txt", "X.TXT"}}), {});
  EXPECT_EQ(kinds(preview), (std::vector{K::duplicate, K::duplicate}));
  EXPECT_EQ(preview.summary(), "2 items, 2 conflicts");
  preview = BatchRenameEngine::preview({file("/d/a.txt"), file("/e/b.txt")}, renaming({{"a\\.txt", "x.txt"}, {"b\\.txt", "X.TXT"}}), {});
  EXPECT_EQ(kinds(preview), (std::vector{K::ok, K::ok}));
  // An unchanged row keeps its name, so another row may not take it.
  preview = BatchRenameEngine::preview({file("/d/a.txt"), file("/d/b.txt")}, renaming({{"a\\.txt", "b.txt"}}), {});
  EXPECT_EQ(kinds(preview), (std::vector{K::duplicate, K::duplicate}));
  // A name held outside the batch, given with a trailing slash and a "." component.
  preview = BatchRenameEngine::preview({file("/d/a.txt"), file("/d/photo.jpg")},
                                       renaming({{"a\\.txt", "c.txt"}, {"photo\\.jpg", "Photo.JPG"}}),
                                       {{"/d/./", {"C.TXT", "photo.jpg"}}});
  // c.txt is blocked by C.TXT, which no item in the batch holds. photo.jpg may become Photo.JPG
  // because the matching entry is its own old name.
  EXPECT_EQ(kinds(preview), (std::vector{K::exists, K::ok}));
  EXPECT_EQ(preview.rows[0].status.label(), "Already exists");
  EXPECT_EQ(preview.summary(), "2 items, 1 conflict");
  EXPECT_FALSE(preview.canRename());
  preview = BatchRenameEngine::preview({file("/d/a.txt"), file("/d/b.txt"), file("/d/c.txt"), file("/d/x.txt")},
                                       renaming({{"a\\.txt", "A.txt"}, {"b\\.txt", "B.txt"}, {"c\\.txt", "C.txt"}}), {});
  EXPECT_EQ(preview.summary(), "4 items, 3 to rename");
  EXPECT_TRUE(preview.canRename());
  // The row for x.txt is unchanged, so it shows up in the item count but not in the list of
  // renames.
  ASSERT_EQ(preview.renames().size(), 3u);
  EXPECT_EQ(preview.renames()[2], (BatchRenamePreview::Rename{"/d/c.txt", "C.txt"}));
  // An empty result counts as a conflict in the summary, although it clashes with no other name.
  preview = BatchRenameEngine::preview({file("/d/a"), file("/d/b"), file("/d/c")}, renaming({{"a", ""}}), {});
  EXPECT_EQ(kinds(preview), (std::vector{K::empty, K::unchanged, K::unchanged}));
  EXPECT_EQ(preview.summary(), "3 items, 1 conflict");
  EXPECT_EQ(BatchRenameEngine::preview({}, {}, {}).summary(), "0 items");
  EXPECT_EQ(BatchRenameEngine::preview({file("/d/a")}, renaming({{"a", "b"}}), {}).summary(), "1 item");
  EXPECT_EQ(BatchRenameEngine::preview({file("/d/a"), file("/d/b")}, {}, {}).summary(), "2 items, 0 to rename");
}

TEST(BatchRenameEngineTest, ABadPatternMarksEveryRow) {
  auto preview = BatchRenameEngine::preview({file("/d/a"), file("/d/b"), file("/d/c")},
                                            {RenameRule::findReplace("(", "", true, true, RenameScope::base)}, {});
  for (const auto& row : preview.rows) {
    // Unlike newName, preview does not fall back to a literal search: the rule error goes on every
    // row, the old names are kept, and each row counts as a conflict.
    EXPECT_EQ(row.status, RenameStatus::ruleError("Invalid regular expression"));
    EXPECT_EQ(row.newName, row.oldName);
  }
  EXPECT_EQ(preview.conflicts(), 3u);
  EXPECT_FALSE(preview.canRename());
}

TEST(BatchRenameEngineTest, RulesThatMultiplyANameStopAtABound) {
  // Each rule multiplies the name, so a few of them would ask for more memory than there is.
  auto times = [](std::size_t count, const RenameRule& rule) { return std::vector<RenameRule>(count, rule); };
  // Growth is exponential: the second list turns each o into ten, so the two in photoé would be 2
  // * 10^12 after twelve rules. The insert rules put two copies before the base and one after it,
  // which makes it four times as long on each pass.
  const std::vector<std::vector<RenameRule>> lists{
      times(8, RenameRule::findReplace("\\d?", "#FFFFFFFFFFFFFFFFFFFFFFFFFFFFF0", true, true, RenameScope::name)),
      times(12, RenameRule::findReplace("o", "oooooooooo", false, false, RenameScope::base)),
      times(20, RenameRule::findReplace("é", "ÉÉÉ", false, true, RenameScope::base)),
      times(40, RenameRule::insert("[N][N]", "[n]")),
      times(30, templ("[N][N][N][N].[E]")),
  };
  for (const auto& rules : lists) {
    auto preview = BatchRenameEngine::preview({file("/a/photoé.jpg")}, rules, {});
    const auto& row = preview.rows.at(0);
    EXPECT_EQ(row.status, RenameStatus::ruleError("Name too long")) << rules.front().find << rules.front().prefix;
    EXPECT_EQ(row.newName, row.oldName);
  }
  // Past the longest name a file system takes, a name may still come back within it.
  auto quadruple = RenameRule::findReplace(".", "$0$0$0$0", true, false, RenameScope::base);
  auto firstThree = RenameRule::findReplace("^(.{3}).*$", "$1", true, false, RenameScope::base);
  // The base grows from 5 to 20, 80 and 320 characters, past the 255 that validate allows, before
  // the last rule cuts it to three. The working bound therefore has to lie above the final limit,
  // and the length check must wait for the end.
  auto preview = BatchRenameEngine::preview({file("/a/photo.jpg")}, {quadruple, quadruple, quadruple, firstThree}, {});
  EXPECT_EQ(preview.rows[0].newName, "ppp.jpg");
  EXPECT_EQ(preview.rows[0].status, RenameStatus::ok());
}

}  // namespace
}  // namespace sorvex
