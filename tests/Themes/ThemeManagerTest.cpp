/*
 * Exercises ThemeManager end to end: theme files are written into temporary built-in and user
 * folders, a catalog and a manager are built over them, and the tests look at the current theme,
 * the stored defaults, the files and the notifications. The base fixture owns the folders, the
 * in-memory defaults and the list of heard theme names; a test writes its files first and calls
 * make() afterwards, or reloads, because the catalog does not see later files by itself. The
 * derived fixture turns folder watching on and puts a manual clock in place of the shared one, so
 * that the reload delay passes only when a test advances it. File events and reload workers still
 * run in real time, which is why those tests also pump the main queue with a timeout.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UserDefaults.h"
#include "SorvexCore/Themes/ThemeManager.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "ThemeFixtures.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::goodThemeObject;
using testing::hex;
using testing::TempDir;

// Starts from the complete good theme, so a test that changes one member gets exactly the issue or
// difference it asked for. The result is plain JSON, to be altered further before it is dumped to
// a file.
json namedTheme(const std::string& name, ThemeAppearance appearance, bool allowsAccent = true) {
  json object = goodThemeObject(name);
  object["appearance"] = std::string(rawValue(appearance));
  object["allowsSystemAccent"] = allowsAccent;
  return object;
}

// Directory iteration has no fixed order; the sorted map lets two states of a folder be compared
// as a whole, including files that should not be there.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = testing::readFile(entry.path());
  return files;
}

// Each test holds its manager in a local variable, so the manager ends before the fixture members
// that its observer writes to.
class ThemeManagerTest : public ::testing::Test {
 protected:
  // Built-in themes of these names and appearances, in file order.
  void builtIns(std::vector<std::pair<std::string, ThemeAppearance>> themes, bool allowsAccent = true) {
    // The index becomes the file name, 0.json, 1.json and so on, so file order is the order of the
    // list whatever the themes are called. This holds for up to ten themes, since "10.json" sorts
    // before "2.json".
    int index = 0;
    for (const auto& [name, appearance] : themes) {
      builtInDir.write(std::to_string(index++) + ".json", namedTheme(name, appearance, allowsAccent).dump());
    }
  }
  // Replaces the fixture's catalog with a new one over the same folders, so `catalog` is the one
  // used by the manager made last. Without watching, nothing reaches the catalog except through
  // calls on the manager.
  std::shared_ptr<ThemeManager> make(bool watch = false) {
    catalog = std::make_shared<ThemeCatalog>(userDir.path(), builtInDir.path());
    auto manager = ThemeManager::make(catalog, defaults, watch);
    // The token is dropped on purpose of the tests: this observer stays registered for the
    // manager's whole life and records each notification.
    manager->addObserver([this](const Theme& theme) {
      EXPECT_TRUE(isMainThread());
      heard.push_back(theme.name);
    });
    return manager;
  }

  TempDir builtInDir, userDir;
  // Starts empty and is shared by all managers of one test, so a key set before make() is already
  // there for the new manager.
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<ThemeCatalog> catalog;
  // One entry for each notification, holding the name of the theme passed along; its size
  // therefore serves as the notification count.
  std::vector<std::string> heard;
};

// No theme file exists here: the two names come from the defaults alone and are returned without
// asking the catalog.
TEST_F(ThemeManagerTest, DefaultsOfTheFourKeys) {
  auto manager = make();
  EXPECT_TRUE(manager->followsSystemAppearance());
  EXPECT_FALSE(manager->useSystemAccent());
  EXPECT_EQ(manager->lightThemeName(), "Corvane Classic");
  EXPECT_EQ(manager->darkThemeName(), "Corvane Dark");
  // Neither the string "no" nor the number 0.0 turns following off, although
  // UserDefaults::booleanValue reads both as false. A key whose default is true needs this
  // stricter reading, or a stray value would switch it off.
  defaults->set(ThemeManager::followsSystemAppearanceKey, std::string("no"));
  EXPECT_TRUE(manager->followsSystemAppearance());
  defaults->set(ThemeManager::followsSystemAppearanceKey, 0.0);
  EXPECT_TRUE(manager->followsSystemAppearance());
  // The accent key takes the lenient reading: blanks, one sign and leading zeros are passed over,
  // and the digit 1 that follows makes it true.
  defaults->set(ThemeManager::useSystemAccentKey, std::string("  -0012"));
  EXPECT_TRUE(manager->useSystemAccent());
  defaults->set(ThemeManager::useSystemAccentKey, std::string("nope"));
  EXPECT_FALSE(manager->useSystemAccent());
  // Values written straight to the defaults are seen on the next read but notify nobody; only the
  // manager's own calls do.
  EXPECT_TRUE(heard.empty());
}

// Pins how strings become booleans. " +007" is true because 7 follows the blank, the sign and the
// zeros, while "000" and "-0" never reach a nonzero digit. "0x1" stops at the x, and "--1" fails
// because only one sign is passed over.
TEST(UserDefaultsTest, BooleanReading) {
  struct Case {
    UserDefaults::Value value;
    bool expected;
  };
  const Case cases[] = {
      {true, true},   {false, false}, {0.0, false},   {-2.5, true},  {std::string("YES"), true}, {std::string("t"), true},
      {std::string(" +007"), true},   {std::string("-0"), false},    {std::string("000"), false}, {std::string(""), false},
      {std::string("no"), false},     {std::string("0x1"), false},   {std::string("\t9"), true},  {std::string("--1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(UserDefaults::booleanValue(c.value), c.expected);
  InMemoryUserDefaults defaults;
  EXPECT_FALSE(defaults.boolean("absent"));
  defaults.set("k", std::string("v"));
  EXPECT_EQ(defaults.string("k"), "v");
  // Setting a key again replaces the type as well as the value, and string() does not convert: a
  // stored boolean gives no string rather than "true".
  defaults.set("k", true);
  EXPECT_EQ(defaults.string("k"), std::nullopt);
  defaults.remove("k");
  EXPECT_FALSE(defaults.object("k"));
}

TEST_F(ThemeManagerTest, ActiveNameAndAppearance) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}, {"Corvane Dark", ThemeAppearance::dark}});
  auto manager = make();
  EXPECT_EQ(manager->activeThemeName(), "Corvane Classic");
  manager->setSystemAppearance(ThemeAppearance::dark);
  EXPECT_EQ(manager->activeThemeName(), "Corvane Dark");
  EXPECT_EQ(heard, (std::vector<std::string>{"Corvane Dark"}));
  // A system appearance equal to the present one is dropped without a notification, unlike the
  // setter below, which notifies even when nothing changes.
  manager->setSystemAppearance(ThemeAppearance::dark);
  EXPECT_EQ(heard.size(), 1u);
  // With following off, the light name is the active one even though the system is still dark:
  // that key doubles as the single manual choice.
  manager->setFollowsSystemAppearance(false);
  EXPECT_EQ(manager->activeThemeName(), "Corvane Classic");
  manager->setFollowsSystemAppearance(false);  // unchanged still notifies
  EXPECT_EQ(heard.size(), 3u);
}

TEST_F(ThemeManagerTest, CurrentThemeFallbacks) {
  // "Other" comes first, so a fallback that merely took the first theme of the catalog would be
  // noticed.
  builtIns({{"Other", ThemeAppearance::light}, {"Corvane Classic", ThemeAppearance::light}, {"Corvane Dark", ThemeAppearance::dark}});
  auto manager = make();
  // The chosen name is in no file, so the default theme for the system's appearance stands in,
  // here the light one.
  defaults->set(ThemeManager::lightThemeKey, std::string("Missing"));
  EXPECT_EQ(manager->currentTheme().name, "Corvane Classic");
  manager->setFollowsSystemAppearance(false);
  // The active name is still "Missing" because following is off, yet the fallback goes by the
  // system's appearance and now lands on the dark default.
  manager->setSystemAppearance(ThemeAppearance::dark);
  EXPECT_EQ(manager->currentTheme().name, "Corvane Dark");
  manager->select("Other");
  EXPECT_EQ(manager->currentTheme().name, "Other");
}

TEST_F(ThemeManagerTest, EmptyCatalogAndNoDefaults) {
  auto manager = make();
  // With nothing in the catalog there is still a theme to draw with: the built-in reference, which
  // needs no file.
  EXPECT_EQ(manager->currentTheme(), Theme::schemaReference());
  // Neither file has a default name, so the first catalog theme is taken. It is dark while the
  // system is light: at this last step appearance no longer counts.
  builtInDir.write("z.json", namedTheme("Zed", ThemeAppearance::light).dump());
  builtInDir.write("y.json", namedTheme("Aardvark", ThemeAppearance::dark).dump());
  manager->reload();
  EXPECT_EQ(manager->currentTheme().name, "Aardvark");
  EXPECT_EQ(heard, (std::vector<std::string>{"Aardvark"}));
}

// The accent shows only when three things hold together: the key is on, an override is set and the
// theme allows it. This test covers the first two, AccentNotAllowed the third.
TEST_F(ThemeManagerTest, SystemAccent) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make();
  const Theme plain = manager->currentTheme();
  const ThemeColor accent{0.75, 0.25, 0.125, 1};
  manager->setAccentOverride(accent);
  EXPECT_EQ(manager->currentTheme(), plain);  // the key is off
  manager->setUseSystemAccent(true);
  Theme theme = manager->currentTheme();
  // These fields take the accent unchanged. A new accent-coloured theme field has to be added here
  // as well as in the manager.
  for (const ThemeColor* field :
       {&theme.cursor.background, &theme.cursor.inactiveOutline, &theme.headers.activeBackground, &theme.headers.sortIndicator,
        &theme.functionBar.modifierTint, &theme.volumeBar.selectedBackground, &theme.semantic.accent, &theme.semantic.progress,
        &theme.semantic.dropTarget, &theme.dialogs.controlTint, &theme.dialogs.defaultButton, &theme.dialogs.focusRing}) {
    EXPECT_EQ(*field, accent);
  }
  // Text that sits on an accent fill must stay readable, so it becomes white or near-black to suit
  // the accent. For {0.75, 0.25, 0.125} the luminance is about 0.15, which gives white a contrast
  // of 5.3 and the grey only 3.7.
  const ThemeColor white{1, 1, 1, 1}, grey{0.05, 0.05, 0.05, 1};
  for (const ThemeColor* field : {&theme.cursor.text, &theme.headers.activeText, &theme.volumeBar.selectedText, &theme.dialogs.defaultButtonText}) {
    EXPECT_EQ(*field, white);
  }
  // Marking and panel colours keep the theme's own values, so marked items do not change their
  // look with the system accent.
  EXPECT_EQ(theme.marking, plain.marking);
  EXPECT_EQ(theme.panel, plain.panel);

  // A pale accent with a luminance of about 0.70: white would reach a contrast of only 1.4, the
  // grey nearly 14.
  manager->setAccentOverride(ThemeColor{0.875, 0.875, 0.5, 1});
  theme = manager->currentTheme();
  EXPECT_EQ(theme.cursor.text, grey);
  EXPECT_EQ(theme.dialogs.defaultButtonText, grey);
  // The accent's alpha of 0.5 is passed on as it is, not forced to 1.
  manager->setAccentOverride(ThemeColor{0.2, 0.4, 0.6, 0.5});
  EXPECT_EQ(manager->currentTheme().semantic.accent, (ThemeColor{0.2, 0.4, 0.6, 0.5}));
  const auto count = heard.size();
  // Setting an equal override again is no change and stays silent.
  manager->setAccentOverride(ThemeColor{0.2, 0.4, 0.6, 0.5});
  EXPECT_EQ(heard.size(), count);
  // The key is still on, so clearing the override alone must bring the plain theme back; the
  // accent may not leave traces in the stored theme.
  manager->setAccentOverride(std::nullopt);
  EXPECT_EQ(manager->currentTheme(), plain);
}

// The theme's own refusal outranks the key and the override, in whichever order those two are set.
TEST_F(ThemeManagerTest, AccentNotAllowed) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}}, false);
  auto manager = make();
  const Theme plain = manager->currentTheme();
  manager->setUseSystemAccent(true);
  manager->setAccentOverride(ThemeColor{0.75, 0.25, 0.125, 1});
  EXPECT_EQ(manager->currentTheme(), plain);
}

TEST_F(ThemeManagerTest, SelectAndCycle) {
  builtIns({{"A", ThemeAppearance::light}, {"B", ThemeAppearance::light}, {"C", ThemeAppearance::dark}});
  auto manager = make();
  manager->select("C");  // dark while following: the dark choice
  EXPECT_EQ(defaults->string(ThemeManager::darkThemeKey), "C");
  // Only the dark choice was written, so the active name under a light system is still the
  // default, which no file here provides.
  EXPECT_EQ(manager->activeThemeName(), "Corvane Classic");
  // An unknown name is ignored altogether: the one notification heard so far comes from selecting
  // "C".
  manager->select("Nope");
  EXPECT_EQ(heard.size(), 1u);

  // Following, light system, next theme dark: following goes off, two notifications.
  manager->select("B");
  // Forgets the notifications of the two selections, so that the count below belongs to the cycle
  // alone.
  heard.clear();
  manager->cycleTheme();
  EXPECT_FALSE(manager->followsSystemAppearance());
  // Once following is off the light key holds the manual choice, so the dark theme "C" ends up
  // there.
  EXPECT_EQ(manager->lightThemeName(), "C");
  EXPECT_EQ(heard.size(), 2u);

  // "C" is the last of the three, so the cycle wraps round to "A".
  manager->cycleTheme();
  EXPECT_EQ(defaults->string(ThemeManager::lightThemeKey), "A");
  // A current name that is not in the catalog has no successor; the cycle then starts over with
  // the first theme.
  defaults->set(ThemeManager::lightThemeKey, std::string("Unknown"));
  manager->cycleTheme();
  EXPECT_EQ(manager->lightThemeName(), "A");
  manager->cycleTheme();
  EXPECT_EQ(manager->lightThemeName(), "B");

  // Following, light system, next theme light: selected as light choice.
  manager->setFollowsSystemAppearance(true);
  manager->setLightThemeName("A");
  // The next theme, "B", suits the light system, so it can become the light choice without turning
  // following off.
  manager->cycleTheme();
  EXPECT_TRUE(manager->followsSystemAppearance());
  EXPECT_EQ(manager->lightThemeName(), "B");
}

TEST_F(ThemeManagerTest, ObserversOnTheMainThread) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make();
  std::atomic<int> calls = 0;
  std::optional<ThemeManager::ObserverToken> token;
  // Both the registration and the change happen on another thread. Joining it first guarantees
  // that the token is set before the main thread reads it.
  std::thread([&] {
    token = manager->addObserver([&](const Theme&) {
      EXPECT_TRUE(isMainThread());
      ++calls;
    });
    manager->setLightThemeName("Corvane Classic");
  }).join();
  // A change made off the main thread is only queued for the main queue, so nothing is heard until
  // that queue is pumped here.
  EXPECT_TRUE(runMainUntil([&] { return calls == 1; }, testing::kPatience));
  manager->removeObserver(*token);
  // Removing the same token twice must do no harm; the second call finds nothing to remove.
  manager->removeObserver(*token);
  manager->setLightThemeName("Corvane Classic");
  EXPECT_EQ(calls, 1);
  // Removal concerns one observer only: the fixture's own heard both changes. The second came from
  // the main thread and was delivered within the call, with no pumping.
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ThemeManagerTest, Duplicate) {
  builtIns({{"Graphite", ThemeAppearance::dark}});
  auto manager = make();
  auto graphite = catalog->theme("Graphite");
  auto url = manager->duplicate(*graphite, "My Graphite");
  ASSERT_TRUE(url) << url.error().description();
  EXPECT_EQ(*url, userDir / "my-graphite.json");
  // A duplicate of a built-in theme is written as a child of it: just these members, in sorted
  // order, with everything else taken from the parent when it is loaded. The whole text is
  // compared, so the spacing counts too.
  EXPECT_EQ(testing::readFile(*url), R"({
  "appearance" : "dark",
  "author" : "Tester",
  "inherits" : "Graphite",
  "name" : "My Graphite",
  "version" : "1.0"
})");
  auto mine = catalog->entry("My Graphite");
  ASSERT_TRUE(mine);
  EXPECT_EQ(heard.size(), 1u);

  // A duplicate of a user theme is written out in full without a parent, so it does not depend on
  // another user file that may be edited or deleted. The slash in the name turns into a hyphen in
  // the file name.
  auto copy = manager->duplicate(mine->theme, "Copy/1");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, userDir / "copy-1.json");
  json written = json::parse(testing::readFile(*copy));
  EXPECT_FALSE(written.contains("inherits"));
  EXPECT_EQ(written["name"], "Copy/1");
  // After loading, the copy may differ from its source in the name and the missing parent only.
  Theme expected = mine->theme;
  expected.name = "Copy/1";
  expected.inherits.reset();
  EXPECT_EQ(catalog->theme("Copy/1"), expected);
  // The slash is written as \/ in the file. Parsing undoes the escape, so this has to be checked
  // on the raw text.
  EXPECT_NE(testing::readFile(*copy).find("\"Copy\\/1\""), std::string::npos);

  // Under the name of an existing user theme: that theme's own file is replaced.
  ASSERT_EQ(manager->duplicate(*graphite, "Copy/1"), userDir / "copy-1.json");
  // The full copy has given way to a child of "Graphite". No number was added to the file name
  // because the file already belonged to a theme of that very name.
  EXPECT_EQ(json::parse(testing::readFile(*copy))["inherits"], "Graphite");
}

// "My Theme" and "my-theme" share a file name: a duplicate never replaces another theme's file, nor
// a file that holds no theme, nor writes through a link; it takes the first free numbered name.
TEST_F(ThemeManagerTest, DuplicateNeverReplacesAnotherFile) {
  builtIns({{"Graphite", ThemeAppearance::dark}});
  TempDir outside;
  const auto target = outside.write("target.json", "outside");
  // Each candidate is taken for a different reason: another theme's file, a file that is no theme,
  // and a link. The first free one is therefore number 4.
  userDir.write("my-theme.json", namedTheme("My Theme", ThemeAppearance::dark).dump());
  userDir.write("my-theme-2.json", "not a theme");
  fs::create_symlink(target, userDir / "my-theme-3.json");
  auto manager = make();
  const auto before = snapshot(userDir.path());
  auto url = manager->duplicate(*catalog->theme("Graphite"), "my-theme");
  ASSERT_TRUE(url) << url.error().description();
  EXPECT_EQ(*url, userDir / "my-theme-4.json");
  auto after = snapshot(userDir.path());
  // after[name] creates an empty entry for a file that has vanished, so a deletion shows up here
  // as differing contents.
  for (const auto& [name, contents] : before) EXPECT_EQ(after[name], contents) << name;
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(testing::readFile(target), "outside");
  EXPECT_TRUE(catalog->entry("My Theme"));
  // Theme names are compared exactly, so "My Theme" and "my-theme" live side by side although both
  // lead to the same plain file name.
  EXPECT_EQ(catalog->entry("my-theme")->source.url, userDir / "my-theme-4.json");
}

// A user theme that is a link is replaced as a link: the file it points to is never written.
TEST_F(ThemeManagerTest, ImportReplacesALinkNotItsTarget) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  TempDir outside;
  const std::string old = namedTheme("Linked", ThemeAppearance::light).dump();
  const auto target = outside.write("theirs.json", old);
  fs::create_symlink(target, userDir / "linked.json");
  auto manager = make();
  json fresh = namedTheme("Linked", ThemeAppearance::light);
  // The author is the only difference between the old and the new theme, which makes it the mark
  // of which one was loaded.
  fresh["author"] = "Someone else";
  const auto source = outside.write("new.json", fresh.dump());
  ASSERT_EQ(manager->importTheme(source), "Linked");
  EXPECT_EQ(testing::readFile(target), old);
  EXPECT_FALSE(fs::is_symlink(userDir / "linked.json"));
  // An import copies the source byte for byte instead of writing the decoded theme anew, so the
  // user's formatting survives.
  EXPECT_EQ(testing::readFile(userDir / "linked.json"), testing::readFile(source));
  EXPECT_EQ(catalog->entry("Linked")->theme.author, "Someone else");

  // Duplicating under the name of a linked theme replaces the link too.
  fs::remove(userDir / "linked.json");
  fs::create_symlink(target, userDir / "linked.json");
  // The link was put back behind the manager's back. Only after a reload does the catalog know
  // again that "Linked" lives in this file, and so that the duplicate may replace it.
  manager->reload();
  ASSERT_TRUE(manager->duplicate(*catalog->theme("Corvane Classic"), "Linked"));
  EXPECT_EQ(testing::readFile(target), old);
  EXPECT_FALSE(fs::is_symlink(userDir / "linked.json"));
}

TEST_F(ThemeManagerTest, Export) {
  builtIns({{"Graphite", ThemeAppearance::dark}});
  auto manager = make();
  Theme theme = *catalog->theme("Graphite");
  // No theme of this name exists, and none is looked up: an exported theme carries all its values
  // and simply drops the parent, so it can be read elsewhere.
  theme.inherits = "Something";
  ASSERT_TRUE(manager->exportTheme(theme, userDir / "out.txt"));
  json written = json::parse(testing::readFile(userDir / "out.txt"));
  EXPECT_FALSE(written.contains("inherits"));
  theme.inherits.reset();
  EXPECT_EQ(decodeJSON<Theme>(written), theme);
  // Exporting is no change of themes, even when the file lands in the user folder as here.
  EXPECT_TRUE(heard.empty());
  // The missing parent folder is not created; the write fails and the error is handed back.
  auto failed = manager->exportTheme(theme, userDir / "missing/out.json");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().description().starts_with("Cannot write "));
}

TEST_F(ThemeManagerTest, ImportAndDelete) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make();
  TempDir outside;
  json warned = namedTheme("Warned", ThemeAppearance::light);
  // A row height of 12 is only a warning. The import goes through, and the catalog entry keeps the
  // issue.
  warned["metrics"]["rowHeight"] = 12;
  auto source = outside.write("w.json", warned.dump());
  auto name = manager->importTheme(source);
  ASSERT_TRUE(name) << name.error().description();
  EXPECT_EQ(*name, "Warned");
  EXPECT_EQ(testing::readFile(userDir / "warned.json"), testing::readFile(source));
  EXPECT_EQ(catalog->entry("Warned")->issues.size(), 1u);

  json bad = namedTheme("Bad", ThemeAppearance::light);
  // Equal colours have a contrast of 1.00, which is an error and not a warning: the import is
  // refused before anything reaches the user folder.
  bad["panel"]["text"] = bad["panel"]["background"];
  auto refused = manager->importTheme(outside.write("b.json", bad.dump()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description(), "Invalid value at panel.text/panel.background: Contrast 1.00 below 4.5");
  EXPECT_FALSE(fs::exists(userDir / "bad.json"));

  auto unreadable = manager->importTheme(outside / "none.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().description(), "Cannot read " + (outside / "none.json").string() + ": No such file or directory");

  // A child of a built-in keeps its "inherits" in the copy.
  auto child = outside.write("c.json", R"({"name": "Kid", "inherits": "Corvane Classic"})");
  // Two members are enough for a valid file because the parent supplies the others. The copy stays
  // as short as the source, so later changes to the parent still reach it.
  ASSERT_TRUE(manager->importTheme(child));
  EXPECT_EQ(testing::readFile(userDir / "kid.json"), testing::readFile(child));

  // Importing the target file itself leaves it as it is.
  const std::string before = testing::readFile(userDir / "warned.json");
  EXPECT_EQ(manager->importTheme(userDir / "warned.json"), "Warned");
  EXPECT_EQ(testing::readFile(userDir / "warned.json"), before);
  // Only warned.json and kid.json are there: the refused imports and the copying left nothing
  // behind.
  EXPECT_EQ(snapshot(userDir.path()).size(), 2u);

  // Deleting: built-in and unknown names do nothing.
  const auto count = heard.size();
  // Deleting what is not a user theme counts as success but does not notify.
  EXPECT_TRUE(manager->deleteUserTheme("Corvane Classic"));
  EXPECT_TRUE(manager->deleteUserTheme("Nobody"));
  EXPECT_EQ(heard.size(), count);
  EXPECT_TRUE(manager->deleteUserTheme("Warned"));
  EXPECT_FALSE(fs::exists(userDir / "warned.json"));
  EXPECT_FALSE(catalog->entry("Warned"));
  EXPECT_EQ(heard.size(), count + 1);
}

TEST_F(ThemeManagerTest, FailedImportKeepsTheOldTheme) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  // The old file is tiny and fits under the limit set below, so only the new theme can run into
  // it.
  const auto target = userDir.write("mine.json", R"({"name": "Mine", "inherits": "Corvane Classic"})");
  const std::string before = testing::readFile(target);
  TempDir outside;
  json bigger = namedTheme("Mine", ThemeAppearance::light);
  // 4096 characters in one member take the new file well past 1 KiB.
  bigger["author"] = std::string(4096, 'x');
  const auto source = outside.write("mine.json", bigger.dump());
  // Forked, so that the child works on these very folders.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // The child may write no file larger than 1 KiB: the import's write fails halfway.
  auto importUnderLimit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which would end the process; with the signal
    // ignored, the write fails with EFBIG instead, whose text is "File too large". The limit stays
    // with the process, so it may only be set in the forked child.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto manager = make();
    auto result = manager->importTheme(source);
    // EXPECT_EXIT matches its pattern against the child's standard error, so the message has to be
    // printed there.
    std::fprintf(stderr, "%s\n", result ? "imported" : result.error().description().c_str());
    // _Exit ends the child without running exit handlers or static destructors, which belong to
    // the parent's test run. Status 0 means the import failed for the expected reason; a success
    // or another error gives 1.
    std::_Exit(!result && result.error().description().ends_with(": File too large") ? 0 : 1);
  };
  EXPECT_EXIT(importUnderLimit(),
      ::testing::ExitedWithCode(0), "File too large");
  // The folder holds the old file with its old bytes and nothing else, so no half-written file is
  // left over either.
  EXPECT_EQ(snapshot(userDir.path()), (std::map<std::string, std::string>{{"mine.json", before}}));
  auto manager = make();
  EXPECT_EQ(catalog->entry("Mine")->theme.inherits, "Corvane Classic");
}

// Time stands still unless a test advances it. The folder events and the reload's worker do not
// follow that clock, so each wait for them pumps the main queue.
class ThemeWatchTest : public ThemeManagerTest {
 protected:
  // Runs before the test body, so the manual clock is in place by the time make(true) starts
  // watching.
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override { Clock::setShared(nullptr); }

  // A theme file saved beside the folder and renamed in: one event.
  void renameIn(const std::string& name, const json& object) {
    // A rename puts the finished file in place in one step, whereas writing into the folder could
    // raise several events. fs::rename fails across file systems, so both temporary folders must
    // lie on the same one.
    auto file = staging.write(name, object.dump());
    fs::rename(file, userDir / name);
  }
  // Waits for the folder event and lets the watcher pass it on, until the reload it asks for is
  // scheduled: the watcher's call and the reload are told apart from anything else on the clock
  // by their deadlines, now and one reload delay from now.
  void deliverEvent() {
    // The clock does not move while this waits, so the watcher's call is due at exactly this time.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    const double now = clock->uptime();
    ASSERT_TRUE(runMainUntil([&] { return isDue(now); }, testing::kPatience));
    // Runs what is due now without moving the time, so the reload is counted from the same moment.
    clock->advance(0);
    ASSERT_TRUE(runMainUntil([&] { return isDue(now + ThemeManager::reloadDelay); }, testing::kPatience));
  }
  bool isDue(double deadline) const {
    // Deadlines are sums of doubles, such as 0.1 + 0.25, and may be off in the last digits; hence
    // the tolerance.
    return std::ranges::any_of(clock->pendingDeadlines(), [&](double due) { return std::abs(due - deadline) < 1e-9; });
  }
  void advance(double seconds) {
    clock->advance(seconds);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir staging{};
};

TEST_F(ThemeWatchTest, ChangedThemeIsPickedUpOneReloadLater) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  json mine = namedTheme("Mine", ThemeAppearance::light);
  userDir.write("mine.json", mine.dump());
  defaults->set(ThemeManager::lightThemeKey, std::string("Mine"));
  auto manager = make(true);
  std::vector<Theme> themes;
  // The fixture records names only, and the name does not change here, so this observer keeps the
  // whole themes.
  manager->addObserver([&](const Theme& theme) { themes.push_back(theme); });

  mine["panel"]["text"] = "#102030";
  renameIn("mine.json", mine);
  deliverEvent();
  // One millisecond short of the quarter-second delay, nothing may happen yet. The next step
  // completes it.
  advance(0.249);
  EXPECT_FALSE(runMainUntil([&] { return !themes.empty(); }, 0.05));
  advance(0.001);
  ASSERT_TRUE(runMainUntil([&] { return !themes.empty(); }, testing::kPatience));
  EXPECT_EQ(themes.size(), 1u);
  EXPECT_EQ(themes[0].panel.text, hex("#102030"));
  EXPECT_EQ(manager->currentTheme().panel.text, hex("#102030"));
}

// The second event pushes the reload back. The first, at 0, would reload at 0.25; the second, at
// 0.1, moves that to 0.35. At 0.25 nothing may be heard, and at 0.35 one reload brings in both
// files.
TEST_F(ThemeWatchTest, TwoEventsGiveOneReload) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make(true);
  renameIn("a.json", namedTheme("A", ThemeAppearance::light));
  deliverEvent();
  advance(0.1);
  renameIn("b.json", namedTheme("B", ThemeAppearance::light));
  deliverEvent();
  advance(0.15);
  EXPECT_FALSE(runMainUntil([&] { return !heard.empty(); }, 0.1));
  EXPECT_FALSE(catalog->entry("A"));
  advance(0.1);
  ASSERT_TRUE(runMainUntil([&] { return !heard.empty(); }, testing::kPatience));
  EXPECT_TRUE(catalog->entry("A"));
  EXPECT_TRUE(catalog->entry("B"));
  // The condition is never true, so this pumps for the full time and gives an unwanted second
  // reload the chance to be heard.
  runMainUntil([] { return false; }, 0.05);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(ThemeWatchTest, ReleasedManagerDoesNothing) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make(true);
  renameIn("a.json", namedTheme("A", ThemeAppearance::light));
  deliverEvent();
  // The reload is already scheduled at this point. Once the manager is gone it must do nothing
  // when its time comes.
  manager.reset();
  advance(0.25);
  EXPECT_FALSE(runMainUntil([&] { return !heard.empty(); }, 0.1));
  // The fixture still holds the catalog, so it can be asked whether a reload happened after all.
  EXPECT_FALSE(catalog->entry("A"));
}

// The reload's worker never holds the manager: released once its reload was heard, the manager
// ends at once, and its watch with it, instead of on a worker later, still watching.
TEST_F(ThemeWatchTest, ManagerEndsWhenReleasedAfterAReload) {
  builtIns({{"Corvane Classic", ThemeAppearance::light}});
  auto manager = make(true);
  // A weak pointer watches the manager's life without prolonging it.
  std::weak_ptr<ThemeManager> weak = manager;
  renameIn("a.json", namedTheme("A", ThemeAppearance::light));
  deliverEvent();
  advance(ThemeManager::reloadDelay);
  ASSERT_TRUE(runMainUntil([&] { return !heard.empty(); }, testing::kPatience));
  EXPECT_TRUE(catalog->entry("A"));
  manager.reset();
  // Checked right after the release with no pumping in between: any other owner left, on a worker
  // or in the main queue, would show here.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace sorvex
