/*
 * Converts panel sides to and from their raw text; fromRaw compares exactly with what rawValue
 * gives for each listed side, so "Left" gives none.
 */
#include "SorvexCore/Settings/PanelSide.h"

#include <array>

namespace sorvex {

namespace {
constexpr std::array kPanelSides{PanelSide::left, PanelSide::right};
}

std::string_view rawValue(PanelSide side) { return side == PanelSide::left ? "left" : "right"; }

template <>
std::optional<PanelSide> fromRaw<PanelSide>(std::string_view raw) {
  for (PanelSide side : kPanelSides) {
    if (rawValue(side) == raw) return side;
  }
  return std::nullopt;
}

template <>
std::span<const PanelSide> allCases<PanelSide>() {
  return kPanelSides;
}

}  // namespace sorvex
