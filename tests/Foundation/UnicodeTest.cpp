/*
 * Holds the Unicode helpers to fixed tables, to each other and to properties that must hold for
 * generated input. Strings enter as UTF-8, often spelled as bytes so that the composed and
 * decomposed forms stay distinct in the source. One rule runs through the file: ill-formed input
 * behaves as its sanitizedUTF8 form does, which is checked helper by helper on a table and then on
 * random bytes. Character classes are compared with one another over the whole scalar range, and
 * the comparison functions are checked pairwise, against their sort keys and from several threads.
 */
#include "SorvexCore/Foundation/Unicode.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/TextBytes.h"

namespace sorvex::unicode {
namespace {

const std::string kComposedE = "\xC3\xA9";     // é
const std::string kDecomposedE = "e\xCC\x81";  // e + combining acute
const std::string kReplacement = "\xEF\xBF\xBD";
// Seven scalars in 25 bytes that a reader sees as one character, which makes it a hard case for
// cluster counting.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                            "\xE2\x80\x8D\xF0\x9F\x91\xA6";  // man ZWJ woman ZWJ girl ZWJ boy

TEST(Unicode, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
  EXPECT_TRUE(canonicallyEqual(kComposedE, kDecomposedE));
  // Equal texts must hash alike, or a hash table keyed by canonical equality would miss entries
  // stored in the other form.
  EXPECT_EQ(canonicalHash(kComposedE), canonicalHash(kDecomposedE));
  EXPECT_EQ(nfc(kDecomposedE), kComposedE);
  EXPECT_EQ(nfd(kComposedE), kDecomposedE);
  // Angstrom sign and A with ring are one character to a reader.
  EXPECT_TRUE(canonicallyEqual("\xE2\x84\xAB", "\xC3\x85"));
  EXPECT_EQ(canonicalHash("\xE2\x84\xAB"), canonicalHash("\xC3\x85"));
  // A literal and a std::string of the same characters give the same hash.
  EXPECT_EQ(canonicalHash("plain"), canonicalHash(std::string("plain")));

  EXPECT_FALSE(canonicallyEqual("e", kComposedE));
  EXPECT_FALSE(canonicallyEqual("abc", "abd"));
  // Compatibility forms are different texts: only canonical equivalence counts.
  EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
}

// Cut where the bytes end inside a character, and judged piece by piece, text is valid exactly
// when it is valid whole.
TEST(Unicode, WholeCharactersEndBeforeACharacterCutShort) {
  // The number is the offset where the last complete character ends, not a verdict on validity.
  // Stray continuation bytes count as complete, so 80 80 gives 2, while a lone FF is held back and
  // gives 0.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},          {"ab", 2},           {"a\xC3", 1},         {"a\xC3\xA9", 3},       {"\xE2\x82", 0},
      {"x\xF0\x9F\x98", 1}, {"\xF0\x9F\x98\x80", 4}, {"\x80\x80", 2},        {"a\x80\x80\x80", 4}, {"\xFF", 0},
  };
  for (const auto& [bytes, end] : cases) EXPECT_EQ(unicode::wholeCharactersEnd(bytes), end) << bytes;

