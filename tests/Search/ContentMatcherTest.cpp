/*
 * Checks what a content scan finds and how it describes each hit: line, column, byte offset,
 * snippet and ranges. The first tests compare small inputs with answers written out by hand; the
 * later ones compare larger, often pseudo-random text with a slow second reading, or with a scan
 * whose single window holds all the data. Most go through two helpers, one that builds a matcher
 * and one that feeds it text from memory, while a few scan real files. Many pass a window of 4096
 * or 16384 bytes so that window edges fall inside the data. The random generators have fixed
 * seeds, so adding, dropping or reordering a draw changes all the text that follows it.
 */
#include "SorvexCore/Search/ContentMatcher.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <tuple>

#include <unicode/uregex.h>

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/MatchFolding.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Ranges = HitRanges;

// Gives null when the pattern is refused, after recording the failure. The callers dereference the
// result without looking, so they pass patterns that compile; refused expressions are tested
// through `make` itself.
std::unique_ptr<ContentMatcher> matcher(std::string text, bool isRegex = false, bool caseSensitive = false,
                                        bool wholeWord = false, std::int64_t window = ContentMatcher::defaultWindow) {
  auto made = ContentMatcher::make(ContentPattern{std::move(text), isRegex, caseSensitive, wholeWord}, window);
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// Scans bytes held in memory, with defaults that suit the small tables: ten hits, binaries
// skipped, no byte limit. Tests that expect more than ten hits, or whose data holds a NUL that
// should not end the scan, must pass their own values.
ContentScanResult scanText(const ContentMatcher& m, std::string_view data, std::int64_t maxHits = 10,
                           bool searchBinaries = false, std::optional<std::int64_t> maxBytes = std::nullopt) {
  // Behaves like a positioned file read: it copies what is there, returns the number of bytes
  // copied, and returns 0 at or past the end. With 10 bytes of data, a request for 4096 at offset
  // 0 gives 10 and one at offset 10 gives 0. The lambda holds only a view, which is enough because
  // the scan ends before this function returns.
  ContentMatcher::Read read = [data](std::byte* destination, std::int64_t count, std::int64_t offset) -> std::int64_t {
    if (offset >= static_cast<std::int64_t>(data.size())) return 0;
    const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data.size()) - offset);
    std::memcpy(destination, data.data() + offset, static_cast<std::size_t>(n));
    return n;
  };
  return m.scan(read, searchBinaries, maxHits, maxBytes, [] { return false; });
}

