/*
 * Converts panel sides to and from their words through one array that serves both parsing and case
 * listing, so a side missing from it could be written but not read back.
 */
#include "SorvexCore/Scripting/ScriptPanelSide.h"

#include <array>

namespace sorvex {

namespace {
constexpr std::array kScriptPanelSides{ScriptPanelSide::active, ScriptPanelSide::other, ScriptPanelSide::left,
                                       ScriptPanelSide::right};
}

std::string_view rawValue(ScriptPanelSide side) {
  switch (side) {
    case ScriptPanelSide::active: return "active";
    case ScriptPanelSide::other: return "other";
    case ScriptPanelSide::left: return "left";
    case ScriptPanelSide::right: return "right";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "active";
}

template <>
std::optional<ScriptPanelSide> fromRaw<ScriptPanelSide>(std::string_view raw) {
  for (ScriptPanelSide side : kScriptPanelSides) {
    if (rawValue(side) == raw) return side;
  }
  return std::nullopt;
}

template <>
std::span<const ScriptPanelSide> allCases<ScriptPanelSide>() {
  return kScriptPanelSides;
}

}  // namespace sorvex
