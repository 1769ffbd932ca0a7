/*
 * Checks a single panel's state, the changes it posts to observers, and the settings that panels
 * share through static members. Tests build a panel, attach a Recorder, call setters or searches,
 * and compare both the stored value and the posted list, since a correct value with a surplus or
 * absent post is still a failure. Entries are placed in the panel by the fixture helpers, so no
 * folder is read. Several tests run a table of steps against one panel, where a row's expectation
 * depends on the rows before it.
 */
#include "SorvexCore/Panels/PanelModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Panels/PanelFixture.h"
#include "SorvexCore/Platform/PathResolution.h"

namespace sorvex::panels_test {
namespace {

// Serves every location under "/" or one given folder, as an archive provider would.
class FakeProvider final : public PanelContentProvider {
 public:
  explicit FakeProvider(fs::path served) : served_(std::move(served)) {}
  // The match is exact, not by prefix: a provider serving "/" handles "/" but not "/data/work".
  // The provider test relies on this to keep its second panel an ordinary one.
  bool handles(const fs::path& location) override { return location == served_; }
  std::optional<fs::path> location(const FileItem&) override { return std::nullopt; }
  std::expected<std::vector<FileItem>, PanelContentError> items(const fs::path&) override { return {}; }
  fs::path parentLocation(const fs::path& location) override { return location.parent_path(); }
  std::string name(const fs::path& location) override { return location.filename().string(); }
  fs::path root(const fs::path& location) override { return location; }
  std::string displayPath(const fs::path& location) override { return "archive:" + location.string(); }