// The road depends on the pattern and its flags together. An ASCII needle is searched as bytes
// even when case is ignored, and a non-ASCII one too when case matters; "Müller" with case ignored
// needs folding. Other tests rely on this choice when they pick a pattern to reach a certain road.
TEST(ContentMatcherTest, ChoosesItsModeAndWindow) {
  EXPECT_TRUE(matcher("cafe")->byteSearch());
  EXPECT_TRUE(matcher("Müller", false, true)->byteSearch());
  EXPECT_TRUE(matcher("Müller")->foldedSearch());
  EXPECT_FALSE(matcher("a.*b", true)->byteSearch());
  // A window below the minimum is raised to 4096, so tests that want the smallest window ask for
  // exactly that.
  EXPECT_EQ(matcher("x", false, false, false, 100)->windowSize(), 4096);
  // The overlap is how much of one window is seen again in the next. The edge tests take it from
  // the matcher to work out where a window starts, so their placements follow if it changes. A
  // needle of 100 bytes gives 101, one byte more than the needle.
  EXPECT_EQ(matcher("Müller")->overlap(), 64);
  EXPECT_EQ(matcher("a.*b", true)->overlap(), 4096);
  EXPECT_EQ(matcher(std::string(100, 'q'))->overlap(), 101);
  // With case ignored the needle is stored in lower case, so the search need only fold the text it
  // reads.
  EXPECT_EQ(matcher("HeLLo")->needle(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(ContentMatcherTest, PivotIsTheRarestByte) {
  const std::vector<std::uint8_t> the{'t', 'h', 'e'};
  EXPECT_EQ(ContentMatcher::rarestIndex(the, false), 1);  // h 150 < t 170 < e 200
  const std::vector<std::uint8_t> mixed{'a', 'Q', 'z'};
  EXPECT_EQ(ContentMatcher::rarestIndex(mixed, false), 2);   // z 20 < Q 40
  EXPECT_EQ(ContentMatcher::rarestIndex(mixed, true), 1);    // z 20+40 > Q 40
  // For an empty needle the answer is 0, which is not an index into it; a caller must deal with
  // emptiness before using the result.
  EXPECT_EQ(ContentMatcher::rarestIndex({}, true), 0);
}

// The message has to quote the typed text whether or not whole words are asked for, so nothing put
// around the expression for the word boundaries may show up in it.
TEST(ContentMatcherTest, InvalidExpressionsNameTheTextAsTyped) {
  for (bool wholeWord : {false, true}) {
    auto made = ContentMatcher::make(ContentPattern{"(", true, false, wholeWord});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().description(), "Invalid regular expression: (");
  }
}

// One row of the table below. `lines` holds the one-based line of every expected hit, in order; a
// row that expects no match leaves it empty.
struct Case {
  std::string name;
  std::string pattern;
  bool isRegex = false;
  bool caseSensitive = false;
  bool wholeWord = false;
  std::string data;
  bool matched = true;
  std::vector<std::int64_t> lines = {};
};

// Each row runs on its own with the default limit of ten hits, so a row may not expect more lines
// than that. The byte count is compared as well: match or no match, the scan has to read the data
// to its end.
TEST(ContentMatcherTest, FindsWhatEachModePromises) {
  const std::vector<Case> cases = {
      {"folded upper", "Müller", false, false, false, "x\nHERR MÜLLER\n", true, {2}},
      {"folded without diacritic", "Müller", false, false, false, "Muller", true, {1}},
      {"folded sharp s", "straße", false, false, false, "STRASSE", true, {1}},
      {"byte ignores case", "cafe", false, false, false, "a CAFE", true, {1}},
      {"byte keeps diacritics", "cafe", false, false, false, "café", false},
      {"case-sensitive", "Log", false, true, false, "log\nLog", true, {2}},
      {"whole word", "log", false, false, true, "logs _log\na log.", true, {2}},
      {"whole word next to non-ASCII", "log", false, false, true, "élog logé", false},
      {"regex", "b+c", true, false, false, "a\nabbbc", true, {2}},
      {"regex caret at line starts", "^x", true, false, false, "ax\nxa\nx", true, {2, 3}},
      {"empty-matching regex", "z*", true, false, false, "abc\nzz", true, {2}},
      {"regex whole word", "lo+g", true, false, true, "looog", true, {1}},
      {"latin-1 bytes", "caf\xc3\xa9", true, false, false, "x\ncaf\xe9", true, {2}},
      {"latin-1 regex", "caf.", true, false, false, "x\ncaf\xe9\n", true, {2}},
      {"folded keeps kana apart", "ひらがな", false, false, false, "ヒラガナ", false},
      {"folded kana", "ひらがな", false, false, false, "x\nxひらがなx", true, {2}},
      {"folded keeps widths apart", "fooé", false, false, false, "ｆｏｏé", false},
      {"folded keeps superscripts apart", "x²é", false, false, false, "x2é", false},
      {"folded sees a soft hyphen", "Müller", false, false, false, "Mül\u00ADler", false},
      {"folded over decomposed text", "Müller", false, false, false, "x\nMU\u0308LLER", true, {2}},
      {"folded decomposed needle", "Mu\u0308ller", false, false, false, "MÜLLER", true, {1}},
      {"folded Kelvin sign", "kélvin", false, false, false, "\u212Aelvin", true, {1}},
      {"folded mark beside the rare letter", "zürich", false, false, false, "x\nZ\u0301URICH", true, {2}},
      {"folded rare letter last", "öz", false, false, false, "oy\no\u0308Z\nOZ", true, {2, 3}},
      {"folded whole word", "zürich", false, false, true, "zürichsee\nin zurich.", true, {2}},
      {"folded whole word before a mark", "zürich", false, false, true, "e\u0301zurich", false},
      {"folded past a stray byte", "müller", false, false, false, "\xff\nHerr M\xc3\xbcller\n", true, {2}},
      {"folded stray Latin-1 sharp s", "straße", false, false, false, "x\nSTRA\xdf" "E", true, {2}},
      {"folded long s", "süß", false, false, false, "\u017Fuss", true, {1}},
      {"folded dotted capital I", "istanbül", false, false, false, "x\n\u0130STANBUL", true, {2}},
      {"folded dotless i stays apart", "istanbül", false, false, false, "\u0131stanbul", false},
      {"folded ligature", "\uFB01x\u00E9", false, false, false, "x\nFIXE", true, {2}},
      {"regex ignoring case meets the Kelvin sign", "kel+vin", true, false, false, "x\n\u212Aelvin", true, {2}},
      {"regex literal on its line", "fo+\\.bar", true, false, false, "foo.ba\nfooo.bar", true, {2}},
      {"regex may span lines", "a\\sb", true, false, false, "xa\nb", true, {1}},
      {"regex alternatives", "cat|dog", true, false, false, "x\nhotdog", true, {2}},
  };
  for (const auto& c : cases) {
    auto m = matcher(c.pattern, c.isRegex, c.caseSensitive, c.wholeWord);
    auto result = scanText(*m, c.data);
    EXPECT_EQ(result.matched, c.matched) << c.name;
    std::vector<std::int64_t> lines;
    for (const auto& hit : result.hits) lines.push_back(hit.line);
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(result.bytesScanned, static_cast<std::int64_t>(c.data.size())) << c.name;
  }
}

// Outside the expressions a character beyond the Basic Multilingual Plane (its UTF-16 surrogates)
// is a word character on every road; an expression keeps ICU's "\b", for which it is not.
TEST(ContentMatcherTest, WholeWordsEndAtNoCharacterBeyondTheBasicPlane) {
  const std::string emoji = "\U0001F600", gothic = "\U00010330";
  struct Word {
    std::string pattern;
    bool isRegex;
    const char* road;
  };
  // One pattern for each way of searching; `road` is only a label for failure messages.
  const Word words[] = {
      {"caf\u00E9", false, "folded"},
      {"CAF\u00C9", false, "folded, ASCII fold"},
      {"cafe", false, "bytes"},
      {"caf[e\u00E9]", true, "expression"},
  };
  for (const auto& word : words) {
    auto m = matcher(word.pattern, word.isRegex, false, true);
    // Makes sure that each row takes the road it is meant for. Without this the expectations could
    // hold while two rows tested the same search.
    ASSERT_EQ(m->foldedSearch(), !word.isRegex && word.pattern != "cafe") << word.road;
    for (const std::string spelled : {"caf\u00E9", "cafe"}) {
      // The byte search keeps accents apart, so "cafe" cannot find "café" and that pair is left
      // out. The other patterns accept both spellings.
      if (word.pattern == "cafe" && spelled != "cafe") continue;
      // `word` says whether the spelling counts as a whole word in that text. Beside the emoji it
      // does so only for the expression; after the Gothic letter it does so for none; between
      // spaces or before a full stop it does so for all.
      const struct {
        std::string text;
        bool word;
      } cases[] = {
          {spelled + emoji, word.isRegex}, {emoji + spelled, word.isRegex}, {gothic + spelled, false},
          {spelled + " " + emoji, true},   {"x " + spelled + ".", true},
      };
      for (const auto& c : cases) {
        EXPECT_EQ(scanText(*m, c.text).matched, c.word) << word.road << ": " << c.text;
      }
    }
  }
  // The same where a window starts: what ends the window before decides.
  auto m = matcher("caf\u00E9", false, false, true, 4096);
  // The emoji takes four bytes, so `at - 4` letters before it put the word at exactly `at`. The
  // positions run from 3696 to 4104: the 400 bytes before the end of the first window, the end
  // itself, and 8 bytes after it. At each one the word must still be refused, even if the emoji
  // lies in an earlier window than the word.
  for (std::int64_t at = 4096 - 400; at <= 4096 + 8; ++at) {
    const std::string data = std::string(static_cast<std::size_t>(at - 4), 'x') + emoji + "caf\u00E9 " + std::string(4096, 'y');
    EXPECT_FALSE(scanText(*m, data).matched) << at;
  }
}

// Three matches on the first line make one hit with three ranges, and its column and byte offset
// are those of the first match. Columns count from one and ranges from zero, so column 4 goes with
// the range that starts at 3. The second hit is at byte 12: 11 bytes of the first line and its
// line feed.
TEST(ContentMatcherTest, OneHitPerLineWithEveryRange) {
  auto result = scanText(*matcher("ab"), "xx ab ab ab\nab");
  ASSERT_EQ(result.hits.size(), 2u);
  const ContentHit& hit = result.hits[0];
  EXPECT_EQ(hit.line, 1);
  EXPECT_EQ(hit.column, 4);
  EXPECT_EQ(hit.byteOffset, 3);
  EXPECT_EQ(hit.text, "xx ab ab ab");
  EXPECT_EQ(hit.ranges, (Ranges{{3, 5}, {6, 8}, {9, 11}}));
  EXPECT_FALSE(hit.textStartsMidLine);
  EXPECT_EQ(result.hits[1].byteOffset, 12);
}

// Three measures of one place. In UTF-16 the emoji is 2 units, a space 1, "über" 4 and a space 1,
// so the match covers units 8 to 14 and the column is 9. In UTF-8 the same text is 4 + 1 + 5 + 1 =
// 11 bytes, which is the offset.
TEST(ContentMatcherTest, RangesAndColumnsCountUTF16) {
  auto result = scanText(*matcher("Zürich"), "😀 über zürich");
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].column, 9);  // the emoji is two units
  EXPECT_EQ(result.hits[0].ranges, (Ranges{{8, 14}}));
  EXPECT_EQ(result.hits[0].byteOffset, 11);
}

// A limit of 2 with four matching lines keeps two hits and reports that some were cut. A limit of
// 0 only asks whether there is a match: no hits are made, and this does not count as truncation.
TEST(ContentMatcherTest, MaxHitsTruncatesOrStopsAtTheFirstMatch) {
  auto two = scanText(*matcher("m"), "m\nm\nm\nm", 2);
  EXPECT_EQ(two.hits.size(), 2u);
  EXPECT_TRUE(two.hitsTruncated);
  EXPECT_TRUE(two.matched);
  auto none = scanText(*matcher("m"), "m\nm", 0);
  EXPECT_TRUE(none.matched);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_FALSE(none.hitsTruncated);
}

// A long line is cut to 160 characters before the match and 320 after it, here 160 + 6 + 320 =
// 486. The range is relative to that snippet, while the column is still counted from the start of
// the line (1000 + 1) and the offset from the start of the data (6 + 1000).
TEST(ContentMatcherTest, LongLinesGiveABoundedSnippet) {
  std::string line(2000, 'x');
  line.replace(1000, 6, "needle");
  auto result = scanText(*matcher("needle"), "first\n" + line + "\n");
  ASSERT_EQ(result.hits.size(), 1u);
  const ContentHit& hit = result.hits[0];
  EXPECT_EQ(hit.line, 2);
  EXPECT_TRUE(hit.textStartsMidLine);
  EXPECT_EQ(hit.ranges, (Ranges{{160, 166}}));
  EXPECT_EQ(hit.text.size(), 160u + 6 + 320);
  EXPECT_EQ(hit.column, 1001);
  EXPECT_EQ(hit.byteOffset, 1006);
}

