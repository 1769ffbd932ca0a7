/*
 * Checks how a panel turns the chunks and the completion of a listing into items, posted changes,
 * cursor and marks. FakeListing holds the callbacks of each request, so a test decides when chunks
 * arrive, and the manual clock decides when the grace and flush work comes due. Chunks inside the
 * 0.06 second grace are held back; after it the first chunk shows at once and later ones gather
 * for a flush 0.08 seconds on. Calling clock->advance moves the time alone, while advance also
 * runs the due work on the main queue. The last tests cover content providers and the destruction
 * of a panel.
 */
#include <gtest/gtest.h>

#include "ListingFixture.h"

namespace sorvex::panels_test {
namespace {

using PanelListingTest = ListingTest;

// By name this shows as the parent entry, b, a.txt, c.txt: the parent first, then folders, then
// files.
std::vector<FileItem> unsortedEntries() { return {parentEntry(), entry("c.txt"), entry("a.txt"), folder("b")}; }

// Both chunks and the completion fall at 0.03 seconds or earlier, inside the grace, so the entries
// show in one sorted step and no unsorted tail appears.
TEST_F(PanelListingTest, AListingWithinTheGraceShowsOnceSortedAtCompletion) {
  auto panel = makePanel();
  Recorder recorder(*panel);
  panel->load(kFolder);
  EXPECT_EQ(recorder.take(), (std::vector{Change::directory, Change::items, Change::loading}));
  ASSERT_EQ(listing.requests.size(), 1u);
  EXPECT_EQ(listing.last().url, kFolder);
  EXPECT_TRUE(panel->isLoading());

  listing.chunk({parentEntry(), entry("c.txt")});
  advance(0.03);
  listing.chunk({entry("a.txt"), folder("b")});
  listing.finish();
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::loading}));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "b", "a.txt", "c.txt"}));
  EXPECT_FALSE(panel->isLoading());
  EXPECT_FALSE(panel->hasUnsortedTail());
  // The grace work scheduled by the first chunk does nothing once the listing has ended.
  advance(1);
  EXPECT_TRUE(recorder.take().empty());
}

// The grace counts from the load, not from the first chunk: with 0.1 seconds gone, the first chunk
// shows at once and sorted. Entries flushed later are appended as they came, and only the
// completion sorts them in.
TEST_F(PanelListingTest, LateChunksShowAtOnceThenAsAnUnsortedTail) {
  auto panel = makePanel();
  panel->load(kFolder);
  Recorder recorder(*panel);

  clock->advance(0.1);
  listing.chunk({parentEntry(), entry("c.txt"), entry("a.txt")});
  EXPECT_EQ(recorder.take(), std::vector{Change::items});
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a.txt", "c.txt"}));

  // Two chunks in one interval: one flush, appended unsorted.
  listing.chunk({entry("b.txt")});
  listing.chunk({entry("0.txt")});
  EXPECT_TRUE(recorder.take().empty());
  // The flush is due 0.08 seconds after the chunk that scheduled it, so 0.05 is too early and the
  // second step, to 0.10, reaches it.
  advance(0.05);
  EXPECT_TRUE(recorder.take().empty());
  advance(0.05);
  EXPECT_EQ(recorder.take(), std::vector{Change::items});
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "a.txt", "c.txt", "b.txt", "0.txt"}));
  EXPECT_TRUE(panel->hasUnsortedTail());
  // The parent entry is not counted: five items are shown, four of them files.
  EXPECT_EQ(panel->summary().files, 4);

  listing.finish();
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::loading}));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"..", "0.txt", "a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(panel->hasUnsortedTail());
}

// The grace work at 0.06 seconds has already shown everything in order, so the completion has
// nothing to add or sort and posts just the end of loading.
TEST_F(PanelListingTest, ACompletionWithNothingPendingPostsNoItems) {
  auto panel = makePanel();
  panel->load(kFolder);
  Recorder recorder(*panel);
  listing.chunk(unsortedEntries());
  advance(0.06);
  EXPECT_EQ(recorder.take(), std::vector{Change::items});
  listing.finish();
  EXPECT_EQ(recorder.take(), std::vector{Change::loading});
}