 private:
  fs::path served_;
};

using PanelModelTest = PanelTest;

TEST_F(PanelModelTest, ANewPanelPostsNothingAndHoldsItsInitialState) {
  auto panel = PanelModel::make("/data/./work/../work/", {SortKey::size, false}, true);
  // The recorder is attached after construction, so it can hear just what the reads below might
  // post. Reading state must not notify.
  Recorder recorder(*panel);
  // The "." is dropped, "work/.." cancels out and the trailing slash goes, which leaves
  // /data/work.
  EXPECT_EQ(panel->directory(), fs::path("/data/work"));
  EXPECT_EQ(panel->cursorIndex(), 0);
  EXPECT_FALSE(panel->cursorItem());
  EXPECT_TRUE(panel->items().empty());
  EXPECT_TRUE(panel->allItems().empty());
  EXPECT_TRUE(panel->marked().empty());
  EXPECT_FALSE(panel->isLoading());
  EXPECT_TRUE(panel->watchesDirectory());
  EXPECT_EQ(panel->quickSearchTimeout(), 1.5);
  EXPECT_EQ(panel->viewMode(), PanelViewMode::detailed);
  EXPECT_EQ(panel->thumbnailSize(), ThumbnailSize::medium);
  EXPECT_FALSE(panel->previewPane());
  EXPECT_EQ(panel->previewFraction(), 0.5);
  EXPECT_EQ(panel->sortDescriptor(), (SortDescriptor{SortKey::size, false}));
  EXPECT_TRUE(panel->showHidden());
  EXPECT_FALSE(panel->filterMask());
  EXPECT_EQ(panel->summary(), PanelSummary{});
  EXPECT_EQ(panel->quickSearchText(), "");
  EXPECT_FALSE(panel->isQuickSearching());
  EXPECT_FALSE(panel->gitStatus());
  EXPECT_FALSE(panel->hasUnsortedTail());
  EXPECT_TRUE(recorder.changes.empty());
}

TEST_F(PanelModelTest, LocationsAreMadeAbsoluteAndStandardized) {
  // Resolution works on the path text, as these folders need not exist. "/.." stays at "/" because
  // the root has no parent, and a relative path is joined to the current directory before "dir/.."
  // cancels.
  const struct {
    fs::path given;
    fs::path stored;
  } cases[] = {
      {"/data/work/../other", "/data/other"},
      {"/data//work/", "/data/work"},
      {"/", "/"},
      {"/..", "/"},
      {"relative/./dir/..", fs::path(currentDirectoryPath()) / "relative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PanelModel::make(c.given, kByName, false)->directory(), c.stored) << c.given;
  }
}

TEST_F(PanelModelTest, PreviewFractionClampsAndPosts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Finite values are limited to the range 0.15 to 0.85, so 0.1 becomes 0.15 and -1 does too.
  // Infinities and NaN are not pulled to the nearest limit but fall back to the default 0.5.
  const struct {
    double value, clamped;
  } clamps[] = {{0.1, 0.15}, {-1, 0.15}, {0.9, 0.85}, {inf, 0.5}, {-inf, 0.5}, {nan, 0.5}, {0.3, 0.3}, {0.15, 0.15}};
  for (const auto& c : clamps) EXPECT_EQ(PanelModel::clampPreviewFraction(c.value), c.clamped) << c.value;

  // The rows run in order on one panel that starts at 0.5. Assigning 0.9 stores 0.85 without a
  // post, the next 0.3 differs from 0.85 and posts, and the repeated 0.3 is no change. NaN then
  // stores 0.5 silently, which is why the following 0.3 posts again.
  const struct {
    double assigned, stored;
    std::vector<Change> posted;
  } assignments[] = {
      {0.9, 0.85, {}},
      {0.3, 0.3, {Change::previewPane}},
      {0.3, 0.3, {}},
      {0.5, 0.5, {Change::previewPane}},
      {0.5, 0.5, {}},
      {nan, 0.5, {}},
      {0.3, 0.3, {Change::previewPane}},
      {-inf, 0.5, {}},  // out of range: stored clamped, silently
  };
  auto panel = PanelModel::make(kFolder, kByName, false);
  Recorder recorder(*panel);
  for (const auto& a : assignments) {
    panel->setPreviewFraction(a.assigned);
    EXPECT_EQ(panel->previewFraction(), a.stored) << a.assigned;
    EXPECT_EQ(recorder.take(), a.posted) << a.assigned;
  }
}

TEST_F(PanelModelTest, ViewModeAndPreviewSettersPostOnlyRealChanges) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  Recorder recorder(*panel);
  // Order matters, as the panel keeps its state between steps: the second brief is silent because
  // the first one already applied. A new thumbnail size is posted as viewMode, having no change
  // kind of its own here. The two availability calls post although no value of the panel changed,
  // because what it effectively shows may differ.
  const struct {
    std::function<void(PanelModel&)> act;
    std::vector<Change> posted;
  } steps[] = {
      {[](PanelModel& p) { p.setViewMode(PanelViewMode::detailed); }, {}},
      {[](PanelModel& p) { p.setViewMode(PanelViewMode::brief); }, {Change::viewMode}},
      {[](PanelModel& p) { p.setViewMode(PanelViewMode::brief); }, {}},
      {[](PanelModel& p) { p.setThumbnailSize(ThumbnailSize::large); }, {Change::viewMode}},
      {[](PanelModel& p) { p.setThumbnailSize(ThumbnailSize::large); }, {}},
      {[](PanelModel& p) { p.setPreviewPane(true); }, {Change::previewPane}},
      {[](PanelModel& p) { p.setPreviewPane(true); }, {}},
      {[](PanelModel& p) { p.viewModeAvailabilityChanged(); }, {Change::viewMode}},
      {[](PanelModel& p) { p.previewPaneAvailabilityChanged(); }, {Change::previewPane}},
      {[](PanelModel& p) { p.setQuickSearchTimeout(3); }, {}},
      {[](PanelModel& p) { p.setWatchesDirectory(false); }, {}},
      {[](PanelModel& p) { p.clearQuickSearch(true); }, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act(*panel);
    // Taking the changes at each step ties a post to the call that caused it; one list for the
    // whole run could hide a post that came a step late.
    EXPECT_EQ(recorder.take(), steps[i].posted) << "step " << i;
  }
  EXPECT_EQ(panel->quickSearchTimeout(), 3);
  EXPECT_FALSE(panel->watchesDirectory());
}

TEST_F(PanelModelTest, AvailabilitySwitchesGateTheEffectiveViews) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  panel->setViewMode(PanelViewMode::thumbnails);
  panel->setPreviewPane(true);
  // With the switches off, the panel reports the detailed view and no preview, yet keeps the
  // choices made above.
  EXPECT_EQ(panel->effectiveViewMode(), PanelViewMode::detailed);
  EXPECT_FALSE(panel->showsPreviewPane());
  // The switches are static, so they act at once on a panel that already exists, and its stored
  // choices come into effect without being set again.
  PanelModel::viewModesAvailable = true;
  PanelModel::previewPaneAvailable = true;
  EXPECT_EQ(panel->effectiveViewMode(), PanelViewMode::thumbnails);
  EXPECT_TRUE(panel->showsPreviewPane());
}

TEST_F(PanelModelTest, ClearQuickSearchEmptiesTheTextAndPostsWhenAsked) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  Recorder recorder(*panel);
  // The text is planted directly instead of typed, so no cursor move or search post mixes with
  // what clearQuickSearch does.
  Access::setQuickSearchText(*panel, "ab");
  panel->clearQuickSearch(false);
  EXPECT_EQ(panel->quickSearchText(), "");
  EXPECT_TRUE(recorder.take().empty());
  Access::setQuickSearchText(*panel, "ab");
  panel->clearQuickSearch(true);
  EXPECT_EQ(panel->quickSearchText(), "");
  EXPECT_EQ(recorder.take(), std::vector{Change::quickSearch});
}

TEST_F(PanelModelTest, AnObserverRemovedDuringANotificationHearsThatOneOnly) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  std::vector<std::string> calls;
  // Declared before the first observer because that lambda captures it by reference, and empty
  // until the second observer is registered. The first observer can thus remove one that is added
  // after it.
  std::optional<PanelModel::ObserverToken> second;
  auto first = panel->addObserver([&](PanelModel& p, Change) {
    calls.push_back("first");
    if (second) p.removeObserver(*second);
  });
  second = panel->addObserver([&](PanelModel&, Change) { calls.push_back("second"); });
  panel->setViewMode(PanelViewMode::brief);
  // Both are called although the second is removed during this very notification: removal takes
  // effect from the next one. The count alone is checked, so the calling order is left open.
  EXPECT_EQ(calls.size(), 2u);
  calls.clear();
  // The first observer asks again to remove a token that is already gone, which must do no harm in
  // the middle of a notification.
  panel->setViewMode(PanelViewMode::detailed);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  panel->removeObserver(first);
  panel->removeObserver(first);  // unknown by now: nothing happens
  panel->setViewMode(PanelViewMode::brief);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PanelModelTest, APanelReleasedByItsObserverFinishesTheOperation) {
  auto panel = panelWith({entry("Apple"), entry("banana"), entry("Cherry")});
  std::weak_ptr<PanelModel> weak = panel;
  // Calling through a raw pointer matters: a shared pointer held by the test would keep the panel
  // alive and the case would not arise. After the observer's reset, the operation itself has to
  // hold the panel until it returns.
  PanelModel* raw = panel.get();
  std::vector<Change> heard;
  panel->addObserver([&](PanelModel&, Change change) {
    heard.push_back(change);
    panel.reset();
  });
  // Posts cursor, then quickSearch: the second post must still run on a live panel.
  raw->quickSearch("c");
  // Typing "c" moves the cursor from Apple to Cherry, hence the cursor post first. The second
  // reset finds an empty pointer and does nothing.
  EXPECT_EQ(heard, (std::vector{Change::cursor, Change::quickSearch}));
  // The panel's hold on itself must end with the call, or the object would leak.
  EXPECT_TRUE(weak.expired());
}