TEST(ContentMatcherTest, SnippetsDropTheLineEndAndShowControls) {
  // The length is given because the literal holds a NUL, and binaries are searched because that
  // NUL would otherwise end the scan. The tab becomes a space and the NUL a middle dot, one unit
  // for one unit, so the range of "b" stays at 2 to 3. The carriage return belongs to the line end
  // and is dropped.
  auto result = scanText(*matcher("b"), std::string("a\tb\0c\r\nz", 8), 10, true);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].text, "a b\u00B7c");
  EXPECT_EQ(result.hits[0].ranges, (Ranges{{2, 3}}));
  EXPECT_EQ(ContentMatcher::stripControls("plain"), "plain");
}

// A NUL at 100 marks the data as binary and one at 8999 does not, since only the head is looked
// at. A skipped scan still reports the 9000 bytes it has read, and empty data is not binary.
TEST(ContentMatcherTest, NulBytesMarkBinariesOnlyInTheSniffedHead) {
  std::string early(9000, 'a');
  early[100] = '\0';
  std::string late = early;
  late[100] = 'a';
  late[8999] = '\0';
  auto skipped = scanText(*matcher("a"), early);
  EXPECT_TRUE(skipped.skippedAsBinary);
  EXPECT_FALSE(skipped.matched);
  EXPECT_EQ(skipped.bytesScanned, 9000);
  EXPECT_TRUE(scanText(*matcher("a"), early, 10, true).matched);
  EXPECT_FALSE(scanText(*matcher("a"), late).skippedAsBinary);
  EXPECT_TRUE(ContentMatcher::looksBinary(std::string_view(early)));
  EXPECT_FALSE(ContentMatcher::looksBinary(std::string_view(late)));
  EXPECT_FALSE(ContentMatcher::looksBinary(std::string_view()));
}

TEST(ContentMatcherTest, TheSniffedHeadDoesNotDependOnTheWindow) {
  // Matches in the first lines, a NUL past the smallest window but within the sniffed head.
  std::string text = "Hello Abcdez\nFoo\nXyzwvz and Qwertz\n" + std::string(9000, 'a');
  // With a window of 4096, 4095 is the last byte of the first window. 5953 lies past a first
  // window of 4096 or 5000 bytes but still within the head, and 8191 is the last byte of the head.
  // The text matches in its first line, so a scan that reported hits before it had looked at the
  // whole head would give a match here.
  for (std::size_t nul : {std::size_t{4095}, std::size_t{5953}, std::size_t{8191}}) {
    std::string data = text;
    data[nul] = '\0';
    // One pattern for each road: an expression, a byte search and a folded search. All three match
    // "Abcdez" in the first line, which the scan with binaries allowed confirms.
    for (const auto& [pattern, isRegex] : {std::pair{"[A-Z][a-z]{4}z", true}, {"Abcdez", false}, {"Abcd\u00E9z", false}}) {
      for (std::int64_t window : {std::int64_t{4096}, std::int64_t{5000}, ContentMatcher::defaultWindow}) {
        auto m = matcher(pattern, isRegex, false, false, window);
        const auto result = scanText(*m, data);
        EXPECT_TRUE(result.skippedAsBinary) << pattern << " window " << window << " NUL at " << nul;
        EXPECT_FALSE(result.matched);
        // Only what is read is sniffed.
        EXPECT_FALSE(scanText(*m, data, 10, false, std::int64_t{4000}).skippedAsBinary);
        EXPECT_TRUE(scanText(*m, data, 10, true).matched);
      }
    }
  }
  // Byte 8192 is the first one past the sniffed head, so a NUL there no longer counts. Together
  // with 8191 above, this pins the head at 8192 bytes.
  std::string late = text;
  late[8192] = '\0';
  EXPECT_FALSE(scanText(*matcher("Abcdez", false, false, false, 4096), late).skippedAsBinary);
}

// The byte E9 before a space is not valid UTF-8 and is read alone as Latin-1 "é", while C3 BC
// stays one "ü". Each becomes one UTF-16 unit, so "Müller" covers units 5 to 11. The same holds
// for the direct call: three bytes give "ü" and then the character for FF.
TEST(ContentMatcherTest, StrayBytesDecodeAloneInSnippets) {
  auto result = scanText(*matcher("müller"), "x\ncaf\xe9 M\xc3\xbcller\n");
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].text, "caf\u00e9 M\u00fcller");
  EXPECT_EQ(result.hits[0].ranges, (Ranges{{5, 11}}));
  EXPECT_EQ(result.hits[0].column, 6);
  EXPECT_EQ(ContentMatcher::decode(reinterpret_cast<const std::uint8_t*>("\xc3\xbc\xff"), 3), "\u00fc\u00ff");
}

// Positions around both edges of the first windows of a long line: where the next window starts
// (the window less the overlap) and where the first window ends.
std::vector<std::int64_t> edgePlacements(std::int64_t window, std::int64_t overlap, std::int64_t reach) {
  std::vector<std::int64_t> placements;
  // With a window of 16384 and an overlap of 64 the edges are 16320, 16384 and 32704. A reach of 6
  // gives 13 positions around each, 39 in all. The window must be larger than the overlap plus the
  // reach, or positions would become negative.
  for (std::int64_t edge : {window - overlap, window, 2 * window - overlap}) {
    for (std::int64_t at = edge - reach; at <= edge + reach; ++at) placements.push_back(at);
  }
  return placements;
}

// Whether "^", "\b", a look-behind or a whole-word search holds depends on the byte before the
// word. When a window starts at the word, that byte belongs to the window before, and taking the
// window's start for the start of a line or word would make the "x" rows match.
TEST(ContentMatcherTest, AnchorsAndBoundariesSeeTheBytesBeforeAWindow) {
  constexpr std::int64_t window = 16384;
  struct Placement {
    std::string pattern;
    bool isRegex;
    bool wholeWord;
    std::string before;  // what precedes the word
    bool matches;
  };
  const std::vector<Placement> cases = {
      {"^foo", true, false, "x", false},     {"foo", true, true, "x", false},
      {"\\bfoo", true, false, "x", false},   {"foo", true, true, " ", true},
      {"foo", false, true, "x", false},      {"foo", false, true, " ", true},
      {"föo", false, true, "x", false},      {"föo", false, true, " ", true},
      {"(?<=x)foo", true, false, "x", true},
  };
  for (const auto& c : cases) {
    auto m = matcher(c.pattern, c.isRegex, false, c.wholeWord, window);
    // The text repeats the word as the pattern spells it. All the expressions look for "foo", so
    // only the folded rows use "föo".
    const std::string word = c.isRegex || unicode::isASCII(c.pattern) ? "foo" : "föo";
    // The word begins at exactly `at`, because `before` is a single byte in every row and `at - 1`
    // letters come ahead of it. A row with a longer `before` would break the offset check below.
    for (std::int64_t at : edgePlacements(window, m->overlap(), 6)) {
      // The line runs on past the first windows, so that the word lies where a window starts.
      const std::string data = std::string(static_cast<std::size_t>(at - 1), 'x') + c.before + word + " " +
                               std::string(2 * window, 'x');
      auto result = scanText(*m, data);
      EXPECT_EQ(result.matched, c.matches) << c.pattern << " at " << at;
      if (c.matches && result.hits.size() == 1) {
        EXPECT_EQ(result.hits[0].byteOffset, at) << c.pattern << " at " << at;
      }
    }
  }
}

