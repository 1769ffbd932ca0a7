/*
 * Computes where items sit in two views, as plain arithmetic on sizes without drawing anything.
 * The constructors raise sizes and counts to usable minimums, and the other methods divide by them
 * without checking again. BriefLayout fills columns downwards, GridLayout fills rows across. In
 * the grid, origin maps an item to its tile, index maps a point back to an item, and both must use
 * the same spacing, cell width and inset to agree.
 */
#include "SorvexCore/Panels/ViewLayouts.h"

#include <algorithm>
#include <cmath>

namespace sorvex {

namespace {

// max(value, 1) with NaN giving 1.
double atLeastOne(double value) { return value >= 1 ? value : 1; }

// floor(value) as an integer; NaN gives 0 and the result is kept inside the integer range, so no
// conversion is ever undefined.
std::int64_t floorToInt(double value) {
  if (std::isnan(value)) return 0;
  double floored = std::floor(value);
  // 9.0e18 lies inside the 64-bit limit of about 9.22e18, which leaves room for callers to add 1.
  // Infinities end up at these bounds too.
  if (floored <= -9.0e18) return static_cast<std::int64_t>(-9.0e18);
  if (floored >= 9.0e18) return static_cast<std::int64_t>(9.0e18);
  return static_cast<std::int64_t>(floored);
}

}  // namespace

BriefLayout::BriefLayout(std::int64_t count, double viewportHeight, double rowHeightWanted, double columnWidthWanted)
    : itemCount(std::max<std::int64_t>(0, count)),
      columnWidth(atLeastOne(columnWidthWanted)),
      rowHeight(atLeastOne(rowHeightWanted)) {
  // Only whole rows count: a height of 400 with rows of 18 gives 22. The minimum of 1 keeps the
  // divisions by rowsPerColumn valid in a view of no height.
  rowsPerColumn = std::max<std::int64_t>(1, floorToInt(viewportHeight / rowHeight));
}

std::int64_t BriefLayout::columnCount() const {
  if (itemCount == 0) return 0;
  // Rounds up, so a partly filled last column counts: 45 items in rows of 22 give 66 / 22 = 3.
  return (itemCount + rowsPerColumn - 1) / rowsPerColumn;
}

double BriefLayout::contentWidth() const { return columnWidth * static_cast<double>(columnCount()); }

std::optional<std::int64_t> BriefLayout::index(std::int64_t column, std::int64_t row) const {
  // A row past the column's end must be refused here, or column 0, row 22 would yield item 22, the
  // top of column 1.
  if (column < 0 || row < 0 || row >= rowsPerColumn) return std::nullopt;
  std::int64_t result = column * rowsPerColumn + row;
  if (result >= itemCount) return std::nullopt;
  return result;
}

std::int64_t BriefLayout::visibleColumns(double width) const {
  return std::max<std::int64_t>(1, floorToInt(width / columnWidth));
}

std::int64_t BriefLayout::horizontalTarget(std::int64_t from, std::int64_t columns) const {
  // Without this the clamp below would have an upper bound of -1 under its lower bound of 0, which
  // is undefined.
  if (itemCount == 0) return 0;
  // Whole columns keep the row. With 45 items and 22 rows, one column right of 30 is 52, clamped
  // to 44.
  std::int64_t target = from + columns * rowsPerColumn;
  return std::clamp<std::int64_t>(target, 0, itemCount - 1);
}

double BriefLayout::columnWidthFor(double longestNameWidth, double iconSize, double padding, double viewportWidth) {
  double wanted = std::max(std::ceil(longestNameWidth + iconSize + 5 + 2 * padding + 8), 120.0);
  // The outer maximum lets 120 win in narrow views: a viewport of 164 caps at 160, one of 100 at
  // 120.
  double cap = std::max(std::min(viewportWidth - 4, 420.0), 120.0);
  return std::min(wanted, cap);
}

GridLayout::GridLayout(std::int64_t count, double viewportWidth, double tileWidthWanted, double tileHeightWanted,
                       double spacingWanted)
    : itemCount(std::max<std::int64_t>(0, count)),
      tileWidth(atLeastOne(tileWidthWanted)),
      tileHeight(atLeastOne(tileHeightWanted)),
      spacing(spacingWanted >= 0 ? spacingWanted : 0) {
  // The caller's spacing, before it was raised to 0, decides the column count.
  columns = std::max<std::int64_t>(1, floorToInt((viewportWidth - spacingWanted) / (tileWidth + spacing)));
  // Shares leftover width among the columns. A viewport of 500 with tiles of 100 and spacing 10
  // gives 4 columns and cells of floor(490 / 4) = 122. In a view too narrow for one tile, the cell
  // still holds the tile and its spacing.
  cellWidth = std::max(tileWidth + spacing, std::floor((viewportWidth - spacing) / static_cast<double>(columns)));
}

std::int64_t GridLayout::rowCount() const {
  if (itemCount == 0) return 0;
  return (itemCount + columns - 1) / columns;
}

double GridLayout::contentHeight() const { return spacing + static_cast<double>(rowCount()) * (tileHeight + spacing); }

double GridLayout::inset() const { return std::floor((cellWidth - spacing - tileWidth) / 2); }

// With cells of 122, tiles of 100 by 100 and spacing 10, the inset is 6, so item 5 in 4 columns
// lies at x = 10 + 122 + 6 = 138 and y = 10 + 110 = 120.
LayoutPoint GridLayout::origin(std::int64_t index) const {
  return {spacing + cellWidth * static_cast<double>(column(index)) + inset(),
          spacing + (tileHeight + spacing) * static_cast<double>(row(index))};
}

IndexRange GridLayout::indexes(double minY, double maxY) const {
  // Written as a negation so that a NaN bound also gives an empty range.
  if (itemCount == 0 || !(minY < maxY)) return {};
  double pitch = tileHeight + spacing;
  std::int64_t first = std::max<std::int64_t>(0, floorToInt((minY - spacing) / pitch));
  std::int64_t last = std::max(first, floorToInt((maxY - spacing) / pitch));
  // Guard the products: a band far below the content simply ends at itemCount.
  auto rowStart = [&](std::int64_t row) {
    if (row > itemCount / columns + 1) return itemCount;
    return std::min(row * columns, itemCount);
  };
  // The row after the last gives the exclusive end: with 30 items, 4 columns and a pitch of 110,
  // the band 0 to 300 meets rows 0 to 2 and yields 0 to 12.
  return {rowStart(first), rowStart(last + 1)};
}

std::optional<std::int64_t> GridLayout::index(double x, double y) const {
  if (x < spacing || y < spacing) return std::nullopt;
  double pitch = tileHeight + spacing;
  std::int64_t column = floorToInt((x - spacing) / cellWidth);
  std::int64_t row = floorToInt((y - spacing) / pitch);
  // Space right of the last column must hit nothing; otherwise it would count as the start of the
  // next row.
  if (column >= columns) return std::nullopt;
  double offsetX = (x - spacing) - cellWidth * static_cast<double>(column) - inset();
  if (offsetX < 0 || offsetX > tileWidth) return std::nullopt;
  double offsetY = (y - spacing) - pitch * static_cast<double>(row);
  if (offsetY > tileHeight) return std::nullopt;
  // Tested before the multiplication, which could overflow for a point far below the content.
  if (row > itemCount / columns) return std::nullopt;
  std::int64_t result = row * columns + column;
  if (result >= itemCount) return std::nullopt;
  return result;
}

std::int64_t GridLayout::visibleRows(double height) const {
  return std::max<std::int64_t>(1, floorToInt(height / (tileHeight + spacing)));
}

}  // namespace sorvex
