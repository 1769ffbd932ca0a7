#pragma once

#include <cstdint>
#include <optional>

namespace sorvex {

// A half-open range of item indexes.
struct IndexRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  bool isEmpty() const { return lowerBound >= upperBound; }
  std::int64_t count() const { return isEmpty() ? 0 : upperBound - lowerBound; }
  bool operator==(const IndexRange&) const = default;
};

struct LayoutPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LayoutPoint&) const = default;
};

// The geometry of the brief view: names flow down columns of `rowsPerColumn` rows, column after
// column. Sizes and coordinates are expected finite and small enough to fit an integer.
struct BriefLayout {
  std::int64_t itemCount = 0;      // never negative
  std::int64_t rowsPerColumn = 1;  // at least 1
  double columnWidth = 1;          // at least 1
  double rowHeight = 1;            // at least 1

  BriefLayout(std::int64_t itemCount, double viewportHeight, double rowHeight, double columnWidth);

  std::int64_t columnCount() const;
  double contentWidth() const;
  std::int64_t column(std::int64_t index) const { return index / rowsPerColumn; }
  std::int64_t row(std::int64_t index) const { return index % rowsPerColumn; }
  std::optional<std::int64_t> index(std::int64_t column, std::int64_t row) const;
  std::int64_t visibleColumns(double width) const;
  // The item reached by moving sideways by `columns` (negative: left), clamped to the items.
  std::int64_t horizontalTarget(std::int64_t from, std::int64_t columns) const;

  // The width of a column for names up to `longestNameWidth`: 120 to 420 points, and no wider than
  // the viewport less 4 unless that is below 120.
  static double columnWidthFor(double longestNameWidth, double iconSize, double padding, double viewportWidth);

  bool operator==(const BriefLayout&) const = default;
};

// The geometry of the thumbnail grid: tiles fill rows of `columns`, each tile centred in a cell of
// `cellWidth`, with `spacing` around tiles.
struct GridLayout {
  std::int64_t itemCount = 0;  // never negative
  std::int64_t columns = 1;    // at least 1
  double tileWidth = 1;        // at least 1
  double tileHeight = 1;       // at least 1
  double spacing = 0;          // never negative
  double cellWidth = 1;

  GridLayout(std::int64_t itemCount, double viewportWidth, double tileWidth, double tileHeight, double spacing);

  std::int64_t rowCount() const;
  double contentHeight() const;
  std::int64_t row(std::int64_t index) const { return index / columns; }
  std::int64_t column(std::int64_t index) const { return index % columns; }
  // Top-left corner of the item's tile.
  LayoutPoint origin(std::int64_t index) const;
  // The items whose rows meet the band minY…maxY.
  IndexRange indexes(double minY, double maxY) const;
  // The item whose tile contains the point; gaps between and beside tiles hit nothing.
  std::optional<std::int64_t> index(double x, double y) const;
  std::int64_t visibleRows(double height) const;

  bool operator==(const GridLayout&) const = default;

 private:
  double inset() const;
};

}  // namespace sorvex
