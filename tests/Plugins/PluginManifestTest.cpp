/*
 * Checks the rules for plugin and command identifiers, how permissions are parsed and put into the
 * prompt, and how version strings are validated and ordered. Most checks are tables of inputs and
 * expected results; a failed row prints its input and the remaining rows still run. Manifests are
 * filled in by hand, so no file is read, and the tests share no state and can run in any order.
 */
#include "SorvexCore/Plugins/PluginManifest.h"

#include <gtest/gtest.h>

#include "SorvexCore/Plugins/PluginVersion.h"

namespace sorvex {
namespace {

using Permission = PluginManifest::Permission;

// An ID has 2 to 40 characters: lowercase ASCII letters, digits and hyphens, with no hyphen in
// front, though one may come last. Refusing dots matters to splitCommandID, which ends the plugin
// ID at the first dot after "plugin."; an ID of "my.plugin" would be cut to "my".
TEST(PluginManifestTest, PluginIDs) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"ab", true},  {"3d-tools", true}, {"a-", true},  {std::string(40, 'x'), true}, {"a", false},
      {"-ab", false}, {"my.plugin", false}, {"My-plugin", false}, {std::string(41, 'x'), false}, {"", false},
      {"caf\xC3\xA9", false}, {"a b", false}, {"a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginManifest::isValidID(c.id), c.valid) << c.id;
}

// Command IDs are looser than plugin IDs: one character is enough, up to 64 are allowed, and
// capitals and underscores may be used. The first character must still be an ASCII letter, so
// "2open", "_x" and "-x" fail.
TEST(PluginManifestTest, CommandIDs) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"x", true},      {"Open-File_2", true}, {std::string(64, 'a'), true}, {"", false},
      {"2open", false}, {"open.file", false},  {"_x", false},  {std::string(65, 'a'), false},
      {" x", false},    {"-x", false},         {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginManifest::isValidCommandID(c.id), c.valid) << c.id;
}

