/*
 * Resolves module key requests against a profile in one pass. compose first drops the bindings
 * that no longer apply and builds the own and taken sets from what is left, so a dropped binding
 * blocks no module. strokes then picks the texts meant for this profile, and each of them ends up
 * either as a binding or as an entry in the report. Strokes are compared in normalised form, while
 * bindings and report keep the written text.
 */
#include "SorvexCore/Commands/KeymapComposer.h"

#include <algorithm>
#include <optional>

#include "SorvexCore/Commands/KeyStroke.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// A one-character key in lower case; longer keys ("F5") keep their case.
std::optional<KeyStroke> normalisedStroke(std::string_view text) {
  // Counting graphemes, not bytes, lets a letter with a combining accent pass as one character.
  // Modifiers are untouched, so "Shift+A" and "A" stay different strokes.
  auto stroke = KeyStroke::parse(text);
  if (stroke && unicode::graphemeCount(stroke->key) == 1) stroke->key = unicode::lowercased(stroke->key);
  return stroke;
}

}  // namespace

std::string KeymapReport::Skipped::description() const {
  return module.rawValue + ": " + stroke + " \u2192 " + command.rawValue + " skipped (" + reason + ")";
}

std::vector<std::string> KeymapComposer::strokes(const StrokesByProfile& keys, const KeyboardProfile& profile) {
  if (auto own = keys.find(profile.name); own != keys.end()) return own->second;
  // One step only: the basedOn of that other profile is not followed.
  if (profile.basedOn) {
    if (auto based = keys.find(*profile.basedOn); based != keys.end()) return based->second;
  }
  if (auto every = keys.find("*"); every != keys.end()) return every->second;
  return {};
}

KeymapComposer::Result KeymapComposer::compose(const KeyboardProfile& profile, const std::vector<ModuleKeys>& modules,
                                               const std::unordered_set<CommandID>& disabledCommands,
                                               const std::unordered_set<CommandID>& knownPluginCommands) {
  std::map<std::string, CommandID> bindings;
  for (const auto& [text, command] : profile.bindings) {
    if (disabledCommands.contains(command)) continue;
    if (command.rawValue.starts_with("plugin.") && !knownPluginCommands.contains(command)) continue;
    bindings.emplace(text, command);
  }
  std::unordered_set<CommandID> suppressed;
  if (profile.suppressedDefaults) suppressed.insert(profile.suppressedDefaults->begin(), profile.suppressedDefaults->end());
  std::unordered_set<KeyStroke> taken;
  std::unordered_set<CommandID> own;
  for (const auto& [text, command] : bindings) {
    // An unparsable profile text claims no stroke, yet its command still counts as bound by the
    // profile.
    if (auto stroke = normalisedStroke(text)) taken.insert(std::move(*stroke));
    own.insert(command);
  }

  KeymapReport report;
  auto skip = [&](const ModuleKeys& module, const CommandID& command, const std::string& stroke, std::string reason) {
    report.skipped.push_back({module.module, command, stroke, std::move(reason)});
  };
  for (const auto& module : modules) {
    for (const auto& [command, keys] : module.keys) {
      const auto texts = strokes(keys, profile);
      if (texts.empty()) continue;
      // Module bindings are not added to own, so one command can get several strokes, also from
      // different modules.
      if (suppressed.contains(command) || own.contains(command)) {
        const char* reason = suppressed.contains(command) ? "suppressed by the profile" : "the profile binds the command itself";
        for (const auto& text : texts) skip(module, command, text, reason);
        continue;
      }
      for (const auto& text : texts) {
        auto stroke = normalisedStroke(text);
        if (!stroke) {
          skip(module, command, text, "unparsable stroke");
        } else if (taken.insert(*stroke).second) {
          bindings.insert_or_assign(text, command);
        } else {
          // Compares strokes, not texts: a request for "cmd+g" finds its holder under "Cmd+G".
          auto holder = std::find_if(bindings.begin(), bindings.end(),
                                     [&](const auto& binding) { return normalisedStroke(binding.first) == stroke; });
          skip(module, command, text, holder != bindings.end() ? "taken by " + holder->second.rawValue : "taken by another command");
        }
      }
    }
  }

  KeyboardProfile composed = profile;
  composed.bindings = std::move(bindings);
  return {std::move(composed), std::move(report)};
}

}  // namespace sorvex
