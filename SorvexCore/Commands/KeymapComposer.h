#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/KeyboardProfile.h"
#include "SorvexCore/Commands/ModuleID.h"

namespace sorvex {

// The module key requests that composing a keymap did not apply, in the order examined.
struct KeymapReport {
  struct Skipped {
    ModuleID module;
    CommandID command;
    std::string stroke;  // exactly as the module wrote it
    std::string reason;

    // "demo: Cmd+G → demo.run skipped (suppressed by the profile)"
    std::string description() const;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };

  std::vector<Skipped> skipped;

  bool isEmpty() const { return skipped.empty(); }
  friend bool operator==(const KeymapReport&, const KeymapReport&) = default;
};

// Merges the key requests of modules into a keyboard profile. The profile always wins; among
// modules the earlier one wins. Keeps no state.
class KeymapComposer {
 public:
  // Profile name ("*": every profile without an entry of its own) to stroke texts.
  using StrokesByProfile = std::map<std::string, std::vector<std::string>>;

  struct CommandKeys {
    CommandID command;
    StrokesByProfile keys;
  };

  // The key requests of one module, in the module's order.
  struct ModuleKeys {
    ModuleID module;
    std::vector<CommandKeys> keys;
  };

  struct Result {
    KeyboardProfile profile;
    KeymapReport report;
  };

  KeymapComposer() = delete;

  // The profile's own entry (even when empty), else its `basedOn` entry, else "*", else nothing.
  static std::vector<std::string> strokes(const StrokesByProfile& keys, const KeyboardProfile& profile);

  // Bindings to commands of disabled modules and to plugin commands that no longer exist are
  // dropped (their strokes become free); then each requested stroke is bound unless the profile
  // suppresses or binds the command itself, the stroke does not parse, or it is taken. Strokes
  // of one character compare without regard to case ("Cmd+A" is "cmd+a").
  static Result compose(const KeyboardProfile& profile, const std::vector<ModuleKeys>& modules,
                        const std::unordered_set<CommandID>& disabledCommands,
                        const std::unordered_set<CommandID>& knownPluginCommands);
};

}  // namespace sorvex
