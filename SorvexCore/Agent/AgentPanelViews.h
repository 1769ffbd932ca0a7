#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Agent/AgentPanelFolder.h"
#include "SorvexCore/Agent/MCPAnswer.h"
#include "SorvexCore/Scripting/ScriptEntry.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// What agents see of the file manager's panels and state. Entries, the cursor and marked paths
// inside folders hidden from agents are withheld; a panel showing such a folder lists nothing. A
// panel is judged at each call by the folder it lists (AgentPanelFolder): where its path leads now,
// links resolved, and, when the host tells which folder it lists, only while its path still leads
// to that folder. Judged before the host was asked, what the host told of it is shown only while
// the folder stood there, unmoved, all the while; the names in it only while they are there.
struct AgentPanelViews {
  AgentPanelViews() = delete;

  static nlohmann::json entryJSON(const ScriptEntry& entry);
  // The panel's cursor, or null when it or the panel's folder is hidden, or it is not there now.
  static nlohmann::json cursorJSON(const AgentPanelSnapshot& panel, const AgentPanelFolder& folder);
  // The panel's marked items that are there now in the folder judged: the host's counts while all
  // its names are, else counted again from what is.
  static AgentMarkedSummary markedAsTheyAre(const AgentPanelSnapshot& panel, const AgentPanelFolder& folder);
  static nlohmann::json panelJSON(const AgentPanelSnapshot& panel, const AgentPolicy& policy, std::int64_t maxEntries);
  static nlohmann::json stateJSON(const AgentAppState& state, const AgentPolicy& policy, std::int64_t maxEntries);
  // The same, the entries made one at a time as the answer is written: a list of the value each.
  static MCPAnswer::Value panelValue(std::shared_ptr<const AgentAppState> state, ScriptPanelSide side,
                                     const AgentPolicy& policy, std::int64_t maxEntries);
  static MCPAnswer::Value stateValue(std::shared_ptr<const AgentAppState> state, const AgentPolicy& policy,
                                     std::int64_t maxEntries);
  // The same, each panel's folder judged before the host was asked for `state`.
  static MCPAnswer::Value panelValue(std::shared_ptr<const AgentAppState> state, ScriptPanelSide side,
                                     const AgentPanelFolder& folder, std::int64_t maxEntries);
  static MCPAnswer::Value stateValue(std::shared_ptr<const AgentAppState> state, const AgentPolicy& policy,
                                     const AgentPanelFolder& left, const AgentPanelFolder& right,
                                     std::int64_t maxEntries);
  // The entries a list makes from `entries`, as entryJSON: `at` in the value, null there.
  static MCPToolOutcome::List entryList(nlohmann::json::json_pointer at, std::shared_ptr<const void> owner,
                                        const std::vector<ScriptEntry>& entries, std::vector<std::size_t> shown);
  // The texts a list makes from `texts`: `at` in the value, null there.
  static MCPToolOutcome::List textList(nlohmann::json::json_pointer at, std::vector<std::string> texts);
  // What one entry holds of the heap, its record included.
  static std::size_t heldBytes(const ScriptEntry& entry);
  // What one marked path holds in a snapshot: its slot in the list and its text.
  static std::size_t markedBytes(const std::string& path);

  // True when either panel shows a folder hidden from agents (see above).
  static bool showsHiddenFolder(const AgentAppState& state, const AgentPolicy& policy);
  static bool showsHiddenFolder(const AgentPanelSnapshot& panel, const AgentPolicy& policy);
  // Entries that do not come from a panel snapshot, without those inside hidden folders.
  static std::vector<ScriptEntry> withoutHiddenEntries(std::vector<ScriptEntry> entries, const AgentPolicy& policy);
};

}  // namespace sorvex
