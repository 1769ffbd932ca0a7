/*
 * Checks a byte-level line filter built from a regular expression: it may keep a line that has no
 * match, but it must not rule out a line that has one. LineSieve::make gives no value for a
 * pattern it refuses; otherwise the sieve is asked about whole lines or for the next anchor byte
 * in a text. Fixed tables pin which patterns are read and where the sieve is looser than the
 * expression. A random test then compares it with ICU, whose answer counts as the truth.
 */
#include "SorvexCore/Search/LineSieve.h"

#include <unicode/uregex.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

bool mayMatch(const LineSieve& sieve, std::string_view line) {
  return sieve.mayMatch(reinterpret_cast<const std::uint8_t*>(line.data()), static_cast<std::int64_t>(line.size()));
}

// The expression as the content search compiles it.
struct Expression {
  URegularExpression* regex = nullptr;
  // A pattern that does not compile is reported as a test failure with its text, but the
  // constructor still returns. UREGEX_MULTILINE lets ^ and $ match at line ends inside the text
  // too.
  Expression(std::string_view pattern, bool caseSensitive) {
    const std::u16string source = unicode::toUTF16(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    regex = uregex_open(reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                        UREGEX_MULTILINE | (caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE), &error, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << pattern;
  }
  ~Expression() { uregex_close(regex); }
  // The destructor closes the ICU handle, so a copy would close the same handle twice.
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  // Whether it finds a non-empty match in the line.
  bool finds(std::string_view line) {
    const std::u16string text = unicode::toUTF16(line);
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), &status);
    bool found = false;
    // An empty match does not count, so the search goes on past it: "a*" on "ba" first matches
    // nothing at 0, then "a" from 1 to 2, and only the second ends the loop. A failing status ends
    // it as well.
    while (!found && uregex_findNext(regex, &status) && U_SUCCESS(status)) {
      found = uregex_end64(regex, 0, &status) > uregex_start64(regex, 0, &status);
    }
    // ICU keeps a pointer to the text rather than a copy. The local string dies on return, so the
    // expression is pointed at a literal first.
    uregex_setText(regex, u"", 0, &status);
    return found;
  }
};

TEST(LineSieveTest, ReadsOnlyPlainSequences) {
  for (const char* readable : {"[A-Z][a-z]{4}z", "\\d{3}-\\d{4}", "a.c", "^x+y?$", "\\bfoo\\b", "[-a_\\]]+q",
                               "[\\w.]{2,}@", "a*?b", "x{2,}+", "\\.\\*", "# not a comment"}) {
    EXPECT_TRUE(LineSieve::make(readable, true).has_value()) << readable;
  }
  // The last five are refused although their syntax is simple: "a*", ".*", "\b" and "a{0,3}" can
  // all match without consuming a byte, so no byte is needed that a line could lack. Alternation,
  // groups, negated or nested classes and non-ASCII letters are refused as well.
  for (const char* refused : {"a|b", "(ab)+", "[^a]x", "[[:alpha:]]", "[a-z&&[^e]]", "\\p{L}", "\\s+x", "\u00E9t\u00E9",
                              "a**", "x{,3}", "[a b]", "[a-\\d]", "\\Qa\\E", "a*", ".*", "\\b", "a{0,3}"}) {
    EXPECT_FALSE(LineSieve::make(refused, true).has_value()) << refused;
  }
}

TEST(LineSieveTest, RulesOutOnlyLinesWithoutAMatch) {
  struct Case {
    const char* pattern;
    bool caseSensitive;
    const char* line;
    bool may;
  };
  // Lower bounds of repeats hold and upper bounds are dropped. For "Abcdefz", {2,4} is passed
  // although five letters stand between A and z, while {4} in the row above rules it out: after
  // "bcde" the z must follow at once, and there is an f.
  const Case cases[] = {
      {"[A-Z][a-z]{4}z", true, "hello abcdez", false},
      {"[A-Z][a-z]{4}z", true, "Hello Abcdez", true},
      {"[A-Z][a-z]{4}z", true, "Abcdz Abcdefz", false},
      {"[A-Z][a-z]{2,4}z", true, "Abcdefz", true},  // more repeats are looser, not wrong
      {"[A-Z][a-z]{4}z", false, "hello abcdez", true},
      {"[A-Z][a-z]{4}z", true, "plain ascii but \xC3\xA9", true},  // a non-ASCII byte: always kept
      {"a.c", true, "abc", true},
      {"a.c", true, "ac", false},
      {"x+y", true, "xxxxy", true},
      {"x+y", true, "xz y", false},
      {"\\d{3}-\\d{4}", true, "call 555-1234", true},
      {"\\d{3}-\\d{4}", true, "call 55-1234", false},
      {"colou?r", true, "color", true},
      {"colou?r", true, "colouur", true},
      {"\\bcat\\b", true, "concatenate", true},  // boundaries are not checked
      {"K", false, "k", true},
      {"q[0-9]?z", true, "qz", true},
      {"q[0-9]?z", true, "q12z", true},  // a bounded repeat is read as unbounded
      {"q[0-9]?z", true, "qaz", false},
  };
  for (const auto& c : cases) {
    const auto sieve = LineSieve::make(c.pattern, c.caseSensitive);
    // A refused pattern has no sieve, so this must stop the test before the dereference below.
    ASSERT_TRUE(sieve) << c.pattern;
    EXPECT_EQ(mayMatch(*sieve, c.line), c.may) << c.pattern << " on " << c.line;
  }
}

