/*
 * Checks how a keyboard profile answers for its bindings and labels, and how it comes through
 * decoding, encoding and comparison. Bindings stay as the written stroke texts, so a lookup
 * compares parsed strokes while a listing follows the order of the texts. A text that does not
 * parse remains in the profile, yet neither lookup nor listing yields it. Function bar labels
 * build on the same bindings and need a command registry to turn a command into a label.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeyboardProfile.h"
#include "SorvexCore/Commands/ProfileCatalog.h"
#include "SorvexCore/Commands/ProfileLoader.h"
#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

using Json = nlohmann::json;
using Modifiers = KeyStroke::Modifiers;

// Leaves the labels empty and names no base profile, so a result can come from the bindings alone.
KeyboardProfile withBindings(std::map<std::string, CommandID> bindings) {
  return KeyboardProfile("P", "", std::move(bindings), {});
}

TEST(KeyboardProfileTest, CommandForStrokeMatchesKeyCaseExactly) {
  struct Case {
    const char* what;
    std::map<std::string, CommandID> bindings;
    KeyStroke stroke;
    std::optional<CommandID> expected;
  };
  // Both sides are compared as strokes, so shift+control+F5 answers for Ctrl+Shift+F5. The
  // modifier sets must be equal, not merely overlap: Ctrl+Shift+a does not find a binding of
  // Ctrl+a.
  const std::vector<Case> cases = {
      {"lower-case key", {{"Ctrl+a", "files.copy"}}, KeyStroke("a", Modifiers::control), CommandID("files.copy")},
      {"upper-case key is another key", {{"Ctrl+a", "files.copy"}}, KeyStroke("A", Modifiers::control), std::nullopt},
      {"modifiers must be equal", {{"Ctrl+a", "files.copy"}}, KeyStroke("a", {Modifiers::control, Modifiers::shift}), std::nullopt},
      {"word spelling and order do not matter", {{"shift+control+F5", "files.move"}},
       KeyStroke("F5", {Modifiers::control, Modifiers::shift}), CommandID("files.move")},
      {"an unparsable text never matches", {{"Hyper+K", "files.copy"}}, KeyStroke("K", {}), std::nullopt},
      {"no bindings", {}, KeyStroke("F5", {}), std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(withBindings(testCase.bindings).command(testCase.stroke), testCase.expected);
  }
}

TEST(KeyboardProfileTest, StrokesComeInTextOrderOfTheirBindings) {
  auto profile = withBindings({{"F5", "files.copy"}, {"Ctrl+Insert", "files.copy"}, {"Hyper+C", "files.copy"},
                               {"F6", "files.move"}});
  // The map sorts by text, so Ctrl+Insert comes before F5 whatever order the list above uses.
  // Hyper+C is bound to the command too, but it does not parse and is left out.
  EXPECT_EQ(profile.strokes("files.copy"),
            (std::vector<KeyStroke>{KeyStroke("Insert", Modifiers::control), KeyStroke("F5", {})}));
  EXPECT_EQ(profile.strokes("files.move"), (std::vector<KeyStroke>{KeyStroke("F6", {})}));
  EXPECT_TRUE(profile.strokes("files.trash").empty());
}

TEST(KeyboardProfileTest, FunctionBarLabels) {
  CommandRegistry registry;
  KeyboardProfile profile("P", "",
                          {{"Shift+F5", "files.copy"}, {"F6", "files.move"}, {"Ctrl+F6", "files.move"},
                           {"Opt+F6", "files.move"}, {"Cmd+F6", "files.move"}, {"F7", "demo.unknown"}},
                          {{"shift", {{"F5", "Clone"}, {"F9", ""}}}});
  struct Case {
    const char* key;
    const char* modifier;
    std::optional<std::string> expected;
  };
  // A label set for the modifier and key is taken first, even an empty one. Otherwise the modifier
  // word becomes a prefix, the text is parsed, and the registry supplies the label of the bound
  // command: option with F6 gives Opt+F6, then files.move, then Move. A text that does not parse,
  // a free stroke or an unknown command gives no label.
  const std::vector<Case> cases = {
      {"F5", "shift", "Clone"},         // the explicit label wins over the bound command
      {"F9", "shift", ""},              // an empty label is a label
      {"F6", "none", "Move"},           // any other word: the key alone
      {"F6", "control", "Move"},        // "Ctrl+"
      {"F6", "option", "Move"},         // "Opt+"
      {"F6", "command", "Move"},        // "Cmd+"
      {"F6", "shift", std::nullopt},    // "Shift+F6" is unbound
      {"F6", "Control", "Move"},        // not a modifier word: the key alone
      {"F7", "none", std::nullopt},     // the registry does not know the command
      {"F8", "none", std::nullopt},     // unbound
      {"+", "none", std::nullopt},      // no stroke
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.modifier) + " " + testCase.key);
    EXPECT_EQ(profile.functionBarLabel(testCase.key, testCase.modifier, registry), testCase.expected);
  }
}

TEST(KeyboardProfileTest, Decoding) {
  // One field beyond the known ones is included, to show that it is ignored on reading and dropped
  // on writing.
  const Json complete = Json::parse(R"({"name": "N", "description": "D", "bindings": {"F5": "files.copy"},
      "functionBarLabels": {"shift": {"F6": "Rename"}}, "basedOn": "Corvane", "suppressedDefaults": ["demo.run"],
      "unknown": 1})");
  auto decoded = decodeJSON<KeyboardProfile>(complete);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, KeyboardProfile("N", "D", {{"F5", "files.copy"}}, {{"shift", {{"F6", "Rename"}}}}, "Corvane",
                                      std::vector<CommandID>{"demo.run"}));
  EXPECT_EQ(Json(*decoded).contains("unknown"), false);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool decodes;
  };
  // Name, description, bindings and labels must be present, whereas basedOn and suppressedDefaults
  // may be missing or null but not of another type. Stroke texts are not checked at this point, so
  // Hyper+A decodes and simply never matches a stroke later.
  const std::vector<Case> cases = {
      {"no functionBarLabels", [](Json& j) { j.erase("functionBarLabels"); }, false},
      {"no bindings", [](Json& j) { j.erase("bindings"); }, false},
      {"no name", [](Json& j) { j.erase("name"); }, false},
      {"no description", [](Json& j) { j.erase("description"); }, false},
      {"null bindings", [](Json& j) { j["bindings"] = nullptr; }, false},
      {"a binding to a number", [](Json& j) { j["bindings"]["F7"] = 7; }, false},
      {"a label row that is a text", [](Json& j) { j["functionBarLabels"]["shift"] = "x"; }, false},
      {"a label that is null", [](Json& j) { j["functionBarLabels"]["shift"]["F6"] = nullptr; }, false},
      {"basedOn a number", [](Json& j) { j["basedOn"] = 1; }, false},
      {"suppressedDefaults a text", [](Json& j) { j["suppressedDefaults"] = "demo.run"; }, false},
      {"absent basedOn", [](Json& j) { j.erase("basedOn"); }, true},
      {"null basedOn", [](Json& j) { j["basedOn"] = nullptr; }, true},
      {"null suppressedDefaults", [](Json& j) { j["suppressedDefaults"] = nullptr; }, true},
      {"an unparsable stroke decodes", [](Json& j) { j["bindings"]["Hyper+A"] = "files.copy"; }, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    // Each row needs its own copy, or an erased field would still be gone in the rows after it.
    Json changed = complete;
    testCase.change(changed);
    auto result = decodeJSON<KeyboardProfile>(changed);
    EXPECT_EQ(result.has_value(), testCase.decodes);
  }
}

TEST(KeyboardProfileTest, AbsentOrNullBasedOnIsNoneAndNotWrittenBack) {
  // The two texts mean the same, once by leaving the optional fields out and once with null, so
  // both must encode to one identical text.
  for (const char* text : {R"({"name": "N", "description": "", "bindings": {}, "functionBarLabels": {}})",
                           R"({"name": "N", "description": "", "bindings": {}, "functionBarLabels": {},
                               "basedOn": null, "suppressedDefaults": null})"}) {
    SCOPED_TRACE(text);
    auto profile = ProfileLoader().loadData(text);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->basedOn, std::nullopt);
    EXPECT_EQ(profile->suppressedDefaults, std::nullopt);
    auto encoded = ProfileCatalog::encode(*profile);
    ASSERT_TRUE(encoded.has_value());
    // An exact comparison fixes the layout as well: two-space indent, a space on both sides of the
    // colon, keys in sorted order and no line break at the end.
    EXPECT_EQ(*encoded, "{\n  \"bindings\" : {},\n  \"description\" : \"\",\n  \"functionBarLabels\" : {},\n  \"name\" : \"N\"\n}");
  }
}

TEST(KeyboardProfileTest, EqualityAndHashCoverEveryField) {
  const KeyboardProfile base("N", "D", {{"F5", "files.copy"}}, {{"shift", {{"F6", "Rename"}}}}, "Corvane",
                             std::vector<CommandID>{"demo.run"});
  // Each entry touches one field, so a comparison that skipped that field would fail in that row.
  std::vector<std::function<void(KeyboardProfile&)>> changes = {
      [](auto& p) { p.name = "M"; },
      [](auto& p) { p.description = "E"; },
      [](auto& p) { p.bindings["F6"] = "files.move"; },
      [](auto& p) { p.functionBarLabels["shift"]["F6"] = "Other"; },
      [](auto& p) { p.basedOn.reset(); },
      [](auto& p) { p.suppressedDefaults.reset(); },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    SCOPED_TRACE(index);
    KeyboardProfile changed = base;
    changes[index](changed);
    EXPECT_NE(changed, base);
  }
  KeyboardProfile copy = base;
  EXPECT_EQ(copy, base);
  // Hashes are compared for equal profiles, where they must agree. Changed profiles are not held
  // to a different hash, since collisions are allowed.
  EXPECT_EQ(std::hash<KeyboardProfile>()(copy), std::hash<KeyboardProfile>()(base));
}

}  // namespace
}  // namespace sorvex
