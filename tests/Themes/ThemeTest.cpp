/*
 * Checks how a Theme is read from JSON, written back, compared and hashed. Most tests take the
 * complete good theme object, change or remove one member, decode it and look at the resulting
 * theme or at the kind and coding path of the error. Decoding judges shape and types only; whether
 * colours are readable or scope names known is left to the validator. The last test pins the
 * values of the schema reference.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Themes/Theme.h"
#include "ThemeFixtures.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::goodTheme;
using testing::goodThemeObject;

TEST(ThemeTest, OptionalMembersAbsentAndNotWritten) {
  json object = goodThemeObject();
  // Makes sure that the sample object really lacks the optional members, or the comparisons below
  // would prove nothing.
  for (const char* key : {"inherits"}) EXPECT_FALSE(object.contains(key));
  EXPECT_FALSE(object["marking"].contains("background"));
  EXPECT_FALSE(object["typography"].contains("uiFont"));
  EXPECT_FALSE(object["typography"].contains("listFont"));
  EXPECT_FALSE(object["highlighting"]["hidden"].contains("color"));
  auto theme = decodeJSON<Theme>(object);
  ASSERT_TRUE(theme) << theme.error().description();
  EXPECT_EQ(*theme, goodTheme());
  EXPECT_FALSE(theme->inherits);
  // Writing gives back the very same object, so an unset optional is left out and not written as
  // null.
  EXPECT_EQ(json(*theme), object);

  // On reading, an explicit null means the same as a missing member, but only for optional
  // members.
  object["inherits"] = nullptr;
  object["marking"]["background"] = nullptr;
  EXPECT_EQ(decodeJSON<Theme>(object), goodTheme());
  object["typography"]["uiFont"] = "Inter";
  EXPECT_EQ(decodeJSON<Theme>(object)->typography.uiFont, "Inter");
}

// The coding path names the object in which the key is missing, not the key itself. Without
// highlighting.archive.bold it is highlighting, archive, and "bold" appears only in the
// description.
TEST(ThemeTest, EachRequiredKeyIsReportedWhereItIsMissing) {
  struct Case {
    std::vector<std::string> path;
    std::vector<DecodingError::PathElement> codingPath;
  };
  const Case cases[] = {
      {{"window", "translucency"}, {std::string("window")}},
      {{"highlighting", "archive", "bold"}, {std::string("highlighting"), std::string("archive")}},
      {{"highlighting", "custom"}, {std::string("highlighting")}},
      {{"viewer", "syntax"}, {std::string("viewer")}},
      {{"panel", "cloudBadge"}, {std::string("panel")}},
      {{"name"}, {}},
  };
  for (const auto& c : cases) {
    json object = goodThemeObject();
    json* parent = &object;
    // Stops one step before the end, at the object that loses its last key. For the single step
    // "name" the loop does not run and the parent is the whole theme.
    for (std::size_t index = 0; index + 1 < c.path.size(); ++index) parent = &(*parent)[c.path[index]];
    parent->erase(c.path.back());
    auto theme = decodeJSON<Theme>(object);
    ASSERT_FALSE(theme) << c.path.back();
    EXPECT_EQ(theme.error().kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(theme.error().codingPath, c.codingPath);
    EXPECT_NE(theme.error().debugDescription.find('"' + c.path.back() + '"'), std::string::npos);
  }
}

TEST(ThemeTest, TypesContentsAndUnknownMembers) {
  json object = goodThemeObject();
  // A number in quotes is not converted; it is reported as the wrong type.
  object["metrics"]["rowHeight"] = "22";
  auto mismatch = decodeJSON<Theme>(object);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, DecodingError::Kind::typeMismatch);

  object["metrics"]["rowHeight"] = 22;
  EXPECT_EQ(decodeJSON<Theme>(object)->metrics.rowHeight, 22.0);

  // The type is right but the value is not one of the known weights, which is a different kind of
  // error from a wrong type.
  object["typography"]["directoryWeight"] = "heavy";
  auto corrupted = decodeJSON<Theme>(object);
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error().kind, DecodingError::Kind::dataCorrupted);
  object["typography"]["directoryWeight"] = "bold";

  // The short form doubles each digit, and writing always uses the long form in capitals, so this
  // file text does not come back as it was.
  object["panel"]["text"] = "#abc";
  auto theme = decodeJSON<Theme>(object);
  ASSERT_TRUE(theme);
  EXPECT_EQ(json(*theme)["panel"]["text"], "#AABBCC");

  object["highlighting"]["custom"] = json::array();
  // An unknown scope is kept, not refused, so the validator can warn about it by name.
  object["viewer"]["syntax"] = json::object({{"nonsense", "#123456"}});
  object["comment"] = "ignored";
  object["panel"]["note"] = 1;
  theme = decodeJSON<Theme>(object);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->viewer.syntax.size(), 1u);
  EXPECT_EQ(theme->viewer.syntax.at("nonsense"), testing::hex("#123456"));
  object.erase("comment");
  object["panel"].erase("note");
  // Unknown members leave no trace: the theme is equal with and without them.
  EXPECT_EQ(decodeJSON<Theme>(object), theme);

  object["viewer"]["syntax"] = json::object();
  EXPECT_TRUE(decodeJSON<Theme>(object));
  // The scopes form a map whose values are not optional, so null is an error here, unlike for the
  // optional members.
  object["viewer"]["syntax"]["plain"] = nullptr;
  EXPECT_EQ(decodeJSON<Theme>(object).error().kind, DecodingError::Kind::valueNotFound);
  object["viewer"]["syntax"]["plain"] = "nope";
  auto bad = decodeJSON<Theme>(object);
  ASSERT_FALSE(bad);
  // For a bad value the path runs down to the key itself, whereas for a missing key it ends at the
  // object around it.
  EXPECT_EQ(bad.error().codingPath, (std::vector<DecodingError::PathElement>{std::string("viewer"), std::string("syntax"), std::string("plain")}));

  auto array = decodeJSON<Theme>(json::array());
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, DecodingError::Kind::typeMismatch);
}

TEST(ThemeTest, SyntaxOrderFreeCustomOrderSignificant) {
  Theme a = goodTheme(), b = goodTheme();
  a.viewer.syntax.clear();
  b.viewer.syntax.clear();
  // The larger table and the reversed insertion below make the two maps likely to iterate in
  // different orders. Equality and hash must not depend on that order.
  a.viewer.syntax.reserve(64);
  for (SyntaxScope scope : allCases<SyntaxScope>()) a.viewer.syntax[std::string(rawValue(scope))] = testing::hex("#102030");
  auto scopes = allCases<SyntaxScope>();
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) b.viewer.syntax[std::string(rawValue(*it))] = testing::hex("#102030");
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashValue(a), hashValue(b));

  // The same two rules in another order make a different theme, so the list has to be compared in
  // sequence.
  const HighlightRule one{"*.a", {std::nullopt, true, false}}, two{"*.b", {std::nullopt, false, true}};
  a.highlighting.custom = {one, two};
  b.highlighting.custom = {two, one};
  EXPECT_NE(a, b);
  b.highlighting.custom = {one, two};
  EXPECT_EQ(std::hash<Theme>{}(a), std::hash<Theme>{}(b));

  // A round trip through JSON keeps both the scopes and the order of the rules.
  auto decoded = decodeJSON<Theme>(json(a));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, a);
}

TEST(ThemeTest, SchemaReference) {
  // The manager falls back on these values when its catalog is empty, so a change here is visible
  // to users without any theme file.
  const Theme& reference = Theme::schemaReference();
  EXPECT_EQ(reference.name, "");
  EXPECT_EQ(reference.appearance, ThemeAppearance::light);
  EXPECT_EQ(reference.panel.text, (ThemeColor{0, 0, 0, 1}));
  EXPECT_EQ(reference.typography.baseSize, 12);
  EXPECT_EQ(reference.metrics.rowHeight, 19);
  EXPECT_EQ(reference.metrics.columnPadding, 6);
  EXPECT_EQ(reference.metrics.cornerRadius, 3);
  EXPECT_EQ(reference.metrics.separatorThickness, 1);
  EXPECT_EQ(reference.icons.size, 14);
  EXPECT_EQ(reference.icons.tint, IconTint::foreground);
  EXPECT_FALSE(reference.marking.background);
  EXPECT_TRUE(reference.highlighting.custom.empty());
}

}  // namespace
}  // namespace sorvex
