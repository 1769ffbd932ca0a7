/*
 * Checks how a panel turns its full entry list into the visible one and what happens to cursor,
 * marks and summary on the way. Mask, hidden rule, sort and Git status feed a rebuild, which
 * filters and orders the entries and then places the cursor again. Most tests are tables run
 * against a new panel per row, with private state set through Access, while the setter test
 * carries one panel through all its steps. The parent entry is special throughout: masks do not
 * remove it and it has no Git status.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Panels/PanelFixture.h"
#include "Support/StarNames.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::panels_test {
namespace {

using PanelFilterTest = PanelTest;
using Names = std::vector<std::string>;

// The two parts answer in order: a name found in children uses its own state, and other names fall
// back to inherited, which may be empty.
GitDirectoryStatus gitStatusWith(GitDirectoryStatus::Children children, std::optional<GitFileStatus> inherited) {
  return GitDirectoryStatus{.root = kFolder, .branch = "main", .children = std::move(children), .inherited = inherited};
}

TEST_F(PanelFilterTest, TheFilterMaskTakesEveryStarAsAWildcard) {
  for (const auto& c : testing::kStarMasks) {
    auto panel = PanelModel::make(kFolder, kByName, false);
    panel->setFilterMask(MaskMatcher(c.mask));
    std::vector<FileItem> items{parentEntry()};
    for (const auto& name : testing::kStarNames) items.push_back(entry(name));
    Access::show(*panel, items);
    // Only the selection matters here, so both sides are sorted before they are compared. The
    // parent entry is added to the expected names because it stays whatever the mask says.
    Names shown = names(panel->items());
    std::ranges::sort(shown);
    Names expected = c.selects;
    expected.push_back("..");
    std::ranges::sort(expected);
    EXPECT_EQ(shown, expected) << c.mask;
  }
}

TEST_F(PanelFilterTest, VisibleEntriesByHiddenRuleAndMask) {
  FileItem::Fields hidden{.isHidden = true};
  // The parent entry is flagged hidden on purpose, to show that the hidden rule makes an exception
  // for it.
  const FileItem hiddenParent(FileItem::Fields{.url = "/data", .name = "..", .baseName = "..",
                                               .kind = FileKind::parent, .isDirectory = true, .isHidden = true});
  // Each row gives the input and the names that must remain, in list order. Name patterns spare
  // folders, as "dir.png" under "*.txt" shows, but tag and Git terms do not. Terms of different
  // kinds must all hold: with "*.txt;git:m", "b.png" is modified but has the wrong name, "c.txt"
  // has the right name but no state, so only "a.txt" is left.
  const struct {
    std::string label;
    std::vector<FileItem> items;
    std::optional<std::string> mask;
    bool showHidden;
    std::optional<GitDirectoryStatus> git;
    Names shown;
  } cases[] = {
      {"a hidden .. stays, hidden files go", {hiddenParent, entry(".h", hidden), entry("f")}, std::nullopt, false,
       std::nullopt, {"..", "f"}},
      {"hidden shown", {hiddenParent, entry(".h", hidden), entry("f")}, std::nullopt, true, std::nullopt,
       {"..", ".h", "f"}},
      {"*.txt keeps folders and A.TXT",
       {parentEntry(), folder("dir.png"), entry("A.TXT"), entry("a.png"), entry("b.txt")}, "*.txt", false,
       std::nullopt, {"..", "dir.png", "A.TXT", "b.txt"}},
      {"a mask of nothing filters nothing", {parentEntry(), entry("a.png")}, " ; ", false, std::nullopt,
       {"..", "a.png"}},
      {"git:m without a folder status keeps only ..", {parentEntry(), folder("d"), entry("x.txt")}, "git:m", false,
       std::nullopt, {".."}},
      {"tag:work drops untagged folders",
       {parentEntry(), folder("plain"), folder("tagged", {.tags = {"Work"}}), entry("t.txt", {.tags = {"WORK"}}),
        entry("u.txt")},
       "tag:work", false, std::nullopt, {"..", "tagged", "t.txt"}},
      {"a child's git state, else the inherited one",
       {parentEntry(), entry("changed.txt"), entry("other.txt")}, "git:m", false,
       gitStatusWith({{"changed.txt", GitFileStatus::modified}}, GitFileStatus::untracked), {"..", "changed.txt"}},
      {"the inherited state applies to children without their own",
       {parentEntry(), entry("changed.txt"), entry("other.txt")}, "git:untracked", false,
       gitStatusWith({{"changed.txt", GitFileStatus::modified}}, GitFileStatus::untracked), {"..", "other.txt"}},
      {"names and git together", {entry("a.txt"), entry("b.png"), entry("c.txt")}, "*.txt;git:m", false,
       gitStatusWith({{"a.txt", GitFileStatus::modified}, {"b.png", GitFileStatus::modified}}, std::nullopt),
       {"a.txt"}},
  };
  for (const auto& c : cases) {
    auto panel = PanelModel::make(kFolder, kByName, c.showHidden);
    // Status and mask are in place before the entries are shown, so the list is checked with both
    // in force.
    Access::setGitStatus(*panel, c.git);
    if (c.mask) panel->setFilterMask(MaskMatcher(*c.mask));
    Access::show(*panel, c.items);
    EXPECT_EQ(names(panel->items()), c.shown) << c.label;
  }
}

// Git may report a name in composed form while the entry carries the decomposed one, so the lookup
// has to treat both spellings as the same name.
TEST_F(PanelFilterTest, GitStatusForEntries) {
  const std::string nfc = "\xC3\xA9t\xC3\xA9.txt";  // été.txt
  const std::string nfd = unicode::nfd(nfc);
  // If both spellings had the same bytes, a plain comparison would pass and the test would prove
  // nothing.
  ASSERT_NE(nfc, nfd);
  auto panel = panelWith({parentEntry(), entry(nfd), entry("plain.txt")});
  EXPECT_EQ(panel->gitStatus(panel->items()[1]), std::nullopt);  // no folder status

  // The status deliberately contains a record for "..", which must still come back without a
  // state. "plain.txt" has no record and so takes the inherited ignored.
  Access::setGitStatus(*panel, gitStatusWith({{nfc, GitFileStatus::added}, {"..", GitFileStatus::modified}},
                                             GitFileStatus::ignored));
  const struct {
    std::string name;
    std::optional<GitFileStatus> status;
  } cases[] = {{"..", std::nullopt}, {nfd, GitFileStatus::added}, {"plain.txt", GitFileStatus::ignored}};
  for (const auto& c : cases) {
    auto item = std::ranges::find_if(panel->items(), [&](const FileItem& i) { return i.name() == c.name; });
    // Stops before the iterator is dereferenced if the name is not in the list.
    ASSERT_NE(item, panel->items().end());
    EXPECT_EQ(panel->gitStatus(*item), c.status) << c.name;
  }
  // A folder status with neither a child record nor an inherited state gives the same answer as no
  // folder status.
  Access::setGitStatus(*panel, gitStatusWith({}, std::nullopt));
  EXPECT_EQ(panel->gitStatus(panel->items()[2]), std::nullopt);
}

TEST_F(PanelFilterTest, AMarkFilteredOutIsGoneForGoodAndTheAnchorWithIt) {
  auto panel = panelWith({parentEntry(), entry("a.txt"), entry("b.png")});
  panel->moveCursorTo(1);
  // A step of 0 marks the entry under the cursor and sets the anchor without moving, so both the
  // mark and the anchor sit on "a.txt", which the mask then removes.
  panel->extendMarking(0);
  ASSERT_TRUE(panel->isMarked(panel->items()[1]));
  ASSERT_EQ(Access::anchorIndex(*panel), 1);
  panel->setFilterMask(MaskMatcher("*.png"));
  EXPECT_TRUE(panel->marked().empty());
  EXPECT_FALSE(Access::anchorIndex(*panel));
  // Taking the mask away brings "a.txt" back, but its mark was dropped when it left the list and
  // must not reappear.
  panel->setFilterMask(std::nullopt);
  EXPECT_EQ(names(panel->items()), (Names{"..", "a.txt", "b.png"}));
  EXPECT_TRUE(panel->marked().empty());
}

// The letters in the labels are the order in which the rules are tried: pending name, first item,
// kept URL, neighbour of a vanished entry, old index. The rows set several at once to prove the
// order: in the first one the pending name gives 2, although the first-item flag and the kept "a"
// would both give 1.
TEST_F(PanelFilterTest, CursorPlacementRules) {
  const std::string nfc = "\xC3\xA9t\xC3\xA9";  // été
  const std::vector<FileItem> abc = {parentEntry(), entry("a"), entry("b"), entry("c")};
  // A pending name is used up when it is found, and also when the neighbour rule places the
  // cursor. A kept URL or the old index leaves it waiting. For the vanished entry the old order is
  // a, gone, c, so the cursor goes to the following "c" at index 3, not back to "a". During a
  // partial listing that rule is held back, since the entry may still arrive, and index 1 stays.
  const struct {
    std::string label;
    std::vector<FileItem> items;
    std::int64_t cursorBefore;
    std::optional<std::string> pendingName;
    bool onFirstItem;
    std::optional<fs::path> keep;
    bool partial;
    bool loading;
    std::vector<fs::path> previousOrder;
    std::int64_t cursorAfter;
    bool pendingNameKept;
  } cases[] = {
      {"a: a pending NFD name finds the NFC entry", {parentEntry(), entry("a"), entry(nfc)}, 0, unicode::nfd(nfc),
       true, kFolder / "a", false, true, {}, 2, false},
      {"b: first item that is not ..", abc, 3, std::nullopt, true, kFolder / "c", false, false, {}, 1, false},
      {"b: only .. gives 0", {parentEntry()}, 0, std::nullopt, true, std::nullopt, false, false, {}, 0, false},
      {"c: the kept URL", abc, 0, "missing", false, kFolder / "c", false, true, {}, 3, true},
      {"d: the neighbour of a vanished entry", abc, 0, "missing", false, kFolder / "gone", false, false,
       {kFolder / "a", kFolder / "gone", kFolder / "c"}, 3, false},
      {"d: no neighbour during a partial listing", abc, 1, std::nullopt, false, kFolder / "gone", true, false,
       {kFolder / "a", kFolder / "gone", kFolder / "c"}, 1, false},
      {"e: index untouched while a name is awaited during loading", abc, 7, "later", false, std::nullopt, false, true,
       {}, 7, true},
      {"e: clamped to the last item otherwise", abc, 7, "later", false, std::nullopt, false, false, {}, 3, true},
      {"e: kept when inside", abc, 2, std::nullopt, false, std::nullopt, false, false, {}, 2, false},
      {"an empty list puts the cursor on 0", {}, 5, "later", false, std::nullopt, false, true, {}, 0, true},
  };
  for (const auto& c : cases) {
    auto panel = PanelModel::make(kFolder, kByName, false);
    // The index is written directly because some rows need one outside the list, such as 7 with
    // four entries, which a normal move would clamp.
    Access::setCursorIndex(*panel, c.cursorBefore);
    Access::setPendingCursorName(*panel, c.pendingName);
    Access::setPendingCursorOnFirstItem(*panel, c.onFirstItem);
    Access::setPartialListing(*panel, c.partial);
    Access::setLoading(*panel, c.loading);
    Access::setPreviousOrder(*panel, c.previousOrder);
    Access::setAllItems(*panel, c.items);
    Access::rebuild(*panel, c.keep);
    EXPECT_EQ(panel->cursorIndex(), c.cursorAfter) << c.label;
    EXPECT_EQ(Access::pendingCursorName(*panel).has_value(), c.pendingNameKept) << c.label;
    // The rebuild uses the first-item flag without clearing it, so the flag still applies when a
    // later chunk causes another rebuild.
    EXPECT_EQ(Access::pendingCursorOnFirstItem(*panel), c.onFirstItem) << c.label << ": the listing clears it";
  }
}

// The search goes forward through the previous order first and backward only if nothing after the
// entry is still shown. With a and d left, b and c both lead to d at index 1; with only a left, b
// and d fall back to a at index 0. An entry unknown to the previous order has no neighbour, and
// neither has one in an empty list.
TEST_F(PanelFilterTest, NeighbourIndex) {
  const fs::path a = kFolder / "a", b = kFolder / "b", c = kFolder / "c", d = kFolder / "d";
  const struct {
    std::vector<FileItem> shown;
    fs::path of;
    std::optional<std::int64_t> index;
  } cases[] = {
      {{entry("a"), entry("d")}, b, 1},
      {{entry("a"), entry("d")}, c, 1},
      {{entry("a")}, b, 0},
      {{entry("a")}, d, 0},
      {{entry("d")}, a, 0},
      {{entry("a"), entry("d")}, kFolder / "x", std::nullopt},
      {{}, b, std::nullopt},
  };
  for (const auto& cs : cases) {
    auto panel = panelWith(cs.shown);
    Access::setPreviousOrder(*panel, {a, b, c, d});
    EXPECT_EQ(Access::neighbourIndex(*panel, cs.of), cs.index) << cs.of << " among " << cs.shown.size();
  }
}

// The steps build on each other, so their order matters: a row counts as equal only because an
// earlier one set that value. The masks used let "notes.txt" through, which allows the cursor to
// be checked after every step.
TEST_F(PanelFilterTest, SettersRebuildAndPostOnceAndEqualValuesNothing) {
  auto panel = panelWith(fixtureItems());
  Recorder recorder(*panel);
  panel->moveCursorToItem(kFolder / "notes.txt");
  // Throws away the change from placing the cursor, so the first step starts with an empty record.
  recorder.take();
  const struct {
    std::string label;
    std::function<void(PanelModel&)> act;
    std::vector<Change> posted;
  } steps[] = {
      {"same sort", [](PanelModel& p) { p.setSortDescriptor(kByName); }, {}},
      {"by size", [](PanelModel& p) { p.setSortDescriptor({SortKey::size, false}); }, {Change::sort}},
      {"direction only", [](PanelModel& p) { p.setSortDescriptor({SortKey::size, true}); }, {Change::sort}},
      {"a mask", [](PanelModel& p) { p.setFilterMask(MaskMatcher("*.txt")); }, {Change::filter}},
      {"an equal mask", [](PanelModel& p) { p.setFilterMask(MaskMatcher("*.txt")); }, {}},
      {"same show hidden", [](PanelModel& p) { p.setShowHidden(false); }, {}},
      {"show hidden", [](PanelModel& p) { p.setShowHidden(true); }, {Change::filter}},
      {"no mask", [](PanelModel& p) { p.setFilterMask(std::nullopt); }, {Change::filter}},
      {"no mask again", [](PanelModel& p) { p.setFilterMask(std::nullopt); }, {}},
  };
  for (const auto& step : steps) {
    step.act(*panel);
    EXPECT_EQ(recorder.take(), step.posted) << step.label;
    ASSERT_TRUE(panel->cursorItem()) << step.label;
    EXPECT_EQ(panel->cursorItem()->name(), "notes.txt") << step.label << ": the cursor follows its entry";
  }
}

TEST_F(PanelFilterTest, FoldersComeFirstAndTheSummaryFollowsTheRebuild) {
  // The false in the descriptor means descending. Folders still lead the list, and entries hidden
  // by the rule are missing from it but counted in the summary.
  auto panel = panelWith(fixtureItems(), false, {SortKey::size, false});
  EXPECT_EQ(names(panel->items()),
            (Names{"..", "Docs", "photos.old", "src", "App.app", "notes.txt", "A.TXT", "a.png"}));
  EXPECT_EQ(panel->summary().hiddenCount, 2);
}

}  // namespace
}  // namespace sorvex::panels_test