TEST(LineSieveTest, NeverRulesOutALineTheExpressionMatches) {
  const std::vector<std::string> patterns = {
      "[A-Z][a-z]{4}z", "\\d{2,3}[-.]\\d", "a.b+c?d", "[a-c]+x[0-9]{2}", "\\w+@\\w+\\.[a-z]{2,}", "^ab", "b$",
      "x[-_]?y*z", "\\bq\\w*", "[xyz]{3}", "..q..", "a+?b", "[A-C0-2_]{2,4}+k", "z\\d*z", "A{3}b",
  };
  // Only ASCII, because a line with a high byte is kept whatever else it holds and would test
  // nothing. The "\r" is a line end to ICU, so "^ab" can also match in the middle of a line.
  const std::string alphabet = "abcdqxyzABCKQXZ0123_-. @\t\r";
  // The fixed seed and the plain remainders below give the same lines with every standard library;
  // the standard's distributions would not promise that.
  std::mt19937 random(41);
  int matched = 0, ruledOut = 0;
  for (const auto& pattern : patterns) {
    for (bool caseSensitive : {true, false}) {
      // Lines found by the anchor, or by a byte of the caller's: each checks a different class.
      std::vector<LineSieve> sieves;
      for (std::optional<std::uint8_t> foundBy : {std::optional<std::uint8_t>{}, {'z'}, {'a'}, {'_'}}) {
        auto sieve = LineSieve::make(pattern, caseSensitive, foundBy);
        ASSERT_TRUE(sieve) << pattern;
        sieves.push_back(*sieve);
      }
      Expression expression(pattern, caseSensitive);
      for (int round = 0; round < 400; ++round) {
        std::string line;
        // Lengths run from 0 to 23, so empty lines are tried too.
        for (std::size_t n = random() % 24; n > 0; --n) line.push_back(alphabet[random() % alphabet.size()]);
        const bool found = expression.finds(line);
        matched += found ? 1 : 0;
        for (std::size_t i = 0; i < sieves.size(); ++i) {
          ruledOut += mayMatch(sieves[i], line) ? 0 : 1;
          // Checked in one direction only: a line that is kept without a match is merely a wasted
          // search.
          if (found) {
            EXPECT_TRUE(mayMatch(sieves[i], line)) << pattern << " sieve " << i << " on " << ::testing::PrintToString(line);
          }
        }
      }
    }
  }
  // Lines hold matches often enough, and are ruled out often enough, to say something.
  EXPECT_GT(matched, 500);
  // 15 patterns, 2 case modes and 400 rounds make 12000 lines, and 4 sieves for each make 48000
  // checks. A sieve that kept everything would pass the loop above, but it fails here.
  EXPECT_GT(ruledOut, 12000);
}

TEST(LineSieveTest, LinesFoundByOneClassAreCheckedForAnotherFirst) {
  // Found by "z" (a literal's byte), a line is first checked for [A-Z]; found by the anchor
  // ("z" too, the narrowest), for the same; a line with a high byte always passes.
  for (std::optional<std::uint8_t> foundBy : {std::optional<std::uint8_t>{'z'}, std::optional<std::uint8_t>{}}) {
    const auto sieve = LineSieve::make("[A-Z][a-z]{4}z", true, foundBy);
    ASSERT_TRUE(sieve);
    EXPECT_FALSE(mayMatch(*sieve, "zeta abcdez zeta"));
    // This line has both a capital and a "z", so no single class rules it out. The sequence does:
    // after "A" come "bcd" and then a space where a fourth letter is needed.
    EXPECT_FALSE(mayMatch(*sieve, "zeta Abcd zeta"));
    EXPECT_TRUE(mayMatch(*sieve, "zeta Abcdez"));
    EXPECT_TRUE(mayMatch(*sieve, "zeta abcdez \xC3\xA9"));
  }
}

TEST(LineSieveTest, AnchorsFindTheNarrowestNeededClassOrAnyHighByte) {
  const auto sieve = LineSieve::make("[a-z]+[A-Z]9", true);
  ASSERT_TRUE(sieve);
  // The offsets expected below follow from this: "a" fills 0 to 39, "Q" is at 40, "b" fills 41 to
  // 70, "9" is at 71, "c" fills 72 to 91, and the two bytes of é are at 92 and 93.
  const std::string text = std::string(40, 'a') + "Q" + std::string(30, 'b') + "9" + std::string(20, 'c') + "\xC3\xA9";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int64_t>(text.size());
  EXPECT_EQ(sieve->nextAnchor(bytes, 0, size), 71);  // "9": one byte, one range
  EXPECT_EQ(sieve->nextAnchor(bytes, 72, size), 92);  // the lead byte of é
  // With no anchor before the given end, the end itself comes back, here 60.
  EXPECT_EQ(sieve->nextAnchor(bytes, 0, 60), 60);
  const auto wide = LineSieve::make("[acegi][kmoqs]", true);  // more than four ranges: every byte
  ASSERT_TRUE(wide);
  // Each class is five separate single-byte ranges. The byte at 41 is a "b", which is in neither
  // class, and yet it is returned.
  EXPECT_EQ(wide->nextAnchor(bytes, 41, size), 41);
}

}  // namespace
}  // namespace sorvex