// The two item changes are the first chunk shown at once and the completion that takes in the
// pending one. The flush still scheduled then finds nothing to do; a third item change would mean
// the entries were handled twice.
TEST_F(PanelListingTest, ACompletionBeforeAPendingFlushSortsAndTheFlushDoesNothing) {
  auto panel = makePanel();
  panel->load(kFolder);
  Recorder recorder(*panel);
  clock->advance(0.1);
  listing.chunk({entry("b")});
  listing.chunk({entry("a")});
  listing.finish();
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::items, Change::loading}));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"a", "b"}));
  advance(1);
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(PanelListingTest, ASupersededListingChangesAndPostsNothing) {
  auto panel = makePanel();
  panel->load(kFolder);
  // A copy, because the reload adds a request and may move the elements of the list.
  auto first = listing.last();
  panel->reload();
  Recorder recorder(*panel);
  EXPECT_TRUE(first.token->isCancelled());

  // The callbacks are called although the token is cancelled, as a lister might that was already
  // delivering. The panel must ignore them and still be loading, since the new listing has not
  // ended.
  first.onChunk({entry("stale")});
  first.completion(std::int64_t{1});
  advance(1);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_TRUE(panel->items().empty());
  EXPECT_TRUE(panel->isLoading());
}

// Chunk a is on screen and b is waiting when the loading is cancelled. What had arrived by then is
// still flushed, while c, delivered after the cancel, is dropped.
TEST_F(PanelListingTest, CancelLoadingStopsDeliveriesButADueFlushStillRuns) {
  auto panel = makePanel();
  panel->load(kFolder);
  clock->advance(0.1);
  listing.chunk({entry("a")});
  listing.chunk({entry("b")});  // pending, flush scheduled
  Recorder recorder(*panel);
  panel->cancelLoading();
  EXPECT_EQ(recorder.take(), std::vector{Change::loading});
  EXPECT_TRUE(listing.last().token->isCancelled());

  listing.chunk({entry("c")});
  listing.finish();
  EXPECT_TRUE(recorder.take().empty());
  advance(0.08);
  EXPECT_EQ(recorder.take(), std::vector{Change::items});
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(panel->isLoading());

  panel->cancelLoading();  // idle
  EXPECT_TRUE(recorder.take().empty());
}

// Unlike a pending flush, a chunk still held back by the grace is never shown once the loading is
// cancelled: nothing of this listing was on screen yet.
TEST_F(PanelListingTest, CancelLoadingLeavesTheGraceWorkHarmless) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a")});
  panel->cancelLoading();
  Recorder recorder(*panel);
  advance(0.1);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_TRUE(panel->items().empty());
}

// The entries come before the error and the end of loading comes last, so an observer of the error
// already finds the partial items in place.
TEST_F(PanelListingTest, AListingErrorKeepsWhatArrivedAndPostsErrorThenLoading) {
  auto panel = makePanel();
  panel->load(kFolder);
  Recorder recorder(*panel);
  listing.chunk({entry("a")});
  listing.fail(DirectoryListerError::readFailed(kFolder, EIO));
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::error, Change::loading}));
  EXPECT_EQ(names(panel->items()), std::vector<std::string>{"a"});
  ASSERT_TRUE(panel->lastError());
  EXPECT_EQ(std::get<DirectoryListerError>(*panel->lastError()), DirectoryListerError::readFailed(kFolder, EIO));
}

// The cursor stands on c, at index 2. If c is gone, the next entry d takes it, and if d is gone
// too, the previous entry b does.
TEST_F(PanelListingTest, ReloadKeepsTheCursorEntryByNameElseItsNextElsePreviousNeighbour) {
  struct Case {
    std::vector<std::string> relisted;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"a", "b", "c", "d"}, "c"},
      {{"a", "b", "d"}, "d"},
      {{"a", "b"}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto panel = makePanel();
    panel->load(kFolder);
    listing.chunk({entry("a"), entry("b"), entry("c"), entry("d")});
    listing.finish();
    panel->moveCursorTo(2);
    panel->reload();
    EXPECT_EQ(names(panel->items()).size(), 4u);  // still on screen
    std::vector<FileItem> relisted;
    for (const std::string& name : c.relisted) relisted.push_back(entry(name));
    listing.chunk(relisted);
    listing.finish();
    EXPECT_EQ(panel->cursorItem()->name(), c.expected);
  }
}