TEST(ContentMatcherTest, SnippetsNearAWindowEndKeepWholeCharacters) {
  constexpr std::int64_t window = 16384;
  // The same word for the byte, expression and folded roads; "needlé" finds "NEEDLE" because
  // folding drops the accent and the case.
  for (const auto& [pattern, isRegex] : std::vector<std::pair<std::string, bool>>{
           {"NEEDLE", false}, {"NEE+DLE", true}, {"needlé", false}}) {
    auto m = matcher(pattern, isRegex, false, false, window);
    // One leading "x" for an odd position lets the two-byte characters fill the rest exactly. For
    // 16383 that is 1 + 2 × 8191 bytes, so the needle starts at `at` and no character is split by
    // the data itself.
    for (std::int64_t at : edgePlacements(window, m->overlap(), 24)) {
      // Two-byte characters all around, so that any cut that is not on a character shows.
      std::string data = at % 2 ? "x" : "";
      while (static_cast<std::int64_t>(data.size()) < at) data += "é";
      data += "NEEDLE";
      while (static_cast<std::int64_t>(data.size()) < 3 * window) data += "é";
      auto result = scanText(*m, data);
      ASSERT_EQ(result.hits.size(), 1u) << pattern << " at " << at;
      const ContentHit& hit = result.hits[0];
      EXPECT_EQ(hit.byteOffset, at) << pattern;
      ASSERT_EQ(hit.ranges.size(), 1u) << pattern << " at " << at;
      const std::u16string text = unicode::toUTF16(hit.text);
      const auto [from, to] = hit.ranges[0];
      ASSERT_LE(to, static_cast<std::int64_t>(text.size())) << pattern << " at " << at;
      // The ranges count UTF-16 units, so the snippet is converted before it is cut. If the range
      // or the start of the snippet were off by even one unit, the piece would not be the needle.
      EXPECT_EQ(unicode::fromUTF16(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))),
                "NEEDLE")
          << pattern << " at " << at;
      std::string rest = hit.text;
      rest.erase(rest.find("NEEDLE"), 6);
      // With the needle taken out, nothing but whole "é" may remain. A snippet cut in the middle
      // of one would hold half of it, which decodes alone to a different character and shows up
      // here.
      for (std::size_t i = rest.starts_with("x") ? 1 : 0; i < rest.size(); i += 2) {
        ASSERT_EQ(rest.substr(i, 2), "é") << pattern << " at " << at << ": " << hit.text;
      }
    }
  }
}

TEST(ContentMatcherTest, MatchesLongerThanTheOverlapAreFoundAcrossAWindowEnd) {
  constexpr std::int64_t window = 16384;
  struct Long {
    std::string pattern;
    bool isRegex;
    std::string match;
  };
  std::string decomposed;  // 76 bytes for a 31-byte needle
  for (int i = 0; i < 15; ++i) decomposed += "u\u0308\u0301";
  const std::vector<Long> cases = {
      {"a{5000}", true, std::string(5000, 'a')},
      {std::string("\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8\u01D8") + "x",
       false, decomposed + "x"},
  };
  for (const auto& c : cases) {
    auto m = matcher(c.pattern, c.isRegex, false, false, window);
    const auto length = static_cast<std::int64_t>(c.match.size());
    std::vector<std::int64_t> placements;
    // The step spreads the placements over the length of the match, 312 bytes apart for the
    // 5000-byte match and 4 for the 76-byte one. It is at least 1, or the loop below would not
    // advance.
    const std::int64_t step = std::max<std::int64_t>(length / 16, 1);
    for (std::int64_t edge : {window, 2 * window}) {
      // Runs from a match that ends three bytes before the edge to one that starts three bytes
      // after it.
      for (std::int64_t at = edge - length - 3; at <= edge + 3; at += step) placements.push_back(at);
      // The steps above can miss the exact turning points, so they are added by name: a match that
      // ends right at the edge, one that starts a byte before the overlap, and one that starts
      // with it. With an overlap of 4096 and the edge at 16384, the 5000-byte match placed at
      // 12287 starts before the shared bytes and ends past the window.
      for (std::int64_t at : {edge - length, edge - m->overlap() - 1, edge - m->overlap()}) placements.push_back(at);
    }
    for (std::int64_t at : placements) {
      const std::string data = std::string(static_cast<std::size_t>(at), 'b') + c.match + std::string(3 * window, 'b');
      auto result = scanText(*m, data);
      EXPECT_EQ(result.hits.size(), 1u) << c.pattern << " at " << at;
      if (result.hits.size() == 1) {
        EXPECT_EQ(result.hits[0].byteOffset, at) << c.pattern;
      }
    }
  }
}

// What a scan in windows finds is what one window over the whole text finds: line, column,
// offset, snippet and ranges of every hit.
void expectSameAsOneWindow(const ContentPattern& pattern, std::int64_t window, const std::string& data,
                           const std::string& label) {
  auto windowed = ContentMatcher::make(pattern, window);
  // A window one byte larger than the data holds it all at once, so this scan has no inner edge
  // and can serve as the reference.
  auto whole = ContentMatcher::make(pattern, static_cast<std::int64_t>(data.size()) + 1);
  ASSERT_TRUE(windowed && whole);
  const auto expected = scanText(**whole, data, 1000);
  // Without a match in the reference, two empty results would agree and prove nothing.
  ASSERT_TRUE(expected.matched) << label;
  const auto found = scanText(**windowed, data, 1000);
  ASSERT_EQ(found.hits.size(), expected.hits.size()) << label;
  for (std::size_t i = 0; i < found.hits.size(); ++i) {
    const ContentHit& a = found.hits[i];
    const ContentHit& b = expected.hits[i];
    EXPECT_EQ(std::tie(a.line, a.column, a.byteOffset, a.text, a.ranges, a.textStartsMidLine),
              std::tie(b.line, b.column, b.byteOffset, b.text, b.ranges, b.textStartsMidLine))
        << label << ", hit " << i << ": " << a.text << " | " << b.text;
  }
}

// A line feed in the pattern's match at every place around the ends of the first windows, after
// short lines (windows that end behind a line feed) and after one long line (windows cut short).
TEST(ContentMatcherTest, ALineFeedAtAWindowsEndIsFoundWithItsWholeLine) {
  constexpr std::int64_t window = 4096;
  // After the text come the flags for expression, case and whole word. The patterns put the line
  // feed first, last, doubled in the middle or nowhere, on the byte, folded and expression roads.
  const ContentPattern patterns[] = {
      {"\nfoo", false, true, false},  {"\nFOO", false, false, false}, {"o\n\nfo", false, true, false},
      {"foo\n", false, false, false}, {"foo", false, false, false},   {"\nf\u00F6o", false, false, false},
      {"\\nfoo", true, false, false}, {"o\\s+fo+", true, false, false},
  };
  // Short lines are 40 bytes each and are added until fewer than 44 bytes are left before `at`;
  // letters fill the rest up to `at - 3`. For 4096 that is 102 lines, or 4080 bytes, and 13
  // letters, then "foo", which puts the line feed at 4096. The fill is at least 2 letters, so its
  // length cannot go below zero.
  for (const bool shortLines : {true, false}) {
    for (std::int64_t at = window - 24; at <= window + 4; ++at) {
      std::string data;
      while (shortLines && static_cast<std::int64_t>(data.size()) + 44 < at) data += std::string(39, 'a') + "\n";
      data += std::string(static_cast<std::size_t>(at - static_cast<std::int64_t>(data.size()) - 3), 'b');
      data += "foo\n";  // the line feed at `at`
      // The line feed in front makes a doubled one together with the line above, which "o\n\nfo"
      // needs. The long run of "d" carries the data over several more windows, with a last match
      // behind it.
      data += "\nfoo" + std::string(200, 'c') + "\nfoo fo\u00F6 " + std::string(3 * window, 'd') + "\nfoo\n";
      for (const auto& pattern : patterns) {
        expectSameAsOneWindow(pattern, window, data,
                              pattern.text + (shortLines ? " after short lines" : " after a long line") +
                                  ", line feed at " + std::to_string(at));
      }
    }
  }
}

// An empty pattern is accepted by `make` but matches nothing, and the scan ends before it has read
// a byte.
TEST(ContentMatcherTest, EmptyPatternReadsNothing) {
  auto result = scanText(*matcher(""), "anything");
  EXPECT_FALSE(result.matched);
  EXPECT_EQ(result.bytesScanned, 0);
}

