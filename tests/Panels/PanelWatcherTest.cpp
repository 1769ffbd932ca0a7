#include <gtest/gtest.h>

#include "ListingFixture.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

using PanelWatcherTest = ListingTest;

// Waits until the watcher has scheduled its coalesced call, then lets it run.
void awaitWatcherCall(ManualClock& clock) {
  ASSERT_TRUE(runMainUntil([&] { return clock.pendingCount() > 0; }, testing::kPatience));
  clock.advance(0.15);
  testing::drainMain();
}

TEST_F(PanelWatcherTest, AnEventDuringAListingIsDroppedAndTheNextChangeRelists) {
  testing::TempDir dir;
  auto panel = PanelModel::make(dir.path(), kByName, false);
  panel->load(dir.path());
  ASSERT_TRUE(testing::PanelModelAccess::watching(*panel));
  ASSERT_EQ(listing.requests.size(), 1u);
  git->answer(std::nullopt);

  dir.write("during");
  awaitWatcherCall(*clock);
  EXPECT_EQ(listing.requests.size(), 1u);

  listing.chunk({entry("during", {.url = dir / "during"})});
  listing.finish();
  dir.write("after");
  awaitWatcherCall(*clock);
  ASSERT_EQ(listing.requests.size(), 2u);
  EXPECT_EQ(listing.last().url, dir.path());
  EXPECT_EQ(git->invalidated, std::vector<fs::path>{dir.path()});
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
  missing->setWatchesDirectory(true);
  EXPECT_FALSE(testing::PanelModelAccess::watching(*missing));
}

TEST_F(PanelWatcherTest, AServedLocationGetsNoWatcher) {
  PanelModel::contentProviders = {std::make_shared<ServingProvider>()};
  auto panel = PanelModel::make("/served/a.zip", kByName, false);
  panel->load("/served/a.zip");
  EXPECT_FALSE(testing::PanelModelAccess::watching(*panel));
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
}

}  // namespace
}  // namespace sorvex::panels_test