TEST(PluginManifestTest, DerivedIdentifiers) {
  PluginManifest manifest;
  manifest.id = "resizer";
  manifest.name = "Resizer";
  manifest.helpPages = {"guide", "faq"};
  EXPECT_EQ(manifest.commandPrefix(), "plugin.resizer.");
  // Command, module and help page identifiers all start with "plugin." and the manifest's ID. Only
  // the category shown to people uses the name, so changing the name leaves the identifiers alone.
  EXPECT_EQ(manifest.commandID("shrink"), CommandID("plugin.resizer.shrink"));
  EXPECT_EQ(manifest.moduleID(), ModuleID("plugin.resizer"));
  EXPECT_EQ(manifest.commandCategory(), "Plugin: Resizer");
  EXPECT_EQ(manifest.helpPageIDs(), (std::vector<std::string>{"plugin.resizer.guide", "plugin.resizer.faq"}));

  using Parts = PluginManifest::CommandIDParts;
  // The command part is everything after the second dot, dots included, so "shrink.more" comes
  // back whole although isValidCommandID refuses names with a dot. An empty plugin or command part
  // gives nullopt, as does another prefix.
  struct Case {
    const char* id;
    std::optional<Parts> parts;
  } cases[] = {
      {"plugin.resizer.shrink", Parts{"resizer", "shrink"}},
      {"plugin.resizer.shrink.more", Parts{"resizer", "shrink.more"}},
      {"plugin..x", std::nullopt},
      {"plugin.resizer", std::nullopt},
      {"plugin.resizer.", std::nullopt},
      {"files.copy", std::nullopt},
      {"files.copy.x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginManifest::splitCommandID(CommandID(c.id)), c.parts) << c.id;
}

TEST(PluginManifestTest, Permissions) {
  // One word can stand for several permissions, hence the vector. Case is ignored here, but a
  // partial word such as "panel" is refused.
  EXPECT_EQ(PluginManifest::parsePermission("Panels"), (std::vector{Permission::panelsRead, Permission::panelsControl}));
  EXPECT_EQ(PluginManifest::parsePermission("files"), std::vector{Permission::filesModify});
  EXPECT_EQ(PluginManifest::parsePermission("SHELL"), std::vector{Permission::shell});
  EXPECT_EQ(PluginManifest::parsePermission("commands.run"), std::vector{Permission::commandsRun});
  EXPECT_FALSE(PluginManifest::parsePermission("panel").has_value());
  // Unlike parsePermission, fromRaw wants the exact raw value, so text in another case has to go
  // through the parser.
  EXPECT_FALSE(fromRaw<Permission>("SHELL").has_value());
  EXPECT_EQ(fromRaw<Permission>("shell"), Permission::shell);
  // Adding or removing a permission fails here on purpose of the count, a reminder to check its
  // phrase and its place in the order too.
  ASSERT_EQ(allCases<Permission>().size(), 8u);
  EXPECT_LT(Permission::panelsRead, Permission::shell);
  EXPECT_EQ(phrase(Permission::secrets), "keep secrets in the Keychain");
  EXPECT_EQ(rawValue(PluginManifest::Kind::process), "process");
  EXPECT_EQ(fromRaw<PluginManifest::Kind>("mcp"), PluginManifest::Kind::mcp);
  EXPECT_FALSE(fromRaw<PluginManifest::Kind>("MCP").has_value());
}

TEST(PluginManifestTest, PermissionPrompt) {
  const std::string closing =
      " Plugins run with your user account's access. Sorvex shows what a plugin asks for but cannot stop it from doing "
      "other things.";
  PluginManifest manifest;
  manifest.name = "Resizer";
  EXPECT_EQ(manifest.permissionPrompt(), "Resizer asks for no access to Sorvex's panels or files." + closing);
  // The permissions are given with files first, yet the prompt names panels first: its order does
  // not depend on how the manifest lists them.
  manifest.permissions = {Permission::filesModify, Permission::panelsRead};
  EXPECT_EQ(manifest.permissionPrompt(), "Resizer wants to: read panels, change files." + closing);
}

// A version is one to four numeric parts joined by dots, then optionally a suffix that starts with
// "-" or "+". That is why "1.2-beta" passes and "1.2a" does not. An empty part fails wherever it
// stands.
TEST(PluginManifestTest, VersionValidity) {
  struct Case {
    const char* version;
    bool valid;
  } cases[] = {
      {"1", true},           {"1.2.3.4", true}, {"1.2-beta", true}, {"10.0+build", true}, {"0", true},
      {"\xD9\xA1.\xD9\xA2", true},  // Arabic-Indic digits are numeric
      {"一.二", true},           // so are Han numerals, which are letters with a numeric value
      {"\xC2\xBD.\xE2\x85\xAB", true},  // "½.Ⅻ"
      {"1.\xE4\xB8\x80x", false},
      {"", false},           {"1.", false},     {".1", false},      {"1.2.3.4.5", false}, {"1.2a", false},
      {"beta", false},       {"1..2", false},   {"1 .2", false},    {"-", false},
      // The suffix goes unchecked but for what would move the default archive elsewhere.
      {"1.0-beta.2+x_y", true}, {"1.0-beta/2", false}, {"1.0-/../elsewhere/planted", false}, {"1.0+/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginVersion::isValid(c.version), c.valid) << c.version;
  // The explicit length of 7 carries the NUL and the "b" into the check. Built from the bare
  // literal, the view would end at the NUL and hold "1.0-a", which has a valid form.
  EXPECT_FALSE(PluginVersion::isValid(std::string_view("1.0-a\0b", 7)));
}

// Parts compare as numbers, so 1.9 is below 1.10, and missing parts count as 0. With equal numbers
// a "-" suffix ranks below none, but two such suffixes tie whatever they say, and a "+" suffix has
// no weight. A part that is not a number, or is too large to hold, counts as 0.
TEST(PluginManifestTest, VersionOrder) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  } cases[] = {
      {"1.9", "1.10", strong_ordering::less},        {"2.0", "2.0-beta", strong_ordering::greater},
      {"1.0", "1", strong_ordering::equal},          {"1.2", "1.2.0", strong_ordering::equal},
      {"2.0+build7", "2.0", strong_ordering::equal}, {"2.0-beta", "2.0-rc", strong_ordering::equal},
      {"2.0-beta", "1.9", strong_ordering::greater}, {"1.x", "1.0", strong_ordering::equal},
      {"99999999999999999999", "0", strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginVersion::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace sorvex
