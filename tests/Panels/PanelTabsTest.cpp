/*
 * Checks how a panel's row of tabs is built from saved settings, how it changes as tabs are
 * opened, closed and activated, and how it is turned back into values to save. Later tests put two
 * such rows side by side in an AppState. Most tests build a PanelTabs over real temporary folders
 * and compare directories, active index and per-tab settings. Listings go to the fixture's
 * recorder, so listing.requests tells which folders were asked for and in what order. Saved
 * settings pass through JSON by way of side() and restore(), so reading them back is covered too.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Panels/AppState.h"
#include "SorvexCore/Panels/PanelTabs.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Settings/Settings.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

class PanelTabsTest : public ListingTest {
 protected:
  // Settings read from JSON whose left side holds the given values.
  static Settings::PanelSettings side(const nlohmann::json& values) {
    // Starts from the JSON of default settings, so each key a test doesn't name is present and
    // valid; the given values then replace single keys under "left".
    auto json = Settings().toJSON();
    EXPECT_TRUE(json.has_value());
    for (const auto& [key, value] : values.items()) (*json)["left"][key] = value;
    auto settings = Settings::fromJSON(*json);
    EXPECT_TRUE(settings.has_value());
    return settings->left;
  }

  // Entry i of each per-tab list belongs to path i, so the lists are handed over whole, missing
  // folders included; PanelTabs itself drops what can't be opened.
  static PanelTabs restore(const Settings::PanelSettings& saved) {
    return PanelTabs(saved.paths, saved.activeTab, saved.sort, saved.showHidden, saved.tabViewModes(),
                     saved.tabThumbnailSizes(), saved.tabPreviewPanes(), saved.tabPreviewFractions());
  }

  static std::vector<fs::path> directories(const PanelTabs& tabs) {
    std::vector<fs::path> result;
    for (const auto& tab : tabs.tabs()) result.push_back(tab->directory());
    return result;
  }

  // Declared before a, b and c because members are initialized in declaration order and those
  // folders are made inside it.
  testing::TempDir dir;
  fs::path a = dir.mkdir("a");
  fs::path b = dir.mkdir("b");
  fs::path c = dir.mkdir("c");
};

// Dropping path 1 moves b from index 2 to 1. It must still get the third view mode, not the
// second, and the active index has to follow it from 2 to 1.
TEST_F(PanelTabsTest, AMissingFolderIsDroppedWithoutShiftingTheOthersSettings) {
  const nlohmann::json paths = {a.native(), (dir / "missing").native(), b.native()};
  auto tabs = restore(side({{"paths", paths}, {"activeTab", 2}, {"viewModes", {"brief", "thumbnails", "detailed"}}}));
  EXPECT_EQ(directories(tabs), (std::vector<fs::path>{a, b}));
  EXPECT_EQ(tabs.tabs()[0]->viewMode(), PanelViewMode::brief);
  EXPECT_EQ(tabs.tabs()[1]->viewMode(), PanelViewMode::detailed);
  EXPECT_EQ(tabs.activeIndex(), 1u);
  // Building the tabs asks for no listing; that waits for a load or for AppState::start().
  EXPECT_TRUE(listing.requests.empty());

  // Here the active tab is the missing one, so there is nothing to follow and the first tab takes
  // over. An index of 7 with three paths ends the same way.
  auto missingActive = restore(side({{"paths", paths}, {"activeTab", 1}}));
  EXPECT_EQ(missingActive.activeIndex(), 0u);
  auto outside = restore(side({{"paths", paths}, {"activeTab", 7}}));
  EXPECT_EQ(outside.activeIndex(), 0u);
}

TEST_F(PanelTabsTest, FractionsAreClampedAndMissingEntriesTakeDefaults) {
  // Each list has one entry for two tabs. The first tab's fraction of 2.0 is cut to the upper
  // limit 0.85, and the second tab finds no entry at all and takes the defaults.
  auto tabs = PanelTabs({a.native(), b.native()}, 0, kByName, false, {PanelViewMode::brief}, {ThumbnailSize::large},
                        {true}, {2.0});
  EXPECT_EQ(tabs.tabs()[0]->previewFraction(), 0.85);
  EXPECT_EQ(tabs.tabs()[0]->thumbnailSize(), ThumbnailSize::large);
  EXPECT_TRUE(tabs.tabs()[0]->previewPane());
  EXPECT_EQ(tabs.tabs()[1]->previewFraction(), 0.5);
  EXPECT_EQ(tabs.tabs()[1]->viewMode(), PanelViewMode::detailed);
  EXPECT_EQ(tabs.tabs()[1]->thumbnailSize(), ThumbnailSize::medium);
  EXPECT_FALSE(tabs.tabs()[1]->previewPane());
}

TEST_F(PanelTabsTest, NoFolderLeftGivesOneHomeTabWithTheFirstSettings) {
  // Neither path leads to a folder, so the list would be empty, yet a panel needs at least one
  // tab. The home tab takes entry 0 of each list, here thumbnails and 0.3, even though the saved
  // active index was 1.
  auto tabs = PanelTabs({(dir / "gone").native(), "relative/missing"}, 1, kByName, true,
                        {PanelViewMode::thumbnails, PanelViewMode::brief}, {}, {}, {0.3});
  ASSERT_EQ(tabs.tabs().size(), 1u);
  // Tabs hold the standardized path, so the expected home folder goes through the same function
  // before the comparison.
  EXPECT_EQ(tabs.active().directory(), standardizedPath(homeDirectory()));
  EXPECT_EQ(tabs.active().viewMode(), PanelViewMode::thumbnails);
  EXPECT_EQ(tabs.active().previewFraction(), 0.3);
  EXPECT_TRUE(tabs.active().showHidden());
}

TEST_F(PanelTabsTest, DirectoryExistsFollowsLinksAndRejectsFiles) {
  fs::create_directory_symlink(a, dir / "link");
  dir.write("file");
  EXPECT_TRUE(PanelTabs::directoryExists(a.native()));
  EXPECT_TRUE(PanelTabs::directoryExists((dir / "link").native()));
  EXPECT_FALSE(PanelTabs::directoryExists((dir / "file").native()));
  EXPECT_FALSE(PanelTabs::directoryExists((dir / "missing").native()));
  // The explicit length 6 keeps the zero byte and the x after it. A system call given this text
  // would stop at the zero byte and look at /tmp, so the check has to refuse the string as a
  // whole.
  EXPECT_FALSE(PanelTabs::directoryExists(std::string("/tmp\0x", 6)));
}

TEST_F(PanelTabsTest, APathThatIsNotUTF8IsSavedWithReplacementAndDroppedOnRestore) {
  // The byte ff never occurs in UTF-8, but Linux accepts it in a folder name, and the live tab
  // works with the raw bytes.
  const fs::path odd = dir.mkdir("o\xff");
  auto tabs = PanelTabs({odd.native(), a.native()}, 0, kByName, false, {}, {}, {}, {});
  ASSERT_EQ(tabs.tabs().size(), 2u);
  auto saved = tabs.persistedPaths();
  // JSON text must be UTF-8, so the saved path carries U+FFFD (ef bf bd) in place of the bad byte.
  // That spelling names no folder on disk, which is why restoring drops the tab and leaves only a.
  EXPECT_EQ(saved[0], (dir / "o\xef\xbf\xbd").native());
  auto restored = PanelTabs(saved, 0, kByName, false, {}, {}, {}, {});
  EXPECT_EQ(directories(restored), std::vector<fs::path>{a});
}

TEST_F(PanelTabsTest, CloseAndActivateFollowTheirWrapRules) {
  auto tabs = PanelTabs({a.native(), b.native(), c.native()}, 2, kByName, false, {}, {}, {}, {});
  int changes = 0;
  tabs.onChange = [&](PanelTabs&) { ++changes; };
  // Held to compare by identity later, since the index of this tab changes when an earlier one is
  // closed.
  auto third = tabs.tabs()[2];
  // With three tabs, next goes from 2 round to 0 and previous from 0 back to 2.
  tabs.activateNext();
  EXPECT_EQ(tabs.activeIndex(), 0u);
  tabs.activatePrevious();
  EXPECT_EQ(tabs.activeIndex(), 2u);
  // Activating the tab that is already active, or an index past the end, tells nobody: the count
  // stays at 2, one for each wrap above.
  tabs.activate(2);
  tabs.activate(9);
  EXPECT_EQ(changes, 2);

  tabs.close(0);  // before the active one: the same tab stays active
  EXPECT_EQ(&tabs.active(), third.get());
  EXPECT_EQ(tabs.activeIndex(), 1u);
  tabs.close(1);  // the last and active one: the one before it
  EXPECT_EQ(tabs.activeIndex(), 0u);
  EXPECT_EQ(tabs.active().directory(), b);
  EXPECT_EQ(changes, 4);
  // Closing the only tab, closing an index that doesn't exist and stepping on from a single tab
  // all leave the row as it is, so the count stays at 4.
  tabs.close(0);  // the only tab
  tabs.close(5);
  tabs.activateNext();
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(tabs.tabs().size(), 1u);
}

TEST_F(PanelTabsTest, ClosingTheActiveTabActivatesTheOneAfterIt) {
  auto tabs = PanelTabs({a.native(), b.native(), c.native()}, 1, kByName, false, {}, {}, {}, {});
  tabs.tabs()[1]->load(b);
  // Taken before the close, because afterwards the tab can no longer be reached through the row.
  auto token = listing.last().token;
  tabs.close(1);
  EXPECT_TRUE(token->isCancelled());
  // The tab for c slides from index 2 into the freed index 1 and becomes active.
  EXPECT_EQ(tabs.active().directory(), c);
}

TEST_F(PanelTabsTest, AddOpensAfterTheActiveTabWithItsSettings) {
  auto tabs = PanelTabs({a.native(), b.native()}, 0, {SortKey::size, false}, true, {PanelViewMode::brief}, {},
                        {true}, {0.7});
  int changes = 0;
  tabs.onChange = [&](PanelTabs&) { ++changes; };
  // The second argument decides whether the new tab becomes active. With false it is placed at
  // index 1, right after a, while a stays active.
  auto added = tabs.add(c, false);
  EXPECT_EQ(directories(tabs), (std::vector<fs::path>{a, c, b}));
  EXPECT_EQ(tabs.activeIndex(), 0u);
  EXPECT_EQ(added->sortDescriptor(), (SortDescriptor{SortKey::size, false}));
  EXPECT_TRUE(added->showHidden());
  EXPECT_EQ(added->viewMode(), PanelViewMode::brief);
  EXPECT_TRUE(added->previewPane());
  EXPECT_EQ(added->previewFraction(), 0.7);
  // The folder a tab is opened with is the start of its history, so there is nothing to go back
  // to.
  EXPECT_FALSE(added->canGoBack());
  // Unlike tabs built from saved paths, an added tab asks for its listing at once.
  EXPECT_EQ(listing.last().url, c);
  // Again inserted after index 0, but now activated. Inserting and activating count as one change,
  // so two adds give two calls.
  tabs.add(c, true);
  EXPECT_EQ(tabs.activeIndex(), 1u);
  EXPECT_EQ(changes, 2);
}

TEST_F(PanelTabsTest, AServedTabSavesItsProvidersRoot) {
  // The provider list is static and shared by all panels, so it is set before the panel is made.
  PanelModel::contentProviders = {std::make_shared<ServingProvider>()};
  PanelTabs tabs(PanelModel::make("/served/a.zip/inner", kByName, false));
  // The location inside the archive isn't what gets saved; the provider supplies the path to come
  // back to.
  EXPECT_EQ(tabs.persistedPaths(), std::vector<std::string>{"/data/work"});
}

TEST_F(PanelTabsTest, ASideWrittenBackGivesTheSameJSON) {
  const nlohmann::json values = {{"paths", {a.native(), b.native(), c.native()}},
                                 {"activeTab", 1},
                                 {"viewModes", {"brief", "detailed", "thumbnails"}},
                                 {"thumbnailSizes", {64, 128, 256}},
                                 {"previewPanes", {true, false, false}},
                                 {"previewFractions", {0.3, 0.5, 0.85}}};
  const Settings::PanelSettings saved = side(values);
  auto tabs = restore(saved);
  // Starts as a copy, so fields the tabs don't hand back, such as sort, compare equal and a
  // difference can only come from the six set below. The fractions already lie within the limits,
  // so clamping changes none of them.
  Settings::PanelSettings written = saved;
  written.paths = tabs.persistedPaths();
  written.activeTab = static_cast<std::int64_t>(tabs.activeIndex());
  written.setTabViewModes(tabs.persistedViewModes());
  written.setTabThumbnailSizes(tabs.persistedThumbnailSizes());
  written.setTabPreviewPanes(tabs.persistedPreviewPanes());
  written.setTabPreviewFractions(tabs.persistedPreviewFractions());
  EXPECT_EQ(*written.toJSON(), *saved.toJSON());
}

TEST_F(PanelTabsTest, StartListsEachSidesActiveTabFirstLeftBeforeRight) {
  auto left = PanelTabs({a.native(), b.native(), c.native()}, 1, kByName, false, {}, {}, {}, {});
  auto right = PanelTabs({c.native(), a.native()}, 1, kByName, false, {}, {}, {}, {});
  AppState state(std::move(left), std::move(right), PanelSide::right);
  std::vector<PanelSide> told;
  state.onActiveSideChange = [&](PanelSide side) { told.push_back(side); };
  state.start();
  std::vector<fs::path> listed;
  for (const auto& request : listing.requests) listed.push_back(request.url);
  // Left has b active and right has a active, so the order is b, then a and c for the left, then
  // a, then c for the right. The left goes first although the right side is active.
  EXPECT_EQ(listed, (std::vector<fs::path>{b, a, c, a, c}));
  EXPECT_EQ(state.activeSide(), PanelSide::right);
  // Starting doesn't count as a change of side, so the callback stays silent.
  EXPECT_TRUE(told.empty());
  for (const auto& tab : state.left().tabs()) EXPECT_FALSE(tab->canGoBack());
}

TEST_F(PanelTabsTest, AppStateSidesAndSwitching) {
  // This constructor gives each side a single tab and applies the same sort order and hidden-file
  // setting to both.
  AppState state(a, b, PanelSide::left, {SortKey::modified, false}, true);
  EXPECT_TRUE(listing.requests.empty());
  EXPECT_TRUE(state.transfers().operations().empty());
  EXPECT_EQ(state.panel(PanelSide::left).directory(), a);
  EXPECT_EQ(state.panel(PanelSide::right).sortDescriptor(), (SortDescriptor{SortKey::modified, false}));
  EXPECT_TRUE(state.panel(PanelSide::right).showHidden());
  EXPECT_EQ(&state.activePanel(), &state.panel(PanelSide::left));
  EXPECT_EQ(&state.otherPanel(), &state.panel(PanelSide::right));

  std::vector<PanelSide> told;
  state.onActiveSideChange = [&](PanelSide side) { told.push_back(side); };
  // Left is already active, so this is no change and nothing is told.
  state.activate(PanelSide::left);
  EXPECT_TRUE(told.empty());
  state.switchPanel();
  state.switchPanel();
  EXPECT_EQ(told, (std::vector{PanelSide::right, PanelSide::left}));
  state.activate(PanelSide::right);
  EXPECT_EQ(&state.activeTabs(), &state.right());
  EXPECT_EQ(&state.otherTabs(), &state.left());

  // Added without being activated; side() must search all tabs of a side, not only the visible
  // one.
  auto hidden = state.right().add(c, false);
  EXPECT_EQ(state.side(*hidden), PanelSide::right);
  EXPECT_EQ(state.side(state.panel(PanelSide::left)), PanelSide::left);
  // Shows the same folder as the tab just added, yet belongs to no side: the lookup goes by the
  // panel object, not by its directory.
  auto stranger = PanelModel::make(c, kByName, false);
  EXPECT_EQ(state.side(*stranger), std::nullopt);
}

}  // namespace
}  // namespace sorvex::panels_test
