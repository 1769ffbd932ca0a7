#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Scripting/ScriptEntry.h"

namespace sorvex {

// One panel as scripts see it.
struct ScriptPanelState {
  std::string side;  // as the application names it
  std::string cwd;
  std::vector<ScriptEntry> entries;   // in the panel's order
  std::optional<std::string> cursor;  // the name of the item under the cursor

  // "side", "cwd", "entries" (their JSON forms) and "cursor" (null when none).
  nlohmann::json json() const;

  std::size_t hashValue() const;
  friend bool operator==(const ScriptPanelState&, const ScriptPanelState&) = default;
};

// The coded form, keyed by the field names; "cursor" only when present.
void to_json(nlohmann::json& node, const ScriptPanelState& state);
void from_json(const nlohmann::json& node, ScriptPanelState& state);

}  // namespace sorvex

template <>
struct std::hash<sorvex::ScriptPanelState> {
  std::size_t operator()(const sorvex::ScriptPanelState& state) const { return state.hashValue(); }
};