TEST(ContentMatcherTest, MatchesAcrossWindowsAreFoundOnce) {
  for (bool isRegex : {false, true}) {
    // With windows of 4096 the six-byte needle at 4090 ends right at the edge, at 4094 it lies
    // across it, at 8190 it lies across 8192, and at 12000 it is clear of both. Windows share
    // bytes, so a match may be seen twice; it must be reported once, and the byte count must still
    // be 20000.
    for (std::int64_t at : {4090, 4094, 8190, 12000}) {
      std::string data(20000, 'a');
      data.replace(static_cast<std::size_t>(at), 6, "NEEDLE");
      auto m = matcher(isRegex ? "NEE+DLE" : "needle", isRegex, false, false, 4096);
      auto result = scanText(*m, data);
      ASSERT_EQ(result.hits.size(), 1u) << at;
      EXPECT_EQ(result.hits[0].byteOffset, at);
      EXPECT_EQ(result.hits[0].line, 1);
      EXPECT_EQ(result.bytesScanned, 20000);
    }
  }
}

TEST(ContentMatcherTest, LineNumbersSurviveWindows) {
  std::string data;
  // The hit lies several windows in: the 2499 lines before it take 63 + 720 + 8100 + 15000 = 23883
  // bytes. Its line number is right only if the line feeds of earlier windows are counted, each of
  // them once.
  for (int i = 1; i <= 3000; ++i) data += i == 2500 ? "hit here\n" : "line " + std::to_string(i) + "\n";
  auto result = scanText(*matcher("hit", false, false, false, 4096), data);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].line, 2500);
  EXPECT_EQ(result.hits[0].column, 1);
  EXPECT_FALSE(result.hits[0].textStartsMidLine);
}

// The "z" is the tenth byte and the limit is five, so it is neither read nor found, and the count
// shows that the read stopped at the limit.
TEST(ContentMatcherTest, MaxBytesBoundsTheRead) {
  auto result = scanText(*matcher("z"), "aaaaaaaaaz", 10, false, 5);
  EXPECT_FALSE(result.matched);
  EXPECT_EQ(result.bytesScanned, 5);
}

TEST(ContentMatcherTest, ReadsRealFiles) {
  TempDir dir;
  auto file = dir.write("a.txt", "one\nTwo two\n");
  auto result = matcher("two")->scan(file, false, 5, std::nullopt, [] { return false; });
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].ranges.size(), 2u);
  EXPECT_FALSE(ContentMatcher::fileLooksBinary(file));
  EXPECT_TRUE(ContentMatcher::fileLooksBinary(dir.write("b.bin", std::string("x\0y", 3))));
  // A file that cannot be opened gives an empty result, with no match and no bytes, and not an
  // error.
  auto missing = matcher("two")->scan(dir / "none", false, 5, std::nullopt, [] { return false; });
  EXPECT_FALSE(missing.matched);
  EXPECT_EQ(missing.bytesScanned, 0);
}

// Runs the work on its own thread; a hang fails the test instead of stalling the suite.
template <typename Work>
void withWatchdog(Work work) {
  auto done = std::async(std::launch::async, work);
  ASSERT_EQ(done.wait_for(std::chrono::duration<double>(testing::kPatience)), std::future_status::ready) << "scan did not return";
  // Passes on an exception thrown by the work, which would otherwise stay unseen in the future.
  done.get();
}

// Four things that a plain read would not handle: opening a FIFO for reading waits for a writer, a
// socket cannot be opened as a file, `/dev/zero` has no end, and a directory has no bytes. The
// device is reached through a link, so the check must look at what the link points to and not at
// the link. Each gives no match and zero bytes, even with binaries allowed.
TEST(ContentMatcherTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path socketPath = dir / "sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and one byte less than its size is copied, so the path keeps its
  // terminating zero.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  for (const fs::path& path : {fifo, socketPath, dir / "zero", dir.path()}) {
    withWatchdog([&] {
      auto result = matcher("x")->scan(path, true, 5, std::nullopt, [] { return false; });
      EXPECT_FALSE(result.matched) << path;
      EXPECT_EQ(result.bytesScanned, 0) << path;
      EXPECT_FALSE(ContentMatcher::fileLooksBinary(path)) << path;
    });
  }
  ::close(listener);
}

TEST(ContentMatcherTest, ARunawayExpressionStopsWhenCancelled) {
  // Nested repeats over a million "a" can be split up in a vast number of ways, and the final "b"
  // makes each of them fail at "$". Without cancellation the match would in practice not end.
  std::string data(1 << 20, 'a');
  data.back() = 'b';
  auto m = matcher("(a+)+$", true, true);
  // Counted on the watchdog's thread and read on this one, hence atomic. The first two questions
  // are answered no and the third yes, so a final count above 2 shows that the expression kept
  // asking while it ran.
  std::atomic<int> asked{0};
  withWatchdog([&] {
    ContentMatcher::Read read = [&](std::byte* destination, std::int64_t count, std::int64_t offset) -> std::int64_t {
      if (offset >= static_cast<std::int64_t>(data.size())) return 0;
      const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data.size()) - offset);
      std::memcpy(destination, data.data() + offset, static_cast<std::size_t>(n));
      return n;
    };
    // The first question comes before reading; every later one is asked from inside the match.
    auto result = m->scan(read, false, 5, std::nullopt, [&] { return ++asked > 2; });
    EXPECT_FALSE(result.matched);
  });
  EXPECT_GT(asked.load(), 2);
}

// The lines a folded search must find, read the slow way: every character of a line folded on its
// own, the needle found where it begins and ends on whole characters.
std::vector<std::int64_t> foldedLines(std::string_view needle, std::string_view text) {
  // Folds the text and, if asked, notes for each folded letter the byte where its source character
  // began. One character may give several letters: "ß" at byte 4 gives two "s", both with start 4.
  // That is how the search below can tell whole characters from parts of one.
  auto foldOf = [](std::string_view bytes, std::vector<std::size_t>* starts) {
    std::u32string folded;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t start = at;
      const char32_t c = unicode::nextScalarOrByte(bytes, at);
      const std::u32string_view f = c < 0x80 ? std::u32string_view() : unicode::foldedForMatching(c);
      // ASCII is folded here by adding 32 to a capital, so "Q" (81) becomes "q" (113); other
      // characters go through the folding table.
      const std::u32string ascii(1, c >= 'A' && c <= 'Z' ? c + 32 : c);
      for (char32_t s : c < 0x80 ? std::u32string_view(ascii) : f) {
        folded.push_back(s);
        if (starts) starts->push_back(start);
      }
    }
    return folded;
  };
  std::u32string want = foldOf(needle, nullptr);
  // A needle that is empty or folds to nothing finds no line; without this exit the empty string
  // would match in every one.
  if (want.empty()) return {};
  std::vector<std::int64_t> lines;
  std::int64_t number = 1;
  // Text that ends in a line feed gives one more, empty line at the end. It cannot match, since
  // the needle is not empty by now.
  for (std::size_t begin = 0; begin <= text.size(); ++number) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::size_t> starts;
    const std::u32string line = foldOf(text.substr(begin, end - begin), &starts);
    for (std::size_t i = 0; i + want.size() <= line.size(); ++i) {
      const std::size_t last = i + want.size();
      // Two neighbouring letters with the same start come from one character, and a match may not
      // begin or end between them. For the text "ß" and the needle "s" the starts are equal, so
      // both positions are refused; "ss" covers the whole character and is found.
      if ((i == 0 || starts[i - 1] != starts[i]) && (last == line.size() || starts[last] != starts[last - 1]) &&
          line.compare(i, want.size(), want) == 0) {
        lines.push_back(number);
        // One entry for each line is enough, as the scan too makes one hit per line.
        break;
      }
    }
    begin = end + 1;
  }
  return lines;
}

