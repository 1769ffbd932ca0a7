/*
 * Checks the background pass that fills in Finder tags and cloud states after a folder listing has
 * finished. Each panel gets its entries through the fake listing, in chunks closed by a finish or
 * a fail, and the pass reports back on the main queue, so the tests pump that queue and then look
 * at the recorded changes. Three situations are covered: results that are applied, results dropped
 * because a reload came first, and listings after which no pass may run.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

// Panels on a real folder whose file "c" carries a tag written to disk.
class PanelMetadataPassTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    for (const char* name : {"a", "b", "c"}) dir.write(name, "x");
    // The skip is called from SetUp, so on a volume that refuses the attribute the test bodies do
    // not run at all, even those that need no tag.
    if (!FinderTags::write({"Red"}, dir / "c")) GTEST_SKIP() << "no user extended attributes here";
  }

  // Lists the folder through the fake listing and waits for the pass's `items`.
  std::shared_ptr<PanelModel> listed(SortDescriptor sort, std::int64_t cursor, Recorder*& recorder) {
    auto panel = PanelModel::make(dir.path(), sort, false);
    // With watching off, only the fake listing and explicit reloads drive the panel.
    panel->setWatchesDirectory(false);
    panel->load(dir.path());
    auto entries = DirectoryLister::listAll(dir.path());
    EXPECT_TRUE(entries.has_value());
    listing.chunk(*entries);
    listing.finish();
    // The cursor moves before the recorder is attached, so the move is not among the changes the
    // tests compare.
    panel->moveCursorTo(cursor);
    recorders.push_back(std::make_unique<Recorder>(*panel));
    recorder = recorders.back().get();
    return panel;
  }

  static bool awaitChange(Recorder& recorder) {
    return runMainUntil([&] { return !recorder.changes.empty(); }, testing::kPatience);
  }

  testing::TempDir dir;
  std::vector<std::unique_ptr<Recorder>> recorders;
};

// The names are compared before and after the pass: new tags must not disturb a sort that does not
// depend on them. The change arrives as one items post, and "c" at index 3 then carries Red.
TEST_F(PanelMetadataPassTest, ANameSortKeepsOrderAndCursorIndex) {
  Recorder* recorder = nullptr;
  auto panel = listed(kByName, 2, recorder);
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a", "b", "c"}));
  ASSERT_TRUE(awaitChange(*recorder));
  EXPECT_EQ(recorder->take(), std::vector{Change::items});
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a", "b", "c"}));
  EXPECT_EQ(panel->cursorIndex(), 2);
  EXPECT_EQ(panel->items()[3].tags(), std::vector<std::string>{"Red"});
  EXPECT_EQ(panel->allItems().size(), 4u);
}

TEST_F(PanelMetadataPassTest, ATagSortReordersKeepingTheCursorEntry) {
  Recorder* recorder = nullptr;
  // Before the pass no entry has a tag, so "c" is still at index 3. Once Red is known it moves to
  // index 1, and the cursor has to follow the entry, not the number.
  auto panel = listed({SortKey::tags, true}, 3, recorder);
  EXPECT_EQ(panel->cursorItem()->name(), "c");
  ASSERT_TRUE(awaitChange(*recorder));
  EXPECT_EQ(recorder->take(), std::vector{Change::items});
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "c", "a", "b"}));
  EXPECT_EQ(panel->cursorItem()->name(), "c");
}

TEST_F(PanelMetadataPassTest, APassOvertakenByAReloadAppliesNothing) {
  PanelModel::readsTags = false;
  cloud->cloud = true;
  cloud->table = {{dir / "a", CloudState::downloaded}};
  std::shared_ptr<PanelModel> panel;
  std::atomic<bool> returned{false};
  // The hook blocks its thread until the main queue has run the reload, so the running pass is
  // outdated before it can deliver. It must run off the main thread, since a sync onto the main
  // queue from itself would deadlock.
  cloud->during = [&] {
    DispatchQueue::main().sync([&] { panel->reload(); });
    returned = true;
  };
  Recorder* recorder = nullptr;
  panel = listed(kByName, 1, recorder);
  ASSERT_TRUE(runMainUntil([&] { return returned.load(); }, testing::kPatience));
  // Gives a late delivery the chance to arrive before the checks. Only the reload's loading change
  // may be there, and "a" must stay at none although the table says downloaded.
  testing::drainMain();
  EXPECT_EQ(recorder->take(), std::vector{Change::loading});
  EXPECT_EQ(panel->items()[1].cloud(), CloudState::none);
  EXPECT_FALSE(testing::PanelModelAccess::metadataPassRunning(*panel));
}

TEST_F(PanelMetadataPassTest, CloudStatesComeThroughTheSource) {
  PanelModel::readsTags = false;
  cloud->cloud = true;
  cloud->table = {{dir / "b", CloudState::downloaded}};
  Recorder* recorder = nullptr;
  auto panel = listed(kByName, 0, recorder);
  ASSERT_TRUE(awaitChange(*recorder));
  EXPECT_EQ(recorder->take(), std::vector{Change::items});
  EXPECT_EQ(panel->items()[2].cloud(), CloudState::downloaded);
  EXPECT_EQ(panel->items()[1].cloud(), CloudState::none);
  EXPECT_EQ(cloud->calls, 1);
}

// Two reasons for not starting: first there are no entries although cloud reading is on, then
// there is an entry but both tags and cloud are off. The source is not asked in either case.
TEST_F(PanelMetadataPassTest, AnEmptyListingOrNothingToReadStartsNone) {
  cloud->cloud = true;
  auto panel = makePanel();
  panel->load(kFolder);
  listing.finish();
  EXPECT_FALSE(testing::PanelModelAccess::metadataPassRunning(*panel));

  PanelModel::readsTags = false;
  cloud->cloud = false;
  panel->reload();
  listing.chunk({entry("a")});
  listing.finish();
  EXPECT_FALSE(testing::PanelModelAccess::metadataPassRunning(*panel));
  EXPECT_EQ(cloud->calls, 0);
}

// One entry has already arrived when the listing fails, so it is the failure, not an empty list,
// that keeps the pass from starting.
TEST_F(PanelMetadataPassTest, AFailedListingStartsNone) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a")});
  listing.fail(DirectoryListerError::readFailed(kFolder, EIO));
  EXPECT_FALSE(testing::PanelModelAccess::metadataPassRunning(*panel));
}

}  // namespace
}  // namespace sorvex::panels_test
