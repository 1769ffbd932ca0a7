#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "SorvexCore/Plugins/PluginManifest.h"

namespace sorvex::plugintool {

// Checks a plugin folder the way Sorvex loads it: plugin.json through the manifest parser, then
// that a Python plugin's code declares every command, then its help pages. Prints every issue
// (warnings on standard output, errors on standard error; with `quiet` only when there is an
// error) and, unless quiet, the summary line. Gives the manifest only when no issue is an error.
std::optional<PluginManifest> validate(const std::filesystem::path& folder, bool quiet);

// The ids that Python text declares as command("id") or command('id').
void collectDeclaredCommands(std::string_view text, std::set<std::string, std::less<>>& ids);

}  // namespace sorvex::plugintool
