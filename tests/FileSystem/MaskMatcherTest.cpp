/*
 * Checks the two filters for file names: MaskMatcher, which takes wildcard patterns together with
 * tag and git terms, and NameFilter, which looks for plain text at the start of a name or anywhere
 * in it. A mask is parsed once from its source text and then asked about a bare name, or about an
 * item with an optional git status. The mask tests start with names, go on to the metadata terms
 * and end with equality and hashing; the NameFilter tests end by comparing it with a plain
 * reference computation.
 */
#include "SorvexCore/FileSystem/MaskMatcher.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "SorvexCore/FileSystem/NameFilter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "Support/StarNames.h"

namespace sorvex {
namespace {

// Builds an item in memory, so the path need not exist. The whole name serves as base name, even
// where it has an extension.
FileItem item(std::string name, std::vector<std::string> tags = {}) {
  return FileItem(FileItem::Fields{.url = "/tmp/" + name, .name = name, .baseName = name, .tags = std::move(tags)});
}

struct NameCase {
  const char* mask;
  const char* name;
  bool matches;
};

// Each row of the table below becomes a test of its own, so one failing mask does not hide the
// others.
class MaskNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MaskNameTest, MatchesNamesAsTheMaskSays) {
  const NameCase& c = GetParam();
  // The explicit string_view picks the overload for bare names, which takes no item and no git
  // status.
  EXPECT_EQ(MaskMatcher(c.mask).matches(std::string_view(c.name)), c.matches) << "mask " << c.mask << " name " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaskNameTest,
    ::testing::Values(
        // letter case is folded on both sides
        NameCase{"*.TXT", "notes.txt", true}, NameCase{"*.TXT", "NOTES.Txt", true},
        NameCase{"*.txt", "notes.txt.bak", false},
        // "*" and "*.*" anywhere make the mask match every name
        NameCase{"*.*", "README", true}, NameCase{"*.*;*.md", "Makefile", true}, NameCase{"*.md;*", "x", true},
        NameCase{"*.md|*", "x", true}, NameCase{"*.c ; *.h", "main.h", true}, NameCase{"*.c ; *.h", "main.o", false},
        // "?" is exactly one scalar; stars take runs
        NameCase{"a?c", "abc", true}, NameCase{"a?c", "ac", false}, NameCase{"a?c", "abbc", false},
        NameCase{"a*b*c", "aXbYc", true}, NameCase{"a*b*c", "aXbY", false}, NameCase{"*", "", true},
        // a "*" is a wildcard also where the name holds one (more in StarNamesAreMatchedByWildcards)
        NameCase{"a*", "a*b", true}, NameCase{"*b", "a*b", true}, NameCase{"a\\*", "a*b", false},
        NameCase{"*.tar.gz", "x.tar.gz", true}, NameCase{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaab", true},
        NameCase{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // separators only, spaces only and bare prefixes limit nothing
        NameCase{"", "anything", true}, NameCase{" ;| ;", "anything", true}, NameCase{"tag:", "anything", true},
        // composed vs decomposed: the glob compares scalars exactly
        NameCase{"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", true}, NameCase{"caf\xC3\xA9.txt", "cafe\xCC\x81.txt", false},
        // non-ASCII case folding of names (full lower-casing)
        NameCase{"\xC3\x89T\xC3\x89*", "\xC3\xA9t\xC3\xA9.doc", true}, NameCase{"*.\xD0\x96", "x.\xD0\xB6", true},
        // a line break is not trimmed: it is part of the pattern
        NameCase{"*.txt\n", "a.txt", false}, NameCase{"\t*.txt\xC2\xA0", "a.txt", true}));

TEST(MaskMatcherTest, StarNamesAreMatchedByWildcards) {
  for (const auto& c : testing::kStarMasks) {
    const MaskMatcher mask(c.mask);
    std::vector<std::string> selected;
    for (const auto& name : testing::kStarNames) {
      if (mask.matches(std::string_view(name))) selected.push_back(name);
      // An item without tags and git status must get the same answer as its bare name.
      EXPECT_EQ(mask.matches(item(name), std::nullopt), mask.matches(std::string_view(name))) << c.mask << " " << name;
    }
    EXPECT_EQ(selected, c.selects) << c.mask;
  }
}

// Only the most recent star is ever taken back, so the work stays within the product of the
// lengths where a naive backtracking glob takes exponential time.
TEST(MaskMatcherTest, ManyStarsStayCheap) {
  // The pattern has 242 scalars and the name 4000, so the product bounds the work at 968000 steps.
  // The name holds no b, so every way of sharing out the letters fails at the end, the worst case
  // for backtracking.
  std::u32string pattern;
  for (int i = 0; i < 120; ++i) pattern += U"*a";
  pattern += U"*b";
  const std::u32string name(4000, U'a');
  EXPECT_FALSE(MaskMatcher::glob(pattern, name));
  // With "*b" appended the same pattern matches: its last star also takes the literal star in the
  // name.
  EXPECT_TRUE(MaskMatcher::glob(pattern, name + U"*b"));
  EXPECT_TRUE(MaskMatcher::glob(U"*" + std::u32string(100, U'*') + U"b", std::u32string(3000, U'*') + U"b"));
}

TEST(MaskMatcherTest, ParsesTermsIntoPatternsTagsAndGitStatuses) {
  // Prefixes count in any letter case, blanks around a value are trimmed, and tag values are kept
  // in lower case, so " Red " becomes red. The empty TAG: and the unknown GIT:nonsense add
  // nothing, and M alone gives modified.
  MaskMatcher mask("*.jpg; Tag: Red ;tag:blue;TAG:;git: M ;GIT:nonsense");
  EXPECT_EQ(mask.source(), "*.jpg; Tag: Red ;tag:blue;TAG:;git: M ;GIT:nonsense");
  EXPECT_EQ(mask.tagCriteria(), (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(mask.gitCriteria(), (GitFileStatusSet{GitFileStatus::modified}));
  EXPECT_FALSE(mask.matchesAllNames());
  EXPECT_TRUE(mask.usesTags());
  EXPECT_TRUE(mask.usesGit());
  EXPECT_FALSE(mask.isEmpty());
}

TEST(MaskMatcherTest, EmptyMasksMatchEveryItem) {
  // A term without a usable value is dropped instead of matching nothing, so "git:nonsense" lets
  // every item pass.
  for (const char* text : {"", " ; | ", "tag:", "git:nonsense", "tag:   "}) {
    MaskMatcher mask(text);
    EXPECT_TRUE(mask.isEmpty()) << text;
    EXPECT_TRUE(mask.matchesAllNames()) << text;
    EXPECT_TRUE(mask.matches(item("x.png"), std::nullopt)) << text;
  }
}

TEST(MaskMatcherTest, TagTermsNeedOneOfTheTagsWhateverTheName) {
  MaskMatcher red("tag:Red");
  EXPECT_TRUE(red.matches(item("any.bin", {"RED"}), std::nullopt));
  EXPECT_FALSE(red.matches(item("any.bin"), std::nullopt));
  EXPECT_FALSE(red.matches(item("any.bin", {"Green"}), std::nullopt));

  // The name pattern and the tag terms must both hold, while among the tags one is enough: a.jpg
  // with Blue passes, a.png with red fails on its name.
  MaskMatcher mixed("*.jpg; tag:red; tag:blue");
  EXPECT_TRUE(mixed.matches(item("a.jpg", {"Blue"}), std::nullopt));
  EXPECT_FALSE(mixed.matches(item("a.png", {"red"}), std::nullopt));
  EXPECT_FALSE(mixed.matches(item("a.jpg", {}), std::nullopt));
  // The same item passes here, because matchesMetadata leaves the name out of the question.
  EXPECT_TRUE(mixed.matchesMetadata(item("a.png", {"red"}), std::nullopt));

  // Tag names compare by canonical equivalence.
  MaskMatcher accented("tag:caf\xC3\xA9");
  EXPECT_TRUE(accented.matches(item("x", {"CAFE\xCC\x81"}), std::nullopt));
}

TEST(MaskMatcherTest, GitTermsNeedAStatusInTheUnion) {
  MaskMatcher modified("git:modified");
  // An item whose git status is not known fails any mask that has a git criterion.
  EXPECT_FALSE(modified.matches(item("a"), std::nullopt));
  EXPECT_TRUE(modified.matches(item("a"), GitFileStatus::modified));
  EXPECT_FALSE(modified.matches(item("a"), GitFileStatus::added));

  MaskMatcher changed("git:changed");
  for (GitFileStatus status : allCases<GitFileStatus>()) {
    EXPECT_EQ(changed.matches(item("a"), status), status != GitFileStatus::ignored) << rawValue(status);
  }
  EXPECT_EQ(MaskMatcher("Git: M"), MaskMatcher("Git: M"));
  EXPECT_EQ(MaskMatcher("Git: M").gitCriteria(), MaskMatcher("git:m").gitCriteria());
  // Several git terms widen the choice: the criteria are the union of their sets.
  EXPECT_EQ(MaskMatcher("git:a;git:d").gitCriteria(), (GitFileStatusSet{GitFileStatus::added, GitFileStatus::deleted}));

  // Tags and git must both pass.
  MaskMatcher both("tag:red;git:new");
  EXPECT_TRUE(both.matches(item("a", {"red"}), GitFileStatus::added));
  EXPECT_FALSE(both.matches(item("a", {"red"}), GitFileStatus::modified));
  EXPECT_FALSE(both.matches(item("a"), GitFileStatus::added));
}

TEST(MaskMatcherTest, GlobComparesScalarsExactly) {
  EXPECT_TRUE(MaskMatcher::glob(U"", U""));
  EXPECT_TRUE(MaskMatcher::glob(U"***", U""));
  EXPECT_FALSE(MaskMatcher::glob(U"?", U""));
  EXPECT_FALSE(MaskMatcher::glob(U"A*", U"abc"));  // lower-casing is the caller's business
  // The emoji is one scalar in UTF-32, so the star takes x, the emoji matches itself and the
  // question mark takes y.
  EXPECT_TRUE(MaskMatcher::glob(U"*\U0001F600?", U"x\U0001F600y"));
}

TEST(MaskMatcherTest, EqualityAndHashFollowCanonicalEquivalenceOfTheSource) {
  MaskMatcher composed("tag:caf\xC3\xA9");
  MaskMatcher decomposed("tag:cafe\xCC\x81");
  EXPECT_EQ(composed, decomposed);
  // Equal masks must have equal hashes, or an unordered_set could hold both spellings. Hashing the
  // raw bytes of the source would break this, since they differ.
  EXPECT_EQ(std::hash<MaskMatcher>{}(composed), std::hash<MaskMatcher>{}(decomposed));
  // Both masks select the same names, as matching ignores case, but equality goes by the source
  // text.
  EXPECT_NE(MaskMatcher("*.c"), MaskMatcher("*.C"));  // sources differ
  std::unordered_set<MaskMatcher> set{MaskMatcher("*.c"), MaskMatcher("*.c")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(NameFilterTest, FoldsCaseAndDiacritics) {
  // Case and accents are folded in the filter and in the name alike, unlike in a mask, where an
  // accented letter matches just itself.
  NameFilter contains("cafe", NameFilter::Mode::contains);
  EXPECT_TRUE(contains.matches("Le Caf\xC3\xA9.txt"));
  EXPECT_TRUE(contains.matches("LE CAFE\xCC\x81"));
  EXPECT_FALSE(contains.matches("coffee"));

  NameFilter prefix("CAF", NameFilter::Mode::prefix);
  EXPECT_TRUE(prefix.matches("caf\xC3\xA9"));
  EXPECT_FALSE(prefix.matches("Le Caf\xC3\xA9"));

  // An empty text limits nothing, whatever the mode.
  NameFilter empty("", NameFilter::Mode::prefix);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.matches("anything"));

  NameFilter accented("\xC3\xA9t\xC3\xA9", NameFilter::Mode::contains);
  EXPECT_TRUE(accented.matches("ETE.txt"));
  EXPECT_EQ(NameFilter("a", NameFilter::Mode::contains), NameFilter("a", NameFilter::Mode::contains));
  EXPECT_NE(NameFilter("a", NameFilter::Mode::contains), NameFilter("a", NameFilter::Mode::prefix));
}

// Compares the filter with the plain way of doing it: fold both texts completely, then search.
// Expected results are computed, not listed, which covers 14 names with 13 texts in 2 modes, 364
// combinations. A quick path in the filter that skips folding must give the same answer for each.
TEST(NameFilterTest, ShortcutsAgreeWithFolding) {
  // These options must stay those the filter uses. Width is not folded, so the full-width letter
  // in one of the names does not become a plain f.
  const auto fold = [](std::string_view text) {
    return unicode::nfc(unicode::folded(text, {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = false}));
  };
  // The names hold cases where a comparison byte by byte would go wrong: composed and decomposed
  // accents, a combining stroke behind a plain e, the Kelvin sign, the long s, a sharp s, an empty
  // name and a byte that is not valid UTF-8. The texts probe them with plain letters, the same
  // invalid byte and the replacement character U+FFFD.
  const std::string names[] = {"Cafe", "caf\xC3\xA9", "Cafe\xCC\x81", "\xC3\x89t\xC3\xA9", "e\xCC\xB8x",
                               "\xEF\xBC\xA6ull", "\xE2\x84\xAA" "elvin", "\xC5\xBFx", "Stra\xC3\x9F" "e", "",
                               "a\xFF", "ABC", "#x", "x#"};
  const std::string texts[] = {"c", "caf", "\xC3\x89", "e", "k", "s", "ss", "f", "#", "x", "ab", "A\xFF", "\xEF\xBF\xBD"};
  for (const auto mode : {NameFilter::Mode::prefix, NameFilter::Mode::contains}) {
    for (const auto& text : texts) {
      const NameFilter filter(text, mode);
      for (const auto& name : names) {
        const std::string folded = fold(name);
        const std::string wanted = fold(text);
        const bool expected = mode == NameFilter::Mode::prefix ? std::string_view(folded).starts_with(wanted)
                                                               : folded.find(wanted) != std::string::npos;
        EXPECT_EQ(filter.matches(name), expected) << "\"" << text << "\" in \"" << name << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace sorvex
