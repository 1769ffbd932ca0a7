#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Panels/PanelModel.h"

// What a module adds to the panels it does not own: list-view columns with a text per item,
// coloured dots beside names, a badge for the shown folder and labels in the information line.
namespace sorvex {

// A colour by meaning; the application picks the actual colour.
class DecorationColor {
 public:
  enum class Kind { warning, success, error, accent, dimmed, finderTag };

  static DecorationColor warning() { return DecorationColor(Kind::warning); }
  static DecorationColor success() { return DecorationColor(Kind::success); }
  static DecorationColor error() { return DecorationColor(Kind::error); }
  static DecorationColor accent() { return DecorationColor(Kind::accent); }
  static DecorationColor dimmed() { return DecorationColor(Kind::dimmed); }
  static DecorationColor finderTag(FinderTagColor color) { return DecorationColor(Kind::finderTag, color); }

  Kind kind() const { return kind_; }
  // The tag colour of `finderTag`; none for the others.
  std::optional<FinderTagColor> tagColor() const;

  friend bool operator==(const DecorationColor&, const DecorationColor&) = default;
  std::size_t hash() const;

 private:
  explicit DecorationColor(Kind kind, FinderTagColor tag = FinderTagColor::none) : kind_(kind), tag_(tag) {}

  Kind kind_;
  FinderTagColor tag_;  // none unless finderTag
};

// One extra column of the list view.
struct PanelColumn {
  enum class Alignment { left, center, right };

  std::string id;  // cells and the shown-columns set refer to it
  std::string title;
  std::string menuTitle;  // its name in menus
  double defaultWidth;
  double minWidth;
  Alignment alignment;
  bool monospaced;
  std::optional<SortKey> sortKey;

  // Without a menu title the column is listed under its title.
  PanelColumn(std::string id, std::string title, std::optional<std::string> menuTitle, double defaultWidth,
              double minWidth, Alignment alignment, bool monospaced, std::optional<SortKey> sortKey = std::nullopt);

  friend bool operator==(const PanelColumn&, const PanelColumn&) = default;
  std::size_t hash() const;
};

std::string_view rawValue(PanelColumn::Alignment alignment);
template <>
std::optional<PanelColumn::Alignment> fromRaw<PanelColumn::Alignment>(std::string_view raw);
template <>
std::span<const PanelColumn::Alignment> allCases<PanelColumn::Alignment>();

struct PanelCellText {
  std::string text;
  std::optional<DecorationColor> color;  // none: no colour of its own

  explicit PanelCellText(std::string text, std::optional<DecorationColor> color = std::nullopt)
      : text(std::move(text)), color(color) {}

  friend bool operator==(const PanelCellText&, const PanelCellText&) = default;
  std::size_t hash() const;
};

// Dots shown with one item.
struct PanelDecoration {
  std::vector<DecorationColor> trailingDots;  // after the name, in display order
  std::optional<DecorationColor> leadingDot;  // before the name
  bool reservesLeadingDot;                    // keep the room even without a leading dot

  PanelDecoration(std::vector<DecorationColor> trailingDots, std::optional<DecorationColor> leadingDot,
                  bool reservesLeadingDot)
      : trailingDots(std::move(trailingDots)), leadingDot(leadingDot), reservesLeadingDot(reservesLeadingDot) {}

  friend bool operator==(const PanelDecoration&, const PanelDecoration&) = default;
  std::size_t hash() const;
};

// A badge for the folder a panel shows.
struct PanelBadge {
  std::string text;
  std::optional<std::string> tooltip;
  std::optional<std::string> helpTopic;  // where the badge leads

  explicit PanelBadge(std::string text, std::optional<std::string> tooltip = std::nullopt,
                      std::optional<std::string> helpTopic = std::nullopt)
      : text(std::move(text)), tooltip(std::move(tooltip)), helpTopic(std::move(helpTopic)) {}

  friend bool operator==(const PanelBadge&, const PanelBadge&) = default;
  std::size_t hash() const;
};

// One label of a panel's information line.
struct PanelInfoLabel {
  std::string text;
  std::optional<DecorationColor> dot;

  explicit PanelInfoLabel(std::string text, std::optional<DecorationColor> dot = std::nullopt)
      : text(std::move(text)), dot(dot) {}

  friend bool operator==(const PanelInfoLabel&, const PanelInfoLabel&) = default;
  std::size_t hash() const;
};

// Implemented by modules and asked by the application while it draws a panel; the core never
// calls it. A provider that implements nothing adds nothing.
class PanelDecorationProvider {
 public:
  virtual ~PanelDecorationProvider() = default;

  virtual std::vector<PanelColumn> columns() const { return {}; }
  virtual std::optional<PanelCellText> cell(std::string_view columnID, const FileItem& item,
                                            const std::shared_ptr<PanelModel>& panel) {
    (void)columnID, (void)item, (void)panel;
    return std::nullopt;
  }
  virtual std::optional<PanelDecoration> decoration(const FileItem& item, const std::shared_ptr<PanelModel>& panel,
                                                    const std::set<std::string>& shownColumns) {
    (void)item, (void)panel, (void)shownColumns;
    return std::nullopt;
  }
  virtual std::optional<PanelBadge> directoryBadge(const std::shared_ptr<PanelModel>& panel) {
    (void)panel;
    return std::nullopt;
  }
  virtual std::vector<PanelInfoLabel> infoLabels(const std::shared_ptr<PanelModel>& panel) {
    (void)panel;
    return {};
  }
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::DecorationColor> {
  std::size_t operator()(const sorvex::DecorationColor& value) const noexcept { return value.hash(); }
};