TEST_F(PanelModelTest, ObserverTokensAreUnique) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  auto a = panel->addObserver([](PanelModel&, Change) {});
  auto b = panel->addObserver([](PanelModel&, Change) {});
  EXPECT_NE(a.id(), b.id());
}

TEST_F(PanelModelTest, RootAndDisplayPathAskTheContentProviders) {
  auto root = PanelModel::make("/", kByName, false);
  auto plain = PanelModel::make(kFolder, kByName, false);
  EXPECT_TRUE(root->isAtRoot());
  EXPECT_FALSE(plain->isAtRoot());
  EXPECT_EQ(plain->displayPath(), "/data/work");
  EXPECT_FALSE(plain->isVirtual());
  EXPECT_EQ(plain->contentProvider(), nullptr);

  auto other = std::make_shared<FakeProvider>("/elsewhere");
  auto provider = std::make_shared<FakeProvider>("/");
  auto second = std::make_shared<FakeProvider>("/");
  // Providers are asked in order and the first that handles the location wins: "other" declines
  // "/", so "provider" is chosen and "second" is not reached.
  PanelModel::contentProviders = {other, provider, second};
  // Being at "/" no longer counts as being at the root once a provider serves that location.
  EXPECT_FALSE(root->isAtRoot());
  EXPECT_TRUE(root->isVirtual());
  EXPECT_EQ(root->contentProvider(), provider);
  EXPECT_EQ(root->displayPath(), "archive:/");
  EXPECT_EQ(plain->displayPath(), "/data/work");
  // FakeProvider defines no badge, so this value is the default of PanelContentProvider.
  EXPECT_EQ(provider->badge(), "archive");
}