// The new entry for a comes without tags, yet Red is carried over from the old one. The mark of c
// goes because c is not listed again.
TEST_F(PanelListingTest, ReloadKeepsMarksAndTagsOfEntriesListedAgain) {
  PanelModel::readsTags = true;
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a", {.tags = {"Red"}}), entry("b"), entry("c")});
  listing.finish();
  panel->setMarked({kFolder / "a", kFolder / "c"});
  Recorder recorder(*panel);
  panel->reload();
  // A reload keeps the old entries on screen, so there is no item change yet.
  EXPECT_EQ(recorder.take(), std::vector{Change::loading});
  listing.chunk({entry("a"), entry("b")});
  listing.finish();
  EXPECT_EQ(panel->items()[0].tags(), std::vector<std::string>{"Red"});
  EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a"}));
}

// Unlike a reload, a load of the same folder empties the items at once, but it still remembers the
// marks and adds no step to the history.
TEST_F(PanelListingTest, LoadingTheSameFolderRelistsFromEmptyKeepingMarksOfListedEntries) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a"), entry("b")});
  listing.finish();
  panel->setMarked({kFolder / "b"});
  Recorder recorder(*panel);
  panel->load(kFolder);
  EXPECT_EQ(recorder.take(), (std::vector{Change::directory, Change::items, Change::loading}));
  EXPECT_TRUE(panel->items().empty());
  EXPECT_FALSE(panel->canGoBack());
  listing.chunk({entry("a"), entry("b")});
  listing.finish();
  EXPECT_EQ(panel->marked(), (URLSet{kFolder / "b"}));
}

// Marks of entries listed again come back whenever their chunk arrives: in the first showing, in a
// flush, or only at the completion.
TEST_F(PanelListingTest, MarksSurviveARelistingOfTheSameFolderWhateverChunkBringsTheirEntries) {
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "load");
    auto panel = makePanel();
    panel->load(kFolder);
    listing.chunk({entry("a"), entry("b"), entry("c"), entry("d"), entry("gone")});
    listing.finish();
    panel->setMarked({kFolder / "a", kFolder / "b", kFolder / "c", kFolder / "gone"});
    reload ? panel->reload() : panel->load(kFolder);
    // Puts the new listing past its grace, so that a shows at once, b comes with a flush and the
    // rest with the completion: the three ways an entry can arrive.
    clock->advance(0.1);
    listing.chunk({entry("a")});
    // A mark counts only once its entry is listed again; b and c are still remembered but not
    // reported.
    EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a"}));
    listing.chunk({entry("b")});
    advance(0.08);
    EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a", kFolder / "b"}));
    EXPECT_EQ(panel->summary().markedFiles, 2);
    listing.chunk({entry("d"), entry("c")});
    listing.finish();
    EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a", kFolder / "b", kFolder / "c"}));

    // What was gone when the listing ended stays unmarked when it comes back.
    panel->reload();
    listing.chunk({entry("a"), entry("b"), entry("c"), entry("d"), entry("gone")});
    listing.finish();
    EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a", kFolder / "b", kFolder / "c"}));
  }
}

TEST_F(PanelListingTest, AnEntryFilteredOutWhileItsMarkWaitsLosesIt) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a.txt"), entry("b.png"), entry("c.png")});
  listing.finish();
  panel->setMarked({kFolder / "a.txt", kFolder / "b.png", kFolder / "c.png"});
  panel->reload();
  clock->advance(0.1);
  listing.chunk({entry("a.txt")});
  // Set before b.png arrives, so the flush meets b.png while the mask hides it and its waiting
  // mark is given up. The mask is gone again before c.png arrives, so c.png gets its mark back.
  panel->setFilterMask(MaskMatcher("*.txt"));
  listing.chunk({entry("b.png")});
  advance(0.08);
  panel->setFilterMask(std::nullopt);
  listing.chunk({entry("c.png")});
  listing.finish();
  EXPECT_EQ(panel->marked(), (URLSet{kFolder / "a.txt", kFolder / "c.png"}));

  // Unmarking everything while the listing runs unmarks what is still to come as well.
  panel->reload();
  clock->advance(0.1);
  listing.chunk({entry("a.txt")});
  panel->unmarkAll();
  listing.chunk({entry("b.png"), entry("c.png")});
  listing.finish();
  EXPECT_TRUE(panel->marked().empty());
}

