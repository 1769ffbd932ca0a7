#pragma once

#include <span>
#include <string_view>

#include "SorvexCore/Commands/CommandID.h"

// The core's own command vocabulary, registered by every new CommandRegistry.
namespace sorvex::builtin_commands {

struct BuiltInCommand {
  const CommandID* id;
  std::string_view title;
  std::string_view shortTitle;
  std::string_view category;
};

// Registered in this order: the defaults replace, the extras only fill gaps, the help and
// release rows replace again (the help row of "app.help" supersedes the default one).
std::span<const BuiltInCommand> defaults();
std::span<const BuiltInCommand> extras();
std::span<const BuiltInCommand> help();
std::span<const BuiltInCommand> release();

}  // namespace sorvex::builtin_commands
