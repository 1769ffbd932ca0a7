/*
 * Checks when a panel asks its git source for a status and what the answer changes, with the test
 * playing the provider. Loads, reloads and refreshes add requests to the FakeGit list, and answer
 * completes the newest one unless it was cancelled. A Recorder made after the setup sees just the
 * changes of the step under test.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"

namespace sorvex::panels_test {
namespace {

using PanelGitPassTest = ListingTest;

GitDirectoryStatus statusAt(fs::path root, std::map<std::string, GitFileStatus> children = {}) {
  GitDirectoryStatus status;
  status.root = std::move(root);
  status.branch = "main";
  status.ahead = 1;
  for (auto& [name, state] : children) status.children.emplace(name, state);
  return status;
}

// Two forced refreshes during one request collapse into a single rerun: nothing is invalidated or
// asked until the answer arrives, and then the folder is invalidated once and asked once more.
TEST_F(PanelGitPassTest, TheListingAsksOnceAndForcedRefreshesWaitForTheRequestInFlight) {
  auto panel = makePanel();
  panel->load(kFolder);
  ASSERT_EQ(git->requests.size(), 1u);
  EXPECT_EQ(git->requests[0].folder, kFolder);
  EXPECT_TRUE(git->invalidated.empty());

  panel->refreshGitStatus(true);
  panel->refreshGitStatus(true);
  EXPECT_EQ(git->requests.size(), 1u);
  EXPECT_TRUE(git->invalidated.empty());

  Recorder recorder(*panel);
  git->answer(statusAt(kFolder, {{"a", GitFileStatus::modified}}));
  EXPECT_EQ(recorder.take(), std::vector{Change::git});
  ASSERT_EQ(git->requests.size(), 2u);
  EXPECT_EQ(git->invalidated, std::vector<fs::path>{kFolder});
  git->answer(statusAt(kFolder, {{"a", GitFileStatus::modified}}));
  EXPECT_EQ(git->requests.size(), 2u);
  EXPECT_TRUE(recorder.take().empty());  // the same status again
}

TEST_F(PanelGitPassTest, ReloadForcesANewRun) {
  auto panel = makePanel();
  panel->load(kFolder);
  // No request is in flight after this, so the reload has nothing to wait for and asks at once.
  git->answer(std::nullopt);
  listing.finish();
  panel->reload();
  EXPECT_EQ(git->requests.size(), 2u);
  EXPECT_EQ(git->invalidated, std::vector<fs::path>{kFolder});
}

TEST_F(PanelGitPassTest, ACompletionAfterNavigatingAwayChangesNothing) {
  auto panel = makePanel();
  panel->load(kFolder);
  // A copy, because a later request may grow the list and move its elements.
  auto first = git->requests[0];
  panel->load("/elsewhere");
  EXPECT_TRUE(first.request->isCancelled());
  Recorder recorder(*panel);
  first.completion(statusAt(kFolder));  // a provider that delivers anyway
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_FALSE(panel->gitStatus());
}

// The first refresh drops the status and posts the change; the second finds nothing to drop and
// stays silent. Neither asks the source again.
TEST_F(PanelGitPassTest, SwitchedOffAHeldStatusGoesWithOneGit) {
  auto panel = makePanel();
  panel->load(kFolder);
  git->answer(statusAt(kFolder));
  PanelModel::gitStatusEnabled = false;
  Recorder recorder(*panel);
  panel->refreshGitStatus(false);
  EXPECT_EQ(recorder.take(), std::vector{Change::git});
  EXPECT_FALSE(panel->gitStatus());
  panel->refreshGitStatus(false);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(git->requests.size(), 1u);
}

// Root, branch and ahead count hold for the whole repository and stay valid in a subfolder. The
// children are keyed by names in the old folder, so they are dropped until a new answer comes.
TEST_F(PanelGitPassTest, LoadKeepsTheRepositoryForASubfolderAndDropsItForAPrefixSibling) {
  auto panel = makePanel();
  panel->load(kFolder);
  git->answer(statusAt(kFolder, {{"sub", GitFileStatus::modified}}));
  listing.finish();

  Recorder recorder(*panel);
  panel->load(kFolder / "sub");
  EXPECT_EQ(recorder.take().front(), Change::directory);
  ASSERT_TRUE(panel->gitStatus());
  EXPECT_EQ(panel->gitStatus()->root, kFolder);
  EXPECT_EQ(panel->gitStatus()->branch, "main");
  EXPECT_EQ(panel->gitStatus()->ahead, 1);
  EXPECT_TRUE(panel->gitStatus()->children.empty());

  // This path begins with the text /data/work but lies outside that folder, so a bare string
  // prefix test would keep the wrong repository.
  panel->load("/data/work2");
  EXPECT_EQ(recorder.take().front(), Change::git);
  EXPECT_FALSE(panel->gitStatus());
}

TEST_F(PanelGitPassTest, ARepositoryAtTheRootHoldsEveryFolder) {
  auto panel = makePanel();
  panel->load(kFolder);
  git->answer(statusAt("/", {{"data", GitFileStatus::modified}}));
  Recorder recorder(*panel);
  // The root already ends in a slash: a containment test that added another would look for // and
  // miss /srv.
  panel->load("/srv");
  EXPECT_EQ(recorder.take().front(), Change::directory);
  ASSERT_TRUE(panel->gitStatus());
  EXPECT_EQ(panel->gitStatus()->root, "/");
}

TEST_F(PanelGitPassTest, WithAGitMaskTheNewStatusPostsItemsBeforeGit) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({parentEntry(), entry("a"), entry("b")});
  listing.finish();
  // Without a status no entry counts as modified, so the mask leaves just the parent entry.
  panel->setFilterMask(MaskMatcher("git:m"));
  EXPECT_EQ(names(panel->items()), std::vector<std::string>{".."});
  Recorder recorder(*panel);
  git->answer(statusAt(kFolder, {{"b", GitFileStatus::modified}}));
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::git}));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "b"}));
}

TEST_F(PanelGitPassTest, CancelLoadingCancelsTheRequestAndKeepsTheStatus) {
  auto panel = makePanel();
  panel->load(kFolder);
  git->answer(statusAt(kFolder));
  // The status from the first answer is the one to keep; this reload opens the request that gets
  // cancelled.
  panel->reload();
  auto request = git->requests.back().request;
  panel->cancelLoading();
  EXPECT_TRUE(request->isCancelled());
  EXPECT_TRUE(panel->gitStatus());
}

}  // namespace
}  // namespace sorvex::panels_test
