#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvex-plugin/Options.h"

namespace sorvex::plugintool {

// The `pack` sub-command: validates the folder, zips it (the folder itself as the top entry,
// without .venv, Python caches and .DS_Store files) and prints the archive's path and SHA-256.
// Returns when the archive is made; any failure ends the process with status 1.
//
// There is no code signing tool on this platform, so nothing is signed before zipping.
void pack(const Options& options);

// Runs a program with our standard streams and waits for it: its exit status (the signal number
// when a signal ended it), or -1 when it could not be started.
std::int32_t runTool(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::filesystem::path>& directory);

}  // namespace sorvex::plugintool
