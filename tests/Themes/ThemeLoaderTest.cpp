/*
 * Exercises the theme loader from raw text, from files and from parsed objects, mostly by
 * comparing the exact error texts. A parent theme is fetched by name through a function, here
 * backed by a map, and the child is merged over it before required keys are checked and values
 * decoded. The order of these steps shows in the results: a key missing from the child may come
 * from a parent, and a bad value in a parent surfaces as an error of the child. Each test starts
 * from a complete theme and changes little, so one cause explains each outcome.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "SorvexCore/Themes/ThemeLoader.h"
#include "Support/TempDir.h"
#include "ThemeFixtures.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::goodTheme;
using testing::goodThemeObject;
using testing::TempDir;

// The required paths in sorted order, joined as the error for an empty theme shows them. Optional
// values such as inherits and the highlighting colours are absent, and viewer.syntax and
// highlighting.custom appear as a whole, without their contents. A new required key has to be
// added here at its sorted place, and the count of 112 in the test below raised.
constexpr std::string_view kAllPaths =
    "allowsSystemAccent, appearance, author, cursor.background, cursor.inactiveOutline, cursor.style, cursor.text, "
    "dialogs.background, dialogs.controlTint, dialogs.defaultButton, dialogs.defaultButtonText, dialogs.fieldBackground, "
    "dialogs.fieldBorder, dialogs.focusRing, dialogs.secondaryText, dialogs.text, functionBar.background, "
    "functionBar.keyBackground, functionBar.keyText, functionBar.labelText, functionBar.modifierTint, "
    "headers.activeBackground, headers.activeText, headers.columnBackground, headers.columnSeparator, headers.columnText, "
    "headers.inactiveBackground, headers.inactiveText, headers.sortIndicator, highlighting.archive.bold, "
    "highlighting.archive.italic, highlighting.audio.bold, highlighting.audio.italic, highlighting.code.bold, "
    "highlighting.code.italic, highlighting.custom, highlighting.directory.bold, highlighting.directory.italic, "
    "highlighting.document.bold, highlighting.document.italic, highlighting.executable.bold, highlighting.executable.italic, "
    "highlighting.hidden.bold, highlighting.hidden.italic, highlighting.image.bold, highlighting.image.italic, "
    "highlighting.symlink.bold, highlighting.symlink.italic, highlighting.system.bold, highlighting.system.italic, "
    "highlighting.video.bold, highlighting.video.italic, icons.set, icons.size, icons.tint, infoLine.background, "
    "infoLine.emphasis, infoLine.text, marking.cursorBackground, marking.cursorText, marking.text, metrics.columnPadding, "
    "metrics.cornerRadius, metrics.density, metrics.panelFrame, metrics.rowHeight, metrics.separatorThickness, name, "
    "panel.alternateRowBackground, panel.alternateRows, panel.background, panel.border, panel.cloudBadge, panel.dimmedText, "
    "panel.gridLines, panel.showGridLines, panel.text, semantic.accent, semantic.dropTarget, semantic.error, "
    "semantic.progress, semantic.success, semantic.warning, typography.baseSize, typography.directoryWeight, "
    "typography.monospacedList, version, viewer.background, viewer.controls, viewer.currentLine, viewer.hexBytes, "
    "viewer.hexOffset, viewer.hexText, viewer.lineNumberBackground, viewer.lineNumbers, viewer.mediaBackground, "
    "viewer.searchHit, viewer.selection, viewer.syntax, viewer.text, volumeBar.background, volumeBar.buttonBackground, "
    "volumeBar.iconTint, volumeBar.selectedBackground, volumeBar.selectedText, volumeBar.text, window.background, "
    "window.separator, window.titleBarTint, window.toolbarBackground, window.toolbarIcon, window.translucency";

// A loader over named raw objects that records every name it is asked for.
struct MapResolver {
  // Read at the time of each lookup, so a test may add or replace themes after making the loader.
  std::map<std::string, json> themes;
  std::vector<std::string> calls;

  // The function refers to this object and does not copy it, so the resolver must still exist
  // whenever the loader looks up a parent.
  ThemeLoader loader() {
    return ThemeLoader([this](const std::string& name) -> std::optional<json> {
      calls.push_back(name);
      auto found = themes.find(name);
      if (found == themes.end()) return std::nullopt;
      return found->second;
    });
  }
};

// Turns success into a text too, so a load that should have failed shows up as a plain mismatch
// and error() is not called on a loaded theme.
std::string errorText(const std::expected<Theme, ThemeError>& result) {
  return result ? "<loaded>" : result.error().description();
}

TEST(ThemeLoaderTest, RequiredKeyPaths) {
  const auto& paths = ThemeLoader::requiredKeyPaths();
  EXPECT_EQ(paths.size(), 112u);
  std::string joined;
  for (const auto& path : paths) joined += (joined.empty() ? "" : ", ") + path;
  EXPECT_EQ(joined, kAllPaths);
}

TEST(ThemeLoaderTest, ExactErrorTexts) {
  MapResolver resolver;
  auto loader = resolver.loader();
  EXPECT_EQ(errorText(loader.loadData("{}")), "Theme is incomplete. Missing: " + std::string(kAllPaths));
  // A bare number or string counts as malformed here, although it is valid JSON by itself. An
  // array does parse and gets its own error below.
  for (std::string_view data : {std::string_view(""), std::string_view("42"), std::string_view("{\"a\":"), std::string_view("\"x\"")}) {
    auto text = errorText(loader.loadData(data));
    EXPECT_TRUE(text.starts_with("Invalid value at : Malformed JSON: ")) << text;
  }
  EXPECT_EQ(errorText(loader.loadData("[]")), "Theme file is not a JSON object");
  EXPECT_EQ(loader.loadData("[]").error(), ThemeError::notAnObject());

  TempDir dir;
  EXPECT_EQ(errorText(loader.load(dir / "missing.json")), "Cannot read " + (dir / "missing.json").string() + ": No such file or directory");
  // With no writer on the pipe, a plain blocking open would wait forever, so the loader has to
  // refuse it.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(errorText(loader.load(dir / "fifo.json")).starts_with("Cannot read " + (dir / "fifo.json").string() + ": "));
  EXPECT_TRUE(errorText(loader.load(dir.path())).starts_with("Cannot read "));

  json object = goodThemeObject();
  // Three ways for one value to be wrong, each with its own text after the same path: unreadable
  // text, null, and a value of another type. Null counts as a missing value at that path, not as a
  // missing key, so it is not listed as incomplete.
  object["panel"]["text"] = " 12345 ";
  EXPECT_EQ(errorText(loader.loadDictionary(object)), "Invalid value at panel.text: Invalid colour ' 12345 '");
  object["panel"]["text"] = nullptr;
  EXPECT_TRUE(errorText(loader.loadDictionary(object)).starts_with("Invalid value at panel.text: Missing value of type ")) << errorText(loader.loadDictionary(object));
  object["panel"]["text"] = 5;
  EXPECT_TRUE(errorText(loader.loadDictionary(object)).starts_with("Invalid value at panel.text: Expected ")) << errorText(loader.loadDictionary(object));
  object = goodThemeObject();
  object["inherits"] = 7;
  EXPECT_TRUE(errorText(loader.loadDictionary(object)).starts_with("Invalid value at inherits: Expected String: "));
  // JSON has no form for NaN, though a parsed object can hold one. The object still has its bad
  // inherits from above, yet this error is the one reported, so the check for serialisable values
  // comes before inherits is read.
  object["metrics"]["rowHeight"] = std::nan("");
  EXPECT_TRUE(errorText(loader.loadDictionary(object)).starts_with("Invalid value at : Not serialisable: "));
  // Raw NUL and ill-formed UTF-8 are not JSON text.
  EXPECT_TRUE(errorText(loader.loadData(std::string_view("{\"name\": \"a\0\"}", 14))).starts_with("Invalid value at : Malformed JSON: "));
  EXPECT_TRUE(errorText(loader.loadData("{\"name\": \"\xff\"}")).starts_with("Invalid value at : Malformed JSON: "));
  // None of the failures above got as far as asking for a parent, not even the one whose inherits
  // is a number.
  EXPECT_TRUE(resolver.calls.empty());
}

TEST(ThemeLoaderTest, InheritanceChain) {
  MapResolver resolver;
  json grand = goodThemeObject("Grand");
  json parent = {{"name", "Parent"}, {"inherits", "Grand"}, {"author", "P"}};
  resolver.themes = {{"Grand", grand}, {"Parent", parent}};
  auto loader = resolver.loader();
  // Each level adds what the ones below lack: the name comes from the child, the author "P" from
  // Parent over Grand's "Tester", and the panel from Grand. The inherits value kept is the child's
  // own, so it names Parent and not Grand.
  auto theme = loader.loadDictionary({{"name", "Child"}, {"inherits", "Parent"}});
  ASSERT_TRUE(theme) << theme.error().description();
  EXPECT_EQ(resolver.calls, (std::vector<std::string>{"Parent", "Grand"}));
  EXPECT_EQ(theme->name, "Child");
  EXPECT_EQ(theme->author, "P");
  EXPECT_EQ(theme->inherits, "Parent");
  EXPECT_EQ(theme->panel, goodTheme().panel);

  // The name is the exception to inheritance: Parent has one, but the child must bring its own.
  EXPECT_EQ(errorText(loader.loadDictionary({{"inherits", "Parent"}})), "Theme is incomplete. Missing: name");
  resolver.themes["A"] = {{"name", "A"}, {"inherits", "A"}};
  // A theme that names itself is the shortest cycle. In the longer one below, A leads to B and B
  // back to A, and the text names B. Without the check, following parents would never end.
  EXPECT_EQ(errorText(loader.loadDictionary({{"name", "A"}, {"inherits", "A"}})), "Invalid value at inherits: Inheritance cycle via 'A'");
  resolver.themes["A"] = {{"name", "A"}, {"inherits", "B"}};
  resolver.themes["B"] = {{"name", "B"}, {"inherits", "A"}};
  EXPECT_EQ(errorText(loader.loadDictionary(resolver.themes["A"])), "Invalid value at inherits: Inheritance cycle via 'B'");
  EXPECT_EQ(errorText(loader.loadDictionary({{"name", "C"}, {"inherits", "X"}})), "Theme inherits from unknown theme 'X'");
  // The error gives the path of the bad value but not the parent it came from, because values are
  // decoded after merging.
  json broken = grand;
  broken["panel"]["text"] = "nope";
  resolver.themes["Broken"] = broken;
  EXPECT_EQ(errorText(loader.loadDictionary({{"name", "C"}, {"inherits", "Broken"}})), "Invalid value at panel.text: Invalid colour 'nope'");

  // Not text, empty or null: nothing is resolved.
  resolver.calls.clear();
  json object = goodThemeObject();
  object["inherits"] = "";
  // The value is kept as written in the first case and read as none in the second. Both load
  // because the object is complete without a parent.
  EXPECT_EQ(loader.loadDictionary(object)->inherits, "");
  object["inherits"] = nullptr;
  EXPECT_EQ(loader.loadDictionary(object)->inherits, std::nullopt);
  EXPECT_TRUE(resolver.calls.empty());
}

// Objects merge key by key, while other values, arrays included, are replaced whole by the
// child's.
TEST(ThemeLoaderTest, MergeRules) {
  json parent = goodThemeObject("Parent");
  parent["highlighting"]["custom"] = json::array({json(HighlightRule{"*.a", {std::nullopt, true, false}})});
  MapResolver resolver;
  resolver.themes = {{"Parent", parent}};
  auto loader = resolver.loader();
  auto theme = loader.loadDictionary({{"name", "Child"},
                                      {"inherits", "Parent"},
                                      {"viewer", {{"syntax", {{"keyword", "#FF0000"}}}}},
                                      {"highlighting", {{"custom", json::array()}}}});
  ASSERT_TRUE(theme) << theme.error().description();
  // The child gives one syntax colour, so 16 entries remain: keyword is replaced and the others
  // stay the parent's.
  EXPECT_EQ(theme->viewer.syntax.size(), 16u);
  EXPECT_EQ(theme->viewer.syntax.at("keyword"), testing::hex("#FF0000"));
  EXPECT_EQ(theme->viewer.syntax.at("plain"), testing::hex("#000000"));
  EXPECT_EQ(theme->viewer.background, goodTheme().viewer.background);
  // The child's empty list replaces the parent's one rule, which is how a theme drops inherited
  // rules.
  EXPECT_TRUE(theme->highlighting.custom.empty());

  // A null in the child replaces the parent's colour and then fails to decode; it does not mean
  // "use the parent's".
  auto nulled = loader.loadDictionary({{"name", "Child"}, {"inherits", "Parent"}, {"marking", {{"text", nullptr}}}});
  EXPECT_EQ(errorText(nulled).rfind("Invalid value at marking.text: Missing value of type ", 0), 0u);

  // The second argument wins: b becomes 3, c keeps 2 because only the first has it, and d is
  // added.
  EXPECT_EQ(ThemeLoader::deepMerge({{"a", {{"b", 1}, {"c", 2}}}}, {{"a", {{"b", 3}}}, {"d", json::array()}}),
            json({{"a", {{"b", 3}, {"c", 2}}}, {"d", json::array()}}));
  // Where only one side is an object there is nothing to merge, so the second value takes the
  // place of the first.
  EXPECT_EQ(ThemeLoader::deepMerge({{"a", 1}}, {{"a", {{"b", 1}}}}), json({{"a", {{"b", 1}}}}));
}

// A theme without a cloud badge colour takes its accent instead, although the path is listed as
// required. The cases below mark the limits of that fill.
TEST(ThemeLoaderTest, LegacyCloudBadge) {
  auto loader = MapResolver().loader();
  json object = goodThemeObject();
  object["panel"].erase("cloudBadge");
  auto theme = loader.loadDictionary(object);
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->panel.cloudBadge, theme->semantic.accent);

  // With no accent to copy, the badge stays missing and is reported together with the accent.
  object["semantic"].erase("accent");
  EXPECT_EQ(loader.loadDictionary(object).error(), ThemeError::incomplete({"panel.cloudBadge", "semantic.accent"}));

  object = goodThemeObject();
  // Only an absent key is filled. A null is present, so it reaches decoding and fails there.
  object["panel"]["cloudBadge"] = nullptr;
  EXPECT_EQ(errorText(loader.loadDictionary(object)).rfind("Invalid value at panel.cloudBadge: Missing value of type ", 0), 0u);

  object = goodThemeObject();
  // The fill does not create a panel: the badge is listed as missing with the rest, even though
  // the accent is there.
  object.erase("panel");
  auto missing = loader.loadDictionary(object);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().missingKeys,
            (std::vector<std::string>{"panel.alternateRowBackground", "panel.alternateRows", "panel.background", "panel.border",
                                      "panel.cloudBadge", "panel.dimmedText", "panel.gridLines", "panel.showGridLines",
                                      "panel.text"}));

  // A parent's badge wins over the child's accent: the fill runs once, after the merge.
  MapResolver resolver;
  resolver.themes = {{"Parent", goodThemeObject("Parent")}};
  // The child has an accent but no panel. After merging, the parent's badge is already in place,
  // so the new accent is not copied over it.
  auto child = resolver.loader().loadDictionary({{"name", "C"}, {"inherits", "Parent"}, {"semantic", {{"accent", "#123456"}}}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->panel.cloudBadge, goodTheme().panel.cloudBadge);
}

// The required paths cover the list as a whole, so a gap inside a rule is found only while
// decoding. It is still reported as a missing key, with the rule's zero-based position in the
// path.
TEST(ThemeLoaderTest, CustomRuleWithoutMask) {
  json object = goodThemeObject();
  object["highlighting"]["custom"] = json::array({{{"style", {{"bold", true}, {"italic", false}}}}});
  EXPECT_EQ(errorText(MapResolver().loader().loadDictionary(object)), "Theme is incomplete. Missing: highlighting.custom.0.mask");
  EXPECT_EQ(ThemeLoader::pathString({std::string("highlighting"), std::string("custom"), std::size_t(0), std::string("mask")}),
            "highlighting.custom.0.mask");
  // An empty path gives no text, which fits the errors about a whole document that read "Invalid
  // value at : ".
  EXPECT_EQ(ThemeLoader::pathString({}), "");
}

TEST(ThemeLoaderTest, FileRoundTrip) {
  TempDir dir;
  auto file = dir.write("t.json", nlohmann::json(goodTheme()).dump());
  // The result equals a plain theme only if it holds one, so a failed load fails this comparison
  // too. Equality also shows that writing a theme loses no value that the comparison covers.
  EXPECT_EQ(MapResolver().loader().load(file), goodTheme());
}

}  // namespace
}  // namespace sorvex
