/*
 * Pins the order and exact spelling of the raw texts of ConflictPolicy and checks that each text
 * converts back to its own case.
 */
#include "SorvexCore/Settings/ConflictPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvex {
namespace {

TEST(ConflictPolicyTest, CasesInOrderWithTheirRawTexts) {
  std::vector<std::string> raws;
  for (ConflictPolicy policy : allCases<ConflictPolicy>()) {
    raws.emplace_back(rawValue(policy));
    EXPECT_EQ(fromRaw<ConflictPolicy>(rawValue(policy)), policy);
  }
  EXPECT_EQ(raws, (std::vector<std::string>{"ask", "overwrite", "skip", "rename", "keepBoth", "overwriteIfNewer"}));
  // Matching is case-sensitive, so "keepboth" does not find "keepBoth".
  EXPECT_EQ(fromRaw<ConflictPolicy>("keepboth"), std::nullopt);
  EXPECT_EQ(fromRaw<ConflictPolicy>(""), std::nullopt);
}

}  // namespace
}  // namespace sorvex
