/*
 * Checks how Settings is written to JSON and read back, what decoding refuses or tolerates, and
 * how the accessors and equality behave. Decoding cases mostly start from the JSON of a default
 * Settings, change one place in it and pass the whole object to fromJSON, so a refusal comes from
 * that one change. Both directions return a std::expected, whose error carries a path or a
 * description for the failure message. The tests share no state, and the expected panel path is
 * asked of homeDirectory because it differs between machines.
 */
#include "SorvexCore/Settings/Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {
namespace {

using Json = nlohmann::json;

// value() throws when encoding failed, so a default Settings that cannot be written fails the
// tests built on it at once.
Json defaultsObject() { return Settings().toJSON().value(); }

// Assigning through a JSON pointer replaces a member that exists and adds one that does not.
// "/showHidden" is therefore overwritten, while "/commandLine", which the defaults leave out, is
// inserted.
std::expected<Settings, SettingsCodingError> decodeWith(const Json::json_pointer& pointer, Json value) {
  Json object = defaultsObject();
  object[pointer] = std::move(value);
  return Settings::fromJSON(object);
}

TEST(SettingsTest, DefaultsAreEqualAndBothPanelsOpenTheHomeFolder) {
  Settings settings;
  EXPECT_EQ(settings, Settings());
  EXPECT_EQ(settings.left, settings.right);
  EXPECT_EQ(settings.left.paths, std::vector<std::string>{homeDirectory().string()});
  EXPECT_EQ(settings.left.columns, (std::vector<std::string>{"name", "ext", "size", "date", "time"}));
  EXPECT_EQ(settings.left.sort, (SortDescriptor{SortKey::name, true}));
  EXPECT_EQ(settings.lightTheme, "Corvane Classic");
  EXPECT_EQ(settings.darkTheme, "Corvane Dark");
  EXPECT_EQ(settings.keyboardProfile, "Corvane");
  EXPECT_EQ(settings.defaultConflictPolicy, ConflictPolicy::ask);
  EXPECT_EQ(Settings::cloudAutoDownloadLimit, 25'000'000);
}

TEST(SettingsTest, DefaultsWriteTheSixteenAlwaysWrittenKeysAndReadBackEqual) {
  Json object = defaultsObject();
  std::vector<std::string> keys;
  // Json keeps object keys sorted, so the expected list must be alphabetical. Comparing the full
  // list also fails on an extra key: optional members such as verifyCopies must stay out while
  // unset.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"activeSide", "confirmTrash", "darkTheme", "defaultConflictPolicy",
                                            "dividerFraction", "followSystemAppearance", "keyboardProfile", "left",
                                            "lightTheme", "quickViewFollowsCursor", "right", "showFunctionBar",
                                            "showHidden", "showToolbar", "showVolumeBar", "windowFrame"}));
  // In a Json brace list, elements that are all pairs starting with a string make an object and
  // anything else makes an array. So "sort" becomes an object here and "columns" an array of five
  // strings.
  EXPECT_EQ(object["left"], (Json{{"paths", {homeDirectory().string()}},
                                  {"activeTab", 0},
                                  {"sort", {{"key", "name"}, {"ascending", true}}},
                                  {"columns", {"name", "ext", "size", "date", "time"}},
                                  {"columnWidths", Json::object()},
                                  {"showHidden", false}}));
  auto decoded = Settings::fromJSON(object);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, Settings());
}

TEST(SettingsTest, EveryMemberRoundTrips) {
  Settings settings;
  settings.windowFrame = {{"x", 10.5}, {"width", 1200}};
  settings.dividerFraction = 0.3;
  settings.right = Settings::PanelSettings("/srv/data");
  settings.right.paths.push_back("/tmp/a/b");
  settings.right.activeTab = 1;
  settings.right.sort = {SortKey::modified, false};
  settings.right.columnWidths = {{"name", 240}};
  settings.right.setTabViewModes({PanelViewMode::brief, PanelViewMode::thumbnails});
  // One entry for two tabs: the per-tab lists may be shorter than paths and must come back at the
  // length they were given.
  settings.right.setTabThumbnailSizes({ThumbnailSize::large});
  settings.right.setTabPreviewPanes({false, true});
  settings.right.setTabPreviewFractions({0.4});
  settings.activeSide = PanelSide::right;
  settings.defaultConflictPolicy = ConflictPolicy::overwriteIfNewer;
  settings.externalEditor = "/usr/bin/vim";
  settings.commandLine = Settings::CommandLineSettings{.show = false, .mode = "python", .pythonInterpreter = "/usr/bin/python3"};
  settings.verifyCopies = true;
  settings.gitStatus = false;
  settings.agent = Settings::AgentSettings{.readOnly = true, .excludedPaths = {"~/Private"}};
  settings.lastSeenCrashReport = dateFromReferenceSeconds(700000000);
  settings.cloudAutoDownload = false;
  settings.previewInOtherPanel = true;
  settings.functionKeysNoticeShown = true;
  settings.moduleStates = {{"com.example.one", false}};
  settings.modules = {{"com.example.one", {{"depth", JSONValue(3)}, {"names", JSONValue(JSONValue::Array{"a", nullptr})}}}};

  auto object = settings.toJSON();
  ASSERT_TRUE(object.has_value());
  auto decoded = Settings::fromJSON(*object);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, settings);
  // Guards the comparison above: an equality that ignored all the changed members would pass there
  // and fail here.
  EXPECT_NE(*decoded, Settings());
}

