#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeyStroke.h"

namespace sorvex {

// A named set of key bindings: which stroke runs which command, what the function bar shows
// under each modifier, which profile it follows for module key defaults and which of those it
// turns off. Binding texts stay exactly as written; two texts of one stroke may both be present.
struct KeyboardProfile {
  // Modifier word ("shift", "control", …) to key name to label.
  using FunctionBarLabels = std::map<std::string, std::map<std::string, std::string>>;

  std::string name;
  std::string description;
  std::map<std::string, CommandID> bindings;  // stroke text ("Ctrl+Shift+F5") to command
  FunctionBarLabels functionBarLabels;
  std::optional<std::string> basedOn;
  std::optional<std::vector<CommandID>> suppressedDefaults;

  KeyboardProfile() = default;
  KeyboardProfile(std::string name, std::string description, std::map<std::string, CommandID> bindings,
                  FunctionBarLabels functionBarLabels, std::optional<std::string> basedOn = std::nullopt,
                  std::optional<std::vector<CommandID>> suppressedDefaults = std::nullopt);

  // The command of the first binding whose text parses to exactly this stroke.
  std::optional<CommandID> command(const KeyStroke& stroke) const;
  // Every stroke bound to the command, in the text order of the bindings; unparsable ones left out.
  std::vector<KeyStroke> strokes(const CommandID& command) const;
  // The explicit label of the key under that modifier word, else the short title of the command
  // its stroke runs. Words other than "shift", "control", "option" and "command" mean no modifier.
  std::optional<std::string> functionBarLabel(std::string_view key, std::string_view modifier,
                                              const CommandRegistry& registry) const;

  friend bool operator==(const KeyboardProfile&, const KeyboardProfile&) = default;
  std::size_t hash() const;
};

// The profile file: "name", "description", "bindings" and "functionBarLabels" required;
// "basedOn" and "suppressedDefaults" optional (absent or null is none, none is left out).
// Only JSON types are checked. Reading throws a DecodingFailure.
void to_json(nlohmann::json& node, const KeyboardProfile& profile);
void from_json(const nlohmann::json& node, KeyboardProfile& profile);

}  // namespace sorvex

template <>
struct std::hash<sorvex::KeyboardProfile> {
  std::size_t operator()(const sorvex::KeyboardProfile& profile) const noexcept { return profile.hash(); }
};