// Neither the entry under the cursor nor any of its neighbours returns, so the index itself is
// kept: 1 stays 1 with three new entries. With no entries at all it falls back to 0.
TEST_F(PanelListingTest, AReloadWithNothingLeftKeepsTheCursorIndex) {
  auto panel = makePanel();
  panel->load(kFolder);
  listing.chunk({entry("a"), entry("b"), entry("c")});
  listing.finish();
  panel->moveCursorTo(1);
  panel->reload();
  listing.chunk({entry("x"), entry("y"), entry("z")});
  listing.finish();
  EXPECT_EQ(panel->cursorIndex(), 1);
  panel->reload();
  listing.finish();
  EXPECT_EQ(panel->cursorIndex(), 0);
}

// The first item is the one after the parent entry. The cursor does not stick to m, which held
// that place at first: once the completion sorts a ahead of m, it moves to a, and the request is
// then cleared.
TEST_F(PanelListingTest, CursorOnFirstItemHoldsAtEveryRebuildUntilTheEnd) {
  auto panel = makePanel();
  panel->load(kFolder, std::nullopt, true, true);
  clock->advance(0.1);
  listing.chunk({parentEntry(), entry("m")});
  EXPECT_EQ(panel->cursorIndex(), 1);
  listing.chunk({entry("a")});
  advance(0.08);
  listing.finish();
  EXPECT_EQ(panel->cursorItem()->name(), "a");
  EXPECT_FALSE(testing::PanelModelAccess::pendingCursorOnFirstItem(*panel));
}

TEST_F(PanelListingTest, AProviderListsOffTheMainThreadAndGetsNoWatcherGitOrMetadata) {
  auto provider = std::make_shared<ServingProvider>();
  provider->entries = {entry("z", {.url = "/served/a.zip/z"}), entry("y", {.url = "/served/a.zip/y"})};
  PanelModel::contentProviders = {provider};
  // Makes the cloud source accept every location, so the zero calls below come from the panel and
  // not from a refusal by the source.
  cloud->cloud = true;
  auto panel = PanelModel::make("/served/a.zip", kByName, false);
  Recorder recorder(*panel);
  panel->load("/served/a.zip");
  // The provider lists on another thread and its result comes back through the main queue, so the
  // test has to run that queue until the loading ends.
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
  EXPECT_EQ(recorder.take(), (std::vector{Change::directory, Change::items, Change::loading, Change::items, Change::loading}));
  EXPECT_EQ(names(panel->items()), (std::vector<std::string>{"y", "z"}));
  ASSERT_EQ(provider->listingThreads.size(), 1u);
  EXPECT_NE(provider->listingThreads[0], std::this_thread::get_id());
  EXPECT_TRUE(listing.requests.empty());
  EXPECT_TRUE(git->requests.empty());
  EXPECT_EQ(cloud->calls, 0);
  EXPECT_EQ(panel->displayPath(), "zip:/served/a.zip");
}

// The exception is caught on the way, and its text becomes the panel's last error. An item change
// is posted even though the list is empty, ahead of the error.
TEST_F(PanelListingTest, AProviderThatThrowsGivesEmptyItemsAndItsError) {
  auto provider = std::make_shared<ServingProvider>();
  provider->failure = "broken archive";
  PanelModel::contentProviders = {provider};
  auto panel = PanelModel::make("/served/a.zip", kByName, false);
  panel->load("/served/a.zip");
  Recorder recorder(*panel);
  ASSERT_TRUE(runMainUntil([&] { return !panel->isLoading(); }, testing::kPatience));
  EXPECT_EQ(recorder.take(), (std::vector{Change::items, Change::error, Change::loading}));
  EXPECT_TRUE(panel->items().empty());
  ASSERT_TRUE(panel->lastError());
  EXPECT_EQ(description(*panel->lastError()), "broken archive");
}

TEST_F(PanelListingTest, ADestroyedPanelCancelsItsWork) {
  auto panel = makePanel();
  panel->load(kFolder);
  // Token and request are held here by shared pointers, so they can still be examined after the
  // panel is gone.
  auto token = listing.last().token;
  auto request = git->requests.back().request;
  panel.reset();
  EXPECT_TRUE(token->isCancelled());
  EXPECT_TRUE(request->isCancelled());
  // The fake still owns the callbacks of the destroyed panel. There is nothing left to compare, so
  // these calls pass by not touching freed memory.
  listing.chunk({entry("a")});
  listing.finish();
  advance(1);
}

}  // namespace
}  // namespace sorvex::panels_test
