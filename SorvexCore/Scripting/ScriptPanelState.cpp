/*
 * Hashes a panel state and writes it as JSON in two forms that differ when there is no cursor:
 * json() gives null, to_json leaves the key out, and from_json takes both.
 */
#include "SorvexCore/Scripting/ScriptPanelState.h"

#include "SorvexCore/Foundation/HashValues.h"

namespace sorvex {

std::size_t ScriptPanelState::hashValue() const { return hashFields(side, cwd, entries, cursor); }

nlohmann::json ScriptPanelState::json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) list.push_back(entry.json());
  return {{"side", side},
          {"cwd", cwd},
          {"entries", std::move(list)},
          {"cursor", cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& node, const ScriptPanelState& state) {
  node = {{"side", state.side}, {"cwd", state.cwd}, {"entries", state.entries}};
  if (state.cursor) node["cursor"] = *state.cursor;
}

void from_json(const nlohmann::json& node, ScriptPanelState& state) {
  // at() throws on a missing key and get on a wrong type; fields read before that keep their new
  // values.
  state.side = node.at("side").get<std::string>();
  state.cwd = node.at("cwd").get<std::string>();
  state.entries = node.at("entries").get<std::vector<ScriptEntry>>();
  // Clears a cursor left in a reused object, since a missing or null key assigns nothing.
  state.cursor.reset();
  if (auto found = node.find("cursor"); found != node.end() && !found->is_null()) state.cursor = found->get<std::string>();
}

}  // namespace sorvex