  // The literal is split before the b because \x80b would be read as one hex escape.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  // Besides the good text, a stray lead byte is put at the end, a stray continuation byte at the
  // front, and a lead byte inside the euro sign, whose three bytes start at offset 3.
  for (std::string bad : {text, text + "\xC3", "\xA9" + text, text.substr(0, 4) + "\xC3" + text.substr(4)}) {
    // Cuts run from the empty head to the whole text, so both ends are tried too.
    for (std::size_t cut = 0; cut <= bad.size(); ++cut) {
      const std::string_view head = std::string_view(bad).substr(0, cut);
      const std::size_t end = unicode::wholeCharactersEnd(head);
      // Cutting the good text at 2 leaves the head a C3, whose whole characters end at 1. The C3
      // then moves to the second piece, where A9 completes it, and both pieces are valid.
      EXPECT_EQ(unicode::isValidUTF8(head.substr(0, end)) && unicode::isValidUTF8(std::string_view(bad).substr(end)),
                unicode::isValidUTF8(bad))
          << bad << " cut at " << cut;
    }
  }
}

TEST(Unicode, FullCaseMappingWithoutLocale) {
  struct Case {
    std::string input, lower, upper;
  };
  // Full mappings may change the length: ß becomes two letters, and İ becomes i followed by a
  // combining dot above, so callers cannot reuse offsets from the input.
  const Case cases[] = {
      {"Straße", "straße", "STRASSE"},
      {"ß", "ß", "SS"},
      {"ÀÉÎ", "àéî", "ÀÉÎ"},
      {"İstanbul", "i\xCC\x87stanbul", "İSTANBUL"},  // root locale, not Turkish
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},                       // final sigma
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},           // the fi ligature upper-cases to two letters
      {"MiXeD 42", "mixed 42", "MIXED 42"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowercased(c.input), c.lower) << c.input;
    EXPECT_EQ(uppercased(c.input), c.upper) << c.input;
  }
  EXPECT_EQ(lowercased("ΟΔΟΣ"), "οδος") << "expects the final form ς";
  // Spelled as bytes to leave no doubt about the last letter: CF 82 is the final sigma, while CF
  // 83 would be the ordinary one. The choice depends on the letter's place in the word, so mapping
  // one character at a time is not enough.
  EXPECT_EQ(lowercased("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

TEST(Unicode, FoldingOfCaseDiacriticsAndWidth) {
  struct Case {
    std::string input;
    FoldOptions options;
    std::string expected;
  };
  // Default options turn on all three foldings, as É becoming e and fullwidth A becoming a show
  // below.
  const FoldOptions all;
  // These three sets turn on one folding each, so a case shows which step changed the text.
  // Fullwidth A becomes fullwidth a by case alone, plain A by width alone, and plain a only with
  // both.
  const FoldOptions caseOnly{.caseInsensitive = true, .diacriticInsensitive = false, .widthInsensitive = false};
  const FoldOptions diacriticsOnly{.caseInsensitive = false, .diacriticInsensitive = true, .widthInsensitive = false};
  const FoldOptions widthOnly{.caseInsensitive = false, .diacriticInsensitive = false, .widthInsensitive = true};
  const Case cases[] = {
      {"É", all, "e"},
      {kDecomposedE, all, "e"},
      {"É", caseOnly, "é"},
      {"É", diacriticsOnly, "E"},
      {"É", widthOnly, "É"},
      {"\xEF\xBC\xA1", all, "a"},                 // fullwidth A
      {"\xEF\xBC\xA1", widthOnly, "A"},
      {"\xEF\xBC\xA1", caseOnly, "\xEF\xBD\x81"},  // fullwidth a
      {"\xEF\xBC\x91\xEF\xBC\x92", all, "12"},    // fullwidth digits
      {"\xE3\x80\x80", all, " "},                 // ideographic space
      {"\xEF\xBD\xB6", widthOnly, "\xE3\x82\xAB"},  // halfwidth katakana KA
      // Halfwidth KA + voiced mark: the mark becomes combining and diacritic folding drops it.
      {"\xEF\xBD\xB6\xEF\xBE\x9E", all, "\xE3\x82\xAB"},
      {"\xEF\xBD\xB6\xEF\xBE\x9E", widthOnly, "\xE3\x82\xAC"},
      {"Straße", all, "strasse"},
      {"Crème Brûlée", all, "creme brulee"},
      {"ø", all, "ø"},  // no decomposition, so no diacritic to drop
      {"\xEF\xAC\x81", widthOnly, "\xEF\xAC\x81"},  // a ligature is not a width form
      {"ASCII_Name-1.txt", all, "ascii_name-1.txt"},
      {"ASCII", widthOnly, "ASCII"},
      {"", all, ""},
  };
  // With width folding alone, halfwidth KA and its voiced mark come out as the single composed
  // letter, so the result is recomposed and not left as two scalars.
  for (const auto& c : cases) EXPECT_EQ(folded(c.input, c.options), c.expected) << c.input;
}

TEST(Unicode, GraphemeClustersAreWhatAReaderCounts) {
  struct Case {
    std::string input;
    std::size_t count;
  };
  // CR LF counts as one cluster but LF CR as two. Regional indicators join in pairs from the left,
  // so four of them make two flags.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},
      {"\n\r", 2},
      {kComposedE, 1},
      {kDecomposedE, 1},
      {kFamily, 1},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},  // two flags
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                                  // thumbs up + skin tone
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},                              // Hangul jamo L V T
      {"x" + kFamily + "y", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.input), c.count) << c.input;

  // The CR LF between the emoji and the z must stay together in a cluster of its own.
  const std::vector<std::string> clusters = {"a", kDecomposedE, kFamily, "\r\n", "z"};
  EXPECT_EQ(graphemeClusters("a" + kDecomposedE + kFamily + "\r\nz"), clusters);
  // Three clusters, in agreement with graphemeCount for the same text above.
  EXPECT_EQ(graphemeClusters("a\r\nb"), (std::vector<std::string>{"a", "\r\n", "b"}));
  EXPECT_TRUE(graphemeClusters("").empty());
}

