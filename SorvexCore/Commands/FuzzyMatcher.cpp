/*
 * Scores how well a query fits a candidate as a subsequence and tells which characters matched.
 * Both texts are folded, a quick scan rejects candidates that cannot match, and a table with a row
 * for each query character and a column for each candidate character finds the best placement.
 * Following the stored predecessors back from the best last column gives the positions, after
 * which length, exact and prefix adjustments complete the score.
 */
#include "SorvexCore/Commands/FuzzyMatcher.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// Marks a cell no match can reach. Test for it before doing arithmetic: subtracting a penalty from
// INT_MIN would overflow.
constexpr int kEmpty = INT_MIN;
constexpr int kCaseChangeBonus = 7;
constexpr int kLetterDigitBonus = 4;
constexpr int kMaxLeadingPenalty = 4;

bool isSeparator(char32_t c) {
  switch (c) {
    case U' ':
    case U'(':
    case U'-':
    case U'.':
    case U'/':
    case U':':
    case U'[':
    case U'\\':
    case U'_':
    case U'~':
      return true;
    default:
      return false;
  }
}

bool isLowercaseLetter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_LL_MASK) != 0;
}

// Titlecase letters count as uppercase, so they can start a word after a lowercase letter.
bool isUppercaseLetter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_LU_MASK | U_GC_LT_MASK)) != 0;
}

bool isAlphanumeric(char32_t c) { return unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c); }

bool isASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Gives one bonus for each candidate position, the first rule that fits winning. In "fooBar" the B
// gets 7 for the case change; in "file10" the 1 gets 4. The original text is needed because
// folding removes case, and it is used only if both lengths agree, since otherwise the indexes
// could point at different characters.
std::vector<int> positionBonuses(const std::u32string& folded, const std::u32string& original) {
  const std::size_t n = folded.size();
  const bool sameLength = original.size() == n;
  std::vector<int> bonus(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (j == 0) {
      bonus[j] = FuzzyMatcher::firstCharBonus + FuzzyMatcher::wordStartBonus;
    } else if (isSeparator(folded[j - 1])) {
      bonus[j] = FuzzyMatcher::wordStartBonus;
    } else if (sameLength && isLowercaseLetter(original[j - 1]) && isUppercaseLetter(original[j])) {
      bonus[j] = kCaseChangeBonus;
    } else if (isASCIIDigit(folded[j - 1]) != isASCIIDigit(folded[j]) && isAlphanumeric(folded[j - 1]) &&
               isAlphanumeric(folded[j])) {
      bonus[j] = kLetterDigitBonus;
    }
  }
  return bonus;
}

}  // namespace

std::u32string FuzzyMatcher::fold(std::string_view text) {
  std::u32string scalars = unicode::toUTF32(text);
  for (char32_t& c : scalars) {
    // The first character outside ASCII discards the partial result and folds the whole text
    // through the Unicode routine.
    if (c > 127) return unicode::toUTF32(unicode::folded(text));
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return scalars;
}

std::optional<FuzzyMatch> FuzzyMatcher::match(std::string_view query, std::string_view candidate) {
  std::u32string q = fold(query);
  // Spaces are dropped from the query only, so "new tab" can match "NewTab" as well as "New Tab".
  std::erase(q, U' ');
  if (q.empty()) return FuzzyMatch{};

  const std::u32string t = fold(candidate);
  const std::size_t m = q.size();
  const std::size_t n = t.size();
  if (n < m) return std::nullopt;
  // A greedy scan is enough to tell whether the query occurs in order, and it avoids allocating
  // the tables for candidates that fail.
  std::size_t consumed = 0;
  for (std::size_t j = 0; j < n && consumed < m; ++j) {
    if (t[j] == q[consumed]) ++consumed;
  }
  if (consumed < m) return std::nullopt;

  const std::vector<int> bonus = positionBonuses(t, unicode::toUTF32(candidate));
  std::vector<int> scores(m * n, kEmpty);
  std::vector<int> predecessors(m * n, -1);
  auto S = [&](std::size_t r, std::size_t c) -> int& { return scores[r * n + c]; };
  auto P = [&](std::size_t r, std::size_t c) -> int& { return predecessors[r * n + c]; };

  // The first query character loses one point for each column skipped, up to 4: column 2 costs 2
  // and column 9 costs 4.
  for (std::size_t c = 0; c < n; ++c) {
    if (t[c] == q[0]) S(0, c) = bonus[c] + 1 - static_cast<int>(std::min<std::size_t>(c, kMaxLeadingPenalty));
  }
  for (std::size_t r = 1; r < m; ++r) {
    // Running maximum of S[r-1][0 ... c-2], with the smallest column that holds it.
    int gapBest = kEmpty;
    int gapColumn = -1;
    std::size_t gapScanned = 0;
    // Starts at r because r earlier characters need r columns, which also keeps c - 1 from going
    // below zero.
    for (std::size_t c = r; c < n; ++c) {
      // Only moves forward within a row, so the work stays proportional to m times n. Column c - 1
      // is left out because it is the consecutive case.
      for (; gapScanned + 1 < c; ++gapScanned) {
        if (S(r - 1, gapScanned) > gapBest) {
          gapBest = S(r - 1, gapScanned);
          gapColumn = static_cast<int>(gapScanned);
        }
      }
      if (t[c] != q[r]) continue;
      const int direct = S(r - 1, c - 1);
      int value;
      int predecessor;
      if (direct != kEmpty) {
        value = direct + consecutiveBonus;
        predecessor = static_cast<int>(c - 1);
        // The gap penalty is the same for a gap of any length. On a tie the consecutive match
        // stays.
        if (gapBest != kEmpty && gapBest - gapPenalty > value) {
          value = gapBest - gapPenalty;
          predecessor = gapColumn;
        }
      } else if (gapBest != kEmpty) {
        value = gapBest - gapPenalty;
        predecessor = gapColumn;
      } else {
        continue;
      }
      S(r, c) = value + 1 + bonus[c];
      P(r, c) = predecessor;
    }
  }

  int best = kEmpty;
  int bestColumn = -1;
  for (std::size_t c = 0; c < n; ++c) {
    // The strict comparison keeps the leftmost of equally good end columns.
    if (S(m - 1, c) > best) {
      best = S(m - 1, c);
      bestColumn = static_cast<int>(c);
    }
  }
  if (best == kEmpty) return std::nullopt;

  std::vector<int> positions(m);
  positions[m - 1] = bestColumn;
  // Stops at r = 1, so the unsigned counter never wraps; a one-character query skips the loop.
  for (std::size_t r = m - 1; r >= 1; --r) {
    positions[r - 1] = P(r, static_cast<std::size_t>(positions[r]));
  }

  // Integer division takes a point for every full 8 characters: 20 cost 2, and 7 cost nothing.
  int score = best - static_cast<int>(n / 8);
  // With equal lengths, a subsequence match means the folded texts are identical.
  if (n == m) {
    score += exactBonus;
  } else {
    bool isPrefix = true;
    // Judged by the chosen positions: a prefix earns the bonus only if the best path runs through
    // 0 to m - 1.
    for (std::size_t r = 0; r < m; ++r) isPrefix = isPrefix && positions[r] == static_cast<int>(r);
    if (isPrefix) score += prefixBonus;
  }
  return FuzzyMatch{score, std::move(positions)};
}

std::optional<int> FuzzyMatcher::score(std::string_view query, std::string_view candidate) {
  auto found = match(query, candidate);
  if (!found) return std::nullopt;
  return found->score;
}

}  // namespace sorvex