TEST_F(PanelModelTest, OperationTargetsNeverHoldTheParentEntry) {
  auto panel = panelWith({parentEntry(), folder("Docs"), entry("a.txt"), entry("b.txt")});
  ASSERT_EQ(names(panel->items()), (std::vector<std::string>{"..", "Docs", "a.txt", "b.txt"}));

  // Cursor on "..", nothing marked: nothing to act on.
  EXPECT_TRUE(panel->operationTargets().empty());

  // The parent folder's URL marked through the bulk setter: kept in the set, never handed on.
  panel->setMarked({parentEntry().url()});
  EXPECT_TRUE(panel->marked().contains(parentEntry().url()));
  EXPECT_TRUE(panel->markedItems().empty());
  EXPECT_TRUE(panel->operationTargets().empty());
  EXPECT_FALSE(panel->summary().hasMarks());
  // Index 2 is a.txt, after ".." and Docs. The marked parent entry must not suppress the fallback
  // to the cursor entry.
  panel->moveCursorTo(2);
  EXPECT_EQ(names(panel->operationTargets()), std::vector<std::string>{"a.txt"});

  panel->setMarked({parentEntry().url(), kFolder / "b.txt"});
  EXPECT_EQ(names(panel->markedItems()), std::vector<std::string>{"b.txt"});
  // The cursor is still on a.txt, but a usable mark takes precedence over it.
  EXPECT_EQ(names(panel->operationTargets()), std::vector<std::string>{"b.txt"});

  // A mark whose entry is filtered out leaves the cursor entry as the target.
  panel->setMarked({kFolder / "b.txt"});
  panel->setFilterMask(MaskMatcher("a*"));
  // Moved by location, because filtering changes the list and with it the indexes.
  panel->moveCursorToItem(kFolder / "a.txt");
  EXPECT_EQ(names(panel->operationTargets()), std::vector<std::string>{"a.txt"});
}

TEST_F(PanelModelTest, ClassWideSettingsStartAtTheirDefaults) {
  // These members are static, so a value that another test in the same process changed and did not
  // put back would show up here.
  EXPECT_EQ(PanelModel::streamingGrace, 0.06);
  EXPECT_EQ(PanelModel::streamingFlushInterval, 0.08);
  EXPECT_TRUE(PanelModel::gitStatusEnabled);
  EXPECT_FALSE(PanelModel::gitStatusAvailable);
  EXPECT_TRUE(PanelModel::readsTags);
  EXPECT_TRUE(PanelModel::readsCloudState);
  EXPECT_TRUE(PanelModel::contentProviders.empty());
  EXPECT_FALSE(PanelModel::viewModesAvailable);
  EXPECT_FALSE(PanelModel::previewPaneAvailable);
  EXPECT_EQ(PanelModel::defaultPreviewFraction, 0.5);
  // The listing function must hold a callable from the start.
  EXPECT_TRUE(PanelModel::listingFunction);
}

}  // namespace
}  // namespace sorvex::panels_test
