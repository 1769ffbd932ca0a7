#pragma once

#include <filesystem>

namespace sorvex {

// A location with its "." and ".." components resolved by text (no symlinks followed), repeated
// "/" collapsed and no trailing "/" except for the root itself.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

}  // namespace sorvex