TEST(Unicode, GeneralCategories) {
  EXPECT_TRUE(isLetter(U'a'));
  EXPECT_TRUE(isLetter(U'Z'));
  EXPECT_TRUE(isLetter(U'é'));
  EXPECT_TRUE(isLetter(U'я'));
  EXPECT_TRUE(isLetter(U'漢'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_FALSE(isLetter(U'_'));
  EXPECT_FALSE(isLetter(U'@'));

  EXPECT_TRUE(isMark(0x0301));
  EXPECT_FALSE(isMark(U'a'));

  // isNumber covers fractions and Roman numerals as well as digits; isDecimalDigit takes decimal
  // digits alone, in any script, so ½ passes the first and fails the second.
  EXPECT_TRUE(isNumber(U'7'));
  EXPECT_TRUE(isNumber(U'½'));
  EXPECT_TRUE(isNumber(U'Ⅻ'));
  EXPECT_TRUE(isDecimalDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(isDecimalDigit(U'½'));
  EXPECT_FALSE(isNumber(U'x'));

  EXPECT_TRUE(isPunctuation(U'!'));
  EXPECT_TRUE(isPunctuation(U'«'));
  // The hyphen is punctuation but the plus sign is a symbol: the split follows Unicode categories,
  // not how the two are used in arithmetic.
  EXPECT_TRUE(isPunctuation(U'-'));
  EXPECT_FALSE(isPunctuation(U'+'));
  EXPECT_TRUE(isSymbol(U'+'));
  EXPECT_TRUE(isSymbol(U'€'));
  EXPECT_TRUE(isSymbol(0x1F600));  // emoji
  EXPECT_FALSE(isSymbol(U'a'));

  // Covers the ASCII white space characters, next line (0x85) and three spaces outside ASCII,
  // among them the no-break space.
  for (const char32_t c : {U' ', U'\t', U'\n', U'\r', char32_t{0x0B}, char32_t{0x0C}, char32_t{0x85},
                           char32_t{0xA0}, char32_t{0x2003}, char32_t{0x3000}}) {
    EXPECT_TRUE(isWhitespace(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(isWhitespace(U'x'));
  EXPECT_FALSE(isWhitespace(0x200B));  // zero width space is not white space

  // The four values are the ends of the two control ranges, 0x00 to 0x1F and 0x7F to 0x9F; the
  // space just after the first range must stay out.
  EXPECT_TRUE(isControl(0x00));
  EXPECT_TRUE(isControl(0x1F));
  EXPECT_TRUE(isControl(0x7F));
  EXPECT_TRUE(isControl(0x9F));
  EXPECT_FALSE(isControl(U' '));
  EXPECT_FALSE(isControl(0x200E));  // a format character, not a control

  // Not a scalar at all.
  for (const char32_t c : {char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    // 0x110000 is the first value past the last scalar. Each class answers false for it, so
    // callers need no range check of their own.
    EXPECT_FALSE(isLetter(c));
    EXPECT_FALSE(isMark(c));
    EXPECT_FALSE(isNumber(c));
    EXPECT_FALSE(isPunctuation(c));
    EXPECT_FALSE(isSymbol(c));
    EXPECT_FALSE(isWhitespace(c));
    EXPECT_FALSE(isControl(c));
  }
}

// Blanks are the tab and the space separators (Zs), line breaks the rest of White_Space: every
// scalar is held to the Unicode properties, so the spelled-out tables cannot drift from them.
TEST(Unicode, BlanksAndLineBreaksSplitWhiteSpace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are code points but not scalars, so they lie outside what this test promises.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Gets the space separators by taking the tab and the line breaks (0x0A to 0x0D, 0x85, 0x2028,
    // 0x2029) away from white space. U+00A0 remains and is a blank; U+2028 falls out and must be a
    // line break.
    const bool spaceSeparator = c != U'\t' && isWhitespace(c) && !(c >= 0x0A && c <= 0x0D) && c != 0x85 &&
                                c != 0x2028 && c != 0x2029;
    // A fatal check, because a wrong table could otherwise report a failure for a great many
    // scalars.
    ASSERT_EQ(isBlank(c), c == U'\t' || spaceSeparator) << std::hex << static_cast<std::uint32_t>(c);
    // Together with the line above, this makes each white space scalar either a blank or a line
    // break, never both.
    ASSERT_EQ(isLineBreak(c), isWhitespace(c) && !isBlank(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(isBlank(0x110000));
  EXPECT_FALSE(isLineBreak(0xFFFFFFFF));
}

TEST(Unicode, TrimmingBlanksAndWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", narrow = "\xE2\x80\xAF", nel = "\xC2\x85",
                    lineSeparator = "\xE2\x80\xA8", zeroWidth = "\xE2\x80\x8B";
  // One input has three answers, since the functions differ in what they take off: " \n " keeps
  // its line feed under both blank trimmers but becomes empty under the white space one.
  struct Case {
    std::string text;
    std::string blanks;      // trimmedBlanks
    std::string whiteSpace;  // trimmedWhitespace
    std::string ascii;       // trimmedASCIIBlanks: spaces and tabs only
  } cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" a b ", "a b", "a b", "a b"},
      {nbsp + ideographic + "x" + narrow + "\t", "x", "x", nbsp + ideographic + "x" + narrow},
      {"\n a \r\n", "\n a \r\n", "a", "\n a \r\n"},
      {nel + "a" + lineSeparator, nel + "a" + lineSeparator, "a", nel + "a" + lineSeparator},
      {" \n ", "\n", "", "\n"},
      {zeroWidth + "a" + zeroWidth, zeroWidth + "a" + zeroWidth, zeroWidth + "a" + zeroWidth, zeroWidth + "a" + zeroWidth},
      // Ill-formed bytes are no blanks and stay as they are, even where they look like a part of one.
      {" \xFF ", "\xFF", "\xFF", "\xFF"},
      {"\xC2 a \xA0", "\xC2 a \xA0", "\xC2 a \xA0", "\xC2 a \xA0"},
      {"\xE2\x80 \xE3\x80", "\xE2\x80 \xE3\x80", "\xE2\x80 \xE3\x80", "\xE2\x80 \xE3\x80"},
      {"\xE2\xE2\x80\x80", "\xE2", "\xE2", "\xE2\xE2\x80\x80"},
      {"\x80\x80 x", "\x80\x80 x", "\x80\x80 x", "\x80\x80 x"},
  };
  for (const auto& [text, blanks, whiteSpace, ascii] : cases) {
    // In E2 E2 80 80 the last three bytes are U+2000, a blank, and go; the lone E2 before them
    // stays. Trimming from the end therefore has to find where a character really starts.
    EXPECT_EQ(trimmedBlanks(text), blanks) << text;
    EXPECT_EQ(trimmedWhitespace(text), whiteSpace) << text;
    // Only spaces and tabs go here, so a no-break space also shields what lies behind it.
    EXPECT_EQ(trimmedASCIIBlanks(text), ascii) << text;
    // A view into the text itself.
    const std::string_view view = trimmedBlanks(text);
    // An empty result may point anywhere. Any other must lie within text, so it lasts only as long
    // as the string it was cut from.
    EXPECT_TRUE(view.empty() || (view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size()));
  }
}

// Reduces a comparison to -1, 0 or 1, because two comparisons may agree in direction and still
// return different magnitudes.
int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

TEST(Unicode, LocalizedStandardCompareOrdersNamesAsAFileBrowserDoes) {
  // Strictly ascending. Digits count by value, so "2" precedes "10"; letters come before case, so
  // "B" falls between "a" and "Disk 2"; and when only case differs, "file" precedes "File".
  const std::vector<std::string> ordered = {"1", "2", "10", "a", "B", "Disk 2", "Disk 10", "Disk 10b", "é",
                                            "file", "File", "file9", "file10", "z"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(localizedStandardCompare(ordered[i], ordered[i]), 0);
    // Each later name is compared in both directions and not just neighbours, so an order that
    // contradicts itself further apart would show.
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_LT(localizedStandardCompare(ordered[i], ordered[j]), 0) << ordered[i] << " / " << ordered[j];
      EXPECT_GT(localizedStandardCompare(ordered[j], ordered[i]), 0) << ordered[j] << " / " << ordered[i];
    }
  }
  EXPECT_EQ(localizedStandardCompare(kComposedE, kDecomposedE), 0);
  EXPECT_EQ(sign(localizedStandardCompare("Disk 2", "Disk 10")), -1);
}

TEST(Unicode, LocalizedStandardSortKeysOrderAsTheComparisonDoes) {
  // Adds an ill-formed name, an empty one and an umlaut beside its plain letter, where a key could
  // most easily part from the comparison.
  const std::vector<std::string> names = {"1",    "2",     "10",   "a",       "B",      "Disk 2", "Disk 10", "Disk 10b",
                                          "é",    "file",  "File", "file9",   "file10", "z",      "a\xff",  "",
                                          "Übersicht", "uber"};
  // The full square includes each name with itself and each pair both ways, so equal keys and
  // reversed signs are covered.
  for (const auto& a : names) {
    for (const auto& b : names) {
      // Lets a caller make one key per name and sort by the keys, with the same order as comparing
      // the names.
      EXPECT_EQ(sign(localizedStandardSortKey(a).compare(localizedStandardSortKey(b))), sign(localizedStandardCompare(a, b)))
          << a << " / " << b;
    }
  }
  // The keys themselves are equal, not just close in order, so canonically equal names cannot be
  // told apart by key.
  EXPECT_EQ(localizedStandardSortKey(kComposedE), localizedStandardSortKey(kDecomposedE));
}

TEST(Unicode, LocalizedCaseInsensitiveCompareIgnoresCaseNotAccentsOrDigits) {
  EXPECT_EQ(localizedCaseInsensitiveCompare("Alpha", "alpha"), 0);
  EXPECT_EQ(localizedCaseInsensitiveCompare("Graphite", "GRAPHITE"), 0);
  EXPECT_EQ(localizedCaseInsensitiveCompare(kComposedE, kDecomposedE), 0);
  EXPECT_LT(localizedCaseInsensitiveCompare("Alpha", "zeta"), 0);
  EXPECT_GT(localizedCaseInsensitiveCompare("zeta", "Alpha"), 0);
  // Accents still count once case is ignored: plain e comes before é.
  EXPECT_LT(localizedCaseInsensitiveCompare("e", "\u00e9"), 0);
  // Digits are text here: "10" before "9".
  EXPECT_LT(localizedCaseInsensitiveCompare("Disk 10", "Disk 9"), 0);
}

TEST(Unicode, LocalizedStandardCompareIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  // One slot for each thread, sized before they start: each writes only its own element, so no
  // lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs; failures is shared
    // by reference and outlives the joins.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 500; ++i) {
        const auto a = "Disk " + std::to_string(i);
        const auto b = "Disk " + std::to_string(i + 1);
        // At i = 9 this compares "Disk 9" with "Disk 10", which is right only when digits are read
        // as numbers.
        if (localizedStandardCompare(a, b) >= 0) ++failures[t];
      }
    });
  }
  // The counts may be read only after the joins, and destroying a thread that is still joinable
  // would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(Unicode, IllFormedInputReadsAsReplacementCharacters) {
  struct Case {
    std::string input, sanitized;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {kComposedE, kComposedE},
      {"a\xFF" "b", "a" + kReplacement + "b"},
      {"\xC3", kReplacement},                                 // truncated two-byte sequence
      {"\xE2\x82", kReplacement},                             // one maximal subpart
      {"\xF0\x9F\x98", kReplacement},                         // one maximal subpart
      {"\xC0\xAF", kReplacement + kReplacement},               // overlong form
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // encoded surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {"\x80x", kReplacement + "x"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Validity and repair must agree: text is valid exactly when sanitizing leaves it unchanged.
    EXPECT_EQ(isValidUTF8(c.input), c.input == c.sanitized) << c.input;
    EXPECT_EQ(sanitizedUTF8(c.input), c.sanitized) << c.input;
    // Decoding to UTF-32 or UTF-16 repairs on the way in, so the trip back gives the sanitized
    // text and not the original bytes.
    EXPECT_EQ(toUTF8(toUTF32(c.input)), c.sanitized) << c.input;
    EXPECT_EQ(fromUTF16(toUTF16(c.input)), c.sanitized) << c.input;
    // From here on, each helper must give the same answer for the raw bytes as for their repaired
    // form, so callers need not sanitize first.
    EXPECT_EQ(nfc(c.input), nfc(c.sanitized));
    EXPECT_EQ(nfd(c.input), nfd(c.sanitized));
    EXPECT_EQ(lowercased(c.input), lowercased(c.sanitized));
    EXPECT_EQ(uppercased(c.input), uppercased(c.sanitized));
    EXPECT_EQ(folded(c.input), folded(c.sanitized));
    EXPECT_EQ(graphemeCount(c.input), graphemeCount(c.sanitized));
    EXPECT_EQ(graphemeClusters(c.input), graphemeClusters(c.sanitized));
    EXPECT_EQ(canonicalHash(c.input), canonicalHash(c.sanitized));
    EXPECT_TRUE(canonicallyEqual(c.input, c.sanitized));
    EXPECT_EQ(localizedStandardCompare(c.input, c.sanitized), 0);
    EXPECT_TRUE(isValidUTF8(folded(c.input)));
  }
  // The replacement character counts as text after the a, so the first letter still decides the
  // order.
  EXPECT_LT(localizedStandardCompare("a\xFF", "b"), 0);
}

// Random bytes, biased towards lead and continuation bytes: every helper answers with
// well-formed UTF-8 and agrees with itself on the repaired text.
TEST(Unicode, RandomBytesNeverBreakTheHelpers) {
  std::mt19937 random(11);
  // Neighbours in this list form real characters, such as C3 A9, CC 81 and F0 9F 91 A8, so draws
  // can give whole characters and combining marks as well as broken pieces.
  const unsigned char bytes[] = {'a', 'Z', '0', ' ', 0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xA9, 0xCC, 0x81, 0xE2,
                                 0x80, 0x8D, 0xED, 0xA0, 0xEF, 0xBC, 0xA1, 0xF0, 0x9F, 0x91, 0xA8, 0xF4, 0x90, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 16);
    // Up to 15 bytes a round, and none at all in some rounds, so empty input is tried too.
    for (int i = 0; i < length; ++i) text.push_back(static_cast<char>(bytes[random() % sizeof bytes]));
    const auto repaired = sanitizedUTF8(text);
    ASSERT_TRUE(isValidUTF8(repaired));
    for (const auto& output : {nfc(text), nfd(text), lowercased(text), uppercased(text), folded(text)}) {
      ASSERT_TRUE(isValidUTF8(output));
    }
    ASSERT_EQ(folded(text), folded(repaired));
    ASSERT_EQ(canonicalHash(text), canonicalHash(repaired));
    // Counting and splitting must find the same boundaries.
    ASSERT_EQ(graphemeCount(text), graphemeClusters(text).size());
    // A cluster holds at least one scalar, so there can never be more clusters than scalars.
    ASSERT_LE(graphemeCount(text), toUTF32(text).size());
    ASSERT_EQ(localizedStandardCompare(text, repaired), 0);
  }
}

TEST(Unicode, ScalarConversions) {
  EXPECT_EQ(toUTF32("a" + kComposedE + "\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(toUTF8(char32_t{0x1F600}), "\xF0\x9F\x98\x80");
  // A surrogate and a value past U+10FFFF have no UTF-8 form; both give one replacement character
  // instead of bytes that would be ill-formed.
  EXPECT_EQ(toUTF8(char32_t{0xD800}), kReplacement);
  EXPECT_EQ(toUTF8(char32_t{0x110000}), kReplacement);
  EXPECT_EQ(toUTF8(std::u32string{U'x', 0xDFFF, U'y'}), "x" + kReplacement + "y");
  // 0x1F600 - 0x10000 = 0xF600. Its upper bits, 0x3D, go onto 0xD800 and its low ten bits, 0x200,
  // onto 0xDC00, which gives D83D DE00.
  EXPECT_EQ(toUTF16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(fromUTF16(std::u16string{u'a', 0xD83D}), "a" + kReplacement);      // lone lead
  EXPECT_EQ(fromUTF16(std::u16string{0xDE00, u'b'}), kReplacement + "b");      // lone trail
  EXPECT_TRUE(isASCII(""));
  EXPECT_TRUE(isASCII("0123456789abcdefghij"));
  // The high byte is the last of 20, so a check that stopped after whole words of 8 would miss it.
  EXPECT_FALSE(isASCII("0123456789abcdefghi\x80"));
}

TEST(Unicode, ASCIIIsSeenAtEveryLengthAndEveryPlaceOfAHighByte) {
  for (std::size_t length = 0; length <= 40; ++length) {
    // 0x7F is the highest ASCII value and 0x80, put in below, the lowest beyond it, so the test
    // sits right on the border.
    const std::string plain(length, '\x7F');
    EXPECT_TRUE(isASCII(plain)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string text = plain;
      text[at] = '\x80';
      EXPECT_FALSE(isASCII(text)) << length << " " << at;
      // This view begins at the high byte, so its start moves through all offsets in the string
      // and need not fall on a word boundary.
      EXPECT_FALSE(isASCII(std::string_view(text).substr(at))) << length << " " << at;
      // The high byte lies just past the end of this view; reading even one byte too far would
      // make the answer false.
      EXPECT_TRUE(isASCII(std::string_view(text).substr(0, at))) << length << " " << at;
    }
  }
}

}  // namespace
}  // namespace sorvex::unicode