TEST(SettingsTest, MissingOrNullRequiredKeysFailTheWholeFile) {
  for (const char* key : {"quickViewFollowsCursor", "windowFrame", "activeSide", "left"}) {
    Json object = defaultsObject();
    object.erase(key);
    EXPECT_FALSE(Settings::fromJSON(object).has_value()) << key;
    object = defaultsObject();
    // For a required key null counts as missing, unlike externalEditor below, where null reads as
    // unset.
    object[key] = nullptr;
    EXPECT_FALSE(Settings::fromJSON(object).has_value()) << key;
  }
  Json object = defaultsObject();
  // A gap inside one panel refuses the whole object; the panel does not fall back to its defaults.
  object["left"].erase("columnWidths");
  EXPECT_FALSE(Settings::fromJSON(object).has_value());
  EXPECT_FALSE(Settings::fromJSON(Json::array()).has_value());
}

// The pointer is kept as text so that a failing case can print it; the loop turns it into a
// json_pointer.
struct WrongValue {
  const char* pointer;
  Json value;
};

TEST(SettingsTest, AWrongTypeOrUnknownCaseAnywhereFailsTheWholeFile) {
  // Nothing is coerced: 1 is no bool, "0" is no number, and case names match by letter case. Some
  // entries are wrong by omission: the sort lacks "ascending", and the first commandLine lacks
  // "consoleHeight", which is required once commandLine is present. Optional keys are still
  // type-checked when given, as with pythonInterpreter 1.
  const std::vector<WrongValue> cases = {
      {"/showHidden", "true"},
      {"/showHidden", 1},
      {"/dividerFraction", "0.5"},
      {"/activeSide", "Left"},
      {"/defaultConflictPolicy", "replace"},
      {"/lightTheme", 5},
      {"/windowFrame/x", "1"},
      {"/left/activeTab", 1.5},
      {"/left/activeTab", "0"},
      {"/left/activeTab", 1e30},
      {"/left/sort/key", "Name"},
      {"/left/sort", Json{{"key", "name"}}},
      {"/left/paths", Json{"/a", 3}},
      {"/left/viewModes", Json{"brief", nullptr}},
      {"/left/thumbnailSizes", Json{64.5}},
      {"/left/previewPanes", Json{1}},
      {"/externalEditor", false},
      {"/verifyCopies", "yes"},
      {"/lastSeenCrashReport", "2020"},
      {"/commandLine", Json{{"show", true}, {"mode", "shell"}}},
      {"/commandLine", Json{{"show", true}, {"mode", "shell"}, {"consoleHeight", 100}, {"pythonInterpreter", 1}}},
      {"/agent", Json{{"enabled", "yes"}}},
      {"/agent", Json{{"excludedPaths", "/a"}}},
      {"/agent", Json::array()},
      {"/moduleStates", Json{{"m", 1}}},
      {"/modules", Json{{"m", 1}}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeWith(Json::json_pointer(c.pointer), c.value);
    // All cases run in one test, so the message must name the pointer and value that were wrongly
    // accepted.
    EXPECT_FALSE(decoded.has_value()) << c.pointer << " = " << c.value.dump();
  }
}

TEST(SettingsTest, OptionalMembersAcceptNullAndLenientShapes) {
  auto withNull = decodeWith(Json::json_pointer("/externalEditor"), nullptr);
  ASSERT_TRUE(withNull.has_value());
  EXPECT_FALSE(withNull->externalEditor.has_value());

  // The default panel has a single path, so 7 names no tab; code that uses activeTab as an index
  // must check it first.
  auto activeTab = decodeWith(Json::json_pointer("/left/activeTab"), 7);
  ASSERT_TRUE(activeTab.has_value());
  EXPECT_EQ(activeTab->left.activeTab, 7);  // no range check
  // A floating-point number is taken when it is whole: 7.0 gives 7, while 1.5 is refused above.
  EXPECT_EQ(decodeWith(Json::json_pointer("/left/activeTab"), 7.0).value().left.activeTab, 7);

  auto commandLine = decodeWith(Json::json_pointer("/commandLine"),
                                Json{{"show", false}, {"mode", "python"}, {"consoleHeight", 90}});
  ASSERT_TRUE(commandLine.has_value());
  EXPECT_EQ(commandLine->commandLineSettings(),
            (Settings::CommandLineSettings{.show = false, .mode = "python", .consoleHeight = 90}));

  auto crash = decodeWith(Json::json_pointer("/lastSeenCrashReport"), 0);
  ASSERT_TRUE(crash.has_value());
  // The file counts seconds from the start of 2001 UTC, which is 978307200 seconds after 1970, so
  // a stored 0 becomes that moment.
  EXPECT_EQ(crash->lastSeenCrashReport, dateFromSecondsSince1970(978307200));
  // A date far out is kept; one no date can hold is refused, not clamped.
  auto far = decodeWith(Json::json_pointer("/lastSeenCrashReport"), 14'000'000'000.5);
  ASSERT_TRUE(far.has_value());
  // 14,000,000,000.5 + 978,307,200 = 14,978,307,200.5, split into whole seconds and 500,000,000
  // nanoseconds. A signed 64-bit count of nanoseconds ends near 9.2 billion seconds, so the date
  // must not pass through one.
  EXPECT_EQ(far->lastSeenCrashReport, dateFromParts(14'978'307'200, 500'000'000));
  EXPECT_FALSE(decodeWith(Json::json_pointer("/lastSeenCrashReport"), 1e300).has_value());

  auto unknown = decodeWith(Json::json_pointer("/someFutureKey"), Json{{"x", 1}});
  ASSERT_TRUE(unknown.has_value());
  // An unknown key does not fail decoding, but it is not kept either: reading and writing again
  // drops it.
  EXPECT_FALSE(unknown->toJSON()->contains("someFutureKey"));
}

TEST(SettingsTest, AgentKeysAreAllOptional) {
  auto empty = decodeWith(Json::json_pointer("/agent"), Json::object());
  ASSERT_TRUE(empty.has_value());
  // An empty object still makes agent present, with each member at its default; that differs from
  // an absent agent.
  ASSERT_TRUE(empty->agent.has_value());
  EXPECT_EQ(*empty->agent, Settings::AgentSettings());

  auto readOnly = decodeWith(Json::json_pointer("/agent"), Json{{"readOnly", true}, {"enabled", nullptr}});
  ASSERT_TRUE(readOnly.has_value());
  EXPECT_EQ(*readOnly->agent, (Settings::AgentSettings{.enabled = true, .confirmActions = true, .readOnly = true}));
  // Once agent is present it is written in full, including the members that the input left out or
  // set to null.
  EXPECT_EQ(readOnly->toJSON()->at("agent"),
            (Json{{"enabled", true}, {"confirmActions", true}, {"readOnly", true}, {"excludedPaths", Json::array()}}));
}

TEST(SettingsTest, ResolvingAccessorsReadDefaultsAndWriteThrough) {
  Settings settings;
  EXPECT_FALSE(settings.verifyCopiesEnabled());
  EXPECT_TRUE(settings.showGitStatus());
  EXPECT_TRUE(settings.cloudAutoDownloadEnabled());
  EXPECT_EQ(settings.commandLineSettings(), (Settings::CommandLineSettings{true, "shell", std::nullopt, 160}));
  EXPECT_EQ(settings.agentSettings(), (Settings::AgentSettings{true, true, false, {}}));

  // Setting the value that the accessor already returned still stores it. The member goes from
  // unset to false, so the settings no longer equal the defaults and the key is written.
  settings.setVerifyCopiesEnabled(false);
  EXPECT_NE(settings, Settings());
  EXPECT_EQ(settings.toJSON()->at("verifyCopies"), false);
  settings.setAgentSettings(Settings::AgentSettings());
  EXPECT_TRUE(settings.toJSON()->contains("agent"));
}

TEST(SettingsTest, TabListsTranslateAndDropNeutralValues) {
  Settings::PanelSettings panel("/");
  // The unknown "gallery" reads as detailed instead of being skipped, so later entries keep their
  // tab positions.
  panel.viewModes = std::vector<std::string>{"brief", "gallery"};
  EXPECT_EQ(panel.tabViewModes(), (std::vector<PanelViewMode>{PanelViewMode::brief, PanelViewMode::detailed}));
  // A list holding just the neutral value is stored as no list at all, which then reads back as
  // empty.
  panel.setTabViewModes({PanelViewMode::detailed, PanelViewMode::detailed});
  EXPECT_FALSE(panel.viewModes.has_value());
  EXPECT_TRUE(panel.tabViewModes().empty());

  // Any stored number maps to a size. 192 is 64 away from both 128 and 256 and takes the smaller,
  // and numbers beyond the ends take the end sizes. For the lowest int64 a plain signed difference
  // such as 128 minus it would overflow, yet the answer must be small.
  panel.thumbnailSizes = std::vector<std::int64_t>{100, 96, 192, 300, -5, std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(panel.tabThumbnailSizes(),
            (std::vector<ThumbnailSize>{ThumbnailSize::medium, ThumbnailSize::small, ThumbnailSize::medium,
                                        ThumbnailSize::large, ThumbnailSize::small, ThumbnailSize::small}));
  panel.setTabThumbnailSizes({ThumbnailSize::medium, ThumbnailSize::medium, ThumbnailSize::medium});
  EXPECT_FALSE(panel.thumbnailSizes.has_value());
  // One entry that is not neutral keeps the whole list, neutral entries included, since position
  // ties an entry to its tab.
  panel.setTabThumbnailSizes({ThumbnailSize::medium, ThumbnailSize::large});
  EXPECT_EQ(panel.thumbnailSizes, (std::vector<std::int64_t>{128, 256}));

  panel.setTabPreviewPanes({false, false});
  EXPECT_FALSE(panel.previewPanes.has_value());
  panel.setTabPreviewPanes({false, true});
  EXPECT_EQ(panel.previewPanes, (std::vector<bool>{false, true}));

  // Reading clamps to 0.15 through 0.85, but what is not finite becomes 0.5: INFINITY does not
  // clamp to 0.85.
  panel.previewFractions = std::vector<double>{0.05, 0.9, 0.3, NAN, INFINITY};
  EXPECT_EQ(panel.tabPreviewFractions(), (std::vector<double>{0.15, 0.85, 0.3, 0.5, 0.5}));
  panel.setTabPreviewFractions({0.5, 0.5});
  EXPECT_FALSE(panel.previewFractions.has_value());
  // The setter clamps as well, so 0.95 is stored as 0.85 and NAN as 0.5.
  panel.setTabPreviewFractions({0.5, 0.95, NAN});
  EXPECT_EQ(panel.previewFractions, (std::vector<double>{0.5, 0.85, 0.5}));
}

TEST(SettingsTest, EqualityIsCanonicalForTextsAndNumericForDoubles) {
  Settings composed;
  Settings decomposed;
  // Both spell the same word: C3 A9 is one accented letter, CC 81 an accent combining with the e
  // before it. The bytes differ, so a bytewise comparison would fail here and for the map keys
  // below.
  composed.lightTheme = "Caf\xC3\xA9";
  decomposed.lightTheme = "Cafe\xCC\x81";
  composed.windowFrame = {{"\xC3\xA9", 1}};
  decomposed.windowFrame = {{"e\xCC\x81", 1}};
  EXPECT_EQ(composed, decomposed);
  decomposed.windowFrame = {{"e\xCC\x81", 2}};
  EXPECT_NE(composed, decomposed);

  Settings nan;
  nan.dividerFraction = NAN;
  Settings copy = nan;
  // NaN is unequal to itself, so even an untouched copy differs.
  EXPECT_NE(nan, copy);
  auto encoded = nan.toJSON();
  // JSON has no NaN or infinity, so encoding must refuse them, also deep inside a module's values
  // as below.
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().path, "dividerFraction");

  Settings moduleNaN;
  moduleNaN.modules = {{"m", {{"k", JSONValue(INFINITY)}}}};
  EXPECT_FALSE(moduleNaN.toJSON().has_value());

  Settings absent;
  Settings presentFalse;
  presentFalse.verifyCopies = false;
  // Both read as false through verifyCopiesEnabled, but equality compares what is stored, not what
  // it resolves to.
  EXPECT_NE(absent, presentFalse);
}

}  // namespace
}  // namespace sorvex
