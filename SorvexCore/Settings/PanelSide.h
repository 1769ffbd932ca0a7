#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// One of the two panel sides; stored as "left" or "right".
enum class PanelSide { left, right };

std::string_view rawValue(PanelSide side);
template <>
std::optional<PanelSide> fromRaw<PanelSide>(std::string_view raw);
template <>
std::span<const PanelSide> allCases<PanelSide>();

constexpr PanelSide opposite(PanelSide side) {
  return side == PanelSide::left ? PanelSide::right : PanelSide::left;
}

}  // namespace sorvex
