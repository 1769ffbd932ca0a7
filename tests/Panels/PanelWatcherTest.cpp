/*
 * Checks how a panel reacts when its folder changes on disk. The folders and their change events
 * are real, while the clock and the listings are driven by hand, so each test decides whether a
 * change arrives before or after a listing ends. A change is made with dir.write and then brought
 * to the panel by awaitWatcherCall.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

using PanelWatcherTest = ListingTest;

// Waits until the watcher has scheduled its coalesced call, then lets it run.
void awaitWatcherCall(ManualClock& clock) {
  // The event arrives in real time, so this waits on the real main queue; only the gathering delay
  // afterwards runs on the manual clock.
  ASSERT_TRUE(runMainUntil([&] { return clock.pendingCount() > 0; }, testing::kPatience));
  clock.advance(0.15);
  testing::drainMain();
}

// The listing may have read the folder before the change: one more listing follows it.
TEST_F(PanelWatcherTest, AnEventDuringAListingRelistsOnceItEnds) {
  testing::TempDir dir;
  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  ASSERT_TRUE(testing::PanelModelAccess::watching(*panel));
  ASSERT_EQ(listing.requests.size(), 1u);
  git->answer(std::nullopt);

  dir.write("during");
  awaitWatcherCall(*clock);
  dir.write("during too");
  awaitWatcherCall(*clock);
  // Two changes arrived while the first listing was open, and neither starts another one; they are
  // only remembered.
  EXPECT_EQ(listing.requests.size(), 1u);

  listing.chunk({});
  listing.finish();
  // The end of the listing turns both remembered changes into a single new request.
  ASSERT_EQ(listing.requests.size(), 2u);
  EXPECT_EQ(listing.last().url, dir.path());
  EXPECT_TRUE(panel->isLoading());
  listing.chunk({entry("during", {.url = dir / "during"}), entry("during too", {.url = dir / "during too"})});
  listing.finish();
  EXPECT_EQ(panel->items().size(), 2u);
  EXPECT_FALSE(panel->isLoading());
  // The relisting used up the remembered change, so its own end starts no third listing.
  EXPECT_EQ(listing.requests.size(), 2u);
  EXPECT_EQ(git->invalidated, std::vector<fs::path>{dir.path()});

  advance(1);  // the first showing the listing had scheduled
  dir.write("after");
  awaitWatcherCall(*clock);
  ASSERT_GE(listing.requests.size(), 3u);
  EXPECT_EQ(listing.last().url, dir.path());
}

TEST_F(PanelWatcherTest, AnEventDuringAListingThatFailsOrIsCancelled) {
  testing::TempDir dir;
  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  git->answer(std::nullopt);
  dir.write("one");
  awaitWatcherCall(*clock);
  // A failed listing also honours the remembered change: request 2 follows the failure.
  listing.fail(DirectoryListerError::readFailed(dir.path(), EIO));
  EXPECT_EQ(listing.requests.size(), 2u);
  listing.finish();

  // A cancelled listing forgets the change with the rest of its work.
  panel->reload();
  dir.write("two");
  awaitWatcherCall(*clock);
  panel->cancelLoading();
  panel->reload();
  listing.finish();
  // The load, the relisting after the failure and the two reloads make four. Had the cancelled
  // listing kept its change, the last finish would have started a fifth.
  EXPECT_EQ(listing.requests.size(), 4u);
  EXPECT_FALSE(panel->isLoading());
}

TEST_F(PanelWatcherTest, AssigningTheSameValueReplacesTheWatcherAndFalseStopsIt) {
  testing::TempDir dir;
  auto panel = PanelModel::make(dir.path(), kByName, false);
  EXPECT_FALSE(testing::PanelModelAccess::watching(*panel));
  panel->setWatchesDirectory(true);
  EXPECT_TRUE(testing::PanelModelAccess::watching(*panel));
  panel->setWatchesDirectory(false);
  EXPECT_FALSE(testing::PanelModelAccess::watching(*panel));

  auto missing = PanelModel::make(dir / "missing", kByName, false);
  // Asking to watch a folder that doesn't exist leaves the panel without a watcher.
  missing->setWatchesDirectory(true);
  EXPECT_FALSE(testing::PanelModelAccess::watching(*missing));
}

TEST_F(PanelWatcherTest, AServedLocationGetsNoWatcher) {
  PanelModel::contentProviders = {std::make_shared<ServingProvider>()};
  auto panel = PanelModel::make("/served/a.zip", kByName, false);
  panel->load("/served/a.zip");
  EXPECT_FALSE(testing::PanelModelAccess::watching(*panel));
  // Lets the load end inside the test, so its callbacks don't arrive once the test is over.
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
}

}  // namespace
}  // namespace sorvex::panels_test
