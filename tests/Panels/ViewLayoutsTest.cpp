/*
 * Checks the values and arithmetic behind the panel views: raw values of view modes, thumbnail
 * sizes and sides, then the column layout and the tile grid. Both layouts are plain numbers worked
 * out from an item count and sizes, so exact results can be expected without a window.
 */
#include "SorvexCore/Panels/ViewLayouts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "SorvexCore/Settings/PanelSide.h"
#include "SorvexCore/Settings/PanelViewMode.h"

namespace sorvex {
namespace {

TEST(PanelViewModeTest, RawValuesTitlesAndCycling) {
  EXPECT_EQ(fromRaw<PanelViewMode>("brief"), PanelViewMode::brief);
  // Raw values match by exact case, so a differently written one gives nothing instead of a guess.
  EXPECT_EQ(fromRaw<PanelViewMode>("Detailed"), std::nullopt);
  EXPECT_EQ(next(PanelViewMode::detailed), PanelViewMode::brief);
  EXPECT_EQ(next(PanelViewMode::thumbnails), PanelViewMode::detailed);
  EXPECT_EQ(title(PanelViewMode::thumbnails), "Thumbnails");
  ASSERT_EQ(allCases<PanelViewMode>().size(), 3u);
  for (PanelViewMode mode : allCases<PanelViewMode>()) EXPECT_EQ(fromRaw<PanelViewMode>(rawValue(mode)), mode);
}

TEST(ThumbnailSizeTest, RawValuesNeighboursAndNearest) {
  EXPECT_EQ(thumbnailSizeFromRaw(100), std::nullopt);
  EXPECT_EQ(thumbnailSizeFromRaw(256), ThumbnailSize::large);
  EXPECT_EQ(points(ThumbnailSize::medium), 128.0);
  EXPECT_EQ(letter(ThumbnailSize::large), "L");
  EXPECT_EQ(title(ThumbnailSize::small), "Small");
  EXPECT_EQ(larger(ThumbnailSize::medium), ThumbnailSize::large);
  EXPECT_EQ(larger(ThumbnailSize::large), std::nullopt);
  EXPECT_EQ(smaller(ThumbnailSize::small), std::nullopt);
  EXPECT_EQ(nearestThumbnailSize(100), ThumbnailSize::medium);
  // 96 lies halfway between 64 and 128, and 192 halfway between 128 and 256; a tie goes to the
  // smaller size. 100 is nearer to 128 (28 away) than to 64 (36 away).
  EXPECT_EQ(nearestThumbnailSize(96), ThumbnailSize::small);
  EXPECT_EQ(nearestThumbnailSize(192), ThumbnailSize::medium);
  EXPECT_EQ(nearestThumbnailSize(1e9), ThumbnailSize::large);
  // NaN compares false with everything, so it needs a defined answer.
  EXPECT_EQ(nearestThumbnailSize(NAN), ThumbnailSize::small);
}

TEST(PanelSideTest, RawValuesAndOpposite) {
  EXPECT_EQ(fromRaw<PanelSide>("right"), PanelSide::right);
  EXPECT_EQ(fromRaw<PanelSide>("Right"), std::nullopt);
  EXPECT_EQ(rawValue(PanelSide::left), "left");
  EXPECT_EQ(opposite(PanelSide::left), PanelSide::right);
  EXPECT_EQ(opposite(PanelSide::right), PanelSide::left);
}

TEST(BriefLayoutTest, ColumnsFillTopToBottom) {
  // A height of 60 holds three rows of 20, so ten items need four columns, 4 * 150 = 600 wide.
  // Item 7 is in column 7 / 3 = 2, row 7 % 3 = 1.
  BriefLayout layout(10, 60, 20, 150);
  EXPECT_EQ(layout.rowsPerColumn, 3);
  EXPECT_EQ(layout.columnCount(), 4);
  EXPECT_EQ(layout.contentWidth(), 600);
  EXPECT_EQ(layout.column(7), 2);
  EXPECT_EQ(layout.row(7), 1);
  EXPECT_EQ(layout.index(3, 0), 9);
  // The last column holds only item 9; the place below it would be item 10.
  EXPECT_EQ(layout.index(3, 1), std::nullopt);
  // Row 3 is refused, not carried over to item 3 at the top of the next column.
  EXPECT_EQ(layout.index(0, 3), std::nullopt);
  EXPECT_EQ(layout.index(-1, 0), std::nullopt);
  // Only whole columns count, 320 / 150 giving 2, but never fewer than one.
  EXPECT_EQ(layout.visibleColumns(320), 2);
  EXPECT_EQ(layout.visibleColumns(10), 1);
}

TEST(BriefLayoutTest, DegenerateInputsStayUsable) {
  // The height of 10 is less than one row. One row is kept anyway, since the column count divides
  // by it.
  BriefLayout low(5, 10, 20, 100);
  EXPECT_EQ(low.rowsPerColumn, 1);
  EXPECT_EQ(low.columnCount(), 5);

  // A negative count becomes 0, and a size that is NaN or zero becomes 1, so 100 / 1 gives 100
  // rows.
  BriefLayout empty(-4, 100, NAN, 0);
  EXPECT_EQ(empty.itemCount, 0);
  EXPECT_EQ(empty.rowHeight, 1);
  EXPECT_EQ(empty.columnWidth, 1);
  EXPECT_EQ(empty.rowsPerColumn, 100);
  EXPECT_EQ(empty.columnCount(), 0);
  EXPECT_EQ(empty.contentWidth(), 0);
  // With no items the target is still 0, so a caller has to check the count before using it as an
  // item.
  EXPECT_EQ(empty.horizontalTarget(3, 1), 0);
  EXPECT_EQ(BriefLayout(3, 60, 20, 100), BriefLayout(3, 60, 20, 100));
  EXPECT_NE(BriefLayout(3, 60, 20, 100), BriefLayout(4, 60, 20, 100));
}

TEST(BriefLayoutTest, HorizontalMovesClampToTheItems) {
  BriefLayout layout(4, 60, 20, 100);  // three rows
  // A step sideways is three items: 2 + 3 = 5 is cut to the last item 3, and 1 - 15 is raised to
  // 0.
  EXPECT_EQ(layout.horizontalTarget(2, 1), 3);
  EXPECT_EQ(layout.horizontalTarget(0, 1), 3);
  EXPECT_EQ(layout.horizontalTarget(3, -1), 0);
  EXPECT_EQ(layout.horizontalTarget(1, -5), 0);
  EXPECT_EQ(BriefLayout(10, 60, 20, 100).horizontalTarget(1, 2), 7);
}

TEST(BriefLayoutTest, ColumnWidthForNames) {
  // The names alone would need 500 + 37 = 537. That is cut to 420 at most, or to 296 in a room of
  // 300; the minimum of 120 wins even when the room is only 100.
  EXPECT_EQ(BriefLayout::columnWidthFor(500, 16, 4, 300), 296);
  EXPECT_EQ(BriefLayout::columnWidthFor(500, 16, 4, 100), 120);
  EXPECT_EQ(BriefLayout::columnWidthFor(500, 16, 4, 2000), 420);
  EXPECT_EQ(BriefLayout::columnWidthFor(10, 16, 4, 2000), 120);
  EXPECT_EQ(BriefLayout::columnWidthFor(150.2, 16, 4, 2000), 188);  // ceil(150.2 + 16 + 5 + 8 + 8)
}

TEST(GridLayoutTest, ColumnsCellsAndOrigins) {
  GridLayout grid(10, 500, 100, 120, 10);
  EXPECT_EQ(grid.columns, 4);       // floor(490 / 110)
  EXPECT_EQ(grid.cellWidth, 122);   // floor(490 / 4)
  EXPECT_EQ(grid.rowCount(), 3);
  // One spacing above the first row, then three rows of tile height plus spacing: 10 + 3 * (120 +
  // 10) = 400.
  EXPECT_EQ(grid.contentHeight(), 10 + 3 * 130);
  EXPECT_EQ(grid.row(5), 1);
  EXPECT_EQ(grid.column(5), 1);
  // inset = floor((122 - 10 - 100) / 2) = 6
  EXPECT_EQ(grid.origin(5), (LayoutPoint{10 + 122 + 6, 10 + 130}));
  EXPECT_EQ(grid.visibleRows(300), 2);
  EXPECT_EQ(grid.visibleRows(5), 1);
}

TEST(GridLayoutTest, NegativeSpacingCountsForColumnsButIsStoredAsZero) {
  GridLayout grid(3, 200, 104, 50, -8);
  EXPECT_EQ(grid.spacing, 0);
  EXPECT_EQ(grid.columns, 2);  // floor((200 + 8) / 104); the stored spacing alone would give 1
  EXPECT_EQ(grid.cellWidth, 104);
  GridLayout wide(3, 200, 52, 50, -8);
  EXPECT_EQ(wide.columns, 4);  // floor((200 + 8) / 52)
  EXPECT_EQ(wide.cellWidth, 52);
}

TEST(GridLayoutTest, EmptyAndNarrowGrids) {
  GridLayout empty(0, 500, 100, 100, 12);
  EXPECT_EQ(empty.rowCount(), 0);
  // Without rows only the spacing at the top remains.
  EXPECT_EQ(empty.contentHeight(), 12);
  EXPECT_EQ(empty.indexes(0, 1000), (IndexRange{0, 0}));
  EXPECT_EQ(empty.index(50, 50), std::nullopt);

  // (50 - 10) / 110 would give no column. One is kept, and its cell is tile plus spacing, 110,
  // wider than the view itself.
  GridLayout narrow(5, 50, 100, 100, 10);
  EXPECT_EQ(narrow.columns, 1);
  EXPECT_EQ(narrow.cellWidth, 110);

  GridLayout nan(2, 500, NAN, NAN, NAN);
  EXPECT_EQ(nan.tileWidth, 1);
  EXPECT_EQ(nan.tileHeight, 1);
  EXPECT_EQ(nan.spacing, 0);
}

TEST(GridLayoutTest, VisibleBandsAndHitTests) {
  GridLayout grid(10, 500, 100, 120, 10);  // rows at y 10…130, 140…260, 270…390
  // The range is half open: {0, 4} means items 0 to 3, the whole of row 0.
  EXPECT_EQ(grid.indexes(-50, 20), (IndexRange{0, 4}));
  EXPECT_EQ(grid.indexes(135, 145), (IndexRange{0, 8}));  // the gap above row 1 belongs to row 0
  // Row 2 would run from 8 to 12 but is cut at the item count.
  EXPECT_EQ(grid.indexes(300, 5000), (IndexRange{8, 10}));
  // A band without height, or with a NaN edge, covers nothing.
  EXPECT_EQ(grid.indexes(50, 50), (IndexRange{0, 0}));
  EXPECT_EQ(grid.indexes(NAN, 50), (IndexRange{0, 0}));

  // Cell 0 spans x 10 to 132, and its tile is centred with an inset of 6, from 16 to 116. Both
  // edges of the tile still count as a hit.
  EXPECT_EQ(grid.index(16, 10), 0);            // top-left corner of tile 0
  EXPECT_EQ(grid.index(116, 130), 0);          // bottom-right corner
  EXPECT_EQ(grid.index(12, 50), std::nullopt);  // left of the centred tile
  EXPECT_EQ(grid.index(120, 50), std::nullopt); // between tiles 0 and 1
  EXPECT_EQ(grid.index(60, 135), std::nullopt); // gap below row 0
  EXPECT_EQ(grid.index(5, 50), std::nullopt);
  // x 182 falls in the second tile, 138 to 238, and y 150 in row 1, so the item is 1 * 4 + 1 = 5.
  EXPECT_EQ(grid.index(60 + 122, 150), 5);
  EXPECT_EQ(grid.index(60 + 2 * 122, 280), std::nullopt);  // item 10 does not exist
  // x 548 is past the right end of the fourth cell at 10 + 4 * 122 = 498, and must not wrap to the
  // next row.
  EXPECT_EQ(grid.index(60 + 122 * 4, 50), std::nullopt);   // beyond the last column
}

}  // namespace
}  // namespace sorvex