// Folded search skips ahead on a few bytes; whatever spelling a match takes (either case,
// precomposed or decomposed, special folds, stray Latin-1 bytes, marks between letters), the lines
// found are those the slow reading finds.
TEST(ContentMatcherTest, FoldedSearchFindsWhatTheSlowReadingFinds) {
  // Spellings that fold to each piece, and some that look alike but do not.
  const std::vector<std::pair<std::string, std::vector<std::string>>> spellings = {
      {"u", {"u", "U", "\u00FC", "\u00DC", "u\u0308", "U\u0308", "\xFC", "\xDC", "\u00FA", "\uFF55"}},
      {"e", {"e", "E", "\u00E9", "\u00C9", "e\u0301", "\xE9", "\xC9", "\u0435"}},
      {"o", {"o", "O", "\u00F6", "o\u0308", "\xF6", "\u00F8", "\u2092"}},
      {"a", {"a", "A", "\u00E5", "\u212B", "\xE5", "\u00E6"}},
      {"k", {"k", "K", "\u212A", "\u0137"}},
      {"s", {"s", "S", "\u017F", "\u0161"}},
      {"ss", {"ss", "SS", "\u00DF", "\u1E9E", "\xDF", "s\u00AD" "s"}},
      {"i", {"i", "I", "\u0130", "\u0131", "\u00ED", "\xED", "\u00B9"}},
      {"z", {"z", "Z", "\u017E", "Z\u030C", "\uFF5A", "\u00B2"}},
      {"fi", {"fi", "FI", "\uFB01", "f\u00ADi"}},
      {"j", {"j", "J", "\u01F0"}},
      {"dz", {"dz", "DZ", "\u01F1", "\u01C6", "d\u017E"}},
      {"\u3072", {"\u3072", "\u30D2", "\u3073"}},
      {"\u00E6", {"\u00E6", "\u00C6", "\xE6", "ae"}},
  };
  const std::vector<std::string> noise = {" ",      "\n",      "\u0308", "\u0301", "\u00AD", "\xC3", "\x80", "\xFF",
                                          "\xE2\x84", "\xF0\x9F", "x",     "Q",      "\u00E9", "\r\n", "\t",   "\u212A"};
  const std::vector<std::string> needles = {"z\u00FCrich", "stra\u00DFe", "k\u00E9lvin", "M\u00FCller", "\u00F6z",
                                            "\u00FCz",       "\u0130s",     "u\u0308s",    "\uFB01x",     "\u01F0e",
                                            "\u01F1\u00E9", "\u00E6bl\u00E9", "\u3072\u00FCk", "\u00DF"};
  // The standard fixes the numbers this generator gives for a seed, while the library's
  // distributions may differ between implementations. Taking the remainder keeps the texts the
  // same everywhere.
  std::mt19937 random(37);
  auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  // A needle's folded letters, respelled piece by piece, some pieces dropped or doubled.
  auto respell = [&](std::string_view needle) {
    std::string out;
    std::size_t at = 0;
    // The needle in its folded form, written back as UTF-8: "straße" becomes "strasse". The pieces
    // of the table are folded too, so they can be compared with it directly.
    const std::string plain = [&] {
      std::string p;
      for (std::size_t i = 0; i < needle.size();) {
        const char32_t c = unicode::nextScalarOrByte(needle, i);
        for (char32_t f : c < 0x80 ? std::u32string(1, c >= 'A' && c <= 'Z' ? c + 32 : c)
                                   : std::u32string(unicode::foldedForMatching(c))) {
          p += unicode::toUTF8(f);
        }
      }
      return p;
    }();
    while (at < plain.size()) {
      // More than one piece may fit at the same place: at "ss" both "s" and "ss" do, and one of
      // them is drawn.
      std::vector<const std::pair<std::string, std::vector<std::string>>*> fits;
      for (const auto& s : spellings) {
        if (std::string_view(plain).substr(at).starts_with(s.first)) fits.push_back(&s);
      }
      // Of twenty outcomes, 0 puts noise before the letter, 1 puts an accent mark there, 2 drops
      // the letter and 3 doubles it. The other sixteen take a spelling from the table if a piece
      // fits. Letters without one, such as "b", are copied.
      const auto roll = pick(20);
      if (roll == 0) out += noise[pick(noise.size())];
      if (roll == 1) out += "\u0301";
      if (!fits.empty() && roll > 3) {
        const auto& s = *fits[pick(fits.size())];
        out += s.second[pick(s.second.size())];
        at += s.first.size();
        continue;
      }
      std::size_t next = at;
      unicode::nextScalarOrByte(plain, next);
      if (roll != 2) {
        out += plain.substr(at, next - at);
        // Half of the copied letters become capitals. The test for "a" to "z" ensures that the
        // letter is a single byte, so replacing the last byte replaces all of it.
        if (pick(2) == 0 && plain[at] >= 'a' && plain[at] <= 'z') out.back() = static_cast<char>(plain[at] - 32);
      }
      if (roll == 3) out += plain.substr(at, next - at);
      at = next;
    }
    return out;
  };
  auto text = [&](std::string_view needle, std::size_t pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
      // Of ten pieces, on average three are respelled needles, three noise, two single letters,
      // and two the plain spelling of some table entry, so that near misses and partial needles
      // surround the matches.
      const auto roll = pick(10);
      if (roll < 3) out += respell(needle);
      else if (roll < 6) out += noise[pick(noise.size())];
      else if (roll < 8) out.push_back(static_cast<char>('a' + pick(26)));
      else out += spellings[pick(spellings.size())].second[0];
    }
    return out;
  };
  int found = 0;
  for (const std::string& needle : needles) {
    // The same needle with the default window and with the smallest one. Both must agree with the
    // slow reading, which knows nothing of windows.
    auto small = matcher(needle);
    auto narrow = matcher(needle, false, false, false, 4096);
    ASSERT_TRUE(small && small->foldedSearch()) << needle;
    for (int round = 0; round < 60; ++round) {
      // Every fourth text has 3000 pieces, so that it runs over several small windows; the others
      // have 40, which keeps a failure readable. The limit of about a million hits is far above
      // what either can hold.
      const std::string data = text(needle, round % 4 == 0 ? 3000 : 40);
      const auto expected = foldedLines(needle, data);
      found += expected.empty() ? 0 : 1;
      for (const ContentMatcher* m : {small.get(), narrow.get()}) {
        const auto result = scanText(*m, data, 1 << 20, true);
        std::vector<std::int64_t> lines;
        for (const auto& hit : result.hits) lines.push_back(hit.line);
        ASSERT_EQ(lines, expected) << needle << " window " << m->windowSize() << " in " << ::testing::PrintToString(data);
      }
    }
  }
  EXPECT_GT(found, 200);  // most texts hold a match: the test says nothing when none do
}

// Random lines of ASCII words, capitals, accents, an emoji (a surrogate pair), tabs, controls,
// carriage returns and stray bytes, some longer than a snippet.
std::string mixedText(std::mt19937& random, std::size_t lines) {
  const std::vector<std::string> pieces = {"alpha", "Quartz", "quartz", "Hello", "zebra", " ", " ", "\t", "_",
                                           "\u00E9t\u00E9", "Z\u00FCrich", "\U0001F600", "\x01", "\xC3", "\xFF",
                                           "12", "Abcdez", "x", "Kz", "\u212Az"};
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    // About one line in seventeen gets 300 pieces, which takes it past the length of a snippet;
    // the others have 0 to 11, so empty lines occur too.
    const std::size_t words = random() % 17 == 0 ? 300 : random() % 12;
    for (std::size_t w = 0; w < words; ++w) out += pieces[random() % pieces.size()];
    // Every line ends in a line feed, the last one included. The callers rely on it: they search
    // for the next line feed and use the result without checking that there is one.
    out += random() % 4 == 0 ? "\r\n" : "\n";
  }
  return out;
}

