/*
 * Implements the hashes of the decoration value types and the text names of column alignments.
 * Each hash starts from one field and mixes in the others that the type's defaulted equality
 * compares, so equal values hash equally; a field added to one of these types belongs in its hash
 * too.
 */
#include "SorvexCore/Modules/PanelDecorationProvider.h"

#include <array>

#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// The order here is what allCases returns, and fromRaw searches only this list, so a new alignment
// must be added both here and in rawValue.
constexpr std::array kAlignments{PanelColumn::Alignment::left, PanelColumn::Alignment::center,
                                 PanelColumn::Alignment::right};

// Adding one keeps a present colour apart from an absent one: warning has kind 0 and hashes to 0,
// so it gives 1 here, while no colour gives 0.
std::size_t hashColor(const std::optional<DecorationColor>& color) { return color ? color->hash() + 1 : 0; }

}  // namespace

std::optional<FinderTagColor> DecorationColor::tagColor() const {
  // The stored tag is none for the other kinds; returning it would make them look like a finderTag
  // of colour none.
  if (kind_ != Kind::finderTag) return std::nullopt;
  return tag_;
}

std::size_t DecorationColor::hash() const {
  std::size_t seed = static_cast<std::size_t>(kind_);
  // Other kinds always carry the tag none, so leaving it out tells no two values apart less well.
  if (kind_ == Kind::finderTag) hashCombine(seed, static_cast<std::size_t>(tag_));
  return seed;
}

// The menu title falls back to this->title, since the parameter has already been moved from. This
// relies on title being declared before menuTitle, as members are initialised in declaration
// order.
PanelColumn::PanelColumn(std::string id, std::string title, std::optional<std::string> menuTitle, double defaultWidth,
                         double minWidth, Alignment alignment, bool monospaced, std::optional<SortKey> sortKey)
    : id(std::move(id)),
      title(std::move(title)),
      menuTitle(menuTitle ? std::move(*menuTitle) : this->title),
      defaultWidth(defaultWidth),
      minWidth(minWidth),
      alignment(alignment),
      monospaced(monospaced),
      sortKey(sortKey) {}

std::size_t PanelColumn::hash() const {
  std::size_t seed = hashText(id);
  hashCombine(seed, hashText(title));
  hashCombine(seed, hashText(menuTitle));
  hashCombine(seed, std::hash<double>()(defaultWidth));
  hashCombine(seed, std::hash<double>()(minWidth));
  hashCombine(seed, static_cast<std::size_t>(alignment));
  hashCombine(seed, monospaced);
  // Shifted by one as in hashColor, so a sort key whose value is 0 differs from no sort key.
  hashCombine(seed, sortKey ? static_cast<std::size_t>(*sortKey) + 1 : 0);
  return seed;
}

std::string_view rawValue(PanelColumn::Alignment alignment) {
  switch (alignment) {
    case PanelColumn::Alignment::left:
      return "left";
    case PanelColumn::Alignment::center:
      return "center";
    case PanelColumn::Alignment::right:
      return "right";
  }
  // Reached only by a value outside the enumerators, which then reads as left.
  return "left";
}

template <>
std::optional<PanelColumn::Alignment> fromRaw<PanelColumn::Alignment>(std::string_view raw) {
  for (auto alignment : kAlignments) {
    // The match is exact, case included: "center" is found, "Center" gives none.
    if (rawValue(alignment) == raw) return alignment;
  }
  return std::nullopt;
}

template <>
std::span<const PanelColumn::Alignment> allCases<PanelColumn::Alignment>() {
  return kAlignments;
}

std::size_t PanelCellText::hash() const {
  std::size_t seed = hashText(text);
  hashCombine(seed, hashColor(color));
  return seed;
}

std::size_t PanelDecoration::hash() const {
  // Seeding with the count makes the length of the list part of the hash, and no dots start it at
  // 0.
  std::size_t seed = trailingDots.size();
  for (const auto& dot : trailingDots) hashCombine(seed, dot.hash());
  hashCombine(seed, hashColor(leadingDot));
  hashCombine(seed, reservesLeadingDot);
  return seed;
}

std::size_t PanelBadge::hash() const {
  std::size_t seed = hashText(text);
  hashCombine(seed, hashOptionalText(tooltip));
  hashCombine(seed, hashOptionalText(helpTopic));
  return seed;
}

std::size_t PanelInfoLabel::hash() const {
  std::size_t seed = hashText(text);
  hashCombine(seed, hashColor(dot));
  return seed;
}

}  // namespace sorvex
