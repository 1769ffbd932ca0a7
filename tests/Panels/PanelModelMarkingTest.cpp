/*
 * Checks cursor movement, marking and in-place record updates, each by the resulting state and by
 * the exact changes posted. Marks are kept by URL, while cursor and ranges work with indexes into
 * the visible list, so most expectations depend on the fixture's name order. Moves and ranges are
 * clamped to that list, and the parent entry can hold the cursor but not a mark. Extending a
 * marking also keeps an anchor and a direction between calls, which other operations may clear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "Panels/PanelFixture.h"
#include "Support/StarNames.h"

namespace sorvex::panels_test {
namespace {

using PanelMarkingTest = PanelTest;
using Names = std::vector<std::string>;
// The widest possible steps. Added plainly to a cursor index such as 3, the upper one would
// overflow a signed integer, which is undefined behaviour, so the panel has to saturate instead.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// "..", Docs, photos.old, src, a.png, A.TXT, App.app, notes.txt
std::shared_ptr<PanelModel> fixturePanel() {
  // Callers get a new panel each time, so marks, cursor and anchor from one case cannot reach the
  // next.
  auto panel = PanelModel::make(kFolder, kByName, false);
  Access::show(*panel, fixtureItems());
  return panel;
}

// Walks the visible items instead of the marked set, so the result comes in list order and can be
// compared directly. A mark on an entry that is not visible would not appear here.
Names markedNames(const PanelModel& panel) {
  Names result;
  for (const FileItem& item : panel.items()) {
    if (panel.marked().contains(item.url())) result.push_back(item.name());
  }
  return result;
}

TEST_F(PanelMarkingTest, CursorAndMarkingOperations) {
  // The table below uses bare indexes, so the order is asserted first; a changed fixture then
  // fails here instead of in many confusing rows.
  ASSERT_EQ(names(fixturePanel()->items()),
            (Names{"..", "Docs", "photos.old", "src", "a.png", "A.TXT", "App.app", "notes.txt"}));
  // The posted column is as strict as the state: a move that ends where it began posts nothing, so
  // advancing from the last item gives a marking change but no cursor change. Ranges include both
  // ends after clamping: from cursor 5, a target of 100 covers 5 to 7, and from cursor 2, a target
  // of -3 covers 2 down to 0, where the parent entry is skipped.
  const struct {
    std::string label;
    std::int64_t cursorBefore;
    std::function<void(PanelModel&)> act;
    std::int64_t cursorAfter;
    Names marked;
    std::vector<Change> posted;
  } cases[] = {
      {"moveCursorTo -5", 3, [](PanelModel& p) { p.moveCursorTo(-5); }, 0, {}, {Change::cursor}},
      {"moveCursorTo past the end", 3, [](PanelModel& p) { p.moveCursorTo(99); }, 7, {}, {Change::cursor}},
      {"moveCursorTo the same index", 3, [](PanelModel& p) { p.moveCursorTo(3); }, 3, {}, {}},
      {"moveCursorBy overflows to the last item", 3, [](PanelModel& p) { p.moveCursorBy(kMax); }, 7, {},
       {Change::cursor}},
      {"moveCursorBy underflows to the first item", 3, [](PanelModel& p) { p.moveCursorBy(kMin); }, 0, {},
       {Change::cursor}},
      {"moveCursorToItem of an unknown URL", 3, [](PanelModel& p) { p.moveCursorToItem(kFolder / "nope"); }, 3, {},
       {}},
      {"moveCursorToItem", 0, [](PanelModel& p) { p.moveCursorToItem(kFolder / "A.TXT"); }, 5, {}, {Change::cursor}},
      {"cursorToStart", 5, [](PanelModel& p) { p.cursorToStart(); }, 0, {}, {Change::cursor}},
      {"cursorToEnd", 5, [](PanelModel& p) { p.cursorToEnd(); }, 7, {}, {Change::cursor}},
      {"toggleMark on ..", 0, [](PanelModel& p) { p.toggleMark(); }, 0, {}, {}},
      {"toggleMark", 4, [](PanelModel& p) { p.toggleMark(); }, 4, {"a.png"}, {Change::marking}},
      {"toggleMark twice", 5, [](PanelModel& p) { p.toggleMark(); p.toggleMark(); }, 5, {},
       {Change::marking, Change::marking}},
      {"toggleMarkAndAdvance on ..", 0, [](PanelModel& p) { p.toggleMarkAndAdvance(); }, 1, {}, {Change::cursor}},
      {"toggleMarkAndAdvance", 1, [](PanelModel& p) { p.toggleMarkAndAdvance(); }, 2, {"Docs"},
       {Change::marking, Change::cursor}},
      {"toggleMarkAndAdvance on the last item", 7, [](PanelModel& p) { p.toggleMarkAndAdvance(); }, 7,
       {"notes.txt"}, {Change::marking}},
      {"markAll", 0, [](PanelModel& p) { p.markAll(); }, 0,
       {"Docs", "photos.old", "src", "a.png", "A.TXT", "App.app", "notes.txt"}, {Change::marking}},
      {"invertMarking", 0, [](PanelModel& p) { p.setMarked({kFolder / "src", kFolder / "a.png"}); p.invertMarking(); },
       0, {"Docs", "photos.old", "A.TXT", "App.app", "notes.txt"}, {Change::marking, Change::marking}},
      {"invertMarking twice", 0,
       [](PanelModel& p) {
         // The first inversion marks everything but "src", the second returns to "src" alone. The
         // parent entry must gain no mark in between, or it would show up in the result.
         p.setMarked({kFolder / "src"});
         p.invertMarking();
         p.invertMarking();
       },
       0, {"src"}, {Change::marking, Change::marking, Change::marking}},
      {"unmarkAll with nothing marked", 0, [](PanelModel& p) { p.unmarkAll(); }, 0, {}, {}},
      {"unmarkAll", 0, [](PanelModel& p) { p.markAll(); p.unmarkAll(); }, 0, {}, {Change::marking, Change::marking}},
      {"markByMask *", 0, [](PanelModel& p) { p.markByMask("*", false); }, 0,
       {"Docs", "photos.old", "src", "a.png", "A.TXT", "App.app", "notes.txt"}, {Change::marking}},
      {"markByMask * files only", 0, [](PanelModel& p) { p.markByMask("*", true); }, 0,
       {"a.png", "A.TXT", "notes.txt"}, {Change::marking}},
      {"markByMask tag", 0, [](PanelModel& p) { p.markByMask("tag:work", false); }, 0, {"photos.old", "A.TXT"},
       {Change::marking}},
      {"markByMask matching nothing still posts", 0, [](PanelModel& p) { p.markByMask("*.zip", false); }, 0, {},
       {Change::marking}},
      {"unmarkByMask", 0, [](PanelModel& p) { p.markAll(); p.unmarkByMask("*.txt", false); }, 0,
       {"Docs", "photos.old", "src", "a.png", "App.app"}, {Change::marking, Change::marking}},
      {"markSameExtension on A.TXT", 5, [](PanelModel& p) { p.markSameExtension(); }, 5, {"A.TXT", "notes.txt"},
       {Change::marking}},
      {"markSameExtension on ..", 0, [](PanelModel& p) { p.markSameExtension(); }, 0, {}, {}},
      {"setMarked ignores URLs not shown", 0,
       [](PanelModel& p) { p.setMarked({kFolder / "src", kFolder / ".config", kFolder / "elsewhere"}); }, 0,
       {"src"}, {Change::marking}},
      {"markRange beyond the end", 5, [](PanelModel& p) { p.markRange(100, true); }, 5,
       {"A.TXT", "App.app", "notes.txt"}, {Change::marking}},
      {"markRange down to .. skips it", 2, [](PanelModel& p) { p.markRange(-3, true); }, 2, {"Docs", "photos.old"},
       {Change::marking}},
      {"markRange unmarks", 7, [](PanelModel& p) { p.markAll(); p.markRange(5, false); }, 7,
       {"Docs", "photos.old", "src", "a.png"}, {Change::marking, Change::marking}},
  };
  for (const auto& c : cases) {
    auto panel = fixturePanel();
    // Set directly and before the recorder exists, so the record holds only what the action itself
    // posts.
    Access::setCursorIndex(*panel, c.cursorBefore);
    Recorder recorder(*panel);
    c.act(*panel);
    EXPECT_EQ(panel->cursorIndex(), c.cursorAfter) << c.label;
    EXPECT_EQ(markedNames(*panel), c.marked) << c.label;
    EXPECT_EQ(recorder.changes, c.posted) << c.label;
  }
}

// A pending placement is a cursor position still to be taken when its entry arrives. An explicit
// move replaces it, but a request for an unknown URL moves nothing and must leave it waiting.
TEST_F(PanelMarkingTest, CursorMovesDropAPendingPlacementUnlessNothingMatches) {
  auto panel = fixturePanel();
  Access::setPendingCursorName(*panel, "later");
  Access::setPendingCursorOnFirstItem(*panel, true);
  panel->moveCursorToItem(kFolder / "nope");
  EXPECT_TRUE(Access::pendingCursorName(*panel));
  EXPECT_TRUE(Access::pendingCursorOnFirstItem(*panel));
  // A move to the current index changes no position, yet it still counts as a choice and cancels
  // the pending placement.
  panel->moveCursorTo(panel->cursorIndex());
  EXPECT_FALSE(Access::pendingCursorName(*panel));
  EXPECT_FALSE(Access::pendingCursorOnFirstItem(*panel));

  auto empty = PanelModel::make(kFolder, kByName, false);
  Recorder recorder(*empty);
  Access::setPendingCursorName(*empty, "later");
  // With no items there is no valid index, so the target 4 becomes 0, the pending name is dropped
  // all the same, and no cursor change is posted.
  empty->moveCursorTo(4);
  EXPECT_FALSE(Access::pendingCursorName(*empty));
  EXPECT_EQ(empty->cursorIndex(), 0);
  empty->cursorToEnd();
  empty->markAll();
  empty->markRange(3, true);
  EXPECT_EQ(recorder.changes, std::vector{Change::marking});  // markAll always posts
}

TEST_F(PanelMarkingTest, MarkSameExtensionKeepsFilesAndFoldersApart) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  // The folder "c.txt" shares its extension with two files, and "a.TXT" differs from "b.txt" only
  // in case. Extensions match regardless of case, but a file selects only files and a folder only
  // folders.
  Access::show(*panel, {parentEntry(), folder("c.txt"), entry("a.TXT"), entry("b.txt"), entry("d.old")});
  panel->moveCursorToItem(kFolder / "a.TXT");
  panel->markSameExtension();
  EXPECT_EQ(markedNames(*panel), (Names{"a.TXT", "b.txt"}));
  panel->unmarkAll();
  panel->moveCursorToItem(kFolder / "c.txt");
  panel->markSameExtension();
  EXPECT_EQ(markedNames(*panel), (Names{"c.txt"}));
}

// The post does not depend on whether any mark was set, so observers hear of the command even when
// the only entry cannot be marked.
TEST_F(PanelMarkingTest, MarkAllWithOnlyTheParentEntryStillPosts) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  Access::show(*panel, {parentEntry()});
  Recorder recorder(*panel);
  panel->markAll();
  EXPECT_TRUE(panel->marked().empty());
  EXPECT_EQ(recorder.changes, std::vector{Change::marking});
}

// The first call fixes the anchor at the cursor and picks the direction from the entry there: an
// unmarked one starts a marking run, a marked one an unmarking run. Later calls keep that
// direction whatever the state of the entries they meet.
TEST_F(PanelMarkingTest, ExtendMarkingRunsFromTheAnchor) {
  for (const bool startMarked : {false, true}) {
    auto panel = PanelModel::make(kFolder, kByName, false);
    Access::show(*panel, {entry("a"), entry("b"), entry("c"), entry("d"), entry("e")});
    // "d" is left out because the cursor ends on it. It must remain unmarked, just as "e", which
    // the run does not reach, must remain marked.
    if (startMarked) panel->setMarked({kFolder / "a", kFolder / "b", kFolder / "c", kFolder / "e"});
    Recorder recorder(*panel);
    // Each call treats the entry under the cursor and then moves on. Three steps from index 0
    // handle a, b and c and stop on d at index 3, which is not touched yet. That also explains the
    // pairs of a marking and a cursor change.
    for (int i = 0; i < 3; ++i) panel->extendMarking(1);
    EXPECT_EQ(panel->cursorIndex(), 3);
    EXPECT_EQ(Access::anchorIndex(*panel), 0);
    EXPECT_EQ(Access::anchorMarks(*panel), !startMarked);
    EXPECT_EQ(markedNames(*panel), (startMarked ? Names{"e"} : Names{"a", "b", "c"}));
    EXPECT_EQ(recorder.changes, (std::vector{Change::marking, Change::cursor, Change::marking, Change::cursor,
                                             Change::marking, Change::cursor}));
    panel->resetMarkingAnchor();
    EXPECT_FALSE(Access::anchorIndex(*panel));
  }
}

TEST_F(PanelMarkingTest, ExtendMarkingSaturatesAndSkipsTheParentEntry) {
  auto panel = fixturePanel();
  panel->extendMarking(kMax);  // on "..": the run starts, nothing is marked, the cursor goes to the end
  EXPECT_TRUE(panel->marked().empty());
  EXPECT_EQ(panel->cursorIndex(), 7);
  // Only the entry the cursor leaves is marked, not the span it jumps over, so going from 7 to 0
  // in one step marks "notes.txt" alone.
  panel->extendMarking(kMin);
  EXPECT_EQ(markedNames(*panel), Names{"notes.txt"});
  EXPECT_EQ(panel->cursorIndex(), 0);

  // An index of 50 is outside the eight items. The call returns without clamping it, so the cursor
  // is still 50 afterwards.
  Access::setCursorIndex(*panel, 50);  // no cursor entry: nothing happens
  Recorder recorder(*panel);
  panel->extendMarking(1);
  EXPECT_TRUE(recorder.changes.empty());
  EXPECT_EQ(panel->cursorIndex(), 50);
}

TEST_F(PanelMarkingTest, UnmarkAllClearsTheAnchorEvenWithNothingMarked) {
  auto panel = fixturePanel();
  panel->moveCursorTo(1);
  // Marks "Docs" and sets the anchor without moving. The toggle that follows removes the mark but
  // keeps the anchor, which gives the state under test: an anchor with no marks.
  panel->extendMarking(0);
  panel->toggleMark();
  ASSERT_TRUE(panel->marked().empty());
  ASSERT_TRUE(Access::anchorIndex(*panel));
  // Without marks there is nothing to remove, but the anchor must go even so, or the next
  // extension would continue the old run.
  panel->unmarkAll();
  EXPECT_FALSE(Access::anchorIndex(*panel));
}

TEST_F(PanelMarkingTest, MarkByMaskUsesTheGitStatus) {
  auto panel = fixturePanel();
  // Two names have their own state and the other entries inherit ignored, so a single status
  // serves both masks.
  Access::setGitStatus(*panel, GitDirectoryStatus{.root = kFolder,
                                                  .children = {{"src", GitFileStatus::modified},
                                                               {"notes.txt", GitFileStatus::modified}},
                                                  .inherited = GitFileStatus::ignored});
  panel->markByMask("git:m", false);
  EXPECT_EQ(markedNames(*panel), (Names{"src", "notes.txt"}));
  panel->unmarkAll();
  // The ignored entries include folders and "App.app", but the files-only flag leaves just the two
  // plain files.
  panel->markByMask("git:!", true);
  EXPECT_EQ(markedNames(*panel), (Names{"a.png", "A.TXT"}));
}

// Each mask is checked from both sides on the same panel: marking from nothing must give the
// selected names, and unmarking from everything must leave the rest.
TEST_F(PanelMarkingTest, MarkByMaskTakesEveryStarAsAWildcard) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  std::vector<FileItem> items{parentEntry()};
  for (const auto& name : testing::kStarNames) items.push_back(entry(name));
  Access::show(*panel, items);
  for (const auto& c : testing::kStarMasks) {
    panel->markByMask(c.mask, true);
    Names marked = markedNames(*panel);
    std::ranges::sort(marked);
    Names expected = c.selects;
    std::ranges::sort(expected);
    EXPECT_EQ(marked, expected) << c.mask;
    // Marks all entries first, so the unmarking below has something to remove for every name.
    panel->markAll();
    panel->unmarkByMask(c.mask, true);
    marked = markedNames(*panel);
    std::ranges::sort(marked);
    expected = testing::starNamesLeftBy(c.selects);
    std::ranges::sort(expected);
    EXPECT_EQ(marked, expected) << c.mask;
    // Clears the marks for the next mask, since marking by mask adds to what is already there.
    panel->unmarkAll();
  }
}

TEST_F(PanelMarkingTest, UpdateReplacesRecordsInPlace) {
  // Sorting by size, largest first, makes the order depend on the very field that the update
  // changes, so an unwanted sort would be visible.
  auto panel = PanelModel::make(kFolder, {SortKey::size, false}, false);
  Access::show(*panel, {entry("big", {.size = 300}), entry("mid", {.size = 200}), entry("small", {.size = 100}),
                        entry(".hidden", {.isHidden = true, .size = 1})});
  ASSERT_EQ(names(panel->items()), (Names{"big", "mid", "small"}));
  Recorder recorder(*panel);

  // An empty update posts nothing, which spares observers a needless refresh.
  panel->update({});
  EXPECT_TRUE(recorder.take().empty());

  // Records are matched to existing entries. "stranger" matches none and is not added, so the full
  // list keeps its four entries, and of the two records for "mid" the second one stays, with size
  // 8.
  panel->update({entry("small", {.size = 999}), entry("stranger", {.size = 5}), entry("mid", {.size = 7}),
                 entry("mid", {.size = 8})});
  EXPECT_EQ(names(panel->items()), (Names{"big", "mid", "small"}));  // not re-sorted
  EXPECT_EQ(panel->items()[1].size(), 8);                             // the later record wins
  EXPECT_EQ(panel->items()[2].size(), 999);
  EXPECT_EQ(panel->allItems().size(), 4u);
  // The total is computed anew from the visible entries, 300 + 8 + 999 = 1307; the hidden entry's
  // single byte is not part of it.
  EXPECT_EQ(panel->summary().bytes, 300 + 8 + 999);
  EXPECT_EQ(recorder.take(), std::vector{Change::items});

  // The items change is posted although nothing visible is different, because the full list did
  // change. A URL in neither list posts nothing.
  panel->setSize(42, kFolder / ".hidden");  // filtered out, still takes the size
  EXPECT_EQ(panel->allItems()[3].size(), 42);
  EXPECT_EQ(recorder.take(), std::vector{Change::items});
  panel->setSize(42, kFolder / "absent");
  EXPECT_TRUE(recorder.take().empty());
}

}  // namespace
}  // namespace sorvex::panels_test