// Counts units after the matcher's own decoding, so a stray byte counts as the one character it is
// shown as, and the emoji's four bytes count as two units.
std::int64_t utf16Units(std::string_view bytes) {
  return static_cast<std::int64_t>(
      unicode::toUTF16(ContentMatcher::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<std::int64_t>(bytes.size())))
          .size());
}

TEST(ContentMatcherTest, PlainAndDecodedSnippetsMatchASlowReading) {
  std::mt19937 random(53);
  for (int round = 0; round < 4; ++round) {
    const std::string data = mixedText(random, 150);
    for (const std::string needle : {"quartz", "z", "Hello"}) {
      // The slow reading: each line whole, a CR before its end dropped. The snippets of lines
      // longer than 512 bytes are bounded: those hits are checked for where they are alone.
      std::vector<ContentHit> expected;
      std::vector<std::int64_t> longLines;
      std::int64_t number = 0;
      for (std::size_t begin = 0; begin < data.size();) {
        ++number;
        std::size_t end = data.find('\n', begin);
        std::string_view line = std::string_view(data).substr(begin, end - begin);
        const std::size_t lineStart = begin;
        begin = end + 1;
        // The carriage return is dropped before the length is compared with 512, as it is not part
        // of the snippet either.
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t at = line.find(needle);
        if (at == std::string_view::npos) continue;
        if (line.size() > 512) longLines.push_back(number);
        ContentHit hit;
        hit.line = number;
        hit.column = 1 + utf16Units(line.substr(0, at));
        hit.byteOffset = static_cast<std::int64_t>(lineStart + at);
        hit.text = ContentMatcher::stripControls(
            ContentMatcher::decode(reinterpret_cast<const std::uint8_t*>(line.data()), static_cast<std::int64_t>(line.size())));
        // The search goes on behind each match, so the ranges do not overlap, and it stops at 64,
        // the most that a hit carries. The needles are ASCII, so their length in bytes is also
        // their length in units.
        for (; at != std::string_view::npos && hit.ranges.size() < 64; at = line.find(needle, at + needle.size())) {
          const std::int64_t from = utf16Units(line.substr(0, at));
          hit.ranges.emplace_back(from, from + static_cast<std::int64_t>(needle.size()));
        }
        expected.push_back(std::move(hit));
      }
      for (std::int64_t window : {std::int64_t{4096}, ContentMatcher::defaultWindow}) {
        const auto result = scanText(*matcher(needle, false, true, false, window), data, 1 << 20, true);
        std::size_t compared = 0;
        for (const auto& hit : result.hits) {
          // Hits are paired by byte offset. Since every hit has to be found among the expected
          // ones and the two counts must agree, long lines are checked too, though only for where
          // their first match lies.
          const auto want = std::ranges::find(expected, hit.byteOffset, &ContentHit::byteOffset);
          ASSERT_NE(want, expected.end()) << needle << " at " << hit.byteOffset;
          if (std::ranges::find(longLines, hit.line) != longLines.end()) continue;
          EXPECT_EQ(hit, *want) << needle << " window " << window << " line " << hit.line;
          ++compared;
        }
        EXPECT_EQ(result.hits.size(), expected.size()) << needle;
        // More than half of the hits must have been compared in full; otherwise long lines could
        // leave the test with little to check.
        EXPECT_GT(compared, expected.size() / 2);
      }
    }
  }
}

TEST(ContentMatcherTest, ByteSearchFindsWhatAPlainReadingFinds) {
  // Text of few letters, so that most pivots are not matches and the search looks for two needle
  // bytes at once; both cases, "_" and a non-ASCII letter as word bytes, CRLF line ends.
  std::mt19937 random(67);
  const std::vector<std::string> pieces = {"a", "A", "b", "B", "_", " ", "\u00E9", "ab", "ba", "\r\n", "\n"};
  std::string data;
  for (int i = 0; i < 6000; ++i) data += pieces[random() % pieces.size()];
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto word = [](char c) {
    // Made unsigned first, because `isalnum` is undefined for negative values other than EOF and a
    // plain `char` may be signed. Bytes from 0x80 up count as word bytes, so both bytes of "é" do.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
  };
  for (const std::string needle : {"a", "ab", "Ab_", "bba", "_", "a b", "abab"}) {
    for (bool caseSensitive : {true, false}) {
      for (bool wholeWord : {false, true}) {
        // Per line: the first match's offset and how many matches, found left to right, apart.
        std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> expected;
        std::int64_t line = 1;
        for (std::size_t at = 0; at + needle.size() <= data.size();) {
          bool equal = true;
          for (std::size_t i = 0; i < needle.size() && equal; ++i) {
            equal = caseSensitive ? data[at + i] == needle[i] : lower(data[at + i]) == lower(needle[i]);
          }
          if (equal && wholeWord) {
            // Only the bytes just outside the match are looked at, and the start and end of the
            // data count as boundaries. "ab" is thus refused in "ab_" and accepted in "ab ".
            equal = !(at > 0 && word(data[at - 1])) &&
                    !(at + needle.size() < data.size() && word(data[at + needle.size()]));
          }
          if (!equal) {
            line += data[at] == '\n' ? 1 : 0;
            ++at;
            continue;
          }
          // Matches on one line come one after the other, so comparing with the last entry is
          // enough to group them; the first one's offset is kept.
          if (!expected.empty() && std::get<0>(expected.back()) == line) {
            ++std::get<2>(expected.back());
          } else {
            expected.emplace_back(line, static_cast<std::int64_t>(at), 1);
          }
          line += std::count(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + needle.size()), '\n');
          // Going on behind the match keeps matches apart: in "ababab" the needle "abab" is found
          // at 0 and not again at 2.
          at += needle.size();
        }
        const auto result = scanText(*matcher(needle, false, caseSensitive, wholeWord, 4096), data, 1 << 20, true);
        std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> found;
        for (const auto& hit : result.hits) found.emplace_back(hit.line, hit.byteOffset, hit.ranges.size());
        EXPECT_EQ(found, expected) << needle << " case " << caseSensitive << " word " << wholeWord;
      }
    }
  }
}

TEST(ContentMatcherTest, AFileScanMakesTheHitsOfAReadScanWhereverItsHitsLie) {
  // A file scan knows the file's size and makes room for the hits it expects from those so far.
  std::mt19937 random(61);
  // Two texts whose first part says little about the rest. Here all 300 matching lines come first,
  // so an estimate made early is too high; in `late`, 20 matching lines are followed by a long gap
  // and then by 999 more, so one made in the gap is too low. Neither may change the hits.
  std::string bunched;
  for (int i = 0; i < 300; ++i) bunched += "quartz and quartz\n";
  for (int i = 0; i < 3000; ++i) bunched += "nothing here at all\n";
  std::string late;
  for (int i = 0; i < 3000; ++i) late += i < 20 || i > 2000 ? "a quartz\n" : "nothing\r\n";
  TempDir dir;
  for (const std::string& data : {mixedText(random, 400), bunched, late}) {
    const fs::path path = dir.write("text", data);
    for (std::int64_t window : {std::int64_t{4096}, ContentMatcher::defaultWindow}) {
      const auto m = matcher("quartz", false, false, false, window);
      // The limits are tried alone and together. 40 is less than either of the two built texts
      // holds, so it truncates them. 5000 bytes end in the middle of a line: in `bunched`, 277
      // lines of 18 bytes make 4986, and the cut falls 14 bytes into the next.
      for (std::int64_t maxHits : {std::int64_t{1} << 20, std::int64_t{40}}) {
        for (std::optional<std::int64_t> maxBytes : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{5000}}) {
          const auto fromFile = m->scan(path, true, maxHits, maxBytes, [] { return false; });
          const auto fromRead = scanText(*m, data, maxHits, true, maxBytes);
          EXPECT_EQ(fromFile.hits, fromRead.hits) << "window " << window << " max " << maxHits;
          EXPECT_EQ(fromFile.hitsTruncated, fromRead.hitsTruncated);
          EXPECT_EQ(fromFile.bytesScanned, fromRead.bytesScanned);
          EXPECT_LE(static_cast<std::int64_t>(fromFile.hits.size()), maxHits);
        }
      }
    }
  }
}

