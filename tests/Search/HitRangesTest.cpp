#include "SorvexCore/Search/HitRanges.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sorvex {
namespace {

using PlainRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

PlainRanges plainRanges(const HitRanges& ranges) { return PlainRanges(ranges.begin(), ranges.end()); }

HitRanges countingRanges(int count) {
  HitRanges ranges;
  for (int i = 0; i < count; ++i) ranges.emplace_back(i, 2 * i + 1);
  return ranges;
}

TEST(HitRangesTest, CopiesMovesAndAssignsAsAListDoes) {
  // None, the one kept inline, a few and more than a hit may hold, each way a value changes hands.
  for (int count : {0, 1, 3, 70}) {
    for (int other : {0, 1, 5}) {
      const HitRanges original = countingRanges(count);
      PlainRanges expected;
      for (int i = 0; i < count; ++i) expected.emplace_back(i, 2 * i + 1);
      ASSERT_EQ(plainRanges(original), expected) << count;
      ASSERT_EQ(original.size(), expected.size());

      HitRanges copied(original);
      EXPECT_EQ(copied, original);
      HitRanges moved(std::move(copied));
      EXPECT_EQ(plainRanges(moved), expected);
      EXPECT_TRUE(copied.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

      HitRanges assigned = countingRanges(other);
      assigned = original;
      EXPECT_EQ(plainRanges(assigned), expected) << count << " over " << other;
      HitRanges moveAssigned = countingRanges(other);
      moveAssigned = std::move(assigned);
      EXPECT_EQ(plainRanges(moveAssigned), expected) << count << " over " << other;
      moveAssigned = *&moveAssigned;
      EXPECT_EQ(plainRanges(moveAssigned), expected);

      // What was moved from takes new ranges like a fresh list.
      assigned.emplace_back(7, 8);  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(plainRanges(assigned), (PlainRanges{{7, 8}}));
      EXPECT_EQ(HitRanges(original) == countingRanges(count + 1), false);
    }
  }
}

}  // namespace
}  // namespace sorvex
