/*
 * These tests fix the rules for module identifiers, module categories and the manifest that
 * carries both. Identifiers are checked for which texts are valid, how they sort and compare, and
 * how they pass through JSON; categories for their raw values and display titles. The last test
 * ties the two sides together by showing that plugin identifiers are recognised by a prefix which
 * the validity rule itself excludes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Commands/ModuleID.h"
#include "SorvexCore/Modules/ModuleManifest.h"

namespace sorvex {
namespace {

TEST(ModuleIDTest, Validity) {
  // Valid means 2 to 40 characters, a lowercase ASCII letter first, then lowercase letters, digits
  // or hyphens; trailing and doubled hyphens pass. The explicit length 3 in the last row keeps the
  // embedded NUL: without it the text would end at "a", which is invalid anyway for being too
  // short, and the row would prove nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ab", true},
      {"a", false},
      {"", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"1ab", false},
      {"-ab", false},
      {"ab-", true},
      {"a--b", true},
      {"a0-9z", true},
      {"Files", false},
      {"my_module", false},
      {"my.module", false},
      {"m\xC3\xB6"
       "dul",
       false},
      {"ab ", false},
      {"plugin.x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [raw, valid] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(ModuleID(raw).isValid(), valid);
  }
}

TEST(ModuleIDTest, OrderingAndEquality) {
  std::vector<ModuleID> ids = {"b", "a-b", "a0", "ab", "abc"};
  std::sort(ids.begin(), ids.end());
  // The order follows character codes: '-' (0x2D), '0' (0x30), then 'b' (0x62), with a prefix
  // before its extension. By the same rule "Z" sorts before "a" below.
  EXPECT_EQ(ids, (std::vector<ModuleID>{"a-b", "a0", "ab", "abc", "b"}));
  EXPECT_TRUE(ModuleID("ab") <= ModuleID("ab"));
  EXPECT_FALSE(ModuleID("ab") < ModuleID("ab"));
  EXPECT_TRUE(ModuleID("b") > ModuleID("abc"));
  EXPECT_TRUE(ModuleID("Z") < ModuleID("a"));

  // Canonically equivalent identifiers are one identifier, for equality, order and hashing.
  ModuleID composed(
      "m\xC3\xB6"
      "dul");
  // The literal is split because a hex escape takes in every hex digit that follows, and the 'd'
  // of "dul" is one.
  ModuleID decomposed(
      "mo\xCC\x88"
      "dul");
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(composed <=> decomposed, std::strong_ordering::equal);
  std::unordered_set<ModuleID> set{composed};
  EXPECT_TRUE(set.contains(decomposed));
  EXPECT_EQ(ModuleID("abc").description(), "abc");
}

TEST(ModuleIDTest, JSONIsAPlainStringOfAnyText) {
  nlohmann::json written = ModuleID("files");
  EXPECT_EQ(written, "files");
  // Decoding takes any string and does not check validity, so a caller that needs a valid
  // identifier must ask isValid itself.
  auto invalid = decodeJSON<ModuleID>(nlohmann::json("Not Valid!"));
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(invalid->isValid());
  EXPECT_EQ(invalid->rawValue, "Not Valid!");
  auto number = decodeJSON<ModuleID>(nlohmann::json(1));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, DecodingError::Kind::typeMismatch);
  EXPECT_EQ(JSONValue(std::string("x")).decode<ModuleID>(), ModuleID("x"));
}

TEST(ModuleCategoryTest, RawValuesTitlesAndJSON) {
  auto all = allCases<ModuleCategory>();
  ASSERT_EQ(all.size(), 8u);
  // Listed in the order of allCases, since the loop pairs both by index; the size check above
  // keeps that index inside this table.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"files", "Files"},         {"navigation", "Navigation"}, {"search", "Search"},
      {"viewing", "Viewing"},     {"sharing", "Sharing"},       {"ai", "AI"},
      {"developer", "Developer"}, {"system", "System"},
  };
  for (std::size_t index = 0; index < all.size(); ++index) {
    EXPECT_EQ(rawValue(all[index]), expected[index].first);
    EXPECT_EQ(title(all[index]), expected[index].second);
    EXPECT_EQ(fromRaw<ModuleCategory>(expected[index].first), all[index]);
    nlohmann::json written = all[index];
    EXPECT_EQ(written, expected[index].first);
    EXPECT_EQ(decodeJSON<ModuleCategory>(written), all[index]);
  }
  // "AI" is the title, not the raw value, so it must not be read as the category.
  EXPECT_FALSE(fromRaw<ModuleCategory>("AI"));
  EXPECT_EQ(fromRaw<ModuleCategory>("ai"), ModuleCategory::ai);
  auto corrupted = decodeJSON<ModuleCategory>(nlohmann::json("AI"));
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error().kind, DecodingError::Kind::dataCorrupted);
  EXPECT_FALSE(decodeJSON<ModuleCategory>(nlohmann::json(true)));
}

TEST(ModuleManifestTest, PluginManifests) {
  // Only the identifier varies between calls. The two flags differ on purpose for the check of
  // canDisable at the end: swapping them would show there.
  auto manifest = [](std::string id) {
    return ModuleManifest(ModuleID(std::move(id)), "Name", "Summary", "1.0", ModuleCategory::files, {"core"}, true,
                          false, {"svc"});
  };
  EXPECT_TRUE(manifest("plugin.x").isPlugin());
  // The dot makes a plugin identifier fail the ordinary rule, so no valid module identifier can be
  // taken for a plugin.
  EXPECT_FALSE(ModuleID("plugin.x").isValid());
  EXPECT_FALSE(manifest("Plugin.x").isPlugin());
  EXPECT_FALSE(manifest("plugin").isPlugin());
  EXPECT_FALSE(manifest("plugins.x").isPlugin());
  auto m = manifest("files");
  EXPECT_EQ(m.requirements, std::vector<ModuleID>{"core"});
  EXPECT_EQ(m.keychainServices, std::vector<std::string>{"svc"});
  EXPECT_FALSE(m.canDisable);
}

}  // namespace
}  // namespace sorvex