// The lines of the text holding a non-empty match, and how many matches each holds (at most 64),
// with the expression run once over the whole decoded text.
std::vector<std::pair<std::int64_t, std::size_t>> regexLines(const std::string& pattern, bool caseSensitive,
                                                             bool wholeWord, const std::string& data) {
  // The group makes the boundaries hold for the expression as a whole. Without it "cat|dog" would
  // ask for a boundary before "cat" or one after "dog", but not for both.
  const std::u16string source = unicode::toUTF16(wholeWord ? "\\b(?:" + pattern + ")\\b" : pattern);
  // Uses the matcher's own decoding, so stray bytes are the same characters for both readings.
  const std::u16string text = unicode::toUTF16(
      ContentMatcher::decode(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::int64_t>(data.size())));
  UErrorCode status = U_ZERO_ERROR;
  UParseError error;
  // Multiline mode lets "^" and "$" hold at each line, as the matcher does. ICU calls return at
  // once when `status` already holds an error, so an expression that does not compile gives no
  // lines.
  URegularExpression* regex =
      uregex_open(reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                  UREGEX_MULTILINE | (caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE), &error, &status);
  // ICU keeps a pointer to the text and makes no copy, so `text` has to live until the expression
  // is closed.
  uregex_setText(regex, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
  std::vector<std::pair<std::int64_t, std::size_t>> lines;
  std::int64_t line = 1;
  std::size_t counted = 0;
  while (uregex_findNext(regex, &status) && U_SUCCESS(status)) {
    const auto start = static_cast<std::size_t>(uregex_start64(regex, 0, &status));
    if (uregex_end64(regex, 0, &status) <= static_cast<std::int64_t>(start)) continue;
    // Adds the line feeds between the last match's start and this one's, so the text is counted
    // through only once. A match that spans lines belongs to the line on which it starts.
    line += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted), text.begin() + static_cast<std::ptrdiff_t>(start), u'\n');
    counted = start;
    if (!lines.empty() && lines.back().first == line) {
      lines.back().second = std::min<std::size_t>(lines.back().second + 1, 64);
    } else {
      lines.emplace_back(line, 1);
    }
  }
  uregex_close(regex);
  return lines;
}

TEST(ContentMatcherTest, AnExpressionsMatchMayBeginBeforeAFailedCandidateOnItsLine) {
  // The literal's rarest byte ("z") occurs before the literal on the line, and the match begins
  // before both.
  for (const auto& [pattern, text, column] : {std::tuple{"x.*Quartz", "a x zz Quartz\n", 3},
                                               std::tuple{"x.*Quartz", "q\nx Quarzz Quartz b\n", 1},
                                               std::tuple{"[A-Z]\\d+ zq", "A1 zz B22 zq\n", 7}}) {
    // In the first text "x" is the third character, and the two "z" lie between it and "Quartz". A
    // scan that began its match at the rare byte or at the literal would report a later column or
    // miss the line.
    const auto result = scanText(*matcher(pattern, true, true), text);
    ASSERT_EQ(result.hits.size(), 1u) << pattern << " in " << text;
    EXPECT_EQ(result.hits[0].column, column) << pattern;
  }
}

TEST(ContentMatcherTest, SievedExpressionsFindWhatTheWholeTextReadingFinds) {
  std::mt19937 random(59);
  // After the expression come the flags for case and whole word. The first two rows differ only in
  // case, and the rest add boundaries, line anchors and plain literals.
  const std::vector<std::tuple<std::string, bool, bool>> patterns = {
      {"[A-Z][a-z]{4}z", true, false}, {"[A-Z][a-z]{4}z", false, false}, {"z\\w", true, true},
      {"[a-z]+z", true, true},         {"\\d{2}", true, false},         {"^[A-Z]", true, false},
      {"a$", false, false},            {"Kz", false, true},               {"t.\\w", true, true},
  };
  int found = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string data = mixedText(random, 200);
    std::vector<std::int64_t> longLines;
    std::int64_t number = 1;
    for (std::size_t begin = 0; begin < data.size(); ++number) {
      const std::size_t end = data.find('\n', begin);
      // Measured with any carriage return included, so a line is at worst taken for long one byte
      // early, and only its count of matches then goes unchecked.
      if (end - begin > 512) longLines.push_back(number);
      begin = end + 1;
    }
    for (const auto& [pattern, caseSensitive, wholeWord] : patterns) {
      const auto expected = regexLines(pattern, caseSensitive, wholeWord, data);
      found += expected.empty() ? 0 : 1;
      for (std::int64_t window : {std::int64_t{4096}, ContentMatcher::defaultWindow}) {
        const auto result = scanText(*matcher(pattern, true, caseSensitive, wholeWord, window), data, 1 << 20, true);
        std::vector<std::pair<std::int64_t, std::size_t>> lines;
        for (const auto& hit : result.hits) lines.emplace_back(hit.line, hit.ranges.size());
        // A range past a bounded snippet's end is left out: compare counts on short lines only.
        ASSERT_EQ(lines.size(), expected.size()) << pattern << " window " << window;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          EXPECT_EQ(lines[i].first, expected[i].first) << pattern;
          if (std::ranges::find(longLines, lines[i].first) == longLines.end()) {
            EXPECT_EQ(lines[i].second, expected[i].second) << pattern << " line " << lines[i].first;
          }
        }
      }
    }
  }
  // Nine patterns in three rounds make 27 readings, and more than two thirds of them must hold a
  // match for the comparison to mean something.
  EXPECT_GT(found, 18);
}

// A backslash before a raw control byte makes it literal, a line feed included: such an
// expression is run over the whole text, not line by line.
TEST(ContentMatcherTest, EscapedControlBytesFindWhatTheWholeTextReadingFinds) {
  std::string data = "aw\nXw b\nXww a\nb a\rb\n";
  // For every control byte the text holds it after a backslash, between letters without one, and
  // in brackets. The strings are built by adding a `char`, so the NUL is kept and does not end
  // them.
  for (char byte = 0; byte < 0x20; ++byte) data += std::string("w\\") + byte + "Xw w" + byte + "Xw [" + byte + "]\n";
  for (char byte = 0; byte < 0x20; ++byte) {
    const std::string escaped = std::string("\\") + byte;
    for (const std::string& pattern :
         {"w" + escaped + "Xw", "[" + escaped + "]Xww", "a[\\\t-" + escaped + "]b", "\\[" + escaped + "\\]"}) {
      for (bool caseSensitive : {false, true}) {
        auto made = ContentMatcher::make(ContentPattern{pattern, true, caseSensitive, false}, 4096);
        // The third pattern has a range from the tab up to the byte. For the bytes 0 to 8 that
        // range runs backwards and the expression is refused; the tab itself gives a range of one.
        if (!made) continue;  // a range that runs backwards
        const auto expected = regexLines(pattern, caseSensitive, false, data);
        // The line feed is the byte that a line-by-line search would miss, so the text must hold a
        // match for each of its patterns, or the comparison would pass on two empty lists.
        if (byte == '\n') {
          EXPECT_FALSE(expected.empty()) << pattern;
        }
        // Binaries are searched because the text holds a NUL near its start, which would otherwise
        // end each scan without a hit.
        const auto result = scanText(**made, data, 1 << 20, true);
        std::vector<std::pair<std::int64_t, std::size_t>> lines;
        for (const auto& hit : result.hits) lines.emplace_back(hit.line, hit.ranges.size());
        EXPECT_EQ(lines, expected) << "byte " << int(byte) << " in " << pattern;
      }
    }
  }
}

}  // namespace
}  // namespace sorvex
