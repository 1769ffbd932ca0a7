/*
 * Pins the values a RenameRule starts with and the JSON it accepts and writes. A rule built from a
 * kind takes that kind's defaults, and decoding starts from the same defaults, so a bare kind
 * yields a complete rule. Keys present in the text override them, while a value of the wrong form
 * fails the whole decode. The last test encodes a rule and compares the decoded copy, id and hash
 * included.
 */
#include "SorvexCore/BatchSteps/RenameRule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

// json::parse throws on text that is not JSON, so an error returned from here comes from the
// decoding step and not from the parser.
std::expected<RenameRule, DecodingError> read(std::string_view text) {
  return decodeJSON<RenameRule>(nlohmann::json::parse(text));
}

TEST(RenameRuleTest, DefaultsDependOnTheKind) {
  RenameRule counter(RenameRule::Kind::counter);
  EXPECT_EQ(counter.digits, 3);
  EXPECT_EQ(counter.separator, "_");
  EXPECT_EQ(counter.position, RenamePosition::suffix);
  EXPECT_EQ(counter.start, 1);
  EXPECT_EQ(counter.step, 1);
  RenameRule templ(RenameRule::Kind::template_);
  EXPECT_EQ(templ.digits, 3);
  EXPECT_EQ(templ.separator, "");
  EXPECT_EQ(templ.templateText, "[N].[E]");
  RenameRule date(RenameRule::Kind::date);
  EXPECT_EQ(date.digits, 1);
  EXPECT_EQ(date.separator, "_");
  EXPECT_EQ(date.dateFormat, "yyyy-MM-dd");
  EXPECT_EQ(date.dateSource, RenameDateSource::modified);
  RenameRule changeCase(RenameRule::Kind::changeCase);
  EXPECT_EQ(changeCase.scope, RenameScope::name);
  EXPECT_EQ(changeCase.caseStyle, RenameCase::lower);
  for (auto kind : allCases<RenameRule::Kind>()) {
    RenameRule rule(kind);
    // changeCase is left out because its default scope is name, as checked above.
    if (kind != RenameRule::Kind::changeCase) {
      EXPECT_EQ(rule.scope, RenameScope::base) << rawValue(kind);
    }
    EXPECT_TRUE(rule.ignoreCase);
    EXPECT_TRUE(rule.trimSpaces);
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.regex);
  }
  auto insert = RenameRule::insert("a", "b");
  EXPECT_EQ(insert.separator, "");
  EXPECT_EQ(insert.digits, 1);
  EXPECT_EQ(RenameRule::makeTemplate("[N]", 1, 1, 1, "yyyy").digits, 1);
}

TEST(RenameRuleTest, EnumerationsMatchRawTextsExactly) {
  EXPECT_EQ(fromRaw<RenameCase>("upper"), RenameCase::upper);
  EXPECT_EQ(fromRaw<RenameDateSource>("exif"), RenameDateSource::exif);
  EXPECT_EQ(fromRaw<RenameCase>("Upper"), std::nullopt);
  EXPECT_EQ(fromRaw<RenameDateSource>("EXIF"), std::nullopt);
  EXPECT_EQ(fromRaw<RenameRule::Kind>("template"), RenameRule::Kind::template_);
  EXPECT_EQ(title(RenameRule::Kind::insert), "Prefix / Suffix");
  EXPECT_EQ(title(RenameScope::base), "Name");
  EXPECT_EQ(title(RenameDateSource::exif), "EXIF taken");
  EXPECT_EQ(allCases<RenamePosition>().size(), 3u);
}

TEST(RenameRuleTest, ReadsFromTheKindsDefaults) {
  auto first = read(R"({"kind": "counter"})");
  auto second = read(R"({"kind": "counter"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->digits, 3);
  EXPECT_EQ(first->separator, "_");
  // The two texts are the same, yet each read without an id makes a new one, and since equality
  // covers the id the two rules differ.
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(*first, *second);
  // A null counts as a missing key, so the default true stays.
  EXPECT_TRUE(read(R"({"kind": "findReplace", "ignoreCase": null})")->ignoreCase);
  EXPECT_FALSE(read(R"({"kind": "findReplace", "ignoreCase": false})")->ignoreCase);
  // 2.0 has a whole value and is accepted, while the 2.5 in the next test is refused.
  EXPECT_EQ(read(R"({"kind": "counter", "digits": 2.0})")->digits, 2);
  EXPECT_TRUE(read(R"({"kind": "counter", "extra": [1]})"));
}

TEST(RenameRuleTest, RefusesValuesOfTheWrongForm) {
  // Each text is valid JSON, so the refusal has to come from decoding. 1e19 is whole but above the
  // signed 64-bit maximum of about 9.22e18, and "Name" fails because raw texts match by exact
  // case.
  for (const char* text : {R"({})", R"({"kind": "rename"})", R"({"kind": null})", R"({"kind": "trim", "scope": "Name"})",
                           R"({"kind": "counter", "digits": 2.5})", R"({"kind": "counter", "digits": 1e19})",
                           R"({"kind": "counter", "enabled": "yes"})", R"({"kind": "counter", "id": "nope"})", R"([])"}) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(RenameRuleTest, WritesAllKeysAndReadsBackEqual) {
  auto rule = RenameRule::findReplace("a", "b", true, false, RenameScope::ext);
  rule.start = std::numeric_limits<std::int64_t>::min();
  nlohmann::json json = rule;
  EXPECT_EQ(json.size(), 21u);
  EXPECT_EQ(json["template"], "[N].[E]");
  EXPECT_EQ(json["id"], rule.id.uuidString());
  auto back = decodeJSON<RenameRule>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rule);
  EXPECT_EQ(back->hash(), rule.hash());
}

}  // namespace
}  // namespace sorvex
