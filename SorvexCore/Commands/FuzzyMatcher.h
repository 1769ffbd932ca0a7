#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

struct FuzzyMatch {
  int score = 0;               // higher is better; may be negative
  std::vector<int> positions;  // per query scalar, the index of the folded candidate scalar it matched

  friend bool operator==(const FuzzyMatch&, const FuzzyMatch&) = default;
};

// The command palette's matcher: the query must occur in the candidate as a subsequence; matches
// at word starts, case changes and in runs score higher, gaps and long candidates lower. Pure.
struct FuzzyMatcher {
  static constexpr int consecutiveBonus = 6;
  static constexpr int wordStartBonus = 8;
  static constexpr int firstCharBonus = 10;
  static constexpr int gapPenalty = 2;
  static constexpr int exactBonus = 30;
  static constexpr int prefixBonus = 12;

  // None when the query (spaces removed) is not a subsequence of the candidate. An empty query
  // matches everything with score 0.
  static std::optional<FuzzyMatch> match(std::string_view query, std::string_view candidate);
  static std::optional<int> score(std::string_view query, std::string_view candidate);

  // ASCII text with "A"-"Z" lower-cased; any text with a non-ASCII scalar folded as a whole
  // (case, diacritics and width, no locale).
  static std::u32string fold(std::string_view text);
};

}  // namespace sorvex
