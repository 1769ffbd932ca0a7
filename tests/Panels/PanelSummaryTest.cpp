/*
 * Checks the totals a panel keeps about its entries and the one-line text built from its state.
 * That text has three forms: marked entries come first, then the fields of the cursor entry, and
 * the overall totals when the cursor is on ".." or outside the list. Entries are mostly placed by
 * the fixture without touching the disk, but the link test uses real links because their
 * destination is read when the text is requested.
 */
#include "SorvexCore/Panels/PanelSummary.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "Panels/PanelFixture.h"
#include "SorvexCore/Foundation/DisplayFormat.h"
#include "Support/TempDir.h"

namespace sorvex::panels_test {
namespace {

using PanelSummaryTest = PanelTest;

// Expected texts use the same formatter as the program, so these tests check how the line is
// composed and not how sizes are rounded.
std::string compact(std::int64_t bytes) { return SizeFormatter::compact(bytes); }

TEST_F(PanelSummaryTest, CountsAndTotals) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  Access::show(*panel, {parentEntry(), folder("d1"), folder("d2", {.size = 7}), folder(".hd", {.isHidden = true}),
                        entry("App.app", {.kind = FileKind::executable, .isDirectory = true, .isPackage = true, .size = 100}),
                        entry("f1", {.size = 10}), entry("f2"), entry(".h1", {.isHidden = true, .size = 1}),
                        entry(".h2", {.isHidden = true})});
  // The package counts as a file, giving three files with f1 and f2. The bytes are 7 + 100 + 10 =
  // 117: d2's known size counts, a missing size adds nothing, and ".." is left out. The hidden
  // entries appear in hiddenCount alone.
  EXPECT_EQ(panel->summary(), (PanelSummary{.files = 3, .directories = 2, .bytes = 117, .hiddenCount = 3}));
  EXPECT_FALSE(panel->summary().hasMarks());

  // Marked bytes are 7 for d2 and 100 for App.app, while f2 has no size. The parent's URL is in
  // the set but adds no marked directory.
  panel->setMarked({kFolder / "d2", kFolder / "App.app", kFolder / "f2", FileItem::parent(kFolder).url()});
  EXPECT_EQ(panel->summary(), (PanelSummary{.files = 3, .directories = 2, .bytes = 117, .markedFiles = 2,
                                            .markedDirectories = 1, .markedBytes = 107, .hiddenCount = 3}));
  EXPECT_TRUE(panel->summary().hasMarks());

  // Showing hidden entries moves them into the totals: two files, one folder and one byte more.
  // hiddenCount drops to 0, as it counts what is being held back.
  panel->setShowHidden(true);
  EXPECT_EQ(panel->summary(), (PanelSummary{.files = 5, .directories = 3, .bytes = 118, .markedFiles = 2,
                                            .markedDirectories = 1, .markedBytes = 107, .hiddenCount = 0}));

