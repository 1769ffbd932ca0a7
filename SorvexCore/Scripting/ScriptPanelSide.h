#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// Which panel a script or agent addresses; `other` is the panel that is not active.
enum class ScriptPanelSide { active, other, left, right };

std::string_view rawValue(ScriptPanelSide side);
// Exactly the four lower-case words.
template <>
std::optional<ScriptPanelSide> fromRaw<ScriptPanelSide>(std::string_view raw);
template <>
std::span<const ScriptPanelSide> allCases<ScriptPanelSide>();

}  // namespace sorvex