  panel->setSize(1000, kFolder / "d1");
  // The 118 bytes from before plus the 1000 just set.
  EXPECT_EQ(panel->summary().bytes, 1118);
}

TEST_F(PanelSummaryTest, InfoLineSummaryForms) {
  // With marks, singular or plural follows the total and not the marked count: "1 of 5 files" but
  // "1 of 1 file". A kind with no marks is left out, and marks win even though the cursor stands
  // on an entry.
  const struct {
    std::string label;
    std::vector<FileItem> items;
    std::int64_t cursor;
    std::vector<std::string> marked;
    std::string text;
  } cases[] = {
      {"nothing shown", {}, 0, {}, "0 files, 0 directories, " + compact(0)},
      {"one of each, cursor on ..", {parentEntry(), folder("d"), entry("f", {.size = 5})}, 0, {},
       "1 file and 1 directory, " + compact(5)},
      {"cursor outside the list", {parentEntry(), folder("d"), folder("e"), entry("f"), entry("g", {.size = 2048})},
       9, {}, "2 files, 2 directories, " + compact(2048)},
      {"only files marked, plural by the total",
       {entry("a", {.size = 1}), entry("b", {.size = 2}), entry("c"), entry("d"), entry("e"), folder("x")}, 0,
       {"b"}, "1 of 5 files marked, " + compact(2)},
      {"only folders marked", {folder("x"), folder("y"), entry("a")}, 0, {"x", "y"},
       "2 of 2 directories marked, " + compact(0)},
      {"both marked, singular totals", {parentEntry(), folder("x"), entry("a", {.size = 3000})}, 0, {"x", "a"},
       "1 of 1 file, 1 of 1 directory marked, " + compact(3000)},
  };
  for (const auto& c : cases) {
    auto panel = PanelModel::make(kFolder, kByName, false);
    Access::show(*panel, c.items);
    Access::setCursorIndex(*panel, c.cursor);
    URLSet marks;
    for (const auto& name : c.marked) marks.insert(kFolder / name);
    if (!marks.empty()) panel->setMarked(marks);
    EXPECT_EQ(panel->infoLineText(), c.text) << c.label;
  }
}

TEST_F(PanelSummaryTest, InfoLineFieldsOfTheCursorEntry) {
  const Date date = dateFromSecondsSince1970(1700000000);
  const std::string when = DateFormatting::dateTime().string(date);
  // Fields are joined by two spaces, and one without a value is dropped together with its gap.
  // Sizes are written in full up to 999999 and compactly from 1000000. A size of 0 is shown, while
  // an absent one gives <DIR> for folders and packages and nothing for a file.
  const struct {
    std::string label;
    FileItem item;
    std::string text;
  } cases[] = {
      {"999999 bytes in full", entry("f.bin", {.size = 999999, .modified = date, .permissions = 0644}),
       "f.bin  " + SizeFormatter::full(999999) + " B  " + when + "  rw-r--r--"},
      {"1000000 bytes compact", entry("g.bin", {.size = 1000000}), "g.bin  " + compact(1000000)},
      {"a folder without a size", folder("Docs", {.permissions = 0755}), "Docs  <DIR>  rwxr-xr-x"},
      {"a package without a size", entry("A.app", {.isDirectory = true, .isPackage = true}), "A.app  <DIR>"},
      {"a file without a size", entry("f"), "f"},
      {"online only", entry("c", {.size = 0, .cloud = CloudState::onlineOnly}),
       "c  " + SizeFormatter::full(0) + " B  online only"},
      {"downloading", entry("c", {.cloud = CloudState::downloading}), "c  downloading"},
      {"downloaded says nothing", entry("c", {.cloud = CloudState::downloaded}), "c"},
  };
  for (const auto& c : cases) {
    auto panel = PanelModel::make(kFolder, kByName, false);
    Access::show(*panel, {c.item});
    EXPECT_EQ(panel->infoLineText(), c.text) << c.label;
  }
}

TEST_F(PanelSummaryTest, AFolderShowsItsSizeOnceSet) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  Access::show(*panel, {folder("Docs")});
  EXPECT_EQ(panel->infoLineText(), "Docs  <DIR>");
  EXPECT_EQ(panel->summary().bytes, 0);
  // The size replaces the <DIR> marker and enters the total at once, without a new listing.
  panel->setSize(1234, kFolder / "Docs");
  EXPECT_EQ(panel->infoLineText(), "Docs  " + SizeFormatter::full(1234) + " B");
  EXPECT_EQ(panel->summary().bytes, 1234);
}

TEST_F(PanelSummaryTest, ALinkShowsItsDestinationReadAtCallTime) {
  testing::TempDir dir;
  const fs::path link = dir / "link";
  const fs::path odd = dir / "odd";
  // The target does not exist and need not: the line shows the link's own text, so neither
  // resolving nor shortening it would pass.
  ASSERT_EQ(::symlink("../some where/target.txt", link.c_str()), 0);
  ASSERT_EQ(::symlink("bad\xFF" "name", odd.c_str()), 0);
  const FileItem linkItem(FileItem::Fields{.url = link, .name = "link", .baseName = "link", .kind = FileKind::symlink,
                                           .isSymlink = true});
  const FileItem oddItem(FileItem::Fields{.url = odd, .name = "odd", .baseName = "odd", .kind = FileKind::symlink,
                                          .isSymlink = true});
  auto panel = PanelModel::make(dir.path(), kByName, false);
  Access::show(*panel, {linkItem, oddItem});
  ASSERT_EQ(panel->cursorItem()->name(), "link");
  EXPECT_EQ(panel->infoLineText(), "link  \u2192 ../some where/target.txt");
  panel->moveCursorTo(1);
  // 0xFF is not valid UTF-8, so it is shown as the replacement character U+FFFD.
  EXPECT_EQ(panel->infoLineText(), "odd  \u2192 bad\uFFFDname");

  // The item in the panel still says symlink, but nothing at that path can be read as a link any
  // more. The line then falls back to the bare name, both for a folder in its place and for no
  // entry at all.
  ASSERT_EQ(::unlink(odd.c_str()), 0);
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);  // no longer a link
  EXPECT_EQ(panel->infoLineText(), "odd");
  ASSERT_EQ(::rmdir(odd.c_str()), 0);
  EXPECT_EQ(panel->infoLineText(), "odd");
}

}  // namespace
}  // namespace sorvex::panels_test
